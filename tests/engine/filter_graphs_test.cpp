// Sound filters (-af) and graphs of several inputs (-filter_complex): what
// comes out is checked on decoded samples and pictures, with ffmpeg as the
// independent reader and loudness meter. Every job runs in the one-thread
// order and in the pipeline, which must write the same bytes.
#include <cmath>
#include <numeric>
#include <regex>

#include "MediaCheckSupport.h"

namespace qv {
namespace {

using test::MediaFile;

// Each test gets its own temporary folder in `dir`. Make writes ffmpeg-made fixtures into it, Run
// and RunBoth run the engine on them, and S16 reads the results back as decoded 16-bit samples.
class FilterGraphTest : public test::EngineTest {
 protected:
  // "" or the job's failure text.
  std::string Run(const std::vector<std::string>& inputs, const std::string& options, const std::string& out) {
    // A new engine for each call, so no option, stream or log state of an earlier job can leak
    // into this one.
    test::TTestEngine e;
    std::vector<test::TInputSpec> specs;
    for (const std::string& in : inputs) specs.push_back({"", in});
    // A non-empty text from BuildJob is handed back unchanged, so a job that fails while being set
    // up never reaches StartConvert.
    const std::string built = test::BuildJob(e, specs, options, out);
    if (!built.empty()) return built;
    e.StartConvert(false);
    // Success is judged only by Finished(); when it is false, the fatal text is what the caller
    // compares against.
    return e.Finished() ? "" : e.FatalMessage();
  }
  // Runs the job with -pipeline 0 and 1 into name; both must succeed with the
  // same bytes. The path of the result.
  std::string RunBoth(const std::vector<std::string>& inputs, const std::string& options, const std::string& name) {
    // The p0_ and p1_ prefixes keep the two runs apart in one folder, so the second run cannot
    // overwrite the first before the byte comparison.
    const std::string one = dir / ("p0_" + name), two = dir / ("p1_" + name);
    // EXPECT rather than ASSERT: when one order fails, the comparison still runs, and the log is
    // printed with the failure.
    EXPECT_EQ(Run(inputs, "-pipeline 0 " + options, one), "") << LogDump();
    EXPECT_EQ(Run(inputs, "-pipeline 1 " + options, two), "") << LogDump();
    const std::string a = test::ReadFileText(one), b = test::ReadFileText(two);
    // Two empty files would compare equal, so the first one must hold something.
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << name << ": the two orders wrote different files";
    // Only the -pipeline 0 file is returned; when the checks above pass, the other file holds the
    // same bytes.
    return one;
  }
  std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir / name;
    // ffmpeg's messages end up in the captured text, which is thrown away; the fixture counts as
    // made only if the file exists. With -y, a fixture of the same name is replaced.
    test::Capture("ffmpeg -nostdin -v error -y " + args + " '" + path + "' 2>&1");
    EXPECT_TRUE(std::filesystem::exists(path)) << "fixture " << name;
    return path;
  }
  static std::vector<std::int16_t> S16(const std::string& path) {
    // ffmpeg decodes to raw s16le, so the engine's result is never read back by the engine itself.
    return test::AsSamples<std::int16_t>(test::DecodedAudio(path, "s16le"));
  }
  test::TTempDir dir;
};

// Swings of a mono 16-bit signal through well above and well below zero.
int Crossings(const std::vector<std::int16_t>& s) {
  // side is the last band entered (+1 above 1500, -1 below -1500). Samples in between change
  // nothing, so small noise near zero is not counted. Entering the first band adds 0: one second
  // of a 440 Hz sine enters a band 880 times and counts 879.
  int n = 0, side = 0;
  for (std::int16_t v : s) {
    const int now = v > 1500 ? 1 : v < -1500 ? -1 : 0;
    if (now != 0 && now != side) {
      n += side != 0;
      side = now;
    }
  }
  return n;
}

// Root mean square of s[from, to); from must be below to, and to no greater than s.size().
double Rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_F(FilterGraphTest, AfVolumeHalvesTheSamples) {
  // volume=4 lifts the sine's peak above 10000, which the last check confirms, so a wrong gain
  // cannot hide in rounding.
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=1:sample_rate=44100 -af volume=4 -c:a pcm_s16le");
  const std::vector<std::int16_t> in = S16(tone);
  const std::vector<std::int16_t> got = S16(RunBoth({tone}, "-af volume=0.5 -c:a pcm_s16le", "half.wav"));
  ASSERT_GT(in.size(), 40000u);
  ASSERT_EQ(got.size(), in.size());
  std::size_t wrong = 0;
  // Each output sample must lie within 1 of the exact half: for an input of 10001 the half is
  // 5000.5, so 5000 and 5001 both pass.
  for (std::size_t i = 0; i < in.size(); ++i) wrong += std::abs(got[i] - in[i] / 2.0) > 1.0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(*std::max_element(in.begin(), in.end()), 10000);
}

TEST_F(FilterGraphTest, AfAtempoHalvesTheDurationAndKeepsThePitch) {
  // Two seconds of 440 Hz; atempo=2 should leave one second with the pitch unchanged.
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=2:sample_rate=44100 -af volume=4 -c:a pcm_s16le");
  // An encoder of fixed frames (AAC: 1024 samples) and one taking any count.
  for (const char* out : {"fast.m4a", "fast.wav"}) {
    SCOPED_TRACE(out);
    const std::string codec = std::string(out).ends_with(".wav") ? "pcm_s16le" : "aac";
    const std::string path = RunBoth({tone}, "-af atempo=2 -c:a " + codec, out);
    // The decoded length of stream a:0 must be close to 1 s, whichever encoder wrote it.
    EXPECT_NEAR(test::DecodedSeconds(path, "a:0"), 1.0, 0.05);
    // If the pitch had risen with the tempo, the crossing count for that second would be near 1760
    // rather than 880.
    const std::vector<std::int16_t> s = S16(path);
    // The sample count is read as seconds at 44100 Hz, the source rate, because no -ar is given.
    EXPECT_NEAR(static_cast<double>(s.size()) / 44100, 1.0, 0.05);
    EXPECT_NEAR(Crossings(s), 880, 12);  // one second of the same 440 Hz
  }
}

// With a filter that changes nothing, the options in front of the graph give
// what they give without one.
TEST_F(FilterGraphTest, AfKeepsAsyncVolumeAndTheSamplesOfThePlainPath) {
  struct TCase {
    const char* file;
    const char* options;
  };
  const TCase cases[] = {
      {"late_audio.mkv", "-map 0:1 -async 1 -c:a pcm_s16le"},  // 0.5 s of silence put in front
      {"vol_s16.wav", "-vol 200 -c:a pcm_s16le"},
      {"audio.mp3", "-c:a aac"},
      {"stereo48.wav", "-ac 1 -c:a pcm_s16le"},
  };
  // Every case writes plain.mkv and filtered.mkv again, replacing the previous case's files; the
  // two are compared on decoded samples, not on bytes.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    const std::string plain = dir / "plain.mkv", filtered = dir / "filtered.mkv";
    ASSERT_EQ(Run({MediaFile(c.file)}, c.options, plain), "");
    ASSERT_EQ(Run({MediaFile(c.file)}, std::string(c.options) + " -af anull", filtered), "");
    const std::vector<std::int16_t> a = S16(plain), b = S16(filtered);
    ASSERT_GT(a.size(), 10000u);
    EXPECT_TRUE(a == b);
  }
  // Checked once, after the loop: only the late_audio case asks for -async, and 22050 samples is
  // 0.5 s at 44100 Hz.
  EXPECT_TRUE(Logged(TLogLevel::llVerbose, "adding 22050 audio samples of silence")) << LogDump();
}

TEST_F(FilterGraphTest, AfLoudnormReachesItsTargetOnTheMeter) {
  const std::string music =
      Make("music.wav", "-f lavfi -i sine=f=440:d=4:sample_rate=44100 -af volume=3 -c:a pcm_s16le");
  // -ar 44100 is asked for, and the probe at the end checks that the result really has that rate.
  const std::string out = RunBoth({music}, "-af loudnorm=I=-20:TP=-2:LRA=7 -ar 44100 -c:a pcm_s16le", "loud.wav");
  // The loudness is measured by ffmpeg's ebur128 filter, independent of the engine.
  const std::string meter = test::Capture("ffmpeg -nostdin -i '" + out + "' -af ebur128 -f null - 2>&1");
  std::smatch m;
  // rfind picks the last "Integrated loudness", the final summary, not a running value. If the
  // text is missing, substr throws and the test errors out.
  const std::string summary = meter.substr(meter.rfind("Integrated loudness"));
  ASSERT_TRUE(std::regex_search(summary, m, std::regex("I:\\s+(-?[0-9.]+) LUFS"))) << meter;
  // The measured integrated loudness must lie within 1 LU of the -20 target.
  EXPECT_NEAR(std::stod(m[1]), -20.0, 1.0);
  EXPECT_EQ(test::ProbeStream(out, "a:0", "sample_rate").at("sample_rate"), "44100");
}

// Two constant signals: the mix is their sum while both last, then the longer alone.
TEST_F(FilterGraphTest, ComplexAmixAddsTwoInputs) {
  // Constant signals in s16: 0.25 gives 8192 and 0.125 gives 4096, so while both run the sum is
  // 12288.
  const std::string quarter = Make("quarter.wav", "-f lavfi -i aevalsrc=0.25:d=3:s=44100 -c:a pcm_s16le");
  const std::string eighth = Make("eighth.flac", "-f lavfi -i aevalsrc=0.125:d=2:s=44100 -c:a flac");
  // One mix written three ways: with labelled inputs, with unlabelled pads that take the inputs in
  // turn, and as a chain with an inner label and a labelled output.
  const char* graphs[] = {"[0:a][1:a]amix=inputs=2:normalize=0", "amix=inputs=2:normalize=0",
                          "[1:a:0]anull[b];[0:0][b]amix=inputs=2:normalize=0[mix]"};
  for (const char* graph : graphs) {
    SCOPED_TRACE(graph);
    // Only the graph ending in [mix] has a labelled output, and that output must be mapped to
    // reach the file.
    const std::string map = std::string(graph).ends_with("[mix]") ? " -map \"[mix]\"" : "";
    const std::vector<std::int16_t> s =
        S16(RunBoth({quarter, eighth}, "-filter_complex \"" + std::string(graph) + "\"" + map + " -c:a pcm_s16le",
                    "mix.wav"));
    // The mix lasts as long as the longer input, 3 s, give or take 64 samples.
    ASSERT_NEAR(static_cast<double>(s.size()), 3 * 44100, 64);
    std::size_t both = 0, one = 0;
    // The first 2 s must read 12288 and the rest 8192, each within 1; up to two samples may differ
    // in each part.
    for (std::size_t i = 0; i < s.size(); ++i) (i < 2 * 44100 ? both : one) += std::abs(s[i] - (i < 2 * 44100 ? 12288 : 8192)) <= 1;
    EXPECT_GE(both, 2u * 44100 - 2);
    EXPECT_GE(one, s.size() - 2 * 44100 - 2);
  }
}

// The mix's encoder takes the stream's options, and a plain stream of another
// input goes along in the same file.
TEST_F(FilterGraphTest, ComplexOutputTakesEncodingOptions) {
  const std::string quarter = Make("quarter.wav", "-f lavfi -i aevalsrc=0.25:d=2:s=44100 -c:a pcm_s16le");
  const std::string eighth = Make("eighth.wav", "-f lavfi -i aevalsrc=0.125:d=2:s=44100 -c:a pcm_s16le");
  const std::string out = RunBoth({quarter, eighth},
                                  "-lavfi \"[0:a][1:a]amix=inputs=2:normalize=0[m]\" -map \"[m]\" -map 1:a "
                                  "-c:a pcm_s16le -ar:0 22050 -ac:0 2",
                                  "rates.nut");
  // -ar:0 and -ac:0 apply only to output audio stream 0, the mix; stream a:1, input 1's audio,
  // keeps its 44100 Hz.
  EXPECT_EQ(test::ProbeStream(out, "a:0", "sample_rate,channels").at("sample_rate"), "22050");
  EXPECT_EQ(test::ProbeStream(out, "a:0", "channels").at("channels"), "2");
  EXPECT_EQ(test::ProbeStream(out, "a:1", "sample_rate").at("sample_rate"), "44100");
  const std::vector<std::int16_t> mix = S16(out);
  // Two interleaved channels, so size/2 is the frame count: 2 s at 22050 Hz.
  EXPECT_NEAR(static_cast<double>(mix.size()) / 2, 2 * 22050, 64);
  // The mono sum on both channels, each at -3 dB.
  EXPECT_NEAR(mix[mix.size() / 2], 12288 * std::sqrt(0.5), 2);
  // The signal is constant, so neighbouring samples in the middle must be equal if the values
  // match across channels.
  EXPECT_EQ(mix[mix.size() / 2], mix[mix.size() / 2 + 1]);
}

// ratechange.mp2: 0.5 s at 44.1 kHz then 0.5 s at 48 kHz, 16-bit planar
// where its decoder says float before the first frame: the graph input takes
// every frame as it was made for.
TEST_F(FilterGraphTest, ComplexInputTakesFramesUnlikeWhatTheDecoderSaid) {
  const std::vector<std::int16_t> s = S16(
      RunBoth({MediaFile("ratechange.mp2")}, "-filter_complex \"[0:a]anull\" -ar 44100 -c:a pcm_s16le", "rate.wav"));
  EXPECT_NEAR(static_cast<double>(s.size()) / 44100, 1.0, 0.06);
  // 880 crossings means the 440 Hz tone keeps its pitch across the rate change.
  EXPECT_NEAR(Crossings(s), 880, 12);
}

TEST_F(FilterGraphTest, ComplexSidechainQuietsTheMusicWhereTheKeyIsLoud) {
  const std::string music =
      Make("music.wav", "-f lavfi -i sine=f=440:d=4:sample_rate=44100 -af volume=3 -c:a pcm_s16le");
  const std::string key =
      Make("key.wav", "-f lavfi -i \"aevalsrc='if(gt(t,2),0.8*sin(2*PI*100*t),0)':d=4:s=44100\" -c:a pcm_s16le");
  const std::vector<std::int16_t> s = S16(RunBoth(
      {music, key}, "-filter_complex \"[0:a][1:a]sidechaincompress=threshold=0.02:ratio=20:attack=1:release=20\" "
                    "-c:a pcm_s16le",
      "ducked.wav"));
  ASSERT_NEAR(static_cast<double>(s.size()), 4 * 44100, 64);
  // The windows are 0.5–1.5 s (key silent) and 2.5–3.5 s (key loud), keeping away from the switch
  // at 2 s and from attack and release.
  const double quiet = Rms(s, 44100 / 2, 3 * 44100 / 2), ducked = Rms(s, 5 * 44100 / 2, 7 * 44100 / 2);
  EXPECT_GT(quiet, 5000);
  // At least 15 dB quieter, which means the ducked RMS must be below about 0.178 of the quiet RMS.
  EXPECT_LT(20 * std::log10(ducked / quiet), -15.0);
}

TEST_F(FilterGraphTest, ComplexOverlayPutsThePictureInPlace) {
  const std::string main = Make("main.mkv",
                                "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=f=440:d=2 "
                                "-c:v ffv1 -c:a pcm_s16le");
  const std::string logo = Make("logo.mkv", "-f lavfi -i color=c=red:s=64x48:r=25:d=2 -c:v ffv1");
  // overlay=100:50 puts the 64x48 red picture's top-left corner at x=100, y=50 of the 320x240
  // frame.
  const std::string out = RunBoth({main, logo},
                                  "-filter_complex \"[0:v][1:v]overlay=100:50[v]\" -map \"[v]\" -map 0:a "
                                  "-c:v rawvideo -pix_fmt rgb24 -c:a pcm_s16le",
                                  "overlay.nut");
  EXPECT_EQ(test::ProbeStream(out, "v:0", "width,height").at("width"), "320");
  EXPECT_EQ(test::StreamFrames(out).size(), 2u);
  // The first and last frames: 2 s at 25 fps gives frames 0 to 49.
  for (int frame : {0, 49}) {
    SCOPED_TRACE(frame);
    const test::TRgbPicture p = test::DecodedPicture(out, 320, 240, frame);
    ASSERT_EQ(p.pixels.size(), 320u * 240 * 3);
    // The area at 102,52, 60 by 44, lies 2 pixels inside the logo on every side, so its edges are
    // not measured.
    const std::array<double, 3> inside = p.Mean(102, 52, 60, 44);
    EXPECT_GT(inside[0], 200);
    EXPECT_LT(inside[1], 40);
    EXPECT_LT(inside[2], 40);
    // The main picture around it, as the source has it.
    const test::TRgbPicture src = test::DecodedPicture(main, 320, 240, frame);
    // The first 40 rows, 320*3 bytes each, lie above the logo's top at row 50 and must match the
    // source exactly.
    EXPECT_EQ(p.pixels.substr(0, 320 * 3 * 40), src.pixels.substr(0, 320 * 3 * 40));
  }
  EXPECT_NEAR(test::DecodedSeconds(out, "a:0"), 2.0, 0.05);
}

// apad gives silence for as long as it is asked: the output's -t ends it,
// and without one the drain stops a minute past the input.
TEST_F(FilterGraphTest, FiltersThatGiveWithoutEndStopAtTheOutputsTime) {
  const std::string tone = Make("tone.wav", "-f lavfi -i sine=f=440:d=1:sample_rate=44100 -c:a pcm_s16le");
  for (const char* graph : {"-af apad", "-filter_complex \"[0:a]apad\""}) {
    SCOPED_TRACE(graph);
    // -t 3 is what ends apad; otherwise it would keep giving silence.
    const std::vector<std::int16_t> s = S16(RunBoth({tone}, std::string(graph) + " -t 3 -c:a pcm_s16le", "pad.wav"));
    EXPECT_NEAR(static_cast<double>(s.size()), 3 * 44100, 64);
    // After the tone's second plus a 64-sample margin, every sample must be silence.
    EXPECT_TRUE(std::all_of(s.begin() + 44100 + 64, s.end(), [](std::int16_t v) { return v == 0; }));
  }
  const std::string out = dir / "endless.wav";
  ASSERT_EQ(Run({tone}, "-af apad -c:a pcm_s16le", out), "");
  // Without -t, the output stops at 61 s: the 1 s input plus a minute.
  EXPECT_NEAR(test::ProbeDuration(out), 61.0, 0.05);
  EXPECT_TRUE(Logged(TLogLevel::llWarning,
                     "The filters of output stream #0:0 give sound past the end of their input: cut at 61.000 s"))
      << LogDump();
}

TEST_F(FilterGraphTest, BadGraphsAndLabelsNameWhatIsWrong) {
  const std::string tone = test::MediaFile("tone_1s.wav");
  struct TCase {
    const char* options;
    const char* says;
  };
  // Each failure text only has to contain `says`, so the longer texts also check how the option
  // and graph are named.
  const TCase cases[] = {
      {"-af nosuch", "Error opening filters: -af \"nosuch\" of output stream #0:0: no filter is named \"nosuch\""},
      {"-af \"anull,volume=abc\"", "-af \"anull,volume=abc\" of output stream #0:0: filter \"volume\" with \"abc\": "},
      {"-af asplit", "output pad 1 of filter \"asplit\" is not connected"},
      {"-filter_complex \"[0:a][5:a]amix\"",
       "-filter_complex #0 \"[0:a][5:a]amix\": input [5:a] names input file #5, which was not given"},
      {"-filter_complex \"[0:v]null\"", "-filter_complex #0 \"[0:v]null\": input [0:v] matches no stream of input #0"},
      {"-filter_complex \"[0:a]null\"", "input [0:a] is a stream of audio, the pad takes video"},
      {"-filter_complex \"[in]anull\"", "input [in] names no input stream"},
      {"-filter_complex \"[0:a]anull[x]\" -map \"[y]\"", "-map \"[y]\": no filter graph has an output labelled [y]"},
      {"-filter_complex \"[0:a]asplit[x][y]\" -map \"[x]\"",
       "Error opening filters: -filter_complex #0 \"[0:a]asplit[x][y]\": output [y] is not connected to any output "
       "stream (-map \"[y]\")"},
      {"-filter_complex \"[0:a]anull[x]\" -map \"[x]\" -c:a copy", "output [x] is filtered: it cannot be copied"},
      {"-filter_complex \"[0:a]anull,nosuch\"", "-filter_complex #0 \"[0:a]anull,nosuch\": no filter is named \"nosuch\""},
      {"-filter_complex \"[0:a]amix=inputs=2\"", "no audio input stream is left for input pad 1 of filter \"amix\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir / "bad.wav";
    const std::string text = Run({tone}, c.options, out);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // A job that fails writes no output file at all.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A graph given after the last output has no file to go to.
  test::TTestEngine e;
  const std::string out = dir / "late.wav";
  // The job is first built in full, output included; the graph is parsed only afterwards, so it
  // follows the last output.
  ASSERT_EQ(test::BuildJob(e, {{"", tone}}, "-c:a pcm_s16le", out), "");
  e.ParseOptions("-filter_complex \"[0:a]anull\"");
  e.StartConvert(false);
  // The late graph is refused when the job starts, and the output that was already set up is never
  // written.
  EXPECT_FALSE(e.Finished());
  EXPECT_NE(e.FatalMessage().find("-filter_complex #0 \"[0:a]anull\": it comes after the last output file"),
            std::string::npos)
      << e.FatalMessage();
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qv
