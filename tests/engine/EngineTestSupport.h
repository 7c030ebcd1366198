// An engine whose working records the tests may read, fake inputs built from
// bare library contexts, and a recorder of log lines.
#pragma once

#include <gtest/gtest.h>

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
  int VideoHookBitsPixel() const { return FVideoHookBitsPixel; }
  std::span<const TOptionDef> BuiltTable() const { return options; }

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
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel level, const std::string& msg) {
      FLines.push_back({level, msg});
    });
    LastOptionError().clear();
  }
  void TearDown() override { FFLogger().SetOnLog(nullptr); }

  bool Logged(TLogLevel level, const std::string& text) const {
    for (const auto& l : FLines)
      if (l.level == level && l.text == text) return true;
    return false;
  }
  std::string LogDump() const {
    std::string out;
    for (const auto& l : FLines) out += std::to_string(static_cast<int>(l.level)) + " " + l.text + "\n";
    return out;
  }

  struct TLine {
    TLogLevel level;
    std::string text;
  };
  std::vector<TLine> FLines;
};

}  // namespace qv::test
