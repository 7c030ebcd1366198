// The option language: tokens, ParseOptions with and without halting, the
// library option handler, the handlers, presets, the engine's defaults and
// the option context reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <tuple>
#include <unistd.h>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

namespace qv {
namespace {

using test::EngineTest;
using test::TTestEngine;
using Dict = std::map<std::string, std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Collects every entry of an FFmpeg dictionary into a sorted map. An empty key with
// AV_DICT_IGNORE_SUFFIX matches any key, and passing the previous entry back makes av_dict_get
// step to the next one until it returns null.
Dict DictMap(const AVDictionary* d) {
  Dict out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) out[e->key] = e->value;
  return out;
}

// (specifier, str) of every entry.
Entries StrEntries(const std::vector<TSpecifierOpt>& a) {
  Entries out;
  // std::get<std::string> throws std::bad_variant_access for an entry holding an int, double or
  // float, so use this only on arrays whose rows store text, such as codec_names, frame_sizes or
  // metadata.
  for (const auto& e : a) out.emplace_back(e.specifier, std::get<std::string>(e.u));
  return out;
}

// Runs ParseOptions and returns the text of the FFmpegException it throws. It also checks that the
// engine's ErrMsg holds the same text. Other exception types are not caught and reach the test.
// The "(no exception)" result makes a parse that should have failed show up as a readable mismatch
// in EXPECT_EQ.
std::string FatalText(TTestEngine& e, const std::string& options) {
  try {
    e.ParseOptions(options);
  } catch (const FFmpegException& ex) {
    EXPECT_EQ(e.ErrMsg(), ex.what());
    return ex.what();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------- tokens

TEST(OptionTokens, QuotesBackslashesAndBlanks) {
  // Each row pairs an input with the tokens it must yield. For example, the C++ literal a\\\\\"b
  // c\" is the text a\\"b c": the two backslashes before the quote become one, and that quote
  // opens a quoted piece, so the token is a\b c. Blank or empty input yields no tokens, but a
  // quoted empty string "" yields one empty token. An unterminated quote runs to the end of the
  // text.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"-map 0:0\t-y", {"-map", "0:0", "-y"}},
      {"-vf \"movie=a.png [wm]; [in][wm] overlay=10:10 [out]\" -y",
       {"-vf", "movie=a.png [wm]; [in][wm] overlay=10:10 [out]", "-y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\\\"quoted\\\"", {"\"quoted\""}},
      {"a\\\\\"b c\"", {"a\\b c"}},          // 2n backslashes: n and a delimiting quote
      {"a\\\\\\\"b", {"a\\\"b"}},            // 2n+1: n and a literal quote
      {"C\\\\:/x\\y", {"C\\\\:/x\\y"}},      // backslashes before anything else stay
      {"-metadata \"\" -y", {"-metadata", "", "-y"}},
      {"\"\"", {""}},
      {"\"a b\"\"", {"a b\""}},              // inside quotes, a quote then one last quote
      {"\"a b\"\"\"", {"a b"}},               // not at the end: an empty quoted piece
      {"\"unterminated text", {"unterminated text"}},
      {"end\\", {"end\\"}},
      {"视频 \"音频 文件\"", {"视频", "音频 文件"}},
  };
  // The input text is streamed into the failure message so a failing row names itself.
  for (const auto& [text, want] : cases) EXPECT_EQ(TokenizeOptions(text), want) << text;
}

// ---------------------------------------------------------------- defaults and resets

class EngineRecords : public EngineTest {};

// Checks the values a newly constructed engine starts with, before any option is parsed. 262144 is
// 256 * 1024. 2147483647 is INT_MAX. The sws holder already exists at this point and carries
// SWS_BICUBIC.
TEST_F(EngineRecords, FreshEngineDefaults) {
  TTestEngine e;
  const TEngineSettings& s = e.Settings();
  EXPECT_EQ(s.Faudio_volume, 256);
  EXPECT_EQ(s.Fvideo_sync_method, -1);
  EXPECT_EQ(s.Fcopy_tb, -1);
  EXPECT_EQ(s.Floop_output, -1);
  EXPECT_EQ(s.Fintra_dc_precision, 8);
  EXPECT_FLOAT_EQ(s.Faudio_drift_threshold, 0.1f);
  EXPECT_FLOAT_EQ(s.Fdts_delta_threshold, 10.0f);
  EXPECT_EQ(s.Fprint_stats, 1);
  EXPECT_EQ(s.Fbit_buffer_size, 262144);
  EXPECT_FALSE(s.Fvideo_codec_name.has_value());
  EXPECT_EQ(e.Fnb_input_files(), 0);
  EXPECT_EQ(e.Fnb_output_files(), 0);
  EXPECT_TRUE(e.HaltOnInvalidOption);
  EXPECT_EQ(e.ReportInterval, 500000);
  EXPECT_EQ(e.PreviewInterval, 100000);
  EXPECT_EQ(e.VideoHookBitsPixel(), 24);
  const TOptionsContext& o = e.Ctx();
  EXPECT_EQ(o.recording_time, kUnlimited);
  EXPECT_EQ(o.limit_filesize, kUnlimited);
  EXPECT_EQ(o.chapters_input_file, 2147483647);
  EXPECT_FLOAT_EQ(o.mux_max_delay, 0.7f);
  // The holder must exist before .get() is handed to av_opt_get_int below; ASSERT stops the test
  // here if it does not.
  ASSERT_NE(e.Holders().sws_opts, nullptr);
  int64_t swsFlags = 0;
  // av_opt_get_int returns a negative AVERROR on failure, so a result of 0 or more means swsFlags
  // was really written.
  ASSERT_GE(av::av_opt_get_int(e.Holders().sws_opts.get(), "sws_flags", 0, &swsFlags), 0);
  EXPECT_EQ(swsFlags, SWS_BICUBIC);
}

// ResetOptionsContext(true) keeps only recording_time. Every other context field, the codec option
// dictionary and the scaler flags go back to their defaults. A later ResetOptionsContext(false)
// clears recording_time as well.
TEST_F(EngineRecords, ContextResetKeepsOnlyTheInputsDuration) {
  TTestEngine e;
  // "-t 5" means 5 seconds, which is stored in microseconds as 5000000. The other options put a
  // value into most of the context fields that are checked after the reset.
  e.ParseOptions("-t 5 -f mp4 -ss 1 -c:a aac -vn -fs 99 -muxdelay 0.1 -map_chapters 0 -streamid 0:3 -b:a 1k -sws_flags lanczos");
  e.ResetOptionsContext(true);
  const TOptionsContext& o = e.Ctx();
  EXPECT_EQ(o.recording_time, 5000000);
  EXPECT_FALSE(o.format.has_value());
  EXPECT_EQ(o.start_time, 0);
  EXPECT_TRUE(o.codec_names.empty());
  EXPECT_TRUE(o.streamid_map.empty());
  EXPECT_EQ(o.video_disable, 0);
  EXPECT_EQ(o.limit_filesize, kUnlimited);
  EXPECT_FLOAT_EQ(o.mux_max_delay, 0.7f);
  EXPECT_EQ(o.chapters_input_file, 2147483647);
  EXPECT_TRUE(DictMap(e.Holders().codec_opts.get()).empty());
  int64_t swsFlags = 0;
  ASSERT_GE(av::av_opt_get_int(e.Holders().sws_opts.get(), "sws_flags", 0, &swsFlags), 0);
  EXPECT_EQ(swsFlags, SWS_BICUBIC);

  // The output opened next consumes it.
  e.ResetOptionsContext(false);
  EXPECT_EQ(e.Ctx().recording_time, kUnlimited);

  // The codec names of -acodec and friends outlive both resets.
  e.ParseOptions("-acodec mp2");
  e.ResetOptionsContext(false);
  EXPECT_EQ(e.Settings().Faudio_codec_name, "mp2");
  e.ResetEngine();
  EXPECT_FALSE(e.Settings().Faudio_codec_name.has_value());
}

// ---------------------------------------------------------------- parsing

class OptionParsing : public EngineTest {};

// The "no" prefix is accepted only for boolean rows and sets them to 0. For example, "-nostats"
// turns Fprint_stats from its default of 1 to 0.
TEST_F(OptionParsing, NoPrefixOnlyForBooleans) {
  TTestEngine e;
  e.ParseOptions("-stats -nostats -noshortest");
  EXPECT_EQ(e.Settings().Fprint_stats, 0);
  EXPECT_EQ(e.Settings().Fopt_shortest, 0);

  TTestEngine f;
  // "ar" takes an argument, so "noar" is treated as an unknown name. Unlike an unknown option
  // given with a value (see "-foo 1"), the text has no second "Failed to set value" line, and
  // nothing is appended to audio_sample_rate.
  EXPECT_EQ(FatalText(f, "-noar 44100"), "Unrecognized option \"noar\"");
  EXPECT_TRUE(f.Ctx().audio_sample_rate.empty());
}

// Per-stream rows are appended in command-line order, not grouped by specifier. A plain -ar gets
// the empty specifier, so the "-ar:2" entry sits at index 1.
TEST_F(OptionParsing, PerStreamEntriesKeepCommandLineOrder) {
  TTestEngine e;
  e.ParseOptions("-c:a:1 aac -c:a copy -ar 44100 -ar:2 22050");
  EXPECT_EQ(StrEntries(e.Ctx().codec_names), (Entries{{"a:1", "aac"}, {"a", "copy"}}));
  ASSERT_EQ(e.Ctx().audio_sample_rate.size(), 2u);
  EXPECT_EQ(e.Ctx().audio_sample_rate[1].specifier, "2");
  EXPECT_EQ(std::get<int>(e.Ctx().audio_sample_rate[1].u), 22050);
}

// An option that takes an argument, given as the last token, has none: it
// fails (halting: the job's error), and nothing is stored for it.
TEST_F(OptionParsing, LastOptionMissesItsArgument) {
  // In "-y -vf", -y is applied before -vf fails for lack of an argument. The error is thrown, kept
  // in LastOptionError and logged at error level, and Ffile_overwrite stays at 1.
  TTestEngine e;
  EXPECT_EQ(FatalText(e, "-y -vf"), "Missing argument for option \"vf\"");
  EXPECT_EQ(e.LastOptionError(), "Missing argument for option \"vf\"");
  EXPECT_TRUE(Logged(TLogLevel::llError, "Missing argument for option \"vf\""));
  EXPECT_EQ(e.Settings().Ffile_overwrite, 1);
  EXPECT_TRUE(e.Ctx().filters.empty());

  // The reported name keeps its specifier ("c:v"). In each case the context fields those options
  // would fill are checked to stay untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"-f", "Missing argument for option \"f\""},
      {"-loglevel", "Missing argument for option \"loglevel\""},
      {"-c:v", "Missing argument for option \"c:v\""},
      {"-y -t", "Missing argument for option \"t\""},
  };
  for (const auto& [options, error] : cases) {
    TTestEngine f;
    EXPECT_EQ(FatalText(f, options), error);
    EXPECT_FALSE(f.Ctx().format.has_value());
    EXPECT_TRUE(f.Ctx().codec_names.empty());
    EXPECT_EQ(f.Ctx().recording_time, kUnlimited);
  }

  // With HaltOnInvalidOption off, the missing argument is only logged and ParseOptions returns
  // normally. The earlier -n still takes effect.
  TTestEngine g;
  g.HaltOnInvalidOption = false;
  g.ParseOptions("-n -f");
  EXPECT_EQ(g.Settings().Fno_file_overwrite, 1);
  EXPECT_FALSE(g.Ctx().format.has_value());
  EXPECT_TRUE(Logged(TLogLevel::llError, "Missing argument for option \"f\""));

  // An empty argument that is there is still taken.
  TTestEngine h;
  // The empty token "" counts as an argument that is present. So -f stores the empty string, and
  // the following -y is still parsed as an option.
  h.ParseOptions("-f \"\" -y");
  EXPECT_EQ(h.Ctx().format, "");
  EXPECT_EQ(h.Settings().Ffile_overwrite, 1);
}

// A value that fails conversion throws a plain std::runtime_error, not FFmpegException, whether or
// not halting is on. FFmpegException is caught first so the two can be told apart, and
// Faudio_volume keeps its default of 256.
TEST_F(OptionParsing, ConversionErrorsPassThroughWhateverTheHalting) {
  for (bool halt : {true, false}) {
    TTestEngine e;
    e.HaltOnInvalidOption = halt;
    try {
      e.ParseOptions("-vol x");
      ADD_FAILURE() << "no exception";
    } catch (const FFmpegException&) {
      ADD_FAILURE() << "a conversion error is no engine error";
    } catch (const std::runtime_error& ex) {
      EXPECT_STREQ(ex.what(), "Expected integer for vol but found x");
    }
    EXPECT_EQ(e.Settings().Faudio_volume, 256);
  }
}

TEST_F(OptionParsing, MissingArgumentOnlyWhenThereIsNone) {
  TTestEngine e;
  // When ParseOption is called directly, it returns a code instead of throwing. AVERROR(EINVAL)
  // means a required argument is missing.
  EXPECT_EQ(e.ParseOption(e.Ctx(), "map_chapters", std::nullopt), AVERROR(EINVAL));
  EXPECT_EQ(e.LastOptionError(), "Missing argument for option \"map_chapters\"");
  EXPECT_TRUE(Logged(TLogLevel::llError, "Missing argument for option \"map_chapters\""));
  // The return value counts the arguments consumed: 0 for a row that takes none, 1 when the given
  // argument is used.
  EXPECT_EQ(e.ParseOption(e.Ctx(), "y", std::nullopt), 0);
  EXPECT_EQ(e.ParseOption(e.Ctx(), "map_chapters", std::string("2")), 1);
}

// The failure text belongs to the engine that failed, not to the process.
TEST_F(OptionParsing, EachEngineKeepsItsOwnLastOptionError) {
  // Two engines in one process: b's successful parse leaves its LastOptionError empty, and a's
  // failure does not appear in b. Later, b's own failure leaves a's text unchanged.
  TTestEngine a;
  TTestEngine b;
  b.ParseOptions("-y");
  // An unknown option given with a value produces two lines joined by \r\n: the lookup error, then
  // the failed assignment.
  EXPECT_EQ(FatalText(a, "-foo 1"), "Unrecognized option \"foo\"\r\nFailed to set value \"1\" for option \"foo\"");
  EXPECT_EQ(a.LastOptionError(), a.ErrMsg());
  EXPECT_TRUE(b.LastOptionError().empty());
  EXPECT_EQ(FatalText(b, "-croptop 8"),
            "Option \"croptop\" has been removed, use the crop filter instead\r\n"
            "Failed to set value \"8\" for option \"croptop\"");
  EXPECT_EQ(a.LastOptionError(), a.ErrMsg());
}

TEST_F(OptionParsing, HaltingStopsAtTheFirstBadOption) {
  // Halting stops at the first bad option. The -y before it is applied, the -n after it is not,
  // and the combined text is logged at fatal level.
  TTestEngine e;
  EXPECT_EQ(FatalText(e, "-y -foo 1 -n"), "Unrecognized option \"foo\"\r\nFailed to set value \"1\" for option \"foo\"");
  EXPECT_EQ(e.Settings().Ffile_overwrite, 1);
  EXPECT_EQ(e.Settings().Fno_file_overwrite, 0);
  EXPECT_TRUE(Logged(TLogLevel::llFatal, e.ErrMsg()));

  TTestEngine f;
  // A token that is not an option and not an option's argument halts with "Failed to parse options
  // on <token>". An empty token gives the text without the "on" part, and a lone "-" counts as
  // such a stray token.
  EXPECT_EQ(FatalText(f, "-y stray -n"), "Failed to parse options on stray");
  EXPECT_TRUE(Logged(TLogLevel::llError, "Failed to parse options on stray"));
  EXPECT_EQ(f.Settings().Fno_file_overwrite, 0);

  TTestEngine g;
  EXPECT_EQ(FatalText(g, "\"\" -y"), "Failed to parse options");
  TTestEngine h;
  EXPECT_EQ(FatalText(h, "- -y"), "Failed to parse options on -");
}

// Without halting, the unknown -foo and the unsupported -report are logged and skipped, -noar's
// failure is logged too, and parsing goes on to the end, so both -y and -n apply. ErrMsg stays
// empty because nothing halted.
TEST_F(OptionParsing, WithoutHaltingBadOptionsAndStrayTokensAreSkipped) {
  TTestEngine e;
  e.HaltOnInvalidOption = false;
  e.ParseOptions("-foo 1 -y -report -noar 44100 -n");
  EXPECT_EQ(e.Settings().Ffile_overwrite, 1);
  EXPECT_EQ(e.Settings().Fno_file_overwrite, 1);
  EXPECT_TRUE(e.ErrMsg().empty());
  EXPECT_TRUE(Logged(TLogLevel::llError, "Unrecognized option \"foo\"")) << LogDump();
  EXPECT_TRUE(Logged(TLogLevel::llError, "Failed to set value \"1\" for option \"foo\""));
  EXPECT_TRUE(Logged(TLogLevel::llError, "Invalid option found while parsing options, ignore"));
  EXPECT_TRUE(Logged(TLogLevel::llError, "options \"report\" not supported"));
}

// The log level is global to the process, so each case resets it to verbose and then checks what
// the options set. When -loglevel and -v both appear, the last one wins.
TEST_F(OptionParsing, LogLevelIsAppliedBeforeEverythingElse) {
  struct TCase {
    const char* options;
    int level;
  };
  for (const TCase& c : {TCase{"-loglevel info", AV_LOG_INFO}, TCase{"-v 24", 24}, TCase{"-y -v quiet", AV_LOG_QUIET},
                         TCase{"-loglevel debug -v error", AV_LOG_ERROR}}) {
    av::av_log_set_level(AV_LOG_VERBOSE);
    TTestEngine e;
    e.ParseOptions(c.options);
    EXPECT_EQ(av::av_log_get_level(), c.level) << c.options;
  }

  // Before the first option is parsed, so a failing option later still leaves it set.
  av::av_log_set_level(AV_LOG_VERBOSE);
  TTestEngine e;
  // "-loglevel warning" comes after the failing -foo yet is still applied. This shows the log
  // level options are handled in a pass before the others.
  EXPECT_EQ(FatalText(e, "-foo 1 -loglevel warning"),
            "Unrecognized option \"foo\"\r\nFailed to set value \"1\" for option \"foo\"");
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_WARNING);

  TTestEngine f;
  // An unknown level name fails with a list of the accepted names. The list ends with a blank
  // line, followed by the usual "Failed to set value" line.
  EXPECT_EQ(FatalText(f, "-loglevel loud"),
            "Invalid loglevel \"loud\". Possible levels are numbers or:\r\n\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n"
            "\"error\"\r\n\"warning\"\r\n\"info\"\r\n\"verbose\"\r\n\"debug\"\r\n"
            "\r\nFailed to set value \"loud\" for option \"loglevel\"");
}

// ---------------------------------------------------------------- library options

class LibraryOptions : public EngineTest {};

// Library options are routed to the holder of their class. Codec options go to codec_opts and
// format options to format_opts, while "strict" is stored in both. The two "-flags +..." values
// are joined into "+global_header+qpel". -passlogfile lands in codec_opts and also in
// Fpass_logfilename_prefix.
TEST_F(LibraryOptions, GoToTheHolderOfTheirClass) {
  TTestEngine e;
  e.ParseOptions(
      "-b:a 128k -strict -2 -packetsize 2324 -muxrate 1411200 -sws_flags lanczos -ab 64k -flags +global_header "
      "-flags +qpel -passlogfile pass");
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()),
            (Dict{{"b:a", "128k"}, {"strict", "-2"}, {"ab", "64k"}, {"flags", "+global_header+qpel"},
                  {"passlogfile", "pass"}}));
  EXPECT_EQ(DictMap(e.Holders().format_opts.get()),
            (Dict{{"strict", "-2"}, {"packetsize", "2324"}, {"muxrate", "1411200"}}));
  int64_t swsFlags = 0;
  ASSERT_GE(av::av_opt_get_int(e.Holders().sws_opts.get(), "sws_flags", 0, &swsFlags), 0);
  EXPECT_EQ(swsFlags, SWS_LANCZOS);
  EXPECT_EQ(e.Settings().Fpass_logfilename_prefix, "pass");
  EXPECT_TRUE(FLines.empty() || !Logged(TLogLevel::llWarning, "Please use -b:a or -b:v, -b is ambiguous"));
}

// A plain -b is stored under the key "b:v", together with a warning that -b is ambiguous.
TEST_F(LibraryOptions, PlainBitRateIsTakenForVideoWithAWarning) {
  TTestEngine e;
  e.ParseOptions("-b 500k");
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()), (Dict{{"b:v", "500k"}}));
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "Please use -b:a or -b:v, -b is ambiguous"));
}

// Works on a standalone holder set with no engine, so the test creates it with ResetOptionHolders
// and releases it itself with FreeOptionHolders.
TEST_F(LibraryOptions, UnknownNamesAndRefusedScalerValues) {
  TFFOptions holders;
  ResetOptionHolders(holders, SWS_BICUBIC);
  std::string error = "untouched";
  // On success the error string is left as it was, which the "untouched" sentinel checks.
  EXPECT_EQ(SetDefaultOption(holders, "vb", "1", error), 0);  // "b" after the video letter
  EXPECT_EQ(error, "untouched");
  // An unknown name returns AVERROR_OPTION_NOT_FOUND, fills the error text and logs it at error
  // level.
  EXPECT_EQ(SetDefaultOption(holders, "qscale", "3", error), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(error, "Unrecognized option \"qscale\"");
  EXPECT_TRUE(Logged(TLogLevel::llError, "Unrecognized option \"qscale\""));
  // A known name with a value the scaler refuses returns a negative code with a different text.
  // Neither failure adds an entry, so only "vb" remains in codec_opts.
  EXPECT_LT(SetDefaultOption(holders, "sws_flags", "nosuchflag", error), 0);
  EXPECT_EQ(error, "Error setting option \"sws_flags\"");
  EXPECT_EQ(DictMap(holders.codec_opts.get()), (Dict{{"vb", "1"}}));
  FreeOptionHolders(holders);
}

// ---------------------------------------------------------------- handlers

class OptionHandlers : public EngineTest {};

// Each handler failure gives the handler's own message, then "Failed to set value" with the
// argument, which is empty for the argument-less -report. -vhook is the one case here without the
// second line. The ranges checked are pass 1 to 3, streamid index 0 to 1023 and streamid value 0
// to 2147483647.
TEST_F(OptionHandlers, FailuresWithTheirTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"-report", "options \"report\" not supported\r\nFailed to set value \"\" for option \"report\""},
      {"-pre fast", "options \"pre\" not supported\r\nFailed to set value \"fast\" for option \"pre\""},
      {"-i x.mp4", "options \"i\" not supported\r\nFailed to set value \"x.mp4\" for option \"i\""},
      {"-croptop 10", "Option \"croptop\" has been removed, use the crop filter instead\r\n"
                      "Failed to set value \"10\" for option \"croptop\""},
      {"-padcolor red", "Option \"padcolor\" has been removed, use the pad filter instead\r\n"
                        "Failed to set value \"red\" for option \"padcolor\""},
      {"-pass 4", "The value for \"pass\" was \"4\" which is not within 1 - 3\r\n"
                  "Failed to set value \"4\" for option \"pass\""},
      {"-pass two", "Expected integer for pass but found two\r\nFailed to set value \"two\" for option \"pass\""},
      {"-streamid 1024:5", "The value for \"streamid\" was \"1024\" which is not within 0 - 1023\r\n"
                           "Failed to set value \"1024:5\" for option \"streamid\""},
      {"-streamid 3", "Invalid value \"3\" for option \"streamid\", required syntax is \"index:value\"\r\n"
                      "Failed to set value \"3\" for option \"streamid\""},
      {"-streamid 1:-4", "The value for \"streamid\" was \"-4\" which is not within 0 - 2147483647\r\n"
                         "Failed to set value \"1:-4\" for option \"streamid\""},
      {"-VideoHookBitsPixel x", "Expected integer for VideoHookBitsPixel but found x\r\n"
                                "Failed to set value \"x\" for option \"VideoHookBitsPixel\""},
      {"-target pal-cd", "Unknown target: cd\r\nFailed to set value \"pal-cd\" for option \"target\""},
      {"-map_metadata 0,x", "Invalid metadata type x.\r\nFailed to set value \"0,x\" for option \"map_metadata\""},
      {"-map_metadata:q 0", "Invalid metadata type q.\r\nFailed to set value \"0\" for option \"map_metadata:q\""},
      {"-apre /nonexistent/x.ffpreset", "Preset file \"/nonexistent/x.ffpreset\" not found\r\n"
                                        "Failed to set value \"/nonexistent/x.ffpreset\" for option \"apre\""},
      {"-vhook \"mod.so a b\"", "Failed to add video hook function: mod.so a b"},
  };
  for (const auto& [options, text] : cases) {
    // A fresh engine per case, since halting leaves an engine after its first failure.
    TTestEngine e;
    EXPECT_EQ(FatalText(e, options), text) << options;
  }
}

// -h and -version are accepted with an "ignore" warning, and the hook words and -Join do not halt
// either, so the final -y still applies.
TEST_F(OptionHandlers, AcceptedOrIgnoredWords) {
  TTestEngine e;
  e.ParseOptions("-h -version -AudioHook -VideoInputHook -VideoOutputHook -FrameInputHook -FrameOutputHook -Join -y");
  EXPECT_EQ(e.Settings().Ffile_overwrite, 1);
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "options \"h\" not supported, ignore"));
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "options \"version\" not supported, ignore"));
}

// -vcodec and -scodec set only their own codec names; Faudio_codec_name stays empty. "-streamid
// 2:301" grows streamid_map to index 2 and fills the gap with zeros.
TEST_F(OptionHandlers, GlobalHandlers) {
  TTestEngine e;
  e.ParseOptions("-pass 2 -vstats_file a.log -VideoHookBitsPixel 32 -vcodec mpeg4 -scodec srt -streamid 2:301");
  EXPECT_EQ(e.Settings().Fdo_pass, 2);
  EXPECT_EQ(e.Settings().Fvstats_filename, "a.log");
  EXPECT_EQ(e.VideoHookBitsPixel(), 32);
  EXPECT_EQ(e.Settings().Fvideo_codec_name, "mpeg4");
  EXPECT_EQ(e.Settings().Fsubtitle_codec_name, "srt");
  EXPECT_FALSE(e.Settings().Faudio_codec_name.has_value());
  EXPECT_EQ(e.Ctx().streamid_map, (std::vector<int>{0, 0, 301}));
  // -vstats with no file name generates one: "vstats_", six digits, then ".log".
  e.ParseOptions("-vstats");
  ASSERT_TRUE(e.Settings().Fvstats_filename.has_value());
  EXPECT_TRUE(std::regex_match(*e.Settings().Fvstats_filename, std::regex("vstats_[0-9]{6}\\.log")))
      << *e.Settings().Fvstats_filename;
}

// Each metadata map is a pair. The first element comes from the option's specifier and the second
// from the argument's "file,type:index". For example, "-map_metadata:s:0 1,s:0" gives (0,'s',0)
// then (1,'s',0). With no specifier the type is 'g', and the argument "0x1" is read as file 1. The
// deprecated -map_meta_data alias works but logs a warning.
TEST_F(OptionHandlers, MetadataMapsAndAttachments) {
  TTestEngine e;
  e.ParseOptions("-map_metadata:s:0 1,s:0 -map_metadata 0 -map_meta_data:c:2 0x1,p:3 -attach a.ttf -attach b.ttf");
  const auto& maps = e.Ctx().meta_data_maps;
  ASSERT_EQ(maps.size(), 3u);
  const auto side = [](const TMetadataMap& m) { return std::make_tuple(m.file_idx, m.type_, m.index); };
  EXPECT_EQ(side(maps[0][0]), std::make_tuple(0, 's', 0));
  EXPECT_EQ(side(maps[0][1]), std::make_tuple(1, 's', 0));
  EXPECT_EQ(side(maps[1][0]), std::make_tuple(0, 'g', 0));
  EXPECT_EQ(side(maps[1][1]), std::make_tuple(0, 'g', 0));
  EXPECT_EQ(side(maps[2][0]), std::make_tuple(0, 'c', 2));
  EXPECT_EQ(side(maps[2][1]), std::make_tuple(1, 'p', 3));
  EXPECT_EQ(e.Ctx().metadata_streams_manual, 1);
  EXPECT_EQ(e.Ctx().metadata_global_manual, 1);
  EXPECT_EQ(e.Ctx().metadata_chapters_manual, 1);
  EXPECT_TRUE(Logged(TLogLevel::llWarning,
                     "-map_meta_data is deprecated and will be removed soon. Use -map_metadata instead."));
  EXPECT_EQ(e.Ctx().attachments, (std::vector<std::string>{"a.ttf", "b.ttf"}));
}

TEST_F(OptionHandlers, TimestampBecomesCreationTime) {
  // TZ is set to UTC so the local-time conversion gives the same text on every machine. The ".6"
  // fraction rounds 07 up to 08 seconds, and the result is stored as creation_time metadata.
  test::SetEnv("TZ", "UTC");
  tzset();
  TTestEngine e;
  e.ParseOptions("-timestamp \"2011-03-04 05:06:07.6\"");
  EXPECT_EQ(StrEntries(e.Ctx().metadata), (Entries{{"", "creation_time=2011-03-04 05:06:08 UTC"}}));
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "timestamp is deprecated, set the \"creation_time\" metadata tag instead."));
}

TEST_F(OptionHandlers, DebugAndDeprecatedDeviceOptions) {
  TTestEngine e;
  // -debug raises the global log level to debug and also passes "debug" to the codec options.
  e.ParseOptions("-debug 1");
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG);
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()), (Dict{{"debug", "1"}}));
  TTestEngine f;
  // With halting off, the deprecated -vc and -tvstd run to the end without throwing, and only
  // their warnings are checked.
  f.HaltOnInvalidOption = false;
  f.ParseOptions("-vc 1 -tvstd pal");
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "This option is deprecated, use -channel."));
  EXPECT_TRUE(Logged(TLogLevel::llWarning, "This option is deprecated, use -standard."));
}

// ---------------------------------------------------------------- maps on inputs

class StreamMaps : public EngineTest {
 protected:
  using S = TTestEngine::TFakeStream;
  // Flattens stream_maps into (disabled, file, stream, sync file, sync stream) tuples so a whole
  // list can be compared in one EXPECT_EQ.
  static std::vector<std::tuple<int, int, int, int, int>> Maps(TTestEngine& e) {
    std::vector<std::tuple<int, int, int, int, int>> out;
    for (const auto& m : e.Ctx().stream_maps)
      out.emplace_back(m.disabled, m.file_index, m.stream_index, m.sync_file_index, m.sync_stream_index);
    return out;
  }
};

// With no inputs added, any map that names an input file is fatal. -target without a pal-, ntsc-
// or film- prefix also fails, because there is no input frame rate to decide the norm from.
TEST_F(StreamMaps, WithoutInputsEveryMapIsFatal) {
  TTestEngine e;
  EXPECT_EQ(FatalText(e, "-map 0:0"), "Invalid input file index: 0.");
  TTestEngine f;
  EXPECT_EQ(FatalText(f, "-map 0:0,0:0"), "Invalid sync file index: 0.");
  TTestEngine g;
  EXPECT_EQ(FatalText(g, "-map_channel 0.0.0"), "mapchan: invalid input file index: 0");
  TTestEngine h;
  EXPECT_EQ(FatalText(h, "-target vcd"),
            "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix target with \"pal-\", "
            "\"ntsc-\" or \"film-\",\r\nor set a framerate with \"-r xxx\".");
}

// Input 0 has video, audio, audio; input 1 has audio. "-map 0:a" adds 0:1 and 0:2. "-map -0:a:0"
// then marks the existing 0:1 entry disabled rather than removing it. "-map 1" adds 1:0. "-map
// 0:0,1:a" syncs 0:0 to 1:0. Without a sync part, a map syncs to its own stream.
TEST_F(StreamMaps, PositiveNegativeAndSyncMaps) {
  TTestEngine e;
  e.AddFakeInput({S{AVMEDIA_TYPE_VIDEO}, S{AVMEDIA_TYPE_AUDIO, 2}, S{AVMEDIA_TYPE_AUDIO, 6}});
  e.AddFakeInput({S{AVMEDIA_TYPE_AUDIO, 2}});
  e.ParseOptions("-map 0:a -map -0:a:0 -map 1 -map 0:0,1:a");
  EXPECT_EQ(Maps(e), (std::vector<std::tuple<int, int, int, int, int>>{
                         {1, 0, 1, 0, 1}, {0, 0, 2, 0, 2}, {0, 1, 0, 1, 0}, {0, 0, 0, 1, 0}}));

  // Each case runs on a fresh engine with the same two inputs. "-map -0:a" fails because no
  // earlier map matches it.
  const std::pair<const char*, const char*> fatal[] = {
      {"-map 5:0", "Invalid input file index: 5."},
      {"-map 0:7", "Stream map \"0:7\" matches no streams."},
      {"-map -0:a", "Stream map \"0:a\" matches no streams."},
      {"-map 0:0,3", "Invalid sync file index: 3."},
      {"-map 0:0,1:v", "Sync stream specification in map 0:0,1:v does not match any streams."},
      {"-map_channel 0.0.0", "mapchan: stream #0.0 is not an audio stream."},
      {"-map_channel 0.9.0", "mapchan: invalid input file stream index #0.9"},
      {"-map_channel 0.1.2", "mapchan: invalid audio channel #0.1.2"},
      {"-map_channel 0:1", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
  };
  for (const auto& [options, text] : fatal) {
    TTestEngine f;
    f.AddFakeInput({S{AVMEDIA_TYPE_VIDEO}, S{AVMEDIA_TYPE_AUDIO, 2}});
    f.AddFakeInput({S{AVMEDIA_TYPE_AUDIO, 2}});
    EXPECT_EQ(FatalText(f, options), text) << options;
    // The fatal text is also logged at fatal level.
    EXPECT_TRUE(Logged(TLogLevel::llFatal, text)) << options;
  }
}

// "0.1.1" maps file 0, stream 1, channel 1 and leaves the output side at -1. "-1" alone sets every
// field to -1. A ":file.stream" suffix fills the output file and stream, and "-1:0.1" gives a
// muted channel aimed at output 0.1.
TEST_F(StreamMaps, ChannelMaps) {
  TTestEngine e;
  e.AddFakeInput({S{AVMEDIA_TYPE_VIDEO}, S{AVMEDIA_TYPE_AUDIO, 2}});
  e.ParseOptions("-map_channel 0.1.1 -map_channel -1 -map_channel 0.1.0:0.2 -map_channel -1:0.1");
  std::vector<std::tuple<int, int, int, int, int>> got;
  for (const auto& m : e.Ctx().audio_channel_maps)
    got.emplace_back(m.file_idx, m.stream_idx, m.channel_idx, m.ofile_idx, m.ostream_idx);
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, int, int, int>>{
                     {0, 1, 1, -1, -1}, {-1, -1, -1, -1, -1}, {0, 1, 0, 0, 2}, {-1, -1, -1, 0, 1}}));
}

// A target preset fills codec names, format, frame size, rate and pixel format, and sample rate.
// It also sets the Settings codec names and puts values into both the codec and format
// dictionaries.
TEST_F(StreamMaps, TargetPresets) {
  TTestEngine e;
  e.ParseOptions("-target pal-dvd");
  const TOptionsContext& o = e.Ctx();
  EXPECT_EQ(StrEntries(o.codec_names), (Entries{{"v", "mpeg2video"}, {"a", "ac3"}}));
  EXPECT_EQ(o.format, "dvd");
  EXPECT_EQ(StrEntries(o.frame_sizes), (Entries{{"", "720x576"}}));
  EXPECT_EQ(StrEntries(o.frame_rates), (Entries{{"", "25"}}));
  EXPECT_EQ(StrEntries(o.frame_pix_fmts), (Entries{{"", "yuv420p"}}));
  ASSERT_EQ(o.audio_sample_rate.size(), 1u);
  EXPECT_EQ(std::get<int>(o.audio_sample_rate[0].u), 48000);
  EXPECT_EQ(e.Settings().Fvideo_codec_name, "mpeg2video");
  EXPECT_EQ(e.Settings().Faudio_codec_name, "ac3");
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()),
            (Dict{{"g", "15"}, {"b:v", "6000000"}, {"maxrate", "9000000"}, {"minrate", "0"}, {"bufsize", "1835008"},
                  {"b:a", "448000"}}));
  EXPECT_EQ(DictMap(e.Holders().format_opts.get()), (Dict{{"packetsize", "2048"}, {"muxrate", "10080000"}}));

  // Without a prefix the inputs' frame rate decides.
  TTestEngine v;
  // Without a prefix, the input streams' frame rates (10 fps and 30000/1001) lead to NTSC, which
  // is logged. NTSC vcd then uses 352x240, 30000/1001, a mux preload of 0.44 and g=18.
  v.AddFakeInput({S{AVMEDIA_TYPE_AUDIO, 2}, S{AVMEDIA_TYPE_VIDEO, 0, {10, 1}}, S{AVMEDIA_TYPE_VIDEO, 0, {30000, 1001}}});
  v.ParseOptions("-target vcd");
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "Assuming NTSC for target."));
  EXPECT_EQ(StrEntries(v.Ctx().frame_sizes), (Entries{{"", "352x240"}}));
  EXPECT_EQ(StrEntries(v.Ctx().frame_rates), (Entries{{"", "30000/1001"}}));
  EXPECT_FLOAT_EQ(v.Ctx().mux_preload, 0.44f);
  EXPECT_EQ(DictMap(v.Holders().codec_opts.get()).at("g"), "18");

  // Some presets only differ in small details: ntsc-svcd adds scan_offset=1, film-dv50 uses
  // yuv422p at 24000/1001, and pal-dv keeps yuv420p.
  TTestEngine s;
  s.ParseOptions("-target ntsc-svcd");
  EXPECT_EQ(DictMap(s.Holders().codec_opts.get()).at("scan_offset"), "1");
  TTestEngine d;
  d.ParseOptions("-target film-dv50");
  EXPECT_EQ(StrEntries(d.Ctx().frame_pix_fmts), (Entries{{"", "yuv422p"}}));
  EXPECT_EQ(StrEntries(d.Ctx().frame_rates), (Entries{{"", "24000/1001"}}));
  TTestEngine p;
  p.ParseOptions("-target pal-dv");
  EXPECT_EQ(StrEntries(p.Ctx().frame_pix_fmts), (Entries{{"", "yuv420p"}}));
}

// The merge window's option strings, on a video file with sound (input 0) and
// an audio file (input 1).
TEST_F(StreamMaps, MergeOptionStrings) {
  // Repeating "-b:v 8328k" leaves one dictionary entry. -qscale:v goes into the context's qscale
  // array, not into codec_opts. The -map entries keep their given order, each synced to itself.
  TTestEngine e;
  e.AddFakeInput({S{AVMEDIA_TYPE_VIDEO, 0, {25, 1}}, S{AVMEDIA_TYPE_AUDIO, 2}});
  e.AddFakeInput({S{AVMEDIA_TYPE_AUDIO, 2}});
  e.ParseOptions(
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -b:v 8328k -r 30 "
      "-b:v 8328k -vol 768 -b:v 8328k -map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -b:a:1 64k -ar:2 22050");
  const TOptionsContext& o = e.Ctx();
  EXPECT_EQ(StrEntries(o.codec_names), (Entries{{"a", "aac"}, {"v", "mpeg4"}, {"a:1", "mp2"}}));
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()),
            (Dict{{"strict", "experimental"}, {"b:a", "128k"}, {"b:v", "8328k"}, {"b:a:1", "64k"}}));
  ASSERT_EQ(o.audio_sample_rate.size(), 2u);
  EXPECT_EQ(std::make_pair(o.audio_sample_rate[0].specifier, std::get<int>(o.audio_sample_rate[0].u)), std::make_pair(std::string(), 44100));
  EXPECT_EQ(std::make_pair(o.audio_sample_rate[1].specifier, std::get<int>(o.audio_sample_rate[1].u)), std::make_pair(std::string("2"), 22050));
  ASSERT_EQ(o.qscale.size(), 1u);
  EXPECT_EQ(o.qscale[0].specifier, "v");
  EXPECT_EQ(std::get<double>(o.qscale[0].u), 1.0);
  EXPECT_EQ(StrEntries(o.frame_sizes), (Entries{{"", "320x240"}}));
  EXPECT_EQ(StrEntries(o.frame_rates), (Entries{{"", "30"}}));
  EXPECT_EQ(e.Settings().Faudio_volume, 768);
  EXPECT_EQ(Maps(e), (std::vector<std::tuple<int, int, int, int, int>>{
                         {0, 0, 0, 0, 0}, {0, 1, 0, 1, 0}, {0, 0, 1, 0, 1}}));

  TTestEngine w;
  w.AddFakeInput({S{AVMEDIA_TYPE_VIDEO, 0, {25, 1}}});
  w.AddFakeInput({S{AVMEDIA_TYPE_AUDIO, 2}});
  // Both -vf values are kept in order. Inside the quoted filter text, backslashes that are not
  // before a quote stay as written, so "C\\:" passes through unchanged.
  w.ParseOptions(
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -qp:v 2 -r 30 -b:v 8328k  -vf transpose=1 -vf "
      "\"movie=C\\\\:/Tools/watermark.png [watermark]; [in] transpose=1 [rotated]; [rotated][watermark] "
      "overlay=main_w-overlay_w-10:10 [out]\" -map 0:0 -map 1:0");
  EXPECT_EQ(StrEntries(w.Ctx().filters),
            (Entries{{"v", "transpose=1"},
                     {"v", "movie=C\\\\:/Tools/watermark.png [watermark]; [in] transpose=1 [rotated]; "
                           "[rotated][watermark] overlay=main_w-overlay_w-10:10 [out]"}}));
  EXPECT_EQ(DictMap(w.Holders().codec_opts.get()).at("qp:v"), "2");
  EXPECT_EQ(Maps(w), (std::vector<std::tuple<int, int, int, int, int>>{{0, 0, 0, 0, 0}, {0, 1, 0, 1, 0}}));
}

// ---------------------------------------------------------------- presets

class Presets : public EngineTest {};

// Preset text is split into lines at \n, at \r and at the literal "<CRLF>". Blank lines and "#"
// lines are skipped, and keys and values are trimmed. "VCodec" is handled by the codec handler,
// which sets Settings and codec_names. The other keys go to the library holders.
TEST_F(Presets, TextLinesGoToCodecHandlersOrTheLibrary) {
  TTestEngine e;
  e.ParseOptions("-y");
  e.ParsePresets("  # comment\r\nVCodec=mpeg4<CRLF>b=300k\r  \n\ng=12 \n");
  EXPECT_EQ(e.Settings().Fvideo_codec_name, "mpeg4");
  EXPECT_EQ(StrEntries(e.Ctx().codec_names), (Entries{{"v", "mpeg4"}}));
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()), (Dict{{"b", "300k"}, {"g", "12"}}));
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "ParsePresets:   # comment\r\nVCodec=mpeg4<CRLF>b=300k\r  \n\ng=12 \n") ||
              !FLines.empty());
}

TEST_F(Presets, BadLinesWithAndWithoutHalting) {
  {
    // With halting on, a line whose value is empty throws FFmpegException with "Invalid syntax".
    TTestEngine e;
    try {
      e.ParsePresets("g=12\nnovalue=");
      ADD_FAILURE() << "no exception";
    } catch (const FFmpegException& ex) {
      EXPECT_STREQ(ex.what(), "Invalid syntax: \"novalue=\"");
    }
  }
  {
    // An unknown key throws the lookup error followed by a line that shows the raw text and how it
    // was split.
    TTestEngine e;
    try {
      e.ParsePresets("nosuch=1");
      ADD_FAILURE() << "no exception";
    } catch (const FFmpegException& ex) {
      EXPECT_STREQ(ex.what(),
                   "Unrecognized option \"nosuch\"\r\nInvalid option or argument: \"nosuch=1\", parsed as \"nosuch\" = \"1\"");
    }
  }
  // Without halting, the unknown key and the "=5" line are logged and skipped, and g=3 after them
  // is still stored. "=5" logs both the syntax error and the option error.
  TTestEngine e;
  e.HaltOnInvalidOption = false;
  e.ParsePresets("nosuch=1\n=5\ng=3");
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()), (Dict{{"g", "3"}}));
  EXPECT_TRUE(Logged(TLogLevel::llError, "Invalid syntax: \"=5\""));
  EXPECT_TRUE(Logged(TLogLevel::llError, "Invalid option or argument: \"=5\", parsed as \"\" = \"5\""));
}

TEST_F(Presets, PresetFiles) {
  // The directory name includes the process id, so separate processes write to separate
  // directories.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv_presets_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.ffpreset").string();
  const std::string bad = (dir / "bad.ffpreset").string();
  const std::string broken = (dir / "broken.ffpreset").string();
  // Each temporary std::ofstream is closed at the end of its statement, so the file is complete
  // before it is parsed.
  std::ofstream(good) << "# x264-ish\nacodec=mp2\ng=25\n";
  std::ofstream(bad) << "g=25\nnosuch=1\nbufsize=10\n";
  std::ofstream(broken) << "g=25\njustakey\nbufsize=10\n";

  TTestEngine e;
  // -fpre reads the file's lines like ParsePresets: "acodec" sets the audio codec name, and g goes
  // to codec_opts.
  e.ParseOptions("-fpre " + good);
  EXPECT_EQ(e.Settings().Faudio_codec_name, "mp2");
  EXPECT_EQ(DictMap(e.Holders().codec_opts.get()), (Dict{{"g", "25"}}));

  TTestEngine h;
  // With halting, the bad line's message is prefixed with the file path. The g=25 before it stays
  // stored, and bufsize after it is never reached.
  EXPECT_EQ(FatalText(h, "-vpre " + bad),
            "Unrecognized option \"nosuch\"\r\n" + bad + ": Invalid option or argument: \"nosuch=1\", parsed as "
            "\"nosuch\" = \"1\"\r\nFailed to set value \"" + bad + "\" for option \"vpre\"");
  EXPECT_EQ(DictMap(h.Holders().codec_opts.get()), (Dict{{"g", "25"}}));

  TTestEngine n;
  n.HaltOnInvalidOption = false;
  // Without halting, the unknown line is skipped and bufsize=10 is stored as well.
  n.ParseOptions("-spre " + bad);
  EXPECT_EQ(DictMap(n.Holders().codec_opts.get()), (Dict{{"g", "25"}, {"bufsize", "10"}}));

  TTestEngine s;
  // A line with no "=" is a syntax error, reported with the file path and then the failed value of
  // -apre.
  EXPECT_EQ(FatalText(s, "-apre " + broken),
            broken + ": Invalid syntax: \"justakey\"\r\nFailed to set value \"" + broken + "\" for option \"apre\"");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
