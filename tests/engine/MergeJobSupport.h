// One merge job as the window builds it (container, the video's own sound,
// quality, volume, rotation, logo, frame size), and running it through
// `quorvane convert` as a process.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "MediaCheckSupport.h"
#include "merge/MergeOptions.h"
#include "runtime/Format.h"

namespace qv::test {

struct TMergeJob {
  int container;  // ComboBox1
  bool sound;     // the video file has a track of its own
  int quality;    // ComboBox2
  int volume;     // ComboBox4
  int rotation;   // ComboBox5
  int logo;       // ComboBox6
  const char* frameSize = "320x240";

  std::string Describe() const {
    return Format("container %d sound %d quality %d volume %d rotation %d logo %d size %s", container, sound, quality,
                  volume, rotation, logo, frameSize);
  }
  const char* Extension() const {
    static const char* const kExt[] = {".asf", ".mp4", ".avi", ".wmv", ".mov", ".mkv"};
    return kExt[container];
  }
  // The options the window gives the engine for this job.
  std::string Options() const {
    TMergeSettings settings;
    settings.ComboBox1 = container;
    settings.ComboBox2 = quality;
    settings.cboFrameSize = frameSize;
    settings.ComboBox4 = volume;
    settings.ComboBox5 = rotation;
    settings.ComboBox6 = logo;
    return BuildMergeOptions(settings, TMergeStreams{0, sound ? 1 : -1, 0}, false, TestDataDir() + "/media");
  }
  // The two inputs: the test video with or without sound, and the MP3.
  std::string Inputs() const {
    return "-i '" + MediaFile(sound ? "video_audio.mp4" : "video_only.mp4") + "' -i '" + MediaFile("audio.mp3") + "'";
  }
};

// `quorvane convert` with engine arguments, inputs, options (split by the
// shell as the window's text would be) and out; stderr goes to err. True
// when it exited 0.
inline bool RunConvert(const std::string& engineArgs, const std::string& inputs, const std::string& options,
                       const std::string& out, const std::string& err) {
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QV_QUORVANE_PATH) + " convert -loglevel error " +
                          engineArgs + " " + inputs + " " + options + " '" + out + "' 2>'" + err + "' </dev/null";
  return ShellRun(cmd).ExitCode == 0;
}

}  // namespace qv::test
