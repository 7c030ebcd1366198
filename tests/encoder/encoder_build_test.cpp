// Building tasks: option records, the four forms of each building call, the
// failures they report, and the calls refused while a run is in progress.
#include <sstream>
#include <stdexcept>

#include "EncoderTestSupport.h"
#include "encoder/StreamIO.h"

namespace qv {
namespace {

using test::MediaFile;

struct TSwitchCase {
  const char* text;
  bool audio, videoIn, videoOut, frameIn, frameOut, join;
};

class OptionSwitchesTest : public ::testing::TestWithParam<TSwitchCase> {};

// Each flag is set only by its exact, case-sensitive word standing alone. "-join", "-AudioHooks",
// "-VideoInputHook2" and the "-Join" inside "x=-Join" set nothing, and empty text leaves every
// flag false.
TEST_P(OptionSwitchesTest, WholeWordsSetTheirSwitch) {
  const TSwitchCase& c = GetParam();
  TOutputOptions r;
  SwitchesFromOptionText(c.text, r);
  EXPECT_EQ(r.AudioHook, c.audio);
  EXPECT_EQ(r.VideoInputHook, c.videoIn);
  EXPECT_EQ(r.VideoOutputHook, c.videoOut);
  EXPECT_EQ(r.FrameInputHook, c.frameIn);
  EXPECT_EQ(r.FrameOutputHook, c.frameOut);
  EXPECT_EQ(r.Join, c.join);
  // Every case expects 24, so reading switches from text never changes the bits per pixel.
  EXPECT_EQ(r.VideoHookBitsPixel, 24);
}

// Each case is named by its index (Case0 to Case6) because the option texts hold characters that
// test names may not contain.
INSTANTIATE_TEST_SUITE_P(
    Texts, OptionSwitchesTest,
    ::testing::Values(TSwitchCase{"-Join", false, false, false, false, false, true},
                      TSwitchCase{"-join", false, false, false, false, false, false},
                      TSwitchCase{"-c copy -AudioHook", true, false, false, false, false, false},
                      TSwitchCase{"-AudioHooks -VideoInputHook2", false, false, false, false, false, false},
                      TSwitchCase{"-VideoInputHook -VideoOutputHook -FrameInputHook -FrameOutputHook", false, true,
                                  true, true, true, false},
                      TSwitchCase{"-vf x=-Join", false, false, false, false, false, false},
                      TSwitchCase{"", false, false, false, false, false, false}),
    [](const ::testing::TestParamInfo<TSwitchCase>& info) { return "Case" + std::to_string(info.index); });

class EncoderBuildTest : public test::EncoderTest {};

TEST_F(EncoderBuildTest, RecordsAreStoredAndEmptyFileNamesFilled) {
  TFFEncoder e;
  // Without a record nothing is stored: reading gives a fresh one.
  ASSERT_EQ(e.AddTask(MediaFile("video_audio.mp4")), 0) << e.LastErrMsg();
  // With no record passed, the main input's slot still reads back a record, with an empty FileName
  // and empty Options.
  EXPECT_EQ(e.InputOptions(0, 0).FileName, "");
  EXPECT_EQ(e.InputOptions(0, 0).Options, "");

  TInputOptions in;
  in.Options = "-ss 0.5";
  in.Tag = 7;
  // AddInput returns the input's index within the task. The task's own file is input 0, so the
  // first added input is 1.
  ASSERT_EQ(e.AddInput(0, MediaFile("audio.mp3"), &in), 1) << e.LastErrMsg();
  // The encoder writes the file name into the record the caller passed, not only into its stored
  // copy.
  EXPECT_EQ(in.FileName, MediaFile("audio.mp3"));  // the caller's record changed
  EXPECT_EQ(e.InputOptions(0, 1).FileName, MediaFile("audio.mp3"));
  EXPECT_EQ(e.InputOptions(0, 1).Options, "-ss 0.5");
  EXPECT_EQ(e.InputOptions(0, 1).Tag, 7);

  TOutputOptions out;
  out.Options = "-map 0:0 -map 1:0 -c copy";
  out.VideoHookBitsPixel = 32;
  ASSERT_EQ(e.SetOutput(0, dir / "a.mkv", &out), 0) << e.LastErrMsg();
  EXPECT_EQ(out.FileName, dir / "a.mkv");
  EXPECT_EQ(e.OutputOptions(0, 0).Options, "-map 0:0 -map 1:0 -c copy");
  EXPECT_EQ(e.OutputOptions(0, 0).VideoHookBitsPixel, 32);
  // A second output gets the next file index; the string form reads the switches.
  ASSERT_EQ(e.SetOutput(0, dir / "b.mkv", "-c copy -AudioHook"), 1) << e.LastErrMsg();
  EXPECT_TRUE(e.OutputOptions(0, 1).AudioHook);
  EXPECT_EQ(e.OutputOptions(0, 1).FileName, dir / "b.mkv");
  // Asking for an output index past the last one gives nullptr rather than an exception.
  EXPECT_NE(e.OutputFiles(0, 1), nullptr);
  EXPECT_EQ(e.OutputFiles(0, 2), nullptr);

  // The inputs' contexts are lent to the task's decoders.
  EXPECT_NE(e.InputFiles(0, 0), nullptr);
  EXPECT_NE(e.InputFiles(0, 1), nullptr);
  EXPECT_EQ(e.InputFiles(0, 2), nullptr);
  // Each input of the task has a decoder at the same index, and index 2 is past the end.
  EXPECT_NE(e.Decoders(0, 1), nullptr);
  EXPECT_EQ(e.Decoders(0, 2), nullptr);
}

TEST_F(EncoderBuildTest, FailuresReportTheEngineTextAndKeepTheList) {
  TFFEncoder e;
  const std::string missing = dir / "missing.mp4";
  EXPECT_LT(e.AddTask(missing), 0);
  // The text is the path, a colon, and the engine's error text.
  EXPECT_EQ(e.LastErrMsg(), missing + ": No such file or directory");
  EXPECT_EQ(e.TasksCount(), 0);

  ASSERT_EQ(e.AddTask(MediaFile("video_audio.mp4")), 0);
  TInputOptions in;
  in.Options = "-ss 1";
  EXPECT_LT(e.AddInput(0, missing, &in), 0);
  EXPECT_EQ(e.LastErrMsg(), missing + ": No such file or directory");
  // After a failed AddInput, the slot at index 1 reads as a fresh record, so the caller's "-ss 1"
  // is not kept.
  EXPECT_EQ(e.InputOptions(0, 1).Options, "");  // the stored record was reset
  EXPECT_EQ(e.TasksCount(), 1);

  TOutputOptions out;
  out.Options = "-c copy";
  const std::string unwritable = dir / "no-such-dir/out.mkv";
  EXPECT_LT(e.SetOutput(0, unwritable, &out), 0);
  EXPECT_EQ(e.LastErrMsg(), unwritable + ": No such file or directory");
  // A failed SetOutput likewise leaves output 0 reading as an empty record, and the task list is
  // unchanged.
  EXPECT_EQ(e.OutputOptions(0, 0).Options, "");
  EXPECT_EQ(e.TasksCount(), 1);

  // A successful call leaves the last text in place.
  ASSERT_EQ(e.SetOutput(0, dir / "ok.mkv", "-c copy"), 0);
  // LastErrMsg is not cleared on success and still holds the previous failure.
  EXPECT_EQ(e.LastErrMsg(), unwritable + ": No such file or directory");

  // A bad task index is the caller's error.
  EXPECT_THROW(e.AddInput(5, MediaFile("audio.mp3")), std::out_of_range);
  EXPECT_THROW(e.SetOutput(-1, dir / "x.mkv", "-c copy"), std::out_of_range);
}

TEST_F(EncoderBuildTest, InvalidOptionHaltsOnlyWhenAsked) {
  for (bool halt : {true, false}) {
    SCOPED_TRACE(halt);
    TFFEncoder e;
    e.SetHaltOnInvalidOption(halt);
    // The string form of AddTask passes an option the engine does not know.
    const int task = e.AddTask(MediaFile("video_audio.mp4"), "-nosuchoption 1");
    if (halt) {
      // When halting, the call returns -1, the message names the option without its dash, and no
      // task is added.
      EXPECT_EQ(task, -1);
      EXPECT_EQ(e.LastErrMsg(), "Unrecognized option \"nosuchoption\"");
      EXPECT_EQ(e.TasksCount(), 0);
    } else {
      EXPECT_EQ(task, 0) << e.LastErrMsg();
      EXPECT_EQ(e.TasksCount(), 1);
    }
    // Because the failed add was not kept, the next task's index is 0 when halting and 1 when not.
    ASSERT_EQ(e.AddTask(MediaFile("video_audio.mp4")), halt ? 0 : 1);
    // An unknown output option makes SetOutput return -1 when halting and 0 otherwise.
    EXPECT_EQ(e.SetOutput(halt ? 0 : 1, dir / "o.mkv", "-c copy -nosuchoption 1"), halt ? -1 : 0);
  }
}

TEST_F(EncoderBuildTest, ProgressIntervalHasAFloorOf100) {
  TFFEncoder e;
  EXPECT_EQ(e.ProgressInterval(), 500);
  // Values below 100 read back as 100. For example, 0 and -5 both give 100, while 101 and 1000 are
  // kept.
  for (auto [set, read] : std::vector<std::pair<int, int>>{{0, 100}, {-5, 100}, {100, 100}, {101, 101}, {1000, 1000}}) {
    e.SetProgressInterval(set);
    EXPECT_EQ(e.ProgressInterval(), read) << set;
  }
}

TEST_F(EncoderBuildTest, ExchangeRemoveAndIndexOfTasks) {
  TFFEncoder e;
  ASSERT_EQ(e.AddTask(MediaFile("video_audio.mp4")), 0);
  ASSERT_EQ(e.AddTask(MediaFile("audio.mp3")), 1);
  ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4")), 2);
  // These addresses identify the task objects. Exchange moves the objects between positions, so
  // each one is then found at the other's index.
  TFFmpeg* first = &e.FFmpegs(0);
  TFFmpeg* third = &e.FFmpegs(2);
  e.Exchange(0, 2);
  EXPECT_EQ(e.GetTaskIndex(first), 2);
  EXPECT_EQ(e.GetTaskIndex(third), 0);
  // Removing task 1 shifts the later tasks down, so the one at index 2 moves to index 1.
  e.RemoveTask(1);
  EXPECT_EQ(e.TasksCount(), 2);
  EXPECT_EQ(e.GetTaskIndex(first), 1);
  EXPECT_EQ(e.GetTaskIndex(nullptr), -1);
  // With two tasks left, index 2 is out of range for both Exchange and RemoveTask, and the list
  // stays unchanged.
  EXPECT_THROW(e.Exchange(0, 2), std::out_of_range);
  EXPECT_THROW(e.RemoveTask(2), std::out_of_range);
  EXPECT_EQ(e.TasksCount(), 2);
}

// Start(0) returns with the run ended, yet every building call is still refused until ClearTasks.
TEST_F(EncoderBuildTest, BuildingIsRefusedUntilTheEndedRunIsCleared) {
  TFFEncoder e;
  ASSERT_EQ(AddCopyTask(e, MediaFile("short_av.mkv"), dir / "o.mkv"), 0);
  e.Start(0);
  ASSERT_TRUE(e.Terminated());
  std::istringstream in("x");
  std::ostringstream out;
  // Each call is paired with the name its refusal uses in "Cannot <name> while working.". The
  // stream forms are refused too, and Start is reported as "StartTask".
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"AddTask", [&] { e.AddTask(MediaFile("audio.mp3")); }},
      {"AddTask", [&] { e.AddTask(in, "in.mp4", "", ""); }},
      {"AddInput", [&] { e.AddInput(0, MediaFile("audio.mp3"), "-ss 1"); }},
      {"AddInput", [&] { e.AddInput(0, in, "in.mp4"); }},
      {"SetOutput", [&] { e.SetOutput(0, dir / "p.mkv", "-c copy"); }},
      {"SetOutput", [&] { e.SetOutput(0, out, "out.mkv"); }},
      {"Exchange", [&] { e.Exchange(0, 0); }},
      {"RemoveTask", [&] { e.RemoveTask(0); }},
      {"StartTask", [&] { e.Start(1); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " was not refused";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), "Cannot " + name + " while working.");
    }
  }
  // None of the refused calls changed the task list.
  EXPECT_EQ(e.TasksCount(), 1);
  // ClearTasks ends the working state and empties the list, so the next AddTask gets index 0
  // again.
  e.ClearTasks();
  EXPECT_FALSE(e.Working());
  EXPECT_EQ(e.TasksCount(), 0);
  EXPECT_EQ(e.AddTask(MediaFile("audio.mp3")), 0);
}

TEST_F(EncoderBuildTest, StreamFormsNameTheStream) {
  TFFEncoder e;
  std::istringstream in("not media");
  std::ostringstream out;
  TInputOptions ir;
  // The stream holds "not media" and the result is not checked. Only the name written into the
  // record is tested.
  e.AddTask(in, "clip.mp4", &ir);
  EXPECT_EQ(ir.FileName, StreamFileName(&in, "clip.mp4"));
  // The name is "stream:", the stream's address as an integer, a colon, and the given name. Two
  // streams given the same name therefore get different file names.
  EXPECT_EQ(ir.FileName, "stream:" + std::to_string(reinterpret_cast<std::intptr_t>(&in)) + ":clip.mp4");
  ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 0);
  TOutputOptions orec;
  orec.Options = "-c copy";
  // The output stream form fills the record's name the same way.
  e.SetOutput(0, out, "out.mkv", &orec);
  EXPECT_EQ(orec.FileName, StreamFileName(&out, "out.mkv"));
}

}  // namespace
}  // namespace qv
