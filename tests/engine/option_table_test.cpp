// The option table as data: every row checked against the table below, and
// every row that writes a setting or a context field checked for its target.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "EngineTestSupport.h"

namespace qv {
namespace {

using test::EngineTest;
using test::TTestEngine;

enum TKind { kG, kC, kS, kF, kF2 };

struct TExpectedRow {
  const char* name;
  int flags;
  TKind kind;
  const char* help;
  const char* argname;
};

// In table order.
const TExpectedRow kExpectedRows[] = {
      {"L", 0x800, kF, "show license", nullptr},
      {"h", 0x800, kF, "show help", nullptr},
      {"?", 0x800, kF, "show help", nullptr},
      {"help", 0x800, kF, "show help", nullptr},
      {"-help", 0x800, kF, "show help", nullptr},
      {"version", 0x800, kF, "show version", nullptr},
      {"formats", 0x800, kF, "show available formats", nullptr},
      {"codecs", 0x800, kF, "show available codecs", nullptr},
      {"bsfs", 0x800, kF, "show available bit stream filters", nullptr},
      {"protocols", 0x800, kF, "show available protocols", nullptr},
      {"filters", 0x800, kF, "show available filters", nullptr},
      {"pix_fmts", 0x800, kF, "show available pixel formats", nullptr},
      {"sample_fmts", 0x800, kF, "show available audio sample formats", nullptr},
      {"loglevel", 0x1, kF, "set libav* logging level", "loglevel"},
      {"v", 0x1, kF, "set libav* logging level", "loglevel"},
      {"debug", 0x1, kF, "set debug flags", "flags"},
      {"report", 0x0, kF, "generate a report", nullptr},
      {"f", 0x4009, kC, "force format", "fmt"},
      {"i", 0x801, kF, "input file name", "filename"},
      {"y", 0x2, kG, "overwrite output files", nullptr},
      {"n", 0x2, kG, "do not overwrite output files", nullptr},
      {"c", 0x8009, kS, "codec name", "codec"},
      {"codec", 0x8009, kS, "codec name", "codec"},
      {"pre", 0x809, kF, "preset name", "preset"},
      {"map", 0x2005, kF2, "set input stream mapping", "file.stream[:syncfile.syncstream]"},
      {"map_channel", 0x2005, kF2, "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"},
      {"map_meta_data", 0x2005, kF2, "DEPRECATED set meta data information of outfile from infile", "outfile[,metadata]:infile[,metadata]"},
      {"map_metadata", 0x2005, kF2, "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"},
      {"map_chapters", 0x4085, kC, "set chapters mapping", "input_file_index"},
      {"t", 0x14001, kC, "record or transcode \"duration\" seconds of audio/video", "duration"},
      {"t_microsecond", 0x4401, kC, "record or transcode \"duration\" seconds of audio/video", "duration"},
      {"fs", 0x4401, kC, "set the limit file size in bytes", "limit_size"},
      {"ss", 0x14001, kC, "set the start time offset", "time_off"},
      {"ss_microsecond", 0x4401, kC, "set the start time offset", "time_off"},
      {"itsoffset", 0x14001, kC, "set the input ts offset", "time_off"},
      {"itsoffset_microsecond", 0x4401, kC, "set the input ts offset", "time_off"},
      {"itsscale", 0x28001, kS, "set the input ts scale", "scale"},
      {"timestamp", 0x2001, kF2, "set the recording timestamp (\"now\" to set the current time)", "time"},
      {"metadata", 0x8009, kS, "add metadata", "string=string"},
      {"dframes", 0x2001, kF2, "set the number of data frames to record", "number"},
      {"benchmark", 0x800, kF, "add timings for benchmarking", nullptr},
      {"timelimit", 0x1, kF, "set max runtime in seconds", "limit"},
      {"dump", 0x6, kG, "dump each input packet", nullptr},
      {"hex", 0x6, kG, "when dumping packets, also dump the payload", nullptr},
      {"re", 0x4006, kC, "read input at native frame rate", ""},
      {"loop_input", 0x6, kG, "deprecated, use -loop", nullptr},
      {"loop_output", 0x85, kG, "deprecated, use -loop", ""},
      {"target", 0x2001, kF2, "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", \"pal-vcd\", \"ntsc-svcd\", ...)", "type"},
      {"vsync", 0x85, kG, "video sync method", ""},
      {"async", 0x85, kG, "audio sync method", ""},
      {"adrift_threshold", 0x105, kG, "audio drift threshold", "threshold"},
      {"copyts", 0x6, kG, "copy timestamps", nullptr},
      {"copytb", 0x85, kG, "copy input stream time base when stream copying", "source"},
      {"shortest", 0x6, kG, "finish encoding within shortest input", nullptr},
      {"dts_delta_threshold", 0x105, kG, "timestamp discontinuity delta threshold", "threshold"},
      {"xerror", 0x2, kG, "exit on error", "error"},
      {"copyinkf", 0x8006, kS, "copy initial non-keyframes", nullptr},
      {"frames", 0x8401, kS, "set the number of frames to record", "number"},
      {"tag", 0x8009, kS, "force codec tag/fourcc", "fourcc/tag"},
      {"q", 0x28005, kS, "use fixed quality scale (VBR)", "q"},
      {"qscale", 0x28005, kS, "use fixed quality scale (VBR)", "q"},
      {"filter", 0x8009, kS, "set stream filterchain", "filter_list"},
      {"stats", 0x2, kG, "print progress report during encoding", nullptr},
      {"attach", 0x2001, kF2, "add an attachment to the output file", "filename"},
      {"dump_attachment", 0x8009, kS, "extract an attachment into a file", "filename"},
      {"vframes", 0x2011, kF2, "set the number of video frames to record", "number"},
      {"r", 0x8019, kS, "set frame rate (Hz value, fraction or abbreviation)", "rate"},
      {"s", 0x8019, kS, "set frame size (WxH or abbreviation)", "size"},
      {"aspect", 0x8019, kS, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"},
      {"pix_fmt", 0x801D, kS, "set pixel format", "format"},
      {"bits_per_raw_sample", 0x91, kG, "set the number of bits per raw sample", "number"},
      {"croptop", 0x11, kF, "Removed, use the crop filter instead", "size"},
      {"cropbottom", 0x11, kF, "Removed, use the crop filter instead", "size"},
      {"cropleft", 0x11, kF, "Removed, use the crop filter instead", "size"},
      {"cropright", 0x11, kF, "Removed, use the crop filter instead", "size"},
      {"padtop", 0x11, kF, "Removed, use the pad filter instead", "size"},
      {"padbottom", 0x11, kF, "Removed, use the pad filter instead", "size"},
      {"padleft", 0x11, kF, "Removed, use the pad filter instead", "size"},
      {"padright", 0x11, kF, "Removed, use the pad filter instead", "size"},
      {"padcolor", 0x11, kF, "Removed, use the pad filter instead", "color"},
      {"intra", 0x16, kG, "use only intra frames", nullptr},
      {"vn", 0x4012, kC, "disable video", nullptr},
      {"vdt", 0x95, kG, "discard threshold", "n"},
      {"rc_override", 0x801D, kS, "rate control override for specific intervals", "override"},
      {"vcodec", 0x2011, kF2, "force video codec (\"copy\" to copy stream)", "codec"},
      {"sameq", 0x12, kG, "use same quantizer as source (implies VBR)", nullptr},
      {"same_quant", 0x12, kG, "use same quantizer as source (implies VBR)", nullptr},
      {"pass", 0x11, kF, "select the pass number (1 or 2)", "n"},
      {"passlogfile", 0x11, kF, "select two pass log file name prefix", "prefix"},
      {"deinterlace", 0x16, kG, "deinterlace pictures", nullptr},
      {"psnr", 0x16, kG, "calculate PSNR of compressed frames", nullptr},
      {"vstats", 0x14, kF, "dump video coding statistics to file", nullptr},
      {"vstats_file", 0x15, kF, "dump video coding statistics to file", "file"},
      {"vf", 0x2011, kF2, "video filters", "filter list"},
      {"intra_matrix", 0x801D, kS, "specify intra matrix coeffs", "matrix"},
      {"inter_matrix", 0x801D, kS, "specify inter matrix coeffs", "matrix"},
      {"top", 0x8095, kS, "top=1/bottom=0/auto=-1 field first", ""},
      {"dc", 0x95, kG, "intra_dc_precision", "precision"},
      {"vtag", 0x2015, kF2, "force video tag/fourcc", "fourcc/tag"},
      {"qphist", 0x16, kG, "show QP histogram", nullptr},
      {"force_fps", 0x8016, kS, "force the selected framerate, disable the best supported framerate selection", nullptr},
      {"streamid", 0x2005, kF2, "set the value of an outfile streamid", "streamIndex:value"},
      {"force_key_frames", 0x801D, kS, "force key frames at specified timestamps", "timestamps"},
      {"b", 0x2011, kF2, "video bitrate (please use -b:v)", "bitrate"},
      {"aframes", 0x2021, kF2, "set the number of audio frames to record", "number"},
      {"aq", 0x2021, kF2, "set audio quality (codec-specific)", "quality"},
      {"ar", 0x80A1, kS, "set audio sampling rate (in Hz)", "rate"},
      {"ac", 0x80A1, kS, "set number of audio channels", "channels"},
      {"an", 0x4022, kC, "disable audio", nullptr},
      {"acodec", 0x2021, kF2, "force audio codec (\"copy\" to copy stream)", "codec"},
      {"atag", 0x2025, kF2, "force audio tag/fourcc", "fourcc/tag"},
      {"vol", 0xA1, kG, "change audio volume (256=normal)", "volume"},
      {"sample_fmt", 0x802D, kS, "set sample format", "format"},
      {"rmvol", 0x8121, kS, "rematrix volume (as factor)", "volume"},
      {"sn", 0x4202, kC, "disable subtitle", nullptr},
      {"scodec", 0x2201, kF2, "force subtitle codec (\"copy\" to copy stream)", "codec"},
      {"stag", 0x2205, kF2, "force subtitle tag/fourcc", "fourcc/tag"},
      {"vc", 0x55, kF, "deprecated, use -channel", "channel"},
      {"tvstd", 0x55, kF, "deprecated, use -standard", "standard"},
      {"isync", 0x46, kG, "sync read on input", ""},
      {"muxdelay", 0x4105, kC, "set the maximum demux-decode delay", "seconds"},
      {"muxpreload", 0x4105, kC, "set the initial demux-decode delay", "seconds"},
      {"bsf", 0x8009, kS, "A comma-separated list of bitstream filters", "bitstream_filters"},
      {"absf", 0x2025, kF2, "deprecated", "audio bitstream_filters"},
      {"vbsf", 0x2015, kF2, "deprecated", "video bitstream_filters"},
      {"apre", 0x2025, kF2, "set the audio options to the indicated preset", "preset"},
      {"vpre", 0x2015, kF2, "set the video options to the indicated preset", "preset"},
      {"spre", 0x2205, kF2, "set the subtitle options to the indicated preset", "preset"},
      {"fpre", 0x2005, kF2, "set options from indicated preset file", "filename"},
      {"dcodec", 0x3001, kF2, "force data codec (\"copy\" to copy stream)", "codec"},
      {"dn", 0x4012, kC, "disable data", nullptr},
      {"vhook", 0x15, kF, "insert video processing module", "module"},
      {"VideoHookBitsPixel", 0x15, kF, "VideoHookBitsPixel", "bpp"},
      {"disposition", 0x8009, kS, "disposition", "value"},
      {"autorotate", 0x8012, kS, "turn re-encoded pictures upright by the display matrix", nullptr},
      {"display_rotation", 0x28011, kS, "store a display rotation for an output stream (counter-clockwise degrees)",
       "angle"},
      {"stream_loop", 0x4081, kC, "read the input this many more times (-1 for ever)", "count"},
      {"AudioHook", 0x800, kF, "AudioHook", nullptr},
      {"VideoInputHook", 0x800, kF, "VideoInputHook", nullptr},
      {"VideoOutputHook", 0x800, kF, "VideoOutputHook", nullptr},
      {"FrameInputHook", 0x800, kF, "FrameInputHook", nullptr},
      {"FrameOutputHook", 0x800, kF, "FrameOutputHook", nullptr},
      {"Join", 0x800, kF, "Join", nullptr},
      {"default", 0x35, kF, "generic catch all option", ""},
};

TKind KindOf(const TOptionDef& row) {
  if (std::holds_alternative<TOptFuncArg>(row.u)) return kF;
  if (std::holds_alternative<TOptFunc2Arg>(row.u)) return kF2;
  if (std::holds_alternative<int TEngineSettings::*>(row.u) || std::holds_alternative<float TEngineSettings::*>(row.u))
    return kG;
  if (std::holds_alternative<std::vector<TSpecifierOpt> TOptionsContext::*>(row.u)) return kS;
  return kC;
}

std::string Text(const char* s) { return s ? std::string("\"") + s + "\"" : std::string("(none)"); }

TEST(OptionTable, EveryRowAsWritten) {
  const auto table = TCustomFFmpeg::OptionTable();
  ASSERT_EQ(table.size(), std::size(kExpectedRows));
  std::set<std::string> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TOptionDef& row = table[i];
    const TExpectedRow& want = kExpectedRows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " " + want.name);
    EXPECT_STREQ(row.name, want.name);
    EXPECT_EQ(row.flags, want.flags);
    EXPECT_EQ(KindOf(row), want.kind);
    EXPECT_EQ(Text(row.help), Text(want.help));
    EXPECT_EQ(Text(row.argname), Text(want.argname));
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    // The target must agree with the flags: context bits, and a handler for
    // every row without a value bit (a handler row may carry one: -pre).
    if (row.flags & OPT_SPEC) {
      EXPECT_EQ(KindOf(row), kS);
    } else if (row.flags & OPT_OFFSET) {
      EXPECT_EQ(KindOf(row), kC);
    }
    if (!(row.flags & kOptValueBits)) {
      EXPECT_EQ(KindOf(row), (row.flags & OPT_FUNC2) ? kF2 : kF);
    }
    if (KindOf(row) == kF2) {
      EXPECT_TRUE(row.flags & OPT_FUNC2);
    }
  }
}

TEST(OptionTable, FindOptionIgnoresTheSpecifierAndLetterCaseMatters) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  TTestEngine e;
  ASSERT_EQ(e.BuiltTable().size(), 144u);
  ASSERT_NE(e.FindOption("c:a:1"), nullptr);
  EXPECT_STREQ(e.FindOption("c:a:1")->name, "c");
  EXPECT_STREQ(e.FindOption("-help")->name, "-help");
  EXPECT_STREQ(e.FindOption("VideoHookBitsPixel")->name, "VideoHookBitsPixel");
  EXPECT_EQ(e.FindOption("videohookbitspixel"), nullptr);
  EXPECT_EQ(e.FindOption("nosuch"), nullptr);
  EXPECT_EQ(e.FindOption(""), nullptr);
}

// Each value row, given on the command line, changes exactly its own field.
class OptionTargets : public EngineTest {};

TEST_F(OptionTargets, GlobalAndContextRowsWriteTheirField) {
  struct TCase {
    const char* options;
    std::function<bool(TTestEngine&)> check;
  };
  const TCase cases[] = {
      {"-y", [](TTestEngine& e) { return e.Settings().Ffile_overwrite == 1; }},
      {"-n", [](TTestEngine& e) { return e.Settings().Fno_file_overwrite == 1; }},
      {"-dump", [](TTestEngine& e) { return e.Settings().Fdo_pkt_dump == 1; }},
      {"-hex", [](TTestEngine& e) { return e.Settings().Fdo_hex_dump == 1; }},
      {"-loop_input", [](TTestEngine& e) { return e.Settings().Floop_input == 1; }},
      {"-loop_output 3", [](TTestEngine& e) { return e.Settings().Floop_output == 3; }},
      {"-vsync 2", [](TTestEngine& e) { return e.Settings().Fvideo_sync_method == 2; }},
      {"-async 5", [](TTestEngine& e) { return e.Settings().Faudio_sync_method == 5; }},
      {"-adrift_threshold 0.25", [](TTestEngine& e) { return e.Settings().Faudio_drift_threshold == 0.25f; }},
      {"-copyts", [](TTestEngine& e) { return e.Settings().Fcopy_ts == 1; }},
      {"-copytb 1", [](TTestEngine& e) { return e.Settings().Fcopy_tb == 1; }},
      {"-shortest", [](TTestEngine& e) { return e.Settings().Fopt_shortest == 1; }},
      {"-dts_delta_threshold 2.5", [](TTestEngine& e) { return e.Settings().Fdts_delta_threshold == 2.5f; }},
      {"-xerror", [](TTestEngine& e) { return e.Settings().Fexit_on_error == 1; }},
      {"-nostats", [](TTestEngine& e) { return e.Settings().Fprint_stats == 0; }},
      {"-bits_per_raw_sample 10", [](TTestEngine& e) { return e.Settings().Fframe_bits_per_raw_sample == 10; }},
      {"-intra", [](TTestEngine& e) { return e.Settings().Fintra_only == 1; }},
      {"-vdt 7", [](TTestEngine& e) { return e.Settings().Fvideo_discard == 7; }},
      {"-sameq", [](TTestEngine& e) { return e.Settings().Fsame_quant == 1; }},
      {"-same_quant", [](TTestEngine& e) { return e.Settings().Fsame_quant == 1; }},
      {"-deinterlace", [](TTestEngine& e) { return e.Settings().Fdo_deinterlace == 1; }},
      {"-psnr", [](TTestEngine& e) { return e.Settings().Fdo_psnr == 1; }},
      {"-dc 10", [](TTestEngine& e) { return e.Settings().Fintra_dc_precision == 10; }},
      {"-qphist", [](TTestEngine& e) { return e.Settings().Fqp_hist == 1; }},
      {"-vol 512", [](TTestEngine& e) { return e.Settings().Faudio_volume == 512; }},
      {"-isync", [](TTestEngine& e) { return e.Settings().Finput_sync == 1; }},
      {"-f mp4", [](TTestEngine& e) { return e.Ctx().format == "mp4"; }},
      {"-f mp4 -f avi", [](TTestEngine& e) { return e.Ctx().format == "avi"; }},
      {"-map_chapters 1", [](TTestEngine& e) { return e.Ctx().chapters_input_file == 1; }},
      {"-t 1.5", [](TTestEngine& e) { return e.Ctx().recording_time == 1500000; }},
      {"-t_microsecond 42", [](TTestEngine& e) { return e.Ctx().recording_time == 42; }},
      {"-fs 1000", [](TTestEngine& e) { return e.Ctx().limit_filesize == 1000; }},
      {"-ss 00:01:02.5", [](TTestEngine& e) { return e.Ctx().start_time == 62500000; }},
      {"-ss_microsecond 7", [](TTestEngine& e) { return e.Ctx().start_time == 7; }},
      {"-itsoffset -2", [](TTestEngine& e) { return e.Ctx().input_ts_offset == -2000000; }},
      {"-itsoffset_microsecond 9", [](TTestEngine& e) { return e.Ctx().input_ts_offset == 9; }},
      {"-re", [](TTestEngine& e) { return e.Ctx().rate_emu == 1; }},
      {"-vn", [](TTestEngine& e) { return e.Ctx().video_disable == 1; }},
      {"-an", [](TTestEngine& e) { return e.Ctx().audio_disable == 1; }},
      {"-sn", [](TTestEngine& e) { return e.Ctx().subtitle_disable == 1; }},
      {"-dn", [](TTestEngine& e) { return e.Ctx().data_disable == 1; }},
      {"-muxdelay 0.5", [](TTestEngine& e) { return e.Ctx().mux_max_delay == 0.5f; }},
      {"-muxpreload 0.25", [](TTestEngine& e) { return e.Ctx().mux_preload == 0.25f; }},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions(c.options);
    EXPECT_TRUE(c.check(e)) << c.options;
  }
}

TEST_F(OptionTargets, PerStreamRowsAppendToTheirArray) {
  struct TCase {
    const char* options;
    std::vector<TSpecifierOpt> TOptionsContext::*array;
    const char* specifier;
    std::function<bool(const TSpecOptValue&)> value;
  };
  const auto str = [](const char* s) { return [s](const TSpecOptValue& u) { return u.str == s; }; };
  const TCase cases[] = {
      {"-c:v mpeg4", &TOptionsContext::codec_names, "v", str("mpeg4")},
      {"-codec copy", &TOptionsContext::codec_names, "", str("copy")},
      {"-acodec mp2", &TOptionsContext::codec_names, "a", str("mp2")},
      {"-vcodec h264", &TOptionsContext::codec_names, "v", str("h264")},
      {"-scodec srt", &TOptionsContext::codec_names, "s", str("srt")},
      {"-dcodec copy", &TOptionsContext::codec_names, "d", str("copy")},
      {"-itsscale:0 1.5", &TOptionsContext::ts_scale, "0", [](const TSpecOptValue& u) { return u.dbl == 1.5; }},
      {"-metadata:s:1 title=x", &TOptionsContext::metadata, "s:1", str("title=x")},
      {"-copyinkf:v", &TOptionsContext::copy_initial_nonkeyframes, "v", [](const TSpecOptValue& u) { return u.i == 1; }},
      {"-nocopyinkf", &TOptionsContext::copy_initial_nonkeyframes, "", [](const TSpecOptValue& u) { return u.i == 0; }},
      {"-frames:v 100", &TOptionsContext::max_frames, "v", [](const TSpecOptValue& u) { return u.i64 == 100; }},
      {"-vframes 5", &TOptionsContext::max_frames, "v", [](const TSpecOptValue& u) { return u.i64 == 5; }},
      {"-aframes 6", &TOptionsContext::max_frames, "a", [](const TSpecOptValue& u) { return u.i64 == 6; }},
      {"-dframes 7", &TOptionsContext::max_frames, "d", [](const TSpecOptValue& u) { return u.i64 == 7; }},
      {"-tag:a 0x55", &TOptionsContext::codec_tags, "a", str("0x55")},
      {"-vtag xvid", &TOptionsContext::codec_tags, "v", str("xvid")},
      {"-atag 0x55", &TOptionsContext::codec_tags, "a", str("0x55")},
      {"-stag mov_text", &TOptionsContext::codec_tags, "s", str("mov_text")},
      {"-q 3", &TOptionsContext::qscale, "", [](const TSpecOptValue& u) { return u.dbl == 3.0; }},
      {"-qscale:v 1", &TOptionsContext::qscale, "v", [](const TSpecOptValue& u) { return u.dbl == 1.0; }},
      {"-aq 4.5", &TOptionsContext::qscale, "a", [](const TSpecOptValue& u) { return u.dbl == 4.5; }},
      {"-filter:v null", &TOptionsContext::filters, "v", str("null")},
      {"-vf transpose=1", &TOptionsContext::filters, "v", str("transpose=1")},
      {"-dump_attachment:t out.ttf", &TOptionsContext::dump_attachment, "t", str("out.ttf")},
      {"-r 30", &TOptionsContext::frame_rates, "", str("30")},
      {"-s 320x240", &TOptionsContext::frame_sizes, "", str("320x240")},
      {"-aspect 16:9", &TOptionsContext::frame_aspect_ratios, "", str("16:9")},
      {"-pix_fmt yuv420p", &TOptionsContext::frame_pix_fmts, "", str("yuv420p")},
      {"-rc_override 0,10,5", &TOptionsContext::rc_overrides, "", str("0,10,5")},
      {"-intra_matrix 8,9", &TOptionsContext::intra_matrices, "", str("8,9")},
      {"-inter_matrix 7,6", &TOptionsContext::inter_matrices, "", str("7,6")},
      {"-top 1", &TOptionsContext::top_field_first, "", [](const TSpecOptValue& u) { return u.i == 1; }},
      {"-force_fps", &TOptionsContext::force_fps, "", [](const TSpecOptValue& u) { return u.i == 1; }},
      {"-force_key_frames 1,2", &TOptionsContext::forced_key_frames, "", str("1,2")},
      {"-ar:2 22050", &TOptionsContext::audio_sample_rate, "2", [](const TSpecOptValue& u) { return u.i == 22050; }},
      {"-ac 2", &TOptionsContext::audio_channels, "", [](const TSpecOptValue& u) { return u.i == 2; }},
      {"-sample_fmt s16", &TOptionsContext::sample_fmts, "", str("s16")},
      {"-rmvol 0.5", &TOptionsContext::rematrix_volume, "", [](const TSpecOptValue& u) { return u.f == 0.5f; }},
      {"-bsf:v h264_mp4toannexb", &TOptionsContext::bitstream_filters, "v", str("h264_mp4toannexb")},
      {"-absf aac_adtstoasc", &TOptionsContext::bitstream_filters, "a", str("aac_adtstoasc")},
      {"-vbsf dump_extra", &TOptionsContext::bitstream_filters, "v", str("dump_extra")},
      {"-disposition:a:1 0", &TOptionsContext::dispositions, "a:1", str("0")},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions(c.options);
    const auto& array = e.Ctx().*c.array;
    ASSERT_EQ(array.size(), 1u) << c.options;
    EXPECT_EQ(array[0].specifier, c.specifier) << c.options;
    EXPECT_TRUE(c.value(array[0].u)) << c.options;
  }
}

}  // namespace
}  // namespace qv
