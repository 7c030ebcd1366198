/*
 * Tests the engine's FFmpeg helpers: number and time parsing, error texts, stream specifier
 * matching, per-stream codec option filtering, array growth, option holders, time and zone texts,
 * type names, codec descriptions, metadata lookup and whole-file reading. Tests that touch the
 * libraries derive from FFUtilsLibraryTest. Its SetUp loads the system libraries and appends each
 * log message to FLines, so a test can assert how many errors were logged and what they said;
 * TearDown removes the hook. Small helpers build dictionaries and streams through the av:: entry
 * points and flatten a dictionary into a std::map for equality checks. The time-zone fixture sets
 * TZ through a scoped environment value and calls tzset after every change.
 */
#include "engine/FFUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "runtime/FFLog.h"

namespace qv {
namespace {

using Dict = std::map<std::string, std::string>;

// Walks all entries: an empty key with AV_DICT_IGNORE_SUFFIX matches any key, and passing the
// previous entry back continues after it. A later duplicate key overwrites an earlier one in the
// map.
Dict DictMap(const AVDictionary* d) {
  Dict out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) out[e->key] = e->value;
  return out;
}

// Sets the pairs in order with flags 0, so a repeated key replaces the earlier value.
AvDictionary MakeDict(std::initializer_list<std::pair<const char*, const char*>> entries) {
  AvDictionary d;
  for (const auto& [k, v] : entries) av::av_dict_set(Out(d), k, v, 0);
  return d;
}

// Only the media type and codec id are set. The new stream's index is its position in s->streams,
// which the fixtures' stream numbering relies on.
AVStream* AddStream(AVFormatContext* s, AVMediaType type, AVCodecID id = AV_CODEC_ID_NONE) {
  AVStream* st = av::avformat_new_stream(s, nullptr);
  st->codecpar->codec_type = type;
  st->codecpar->codec_id = id;
  return st;
}

// One captured log call, with its level and message text.
struct LogLine {
  TLogLevel Level;
  std::string Text;
};

// Loads the libraries and records the log lines a test produces.
class FFUtilsLibraryTest : public ::testing::Test {
 protected:
  // Main-thread delivery is switched off so each message reaches FLines during the tested call and
  // can be checked right after it.
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const TLogSender*, std::uint64_t, TLogLevel level, const std::string& msg) {
      FLines.push_back({level, msg});
    });
  }
  // Clears the hook so the lambda, which captures this fixture, is not called once the fixture is
  // gone.
  void TearDown() override { FFLogger().SetOnLog(nullptr); }

  // Messages logged during the test, in order.
  std::vector<LogLine> FLines;
};

// ---------------------------------------------------------------- numbers

TEST(FFUtilsNumbers, IntegersInDecimalAndHexadecimal) {
  // Both '$' and '0x'/'0X' mark hexadecimal, and a sign may precede either. Leading zeros stay
  // decimal, so 007 is 7. The sign applies to the magnitude, so -0x80000000 is exactly INT_MIN.
  const std::pair<const char*, int> ok[] = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"007", 7},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"-0x10", -16},
      {"0", 0},
      {"-0", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"0x7FFFFFFF", INT_MAX},
      {"-0x80000000", INT_MIN},
  };
  for (const auto& [text, value] : ok) EXPECT_EQ(ParseInt("threads", text), value) << text;

  // These are refused: surrounding spaces, trailing junk, doubled signs, a sign after a prefix, a
  // prefix with no digits, exponents, and any value one past the int range. 0x80000000 and
  // $FFFFFFFF also fail, so hex is not read as an unsigned bit pattern.
  const char* bad[] = {"",  "abc", "12abc", "1.5",  " 1",  "1 ",         "--1",         "+-1",        "0x",
                       "$", "0xG", "$-1",   "0x+1", "1e3", "2147483648", "-2147483649", "0x80000000", "$FFFFFFFF"};
  for (const char* text : bad) {
    try {
      ParseInt("threads", text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      // The message names the option and repeats the text exactly as given.
      EXPECT_EQ(std::string(e.what()), std::string("Expected integer for threads but found ") + text);
    }
  }
}

// Same grammar at 64 bits. 4294967296 (2^32) shows that values above 32 bits survive, while 2^63
// and 2^64 are refused instead of wrapping. The message says int64, not integer.
TEST(FFUtilsNumbers, Int64CoversItsWholeRange) {
  EXPECT_EQ(ParseInt64("fs", "9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("fs", "-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("fs", "$7FFFFFFFFFFFFFFF"), INT64_MAX);
  EXPECT_EQ(ParseInt64("fs", "4294967296"), 4294967296LL);
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "18446744073709551616", "1k"}) {
    try {
      ParseInt64("fs", text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Expected int64 for fs but found ") + text);
    }
  }
}

TEST(FFUtilsNumbers, RealNumbers) {
  const std::pair<const char*, double> ok[] = {{"1.5", 1.5}, {"-2.25", -2.25}, {"+3", 3}, {"1e3", 1000},
                                               {".5", 0.5},  {"5.", 5},        {"0", 0},  {"2.5E-1", 0.25}};
  // Each accepted text is checked through both the double and the float parser, which share one
  // grammar: exponent, plus sign, and a leading or trailing point.
  for (const auto& [text, value] : ok) {
    EXPECT_DOUBLE_EQ(ParseDouble("qscale", text), value) << text;
    EXPECT_FLOAT_EQ(ParseFloat("aspect", text), static_cast<float>(value)) << text;
  }
  // inf, nan and hex forms, all of which strtod accepts, are refused here, as is a dangling
  // exponent.
  for (const char* text : {"", "abc", "1.5x", "inf", "nan", "-inf", "--1", "1e", " 1", "1.5.2", "0x10"}) {
    try {
      ParseDouble("qscale", text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Expected double for qscale but found ") + text);
    }
    try {
      ParseFloat("aspect", text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Expected float for aspect but found ") + text);
    }
  }
}

// Range is checked against the target type: 1e39 fits a double but exceeds the largest float
// (about 3.4e38) in either sign, and 1e309 exceeds the largest double (about 1.8e308).
TEST(FFUtilsNumbers, RangeOfTheTargetType) {
  EXPECT_DOUBLE_EQ(ParseDouble("d", "1e39"), 1e39);
  EXPECT_THROW(ParseFloat("f", "1e39"), std::runtime_error);
  EXPECT_THROW(ParseFloat("f", "-1e39"), std::runtime_error);
  EXPECT_THROW(ParseDouble("d", "1e309"), std::runtime_error);
}

TEST(FFUtilsNumbers, AcceptsTheUsersDecimalComma) {
  const test::TDecimalComma comma;
  // Without a locale whose decimal separator is a comma, the checks below are meaningless, so the
  // test stops here.
  ASSERT_TRUE(comma.Made()) << comma.Why();

  // Under that locale both the comma and the point are accepted, but a second comma is still
  // trailing junk.
  EXPECT_DOUBLE_EQ(ParseDouble("q", "1,5"), 1.5);
  EXPECT_DOUBLE_EQ(ParseDouble("q", "1.5"), 1.5);  // option texts keep their point
  EXPECT_FLOAT_EQ(ParseFloat("q", "-2,25"), -2.25f);
  EXPECT_THROW(ParseDouble("q", "1,5,2"), std::runtime_error);
}

TEST(FFUtilsNumbers, CommaIsNoSeparatorInTheCLocale) {
  // In the C locale the comma is not a decimal separator, so "1,5" has trailing junk.
  test::ScopedEnv lang("LC_ALL", "C");
  EXPECT_THROW(ParseDouble("q", "1,5"), std::runtime_error);
}

// ---------------------------------------------------------------- times

class FFUtilsParseTime : public FFUtilsLibraryTest {};

// In duration mode a bare number counts seconds (90 gives 90,000,000 us), and h:mm:ss.frac adds up
// (3600 + 120 + 3 + 0.5 = 3723.5 s). A minus sign is kept, and the 'ms' suffix scales to
// thousandths. In date mode the result is microseconds since the Unix epoch.
TEST_F(FFUtilsParseTime, DurationsAndDates) {
  EXPECT_EQ(ParseTimeValue("t", "90", true), 90000000);
  EXPECT_EQ(ParseTimeValue("t", "1:02:03.5", true), 3723500000);
  EXPECT_EQ(ParseTimeValue("t", "-2.5", true), -2500000);
  EXPECT_EQ(ParseTimeValue("t", "500ms", true), 500000);
  EXPECT_EQ(ParseTimeValue("timestamp", "2020-01-01T00:00:00Z", false), 1577836800000000);

  // "now" comes from the clock, so the result can only be bracketed by two av_gettime readings
  // taken around the call.
  const std::int64_t before = av::av_gettime();
  const std::int64_t now = ParseTimeValue("timestamp", "now", false);
  EXPECT_GE(now, before);
  EXPECT_LE(now, av::av_gettime());
}

// The message says duration or date depending on the mode flag, then gives the option name and the
// text.
TEST_F(FFUtilsParseTime, FailuresNameTheModeOptionAndText) {
  try {
    ParseTimeValue("t", "abc", true);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid duration specification for t: abc");
  }
  try {
    ParseTimeValue("timestamp", "notadate", false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid date specification for timestamp: notadate");
  }
  // A date is no duration.
  EXPECT_THROW(ParseTimeValue("t", "2020-01-01T00:00:00Z", true), std::runtime_error);
}

// ---------------------------------------------------------------- error texts

TEST(FFUtilsErrorText, TextsOfEveryGroupAndTheFallback) {
  // Several codes share one text. Codes not in the table fall back to "Error number N occurred"
  // with N printed in full; this includes zero, positive values and INT_MIN.
  const std::pair<int, const char*> cases[] = {
      {-1481985528, "Muxer not found"},
      {-1414549496, "Option not found"},
      {-1163346256, "Not yet implemented in FFmpeg, patches welcome"},
      {-1094995529, "Invalid data found when processing input"},
      {-558323010, "Internal bug"},
      {-541478725, "End of file"},
      {-11004, "WSANO_DATA"},
      {-10111, "WSA_E_CANCELLED"},
      {-10035, "WSAEWOULDBLOCK"},
      {-10071, "Object is remote"},
      {-66, "Object is remote"},
      {-10059, "Too many references: cannot splice"},
      {-10061, "Connection refused"},
      {AVERROR(ECONNREFUSED), "Connection refused"},
      // Numbered otherwise by the Windows C run-time.
      {AVERROR(ENAMETOOLONG), "File name too long"},
      {AVERROR(ENOSYS), "Function not implemented"},
      {AVERROR(ENOTEMPTY), "Directory not empty"},
      {-10022, "Invalid argument / Invalid data found when processing input"},
      {-22, "Invalid argument / Invalid data found when processing input"},
      {-10004, "Interrupted function call"},
      {-4, "Interrupted function call"},
      {-131, "State not recoverable"},
      {-81, ".lib section in a.out corrupted"},
      {-12, "Not enough space / Out of memory"},
      {-2, "No such file or directory"},
      {-1, "Operation not permitted"},
      // Not in the table.
      {-999, "Error number -999 occurred"},
      {-58, "Error number -58 occurred"},
      {-200, "Error number -200 occurred"},
      {-10034, "Error number -10034 occurred"},
      {-1397118274, "Error number -1397118274 occurred"},  // newer library code
      {0, "Error number 0 occurred"},
      {2, "Error number 2 occurred"},
      {INT_MIN, "Error number -2147483648 occurred"},
  };
  // The name and ": " always precede the text.
  for (const auto& [code, text] : cases) EXPECT_EQ(ErrorText("x.mp4", code), std::string("x.mp4: ") + text) << code;
  // An empty name still leaves the ": " separator.
  EXPECT_EQ(ErrorText("", -2), ": No such file or directory");
}

// ---------------------------------------------------------------- stream specifiers

// Streams: 0 video, 1 audio, 2 audio, 3 subtitle, 4 data, 5 attachment, 6 video.
// Programs: 5 holds streams 2 and 0 (in that order), 8 holds stream 6.
class FFUtilsStreamSpecifierContext : public FFUtilsLibraryTest {
 protected:
  // Streams are added in the order listed above, so each stream's index equals its position.
  // Program 5 gets stream 2 before stream 0, which is why "p:5:0" picks stream 2 and "p:5:1" picks
  // stream 0.
  void SetUp() override {
    FFUtilsLibraryTest::SetUp();
    FCtx.reset(av::avformat_alloc_context());
    ASSERT_TRUE(FCtx);
    for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE,
                          AVMEDIA_TYPE_DATA, AVMEDIA_TYPE_ATTACHMENT, AVMEDIA_TYPE_VIDEO})
      ASSERT_NE(AddStream(FCtx.get(), t), nullptr);
    ASSERT_NE(av::av_new_program(FCtx.get(), 5), nullptr);
    av::av_program_add_stream_index(FCtx.get(), 5, 2);
    av::av_program_add_stream_index(FCtx.get(), 5, 0);
    ASSERT_NE(av::av_new_program(FCtx.get(), 8), nullptr);
    av::av_program_add_stream_index(FCtx.get(), 8, 6);
  }
  // Returns check_stream_specifier's verdict for the stream at that index: 1 for a match, 0 for no
  // match, negative for a malformed specifier.
  int Match(const std::string& spec, int stream) {
    return check_stream_specifier(FCtx.get(), FCtx->streams[stream], spec);
  }

  // Owns the context built in SetUp; its streams and programs live as long as the fixture.
  AvInputContext FCtx;
};

struct SpecifierCase {
  const char* Spec;
  int Stream;
  int Expected;
};

// gtest calls this to print a failing parameter as readable text rather than raw bytes.
void PrintTo(const SpecifierCase& c, std::ostream* os) {
  *os << '"' << c.Spec << "\" on stream " << c.Stream << " -> " << c.Expected;
}

// "3_a_1_on_2": table row, specifier with its punctuation as '_', stream.
std::string SpecifierCaseName(const ::testing::TestParamInfo<SpecifierCase>& info) {
  // The row index keeps names unique even when specifiers collapse to the same characters. For
  // example, row 33 {"p:5:0", 2, 1} becomes "33_p_5_0_on_2", and the empty specifier on stream 3
  // becomes "0__on_3".
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.Spec; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name + "_on_" + std::to_string(info.param.Stream);
}

class FFUtilsStreamSpecifier : public FFUtilsStreamSpecifierContext,
                               public ::testing::WithParamInterface<SpecifierCase> {};

// A negative result must come with exactly one error log quoting the specifier; any other result
// must log nothing.
TEST_P(FFUtilsStreamSpecifier, Matches) {
  const SpecifierCase& c = GetParam();
  EXPECT_EQ(Match(c.Spec, c.Stream), c.Expected);
  if (c.Expected < 0) {
    ASSERT_EQ(FLines.size(), 1u);
    EXPECT_EQ(FLines[0].Level, TLogLevel::llError);
    EXPECT_NE(FLines[0].Text.find(std::string("Invalid stream specifier: \"") + c.Spec + "\""), std::string::npos)
        << FLines[0].Text;
  } else {
    EXPECT_TRUE(FLines.empty());
  }
}

// With automatic base a leading 0 means octal, so "p:010" is program 8. Negative positions such as
// "a:-1" match nothing, but a bare "-1" is malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, FFUtilsStreamSpecifier,
    ::testing::Values(
        // empty: every stream
        SpecifierCase{"", 3, 1}, SpecifierCase{"", 5, 1},
        // index, automatic base, junk after the number ignored
        SpecifierCase{"1", 1, 1}, SpecifierCase{"1", 2, 0}, SpecifierCase{"0x2", 2, 1}, SpecifierCase{"06", 6, 1},
        SpecifierCase{"2junk", 2, 1}, SpecifierCase{"4294967297", 1, 0},  // must not wrap onto index 1
        // media type, with and without position
        SpecifierCase{"a", 0, 0}, SpecifierCase{"a", 1, 1}, SpecifierCase{"a", 2, 1}, SpecifierCase{"a:0", 1, 1},
        SpecifierCase{"a:0", 2, 0}, SpecifierCase{"a:1", 2, 1}, SpecifierCase{"a:1", 1, 0},
        SpecifierCase{"a:0x1", 2, 1}, SpecifierCase{"a:2", 1, 0}, SpecifierCase{"a:2", 2, 0},
        SpecifierCase{"a:-1", 1, 0}, SpecifierCase{"a1", 2, 1}, SpecifierCase{"v", 6, 1}, SpecifierCase{"v:1", 6, 1},
        SpecifierCase{"v:1", 0, 0}, SpecifierCase{"v", 1, 0}, SpecifierCase{"s", 3, 1}, SpecifierCase{"s", 4, 0},
        SpecifierCase{"d", 4, 1}, SpecifierCase{"d:0", 4, 1}, SpecifierCase{"t", 5, 1}, SpecifierCase{"t", 4, 0},
        // programs
        SpecifierCase{"p:5", 2, 1}, SpecifierCase{"p:5", 0, 1}, SpecifierCase{"p:5", 1, 0},
        SpecifierCase{"p:5:0", 2, 1}, SpecifierCase{"p:5:0", 0, 0}, SpecifierCase{"p:5:1", 0, 1},
        SpecifierCase{"p:5:2", 0, 0}, SpecifierCase{"p:5:-1", 2, 0}, SpecifierCase{"p:7", 2, 0},
        SpecifierCase{"p:010", 6, 1}, SpecifierCase{"p:0x8:0", 6, 1}, SpecifierCase{"p:8", 0, 0},
        // malformed
        SpecifierCase{"x", 0, -22}, SpecifierCase{"p", 0, -22}, SpecifierCase{"p5", 2, -22},
        SpecifierCase{"-1", 1, -22}, SpecifierCase{" 1", 1, -22}),
    SpecifierCaseName);

class FFUtilsNoPrograms : public FFUtilsLibraryTest {};

// With no programs in the context, a program specifier yields 0 rather than an error.
TEST_F(FFUtilsNoPrograms, ProgramSpecifierMatchesNothing) {
  AvInputContext ctx(av::avformat_alloc_context());
  AVStream* st = AddStream(ctx.get(), AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(check_stream_specifier(ctx.get(), st, "p:5"), 0);
  EXPECT_EQ(check_stream_specifier(ctx.get(), st, "p:0"), 0);
}

// ---------------------------------------------------------------- codec option filtering

// A matroska muxer: stream 0 video, 1 and 2 audio.
class FFUtilsCodecOptions : public FFUtilsLibraryTest {
 protected:
  // A real matroska output context makes the filter treat the streams as muxer streams. The
  // encoders are looked up by name and owned by the library, hence the borrowed fields.
  void SetUp() override {
    FFUtilsLibraryTest::SetUp();
    ASSERT_GE(av::avformat_alloc_output_context2(Out(FMuxer), nullptr, "matroska", nullptr), 0);
    AddStream(FMuxer.get(), AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4);
    AddStream(FMuxer.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
    AddStream(FMuxer.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
    FVideoEnc = av::avcodec_find_encoder_by_name("mpeg4");
    FAudioEnc = av::avcodec_find_encoder_by_name("aac");
    ASSERT_NE(FVideoEnc, nullptr);
    ASSERT_NE(FAudioEnc, nullptr);
  }
  // Filters for one stream of the muxer and flattens the owned result for comparison; the
  // AvDictionary frees the result on return.
  Dict Filter(AVDictionary* opts, const AVCodec* codec, int stream) {
    AvDictionary d = FilterCodecOptions(opts, codec, FMuxer.get(), FMuxer->streams[stream]);
    return DictMap(d.get());
  }

  AvOutputContext FMuxer;
  const AVCodec* FVideoEnc = nullptr;  // borrowed
  const AVCodec* FAudioEnc = nullptr;  // borrowed
};

// "b:v" reaches only the video stream, as "b". "b:a:1" reaches only the second audio stream (index
// 2). "strict" reaches every encoder, "aac_coder" only aac, and "g" only the video encoder.
// Decode-only and unknown options are dropped.
TEST_F(FFUtilsCodecOptions, EachEncoderGetsWhatAppliesToItsStream) {
  AvDictionary opts = MakeDict({{"b:v", "1M"},
                                {"b:a:1", "64k"},
                                {"strict", "-2"},
                                {"aac_coder", "fast"},    // private option of the aac encoder
                                {"g", "12"},              // video encoding only
                                {"skip_frame", "nokey"},  // decoding only
                                {"nosuchoption", "1"}});

  EXPECT_EQ(Filter(opts.get(), FVideoEnc, 0), (Dict{{"b", "1M"}, {"strict", "-2"}, {"g", "12"}}));
  EXPECT_EQ(Filter(opts.get(), FAudioEnc, 1), (Dict{{"strict", "-2"}, {"aac_coder", "fast"}}));
  EXPECT_EQ(Filter(opts.get(), FAudioEnc, 2), (Dict{{"b", "64k"}, {"strict", "-2"}, {"aac_coder", "fast"}}));

  // The caller's keys keep their specifiers.
  EXPECT_EQ(DictMap(opts.get()).count("b:v"), 1u);
  EXPECT_EQ(DictMap(opts.get()).count("b:a:1"), 1u);
  // All seven input entries remain, because the filtered result is a separate dictionary.
  EXPECT_EQ(DictMap(opts.get()).size(), 7u);
}

// A leading letter matching the stream's type is stripped when the rest names an option of that
// encoder: "acutoff" becomes "cutoff" for audio and "vg" becomes "g" for video. "sg" reaches
// neither.
TEST_F(FFUtilsCodecOptions, TypeLetterInFrontOfAnOptionName) {
  AvDictionary opts = MakeDict({{"acutoff", "18000"}, {"vg", "25"}, {"sg", "1"}});
  EXPECT_EQ(Filter(opts.get(), FAudioEnc, 1), (Dict{{"cutoff", "18000"}}));
  EXPECT_EQ(Filter(opts.get(), FVideoEnc, 0), (Dict{{"g", "25"}}));
}

// A null result comes from a null codec, from no key applying to the stream (a video-only key on
// an audio stream), and from a null input dictionary.
TEST_F(FFUtilsCodecOptions, NothingWithoutCodecOrWhenNothingApplies) {
  AvDictionary opts = MakeDict({{"b:v", "1M"}});
  EXPECT_FALSE(FilterCodecOptions(opts.get(), nullptr, FMuxer.get(), FMuxer->streams[0]));
  EXPECT_FALSE(FilterCodecOptions(opts.get(), FAudioEnc, FMuxer.get(), FMuxer->streams[1]));
  EXPECT_FALSE(FilterCodecOptions(nullptr, FAudioEnc, FMuxer.get(), FMuxer->streams[1]));
}

// One malformed specifier discards even the options that did apply, such as "strict". One error is
// logged, quoting the text after the colon.
TEST_F(FFUtilsCodecOptions, MalformedSpecifierSpoilsTheWholeResult) {
  AvDictionary opts = MakeDict({{"strict", "-2"}, {"b:x", "1M"}});
  EXPECT_FALSE(FilterCodecOptions(opts.get(), FAudioEnc, FMuxer.get(), FMuxer->streams[1]));
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_NE(FLines[0].Text.find("Invalid stream specifier: \"x\""), std::string::npos);
}

// With an input context the decoder side is used: "skip_frame" passes, while "g" and "b:v" are
// dropped.
TEST_F(FFUtilsCodecOptions, DemuxerContextTakesDecoderOptions) {
  AvInputContext demuxer(av::avformat_alloc_context());
  AVStream* st = AddStream(demuxer.get(), AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  const AVCodec* dec = av::avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(dec, nullptr);
  AvDictionary opts = MakeDict({{"skip_frame", "nokey"}, {"g", "12"}, {"b:v", "1M"}});
  AvDictionary d = FilterCodecOptions(opts.get(), dec, demuxer.get(), st);
  EXPECT_EQ(DictMap(d.get()), (Dict{{"skip_frame", "nokey"}}));
}

class FFUtilsStreamInfoOptions : public FFUtilsLibraryTest {};

// With no streams the vector is empty. Otherwise there is one entry per stream, in stream order,
// each filtered for that stream's decoder. "threads:1" lands only on stream 1, as "threads", and a
// stream without a decoder gets a null dictionary.
TEST_F(FFUtilsStreamInfoOptions, OneDictionaryPerStreamForItsDecoder) {
  AvInputContext demuxer(av::avformat_alloc_context());
  AvDictionary opts = MakeDict({{"skip_frame", "nokey"}, {"dual_mono_mode", "main"}, {"threads:1", "3"}});
  EXPECT_TRUE(StreamInfoOptions(demuxer.get(), opts.get()).empty());

  AddStream(demuxer.get(), AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AddStream(demuxer.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  AddStream(demuxer.get(), AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE);  // no decoder
  std::vector<AvDictionary> per = StreamInfoOptions(demuxer.get(), opts.get());
  ASSERT_EQ(per.size(), 3u);
  EXPECT_EQ(DictMap(per[0].get()), (Dict{{"skip_frame", "nokey"}}));
  EXPECT_EQ(DictMap(per[1].get()), (Dict{{"dual_mono_mode", "main"}, {"threads", "3"}}));
  EXPECT_FALSE(per[2]);
}

// ---------------------------------------------------------------- array growth

// Refuses every allocation and remembers the element count asked for.
template <class T>
struct RefusingAllocator {
  using value_type = T;
  RefusingAllocator() = default;
  template <class U>
  RefusingAllocator(const RefusingAllocator<U>&) {}
  // Records n before throwing, so a test can tell whether GrowArray reached the allocator and how
  // many elements it asked for.
  T* allocate(std::size_t n) {
    Requested = n;
    throw std::bad_alloc();
  }
  // Nothing is ever handed out, so there is nothing to free.
  void deallocate(T*, std::size_t) noexcept {}
  // The allocator has no state, so any two instances compare equal.
  bool operator==(const RefusingAllocator&) const = default;
  // Static so every rebound copy the vector makes shares one counter; tests reset it before use.
  static inline std::size_t Requested = 0;
};

// GrowArray returns its argument, keeps existing elements, and value-initializes the new ones, so
// the added Recs hold zero ints, zero doubles and null pointers.
TEST(FFUtilsGrowArray, AddsZeroedElementsAndKeepsTheOldOnes) {
  struct Rec {
    int a;
    double b;
    void* p;
  };
  static int marker;
  std::vector<Rec> v{{1, 2.0, &marker}};
  EXPECT_EQ(&GrowArray(v, 3), &v);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].a, 1);
  EXPECT_EQ(v[0].p, &marker);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(v[i].a, 0);
    EXPECT_EQ(v[i].b, 0.0);
    EXPECT_EQ(v[i].p, nullptr);
  }
}

// A target at or below the current size changes nothing, including zero and negative targets, and
// the data pointer shows there was no reallocation.
TEST(FFUtilsGrowArray, BigEnoughArrayIsLeftAlone) {
  std::vector<int> v{7, 8, 9};
  const int* data = v.data();
  for (int n : {3, 2, 0, -1}) {
    GrowArray(v, n);
    EXPECT_EQ(v, (std::vector<int>{7, 8, 9})) << n;
    EXPECT_EQ(v.data(), data);
  }
}

// 2047 elements of 1 MiB are refused with "Array too big." before the allocator is called, so
// Requested stays 0. At 2046 the allocator is reached, and its bad_alloc becomes "Could not alloc
// buffer." with the vector left empty.
TEST(FFUtilsGrowArray, LimitDependsOnElementSize) {
  using MiB = std::array<char, 1 << 20>;  // limit 2147483647 / 2^20 = 2047
  std::vector<MiB, RefusingAllocator<MiB>> big;
  RefusingAllocator<MiB>::Requested = 0;
  try {
    GrowArray(big, 2047);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Array too big.");
  }
  EXPECT_EQ(RefusingAllocator<MiB>::Requested, 0u);  // refused before allocating
  try {
    GrowArray(big, 2046);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not alloc buffer.");
  }
  EXPECT_EQ(RefusingAllocator<MiB>::Requested, 2046u);
  EXPECT_TRUE(big.empty());

  // For 4-byte ints the limit is 2147483647 / 4 = 536870911: that count is refused by the size
  // check, while one fewer passes it and reaches the refusing allocator.
  std::vector<int> ints;
  EXPECT_THROW(GrowArray(ints, INT_MAX / 4), std::runtime_error);
  std::vector<int, RefusingAllocator<int>> refused;
  try {
    GrowArray(refused, INT_MAX / 4 - 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not alloc buffer.");
  }
}

// ---------------------------------------------------------------- option holders

class FFUtilsOptionHolders : public FFUtilsLibraryTest {};

// Reset creates a scaler option holder carrying the given flags and empties the format and codec
// dictionaries. A fresh holder is expected to report a "srcw" of 16.
TEST_F(FFUtilsOptionHolders, ResetGivesAFreshScalerHolderAndEmptyDictionaries) {
  TFFOptions o;
  ResetOptionHolders(o, SWS_BICUBIC);
  ASSERT_TRUE(o.sws_opts);
  std::int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(o.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BICUBIC);
  std::int64_t width = 0;
  ASSERT_GE(av::av_opt_get_int(o.sws_opts.get(), "srcw", 0, &width), 0);
  EXPECT_EQ(width, 16);

  // Edits made after the first reset must not survive the second: both dictionaries end up null
  // and the flags return to SWS_BICUBIC.
  av::av_opt_set_int(o.sws_opts.get(), "sws_flags", SWS_LANCZOS, 0);
  av::av_dict_set(Out(o.format_opts), "probesize", "5000", 0);
  av::av_dict_set(Out(o.codec_opts), "b:a", "64k", 0);
  ResetOptionHolders(o, SWS_BICUBIC);
  EXPECT_FALSE(o.format_opts);
  EXPECT_FALSE(o.codec_opts);
  ASSERT_GE(av::av_opt_get_int(o.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BICUBIC);

  // Free releases all three holders, leaving each null.
  FreeOptionHolders(o);
  EXPECT_FALSE(o.sws_opts);
  EXPECT_FALSE(o.format_opts);
  EXPECT_FALSE(o.codec_opts);
}

// When the flags are refused, the reset still empties the codec dictionary but leaves no scaler
// holder.
TEST_F(FFUtilsOptionHolders, RefusedFlagsLeaveNoScalerHolder) {
  TFFOptions o;
  av::av_dict_set(Out(o.codec_opts), "strict", "-2", 0);
  ResetOptionHolders(o, SWS_BICUBIC | SWS_BILINEAR);  // two scaling algorithms at once
  EXPECT_FALSE(o.sws_opts);
  EXPECT_FALSE(o.codec_opts);
}

// ---------------------------------------------------------------- time texts

TEST(FFUtilsTimeTexts, TimeText) {
  // Microseconds are truncated, not rounded, to milliseconds: 999 us shows .000 and 59,999,999 us
  // shows 59.999. Hours do not wrap, so 360,000,000,000 us is 100 h. kNoPts prints N/A.
  const std::pair<std::int64_t, const char*> cases[] = {
      {3723456789, "01:02:03.456"}, {kNoPts, "N/A"},
      {0, "00:00:00.000"},          {999, "00:00:00.000"},
      {1000, "00:00:00.001"},       {59999999, "00:00:59.999"},
      {3600000000, "01:00:00.000"}, {360000000000, "100:00:00.000"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(TimeText(us), text) << us;
}

class FFUtilsTimestampText : public FFUtilsLibraryTest {};

// The timestamp is first rescaled by its time base: 30 ticks of 1001/30000 s is 1.001 s, and
// 90000*3723 + 45000 ticks at 1/90000 is 3723.5 s.
TEST_F(FFUtilsTimestampText, RescalesToMicroseconds) {
  EXPECT_EQ(TimestampText({1, 90000}, 90000LL * 3723 + 45000), "01:02:03.500");
  EXPECT_EQ(TimestampText({1, 1000}, 1500), "00:00:01.500");
  EXPECT_EQ(TimestampText({1, 1000000}, 3723456789), "01:02:03.456");
  EXPECT_EQ(TimestampText({1, 90000}, kNoPts), "N/A");
  EXPECT_EQ(TimestampText({1001, 30000}, 30), "00:00:01.001");
}

// Frame length is 1e6*den/num microseconds, truncated: 1e6*1001/30000 = 33366.67 gives 33366, and
// 1e6*1001/24000 = 41708.3 gives 41708. A zero numerator or denominator falls back to 40000, the
// 25 fps value.
TEST(FFUtilsTimeTexts, FrameDuration) {
  const std::pair<AVRational, std::int64_t> cases[] = {
      {{30000, 1001}, 33366}, {{25, 1}, 40000}, {{60, 1}, 16666}, {{24000, 1001}, 41708},
      {{0, 0}, 40000},        {{0, 1}, 40000},  {{1, 0}, 40000},
  };
  for (const auto& [rate, us] : cases) EXPECT_EQ(FrameDuration(rate), us) << rate.num << "/" << rate.den;
}

// ---------------------------------------------------------------- time zones

class FFUtilsTimeZone : public ::testing::Test {
 protected:
  // Dropping the scoped value restores the earlier TZ; tzset then makes the C library reread it
  // for later tests.
  void TearDown() override {
    FTz.reset();
    ::tzset();
  }
  // emplace destroys any earlier scoped value first, so zones can be switched repeatedly within
  // one test.
  void Use(const char* zone) {
    FTz.emplace("TZ", zone);
    ::tzset();
  }

  // Empty until Use is called.
  std::optional<test::ScopedEnv> FTz;
};

struct ZoneCase {
  const char* Zone;
  std::int64_t At;
  const char* Text;
  int OffsetMinutes;  // east of UTC
};

constexpr std::int64_t kNov2023 = 1700000000;  // 2023-11-14, standard time in the north
constexpr std::int64_t kJul2023 = 1688169600;  // 2023-07-01 00:00 UTC, summer time in the north

// A POSIX offset is negated into the UTC+hh:mm text. A zero offset prints as plain "UTC" whatever
// the zone's abbreviation, and EST5EDT moves to -04:00 in July.
TEST_F(FFUtilsTimeZone, OffsetTextCarriesTheConventionalSign) {
  QV_SKIP_ON_WINDOWS(test::kPosixZones);
  // POSIX rules: their offset counts west, so "CST-8" is eight hours east.
  const ZoneCase cases[] = {
      {"UTC0", kNov2023, "UTC", 0},
      {"XYZ0", kNov2023, "UTC", 0},
      {"CST-8", kNov2023, "UTC+08:00", 480},
      {"IST-5:30", kNov2023, "UTC+05:30", 330},
      {"EST5", kJul2023, "UTC-05:00", -300},
      {"EST5EDT,M3.2.0,M11.1.0", kNov2023, "UTC-05:00", -300},
      {"EST5EDT,M3.2.0,M11.1.0", kJul2023, "UTC-04:00", -240},
      {"NST3:30", kNov2023, "UTC-03:30", -210},
  };
  for (const ZoneCase& c : cases) {
    Use(c.Zone);
    EXPECT_EQ(UtcOffsetText(static_cast<std::time_t>(c.At)), c.Text) << c.Zone;
    // Expected day number is seconds / 86400 + 25569 plus the offset in days; for CST-8 at
    // 1700000000 that is 19675.926 + 25569 + 480/1440.
    EXPECT_NEAR(UnixToLocalDateTime(c.At), static_cast<double>(c.At) / 86400 + 25569 + c.OffsetMinutes / 1440.0, 1e-9)
        << c.Zone;
  }
}

TEST_F(FFUtilsTimeZone, ZoneDatabaseNames) {
  QV_SKIP_ON_WINDOWS(test::kPosixZones);
  // The check looks for one database file and skips the whole test without it.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no time zone data (tzdata)";
  const ZoneCase cases[] = {
      {"UTC", kNov2023, "UTC", 0},
      {"Asia/Shanghai", kNov2023, "UTC+08:00", 480},
      {"Asia/Kolkata", kNov2023, "UTC+05:30", 330},
      {"America/New_York", kNov2023, "UTC-05:00", -300},
      {"America/New_York", kJul2023, "UTC-04:00", -240},
      {"America/St_Johns", kNov2023, "UTC-03:30", -210},
  };
  for (const ZoneCase& c : cases) {
    Use(c.Zone);
    EXPECT_EQ(UtcOffsetText(static_cast<std::time_t>(c.At)), c.Text) << c.Zone;
    EXPECT_NEAR(UnixToLocalDateTime(c.At), static_cast<double>(c.At) / 86400 + 25569 + c.OffsetMinutes / 1440.0, 1e-9)
        << c.Zone;
  }
}

// UnixToLocalDateTime counts days with the local time of day as the fraction, and day 25569 is the
// Unix epoch.
TEST_F(FFUtilsTimeZone, LocalDateTimeDayNumbers) {
  QV_SKIP_ON_WINDOWS(test::kPosixZones);
  Use("UTC0");
  EXPECT_DOUBLE_EQ(UnixToLocalDateTime(0), 25569.0);
  EXPECT_DOUBLE_EQ(UnixToLocalDateTime(-25569LL * 86400), 0.0);  // 1899-12-30 00:00
  // 2023-07-01 00:00 UTC is 2023-06-30 20:00 in New York; 2023-06-30 is day 45107.
  Use("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_NEAR(UnixToLocalDateTime(kJul2023), 45107 + 20.0 / 24, 1e-9);
  Use("CST-8");
  // At the epoch, CST-8 is eight hours ahead, adding 8/24 of a day.
  EXPECT_NEAR(UnixToLocalDateTime(0), 25569 + 8.0 / 24, 1e-9);
}

// Without an argument the current instant is used; fixed-offset zones make the result independent
// of the date.
TEST_F(FFUtilsTimeZone, OffsetOfTheCurrentInstantByDefault) {
  Use("CST-8");
  EXPECT_EQ(UtcOffsetText(), "UTC+08:00");
  Use("UTC0");
  EXPECT_EQ(UtcOffsetText(), "UTC");
}

// ---------------------------------------------------------------- type names

TEST(FFUtilsTypeNames, MediaAndPictureTypes) {
  const char* media[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
  // Media types 0 to 4 in enum order; AVMEDIA_TYPE_UNKNOWN and the count AVMEDIA_TYPE_NB both fall
  // outside the table.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MediaTypeName(static_cast<AVMediaType>(i)), media[i]);
  EXPECT_EQ(MediaTypeName(AVMEDIA_TYPE_UNKNOWN), "Unknown");
  EXPECT_EQ(MediaTypeName(AVMEDIA_TYPE_NB), "Unknown");

  const char* pict[] = {"Intra",           "Predicted",           "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                        "Switching Intra", "Switching Predicted", "BI type"};
  // Picture types 1 through 7 in enum order; NONE and the value 8 fall outside the table.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(PictureTypeName(static_cast<AVPictureType>(i)), pict[i - 1]);
  EXPECT_EQ(PictureTypeName(AV_PICTURE_TYPE_NONE), "Unknown");
  EXPECT_EQ(PictureTypeName(static_cast<AVPictureType>(8)), "Unknown");
}

// ---------------------------------------------------------------- codec description

class FFUtilsCodecDescription : public FFUtilsLibraryTest {};

// A known codec prints its name. The descriptor's long name follows in parentheses only when a
// codec of the asked kind exists, which is why mp1 as an encoder prints just "mp1". With
// AV_CODEC_ID_NONE the tag is printed instead.
TEST_F(FFUtilsCodecDescription, CodecNameThenDescriptorThenTag) {
  struct Case {
    AVCodecID Id;
    unsigned Tag;
    bool Encoder;
    const char* Text;
  };
  // MKTAG puts the first character in the lowest byte, so "abcd" reads reversed in hex. Space and
  // '~' count as printable, while 0x7F and 0x1F force hex-only output; the tags 0x1F and 0 print
  // as four hex digits.
  const Case cases[] = {
      {AV_CODEC_ID_MP1, 0, false, "mp1(MP1 (MPEG audio layer 1))"},
      {AV_CODEC_ID_MP1, 0, true, "mp1"},  // no encoder: the descriptor's name
      {AV_CODEC_ID_AAC, 0, true, "aac(AAC (Advanced Audio Coding))"},
      {AV_CODEC_ID_MPEG2TS, 0, false, "mpeg2ts"},
      {AV_CODEC_ID_TTF, 0, false, "ttf"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 'd'), false, "abcd / 0x64636261"},
      {AV_CODEC_ID_NONE, MKTAG(' ', '~', 'a', 'b'), false, " ~ab / 0x62617E20"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 0x7F), false, "0x7F636261"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 0x1F), false, "0x1F636261"},
      {AV_CODEC_ID_NONE, 0x1F, false, "0x001F"},
      {AV_CODEC_ID_NONE, 0, false, "0x0000"},
  };
  AvCodecParameters par(av::avcodec_parameters_alloc());
  for (const Case& c : cases) {
    par->codec_id = c.Id;
    par->codec_tag = c.Tag;
    EXPECT_EQ(CodecDescription(par.get(), c.Encoder), c.Text) << c.Id << " " << c.Tag;
  }

  // The codec context overload gives the same texts as the parameters overload.
  AvCodecContext ctx(av::avcodec_alloc_context3(nullptr));
  ctx->codec_id = AV_CODEC_ID_NONE;
  ctx->codec_tag = MKTAG('m', 'p', '4', 'v');
  EXPECT_EQ(CodecDescription(ctx.get(), false), "mp4v / 0x7634706D");
  ctx->codec_id = AV_CODEC_ID_MP1;
  EXPECT_EQ(CodecDescription(ctx.get(), false), "mp1(MP1 (MPEG audio layer 1))");
}

// ---------------------------------------------------------------- metadata

class FFUtilsMetadataValue : public FFUtilsLibraryTest {};

// Lookup ignores case but needs the whole key: a second "title" added with AV_DICT_MULTIKEY does
// not hide the first, and "art" does not match "artist". A null dictionary or missing key gives
// the default.
TEST_F(FFUtilsMetadataValue, FirstEntryOrDefault) {
  AvDictionary d = MakeDict({{"title", "First"}, {"artist", "X"}});
  av::av_dict_set(Out(d), "title", "Second", AV_DICT_MULTIKEY);
  EXPECT_EQ(MetadataValue(d.get(), "title", "-"), "First");
  EXPECT_EQ(MetadataValue(d.get(), "TITLE", "-"), "First");
  EXPECT_EQ(MetadataValue(d.get(), "artist", "-"), "X");
  EXPECT_EQ(MetadataValue(d.get(), "art", "-"), "-");  // no prefix match
  EXPECT_EQ(MetadataValue(d.get(), "album", "none"), "none");
  EXPECT_EQ(MetadataValue(nullptr, "title", "none"), "none");
}

// ---------------------------------------------------------------- whole-file reader

class FFUtilsReadWholeFile : public FFUtilsLibraryTest {
 protected:
  void SetUp() override {
    FFUtilsLibraryTest::SetUp();
    // The process id and test name make the directory unique to this test and run.
    FDir =
        std::filesystem::path(::testing::TempDir()) / ("qv_readwhole_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override {
    // Runs even after a failed assertion, so no files are left behind.
    std::filesystem::remove_all(FDir);
    FFUtilsLibraryTest::TearDown();
  }
  std::string Write(const char* name, const std::string& bytes) {
    const std::string path = (FDir / name).string();
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path FDir;
};

// The buffer is replaced, not appended to. Embedded zero and 0xff bytes survive, and one zero byte
// is added: 5 bytes read give size 6, and an empty file gives a single zero.
TEST_F(FFUtilsReadWholeFile, WholeContentPlusATerminatingZero) {
  const std::string content("ab\0c\xff", 5);
  std::string buffer = "stale";
  EXPECT_EQ(ReadWholeFile(Write("log", content), buffer), 0);
  EXPECT_EQ(buffer, content + std::string(1, '\0'));
  EXPECT_EQ(buffer.size(), 6u);

  EXPECT_EQ(ReadWholeFile(Write("empty", ""), buffer), 0);
  EXPECT_EQ(buffer, std::string(1, '\0'));
  EXPECT_TRUE(FLines.empty());
}

// A missing file returns -1, clears the buffer and logs one error quoting the path.
TEST_F(FFUtilsReadWholeFile, MissingFile) {
  const std::string path = (FDir / "missing.log").string();
  std::string buffer = "stale";
  EXPECT_EQ(ReadWholeFile(path, buffer), -1);
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0].Level, TLogLevel::llError);
  EXPECT_EQ(FLines[0].Text, "Cannot read file \"" + path + "\"");
}

// A directory fails exactly as a missing file does.
TEST_F(FFUtilsReadWholeFile, DirectoryIsNoFile) {
  std::string buffer = "stale";
  EXPECT_EQ(ReadWholeFile(FDir.string(), buffer), -1);
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0].Text, "Cannot read file \"" + FDir.string() + "\"");
}

TEST_F(FFUtilsReadWholeFile, ReadError) {
  // A runtime power-management attribute without autosuspend: a page in size,
  // and reading it fails with EIO.
  const char* path = "/sys/devices/system/cpu/power/autosuspend_delay_ms";
  struct stat st {};
  // Skips when the attribute is absent or reports no size.
  if (::stat(path, &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no such attribute file";
  {
    std::ifstream probe(path, std::ios::binary);
    char c;
    // If a byte can be read there is no read error to provoke, so the test skips.
    if (probe.read(&c, 1)) GTEST_SKIP() << "the attribute reads fine on this kernel";
  }
  std::string buffer = "stale";
  // A failing read returns AVERROR(EIO), clears the buffer and logs "Error while reading" rather
  // than "Cannot read".
  EXPECT_EQ(ReadWholeFile(path, buffer), AVERROR(EIO));
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0].Level, TLogLevel::llError);
  EXPECT_EQ(FLines[0].Text, std::string("Error while reading file \"") + path + "\"");
}

TEST_F(FFUtilsReadWholeFile, FileShorterThanItsSize) {
  // sysfs reports a page as the size of its small attribute files.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st {};
  // Skips unless stat reports more than 256 bytes, the case where the reported size outruns the
  // actual content.
  if (::stat(path, &st) != 0 || st.st_size <= 256) GTEST_SKIP() << "no sysfs attribute file";
  std::string buffer = "stale";
  // Getting fewer bytes than stat reported gives AVERROR_EOF and an empty buffer, with no log
  // line.
  EXPECT_EQ(ReadWholeFile(path, buffer), AVERROR_EOF);
  // Pins the numeric value of AVERROR_EOF, which also appears in the error-text table.
  EXPECT_EQ(AVERROR_EOF, -541478725);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(FLines.empty());
}

}  // namespace
}  // namespace qv
