// The option table by what its rows do: option text in, the setting, context
// field or per-stream entry it writes (or the error it gives) out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "EngineTestSupport.h"

namespace qv {
namespace {

using test::EngineTest;
using test::TTestEngine;

// The text of what parsing options throws (the engine's fatal error or a value
// conversion's message), or "" when it goes through.
std::string ErrorOf(TTestEngine& e, const std::string& options) {
  // Catches std::exception, so this returns the text of both the engine's fatal errors and the
  // plain runtime_error of a failed value conversion.
  try {
    e.ParseOptions(options);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

// Every row that stores a value takes an argument of its value type and lands
// in its target: a row whose value type its target cannot hold would throw.
TEST(OptionTable, EveryValueRowStoresWhatItsTargetHolds) {
  // Loads the system libraries first so the table can be built.
  ASSERT_TRUE(test::LoadSystemLibraries());
  std::set<std::string> names;
  int valueRows = 0;
  // Names must be unique across the table. Handler rows are skipped; every other row must have
  // exactly one value-type bit. Each such row is parsed with "2" if it takes an argument, and with
  // none otherwise.
  for (const TOptionDef& row : TCustomFFmpeg::OptionTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    if (std::holds_alternative<TOptFuncArg>(row.u) || std::holds_alternative<TOptFunc2Arg>(row.u)) continue;
    ++valueRows;
    // Bits() exposes the masked value-type flags as an integer, so popcount can count them.
    EXPECT_EQ(std::popcount((row.flags & kOptValueBits).Bits()), 1);
    // A number every value type reads (a duration, a count, a scale, a text).
    const std::optional<std::string> arg =
        row.flags.Has(TOptionFlag::HasArg) ? std::optional<std::string>("2") : std::nullopt;
    TTestEngine e;
    // A fresh engine per row, so rows cannot affect each other. The result 1 means the argument
    // was consumed, and 0 that the row took none; a conversion or storage failure would throw
    // instead.
    EXPECT_EQ(e.ParseOption(e.Ctx(), row.name, arg), arg ? 1 : 0);
  }
  // Makes sure the loop checked at least one row rather than skipping every one.
  EXPECT_GT(valueRows, 0);
}

TEST(OptionTable, FindOptionIgnoresTheSpecifierAndLetterCaseMatters) {
  ASSERT_TRUE(test::LoadSystemLibraries());
  TTestEngine e;
  // The built table has 148 rows.
  ASSERT_EQ(e.BuiltTable().size(), 148u);
  // FindOption drops everything from the first ':' on, so "c:a:1" finds the "c" row.
  ASSERT_NE(e.FindOption("c:a:1"), nullptr);
  EXPECT_STREQ(e.FindOption("c:a:1")->name, "c");
  // The "-help" row's own name starts with a dash, and lookup is case sensitive, so the
  // all-lowercase "videohookbitspixel" is not found. An empty name finds nothing.
  EXPECT_STREQ(e.FindOption("-help")->name, "-help");
  EXPECT_STREQ(e.FindOption("VideoHookBitsPixel")->name, "VideoHookBitsPixel");
  EXPECT_EQ(e.FindOption("videohookbitspixel"), nullptr);
  EXPECT_EQ(e.FindOption("nosuch"), nullptr);
  EXPECT_EQ(e.FindOption(""), nullptr);
}

// Each value row, given on the command line, changes exactly its own field.
class OptionTargets : public EngineTest {};

// Each case is a command line paired with a check of the one field it should change. Times are
// stored in microseconds: "-t 1.5" gives 1500000, "-ss 00:01:02.5" gives 62.5 s = 62500000, and
// "-itsoffset -2" gives -2000000. The _microsecond variants store the number as given. "-fs 0x10"
// is read as hexadecimal 16, and when "-f" is repeated the last value wins.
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
      {"-pipeline 0", [](TTestEngine& e) { return e.Settings().Fpipeline == 0; }},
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
      {"-stream_loop -1", [](TTestEngine& e) { return e.Ctx().stream_loop == -1; }},
      {"-fs 0x10", [](TTestEngine& e) { return e.Ctx().limit_filesize == 16; }},
      // The "no" prefix of a boolean, global and context.
      {"-y -noy", [](TTestEngine& e) { return e.Settings().Ffile_overwrite == 0; }},
      {"-vn -novn", [](TTestEngine& e) { return e.Ctx().video_disable == 0; }},
      // Handler rows, with and without the option context.
      {"-pass 2", [](TTestEngine& e) { return e.Settings().Fdo_pass == 2; }},
      {"-acodec mp2", [](TTestEngine& e) { return e.Settings().Faudio_codec_name == "mp2"; }},
  };
  // Each case gets a fresh engine, so each check sees only its own options on top of the defaults.
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions(c.options);
    EXPECT_TRUE(c.check(e)) << c.options;
  }
}

// Each case names the context array through a member pointer, together with the specifier and
// value that the single appended entry must have. Aliases such as -vcodec, -aframes or -absf store
// their stream letter as the specifier. Argument-less per-stream booleans store 1, or 0 with the
// "no" prefix.
TEST_F(OptionTargets, PerStreamRowsAppendToTheirArray) {
  struct TCase {
    const char* options;
    std::vector<TSpecifierOpt> TOptionsContext::*array;
    const char* specifier;
    std::function<bool(const TSpecOptValue&)> value;
  };
  // str builds a check that the stored value is the given text; std::get throws if the entry holds
  // another type.
  const auto str = [](const char* s) { return [s](const TSpecOptValue& u) { return std::get<std::string>(u) == s; }; };
  const TCase cases[] = {
      {"-c:v mpeg4", &TOptionsContext::codec_names, "v", str("mpeg4")},
      {"-codec copy", &TOptionsContext::codec_names, "", str("copy")},
      {"-acodec mp2", &TOptionsContext::codec_names, "a", str("mp2")},
      {"-vcodec h264", &TOptionsContext::codec_names, "v", str("h264")},
      {"-scodec srt", &TOptionsContext::codec_names, "s", str("srt")},
      {"-dcodec copy", &TOptionsContext::codec_names, "d", str("copy")},
      {"-itsscale:0 1.5", &TOptionsContext::ts_scale, "0", [](const TSpecOptValue& u) { return std::get<double>(u) == 1.5; }},
      {"-metadata:s:1 title=x", &TOptionsContext::metadata, "s:1", str("title=x")},
      {"-copyinkf:v", &TOptionsContext::copy_initial_nonkeyframes, "v", [](const TSpecOptValue& u) { return std::get<int>(u) == 1; }},
      {"-nocopyinkf", &TOptionsContext::copy_initial_nonkeyframes, "", [](const TSpecOptValue& u) { return std::get<int>(u) == 0; }},
      {"-frames:v 100", &TOptionsContext::max_frames, "v", [](const TSpecOptValue& u) { return std::get<std::int64_t>(u) == 100; }},
      {"-vframes 5", &TOptionsContext::max_frames, "v", [](const TSpecOptValue& u) { return std::get<std::int64_t>(u) == 5; }},
      {"-aframes 6", &TOptionsContext::max_frames, "a", [](const TSpecOptValue& u) { return std::get<std::int64_t>(u) == 6; }},
      {"-dframes 7", &TOptionsContext::max_frames, "d", [](const TSpecOptValue& u) { return std::get<std::int64_t>(u) == 7; }},
      {"-tag:a 0x55", &TOptionsContext::codec_tags, "a", str("0x55")},
      {"-vtag xvid", &TOptionsContext::codec_tags, "v", str("xvid")},
      {"-atag 0x55", &TOptionsContext::codec_tags, "a", str("0x55")},
      {"-stag mov_text", &TOptionsContext::codec_tags, "s", str("mov_text")},
      {"-q 3", &TOptionsContext::qscale, "", [](const TSpecOptValue& u) { return std::get<double>(u) == 3.0; }},
      {"-qscale:v 1", &TOptionsContext::qscale, "v", [](const TSpecOptValue& u) { return std::get<double>(u) == 1.0; }},
      {"-aq 4.5", &TOptionsContext::qscale, "a", [](const TSpecOptValue& u) { return std::get<double>(u) == 4.5; }},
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
      {"-top 1", &TOptionsContext::top_field_first, "", [](const TSpecOptValue& u) { return std::get<int>(u) == 1; }},
      {"-force_fps", &TOptionsContext::force_fps, "", [](const TSpecOptValue& u) { return std::get<int>(u) == 1; }},
      {"-force_key_frames 1,2", &TOptionsContext::forced_key_frames, "", str("1,2")},
      {"-ar:2 22050", &TOptionsContext::audio_sample_rate, "2", [](const TSpecOptValue& u) { return std::get<int>(u) == 22050; }},
      {"-ac 2", &TOptionsContext::audio_channels, "", [](const TSpecOptValue& u) { return std::get<int>(u) == 2; }},
      {"-sample_fmt s16", &TOptionsContext::sample_fmts, "", str("s16")},
      {"-rmvol 0.5", &TOptionsContext::rematrix_volume, "", [](const TSpecOptValue& u) { return std::get<float>(u) == 0.5f; }},
      {"-bsf:v h264_mp4toannexb", &TOptionsContext::bitstream_filters, "v", str("h264_mp4toannexb")},
      {"-absf aac_adtstoasc", &TOptionsContext::bitstream_filters, "a", str("aac_adtstoasc")},
      {"-vbsf dump_extra", &TOptionsContext::bitstream_filters, "v", str("dump_extra")},
      {"-disposition:a:1 0", &TOptionsContext::dispositions, "a:1", str("0")},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    e.ParseOptions(c.options);
    // ->* is not needed: Ctx() returns the context, and .* picks the array the case names.
    const auto& array = e.Ctx().*c.array;
    // Exactly one entry proves the option appended once and nowhere else in that array.
    ASSERT_EQ(array.size(), 1u) << c.options;
    EXPECT_EQ(array[0].specifier, c.specifier) << c.options;
    EXPECT_TRUE(c.value(array[0].u)) << c.options;
  }
}

// Conversion errors name the option with its specifier ("ar:a:1") and the type expected. "-fs 1.5"
// is not an int64. "-noar" fails with the single lookup line. Handler and removed-option failures
// add the "Failed to set value" line.
TEST_F(OptionTargets, BadOptionsAndValuesGiveTheirError) {
  struct TCase {
    const char* options;
    const char* error;
  };
  const TCase cases[] = {
      {"-foo 1", "Unrecognized option \"foo\"\r\nFailed to set value \"1\" for option \"foo\""},
      {"-noar 44100", "Unrecognized option \"noar\""},
      {"-vol x", "Expected integer for vol but found x"},
      {"-ar:a:1 4k", "Expected integer for ar:a:1 but found 4k"},
      {"-fs 1.5", "Expected int64 for fs but found 1.5"},
      {"-muxdelay soon", "Expected float for muxdelay but found soon"},
      {"-rmvol half", "Expected float for rmvol but found half"},
      {"-q:v best", "Expected double for q:v but found best"},
      {"-t later", "Invalid duration specification for t: later"},
      {"-report", "options \"report\" not supported\r\nFailed to set value \"\" for option \"report\""},
      {"-croptop 8",
       "Option \"croptop\" has been removed, use the crop filter instead\r\n"
       "Failed to set value \"8\" for option \"croptop\""},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    // A fresh engine per case; ErrorOf returns "" when nothing is thrown, so an option that
    // unexpectedly succeeds fails the comparison.
    EXPECT_EQ(ErrorOf(e, c.options), c.error) << c.options;
  }
}

}  // namespace
}  // namespace qv
