// An engine whose working records the tests may read, fake inputs built from
// bare library contexts, and a recorder of log lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"

namespace qv::test {

class TTestEngine : public TCustomFFmpeg {
 public:
  TEngineSettings& Settings() { return *this; }
  TOptionsContext& Ctx() { return optctx; }
  TFFOptions& Holders() { return FOptions; }
  const std::string& ErrMsg() const { return FLastErrMsg; }
  int UsingVhook() const { return Fusing_vhook; }
  int VideoHookBitsPixel() const { return FPictureHooks.VideoHookBitsPixel; }
  std::span<const TOptionDef> BuiltTable() const { return OptionTable(); }
  using TCustomFFmpeg::ParseDisposition;
  std::vector<TInputFile>& InFiles() { return Finput_files; }
  std::vector<TInputStream>& InStreams() { return Finput_streams; }
  std::vector<TOutputFile>& OutFiles() { return Foutput_files; }
  std::vector<TOutputStream>& OutStreams() { return Foutput_streams; }
  bool JoinMode() const { return FJoinMode; }
  int StreamsJoin() const { return Fnb_output_streams_join; }
  void SetBroken(bool broken) { FBroken = broken; }
  // Told on the reader's thread each time a reader starts to wait for its turn.
  void SetOnReaderHold(std::function<void(int input)> onHold) { FScheduler.SetOnHold(std::move(onHold)); }

  struct TFakeStream {
    AVMediaType type;
    int channels = 0;             // audio
    AVRational frameRate{0, 1};   // video
  };
  // Appends an input file whose context holds streams of these kinds, as if it
  // had been opened; returns its index.
  int AddFakeInput(const std::vector<TFakeStream>& streams) {
    TInputFile file;
    file.ctx.reset(av::avformat_alloc_context());
    file.ist_index = Fnb_input_streams();
    for (const TFakeStream& s : streams) {
      AVStream* st = av::avformat_new_stream(file.ctx.get(), nullptr);
      st->codecpar->codec_type = s.type;
      if (s.channels > 0) av::av_channel_layout_default(&st->codecpar->ch_layout, s.channels);
      st->avg_frame_rate = s.frameRate;
      st->r_frame_rate = s.frameRate;
      TInputStream ist;
      ist.file_index = Fnb_input_files();
      ist.st = st;
      Finput_streams.push_back(std::move(ist));
    }
    file.nb_streams = static_cast<int>(file.ctx->nb_streams);
    Finput_files.push_back(std::move(file));
    return Fnb_input_files() - 1;
  }
};

// Loads the libraries and records every log line (the engine's and the libraries').
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadSystemLibraries());
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetLogLevel(TLogLevel::llDebug);
    // The libraries' own threads log too, at the same time as the engine's.
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel level, const std::string& msg) {
      std::lock_guard lock(FLinesLock);
      FLines.push_back({level, msg});
    });
  }
  void TearDown() override { FFLogger().SetOnLog(nullptr); }

  bool Logged(TLogLevel level, const std::string& text) const {
    std::lock_guard lock(FLinesLock);
    for (const auto& l : FLines)
      if (l.level == level && l.text == text) return true;
    return false;
  }
  std::string LogDump() const {
    std::lock_guard lock(FLinesLock);
    std::string out;
    for (const auto& l : FLines) out += std::to_string(static_cast<int>(l.level)) + " " + l.text + "\n";
    return out;
  }

  struct TLine {
    TLogLevel level;
    std::string text;
  };
  std::vector<TLine> FLines;
  mutable std::mutex FLinesLock;
};

// A folder of its own for each test's output files, removed afterwards.
class TTempDir {
 public:
  TTempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    FPath = std::filesystem::temp_directory_path() /
            ("qv_engine_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message of the FFmpegException that fn throws, or "" when none.
template <class F>
std::string ThrownText(F&& fn) {
  try {
    fn();
  } catch (const FFmpegException& e) {
    return e.what();
  }
  return "";
}

}  // namespace qv::test
