// Sound pairs for the automatic-sync tests: made once per build folder by
// sync_fixtures.sh (the ffmpeg program as a black box), shared by the test
// processes, each file written under a temporary name and then renamed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace qv::test {

inline std::string SyncDir() {
  const std::string dir = TestDataDir() + "/sync";
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A clean speech recording of `seconds`, words drawn by `seed`.
inline std::string CleanSpeech(int seconds, int seed, std::string& error) {
  const std::string out = SyncDir() + "/speech_" + std::to_string(seconds) + "_" + std::to_string(seed) + ".wav";
  if (std::filesystem::exists(out)) return out;
  const std::string tmp = out + ".tmp" + std::to_string(::getpid()) + ".wav";
  const std::string said = Capture(std::string(QV_SYNC_FIXTURES) + " speech " + Quoted(tmp) + " " +
                                   std::to_string(seconds) + " " + std::to_string(seed) + " 2>&1");
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) error = "could not make " + out + ": " + said;
  return out;
}

struct TSyncPair {
  std::string Camera, Recording, Error;
};

// The camera's sound and the recording cut from `clean` (see sync_fixtures.sh
// for the offset's sign and the degradations), named by `name`.
inline TSyncPair MakePair(const std::string& name, const std::string& clean, double offset, int length,
                          const std::string& degradations, const std::string& source = "") {
  TSyncPair p;
  const bool mp4 = degradations.find("aac") != std::string::npos;
  p.Camera = SyncDir() + "/" + name + "_camera" + (mp4 ? ".mp4" : ".wav");
  p.Recording = SyncDir() + "/" + name + "_recording.wav";
  if (std::filesystem::exists(p.Camera) && std::filesystem::exists(p.Recording)) return p;
  const std::string tag = ".tmp" + std::to_string(::getpid());
  const std::string cam = p.Camera + tag + (mp4 ? ".mp4" : ".wav"), rec = p.Recording + tag + ".wav";
  char off[32];
  std::snprintf(off, sizeof off, "%.6f", offset);
  const std::string said = Capture(std::string(QV_SYNC_FIXTURES) + " pair " + Quoted(clean) + " " + Quoted(cam) + " " +
                                   Quoted(rec) + " " + off + " " + std::to_string(length) + " '" + degradations + "' " +
                                   (source.empty() ? "" : Quoted(source)) + " 2>&1");
  std::error_code e1, e2;
  std::filesystem::rename(rec, p.Recording, e1);
  std::filesystem::rename(cam, p.Camera, e2);
  if (e1 || e2) p.Error = "could not make the pair " + name + ": " + said;
  return p;
}

// A file made by the ffmpeg program from `args`, once.
inline std::string MadeByFfmpeg(const std::string& name, const std::string& args) {
  const std::string out = SyncDir() + "/" + name;
  if (std::filesystem::exists(out)) return out;
  const std::string ext = out.substr(out.rfind('.'));
  const std::string tmp = out + ".tmp" + std::to_string(::getpid()) + ext;
  Capture("ffmpeg -nostdin -v error -y " + args + " " + Quoted(tmp) + " 2>&1");
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  return out;
}

}  // namespace qv::test
