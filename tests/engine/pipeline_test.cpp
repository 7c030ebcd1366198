// Encoding jobs in the pipeline: its stages hold at a pause and lose nothing,
// finish what they hold at a stop, take the job down with them when one
// fails, and leave no thread behind. Jobs run in process.
#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sched.h>
#endif

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "MediaCheckSupport.h"
#include "runtime/CustomIO.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MediaFile;

// A merge: three encoded streams, so three stages beside the reader.
const char* const kMerge = "-map 0:0 -map 1:0 -map 0:1 -c:v mpeg4 -c:a aac -c:a:1 mp2";

// Threads of this process. ThreadSanitizer's runtime adds a thread of its own
// when the program starts its first one: started here first, it is in every count.
std::size_t ThreadCount() {
  [[maybe_unused]] static const bool runtimeThreadUp = (std::thread([] {}).join(), true);
  // GoogleTest on Windows starts a thread the first time a thread keeps a
  // trace: for this one, before any count.
  [[maybe_unused]] static const bool traceWatched = (::testing::ScopedTrace(__FILE__, __LINE__, ""), true);
  std::size_t n = 0;
#ifdef _WIN32
  const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = ::Thread32First(snap, &t); more; more = ::Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(snap);
#else
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
#endif
  return n;
}

// The thread count once the job's threads are gone. GoogleTest on Windows
// watches every thread that made an assertion with a thread of its own, which
// ends soon after the watched one: wait for that there, bounded only against a
// hang. Elsewhere a joined thread is gone at once.
std::size_t ThreadCountBackTo([[maybe_unused]] std::size_t before) {
  std::size_t n = ThreadCount();
#ifdef _WIN32
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (n != before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
#endif
  return n;
}

// Whether this process may use one core only, as the engine then runs a job on one thread.
bool OneCore() {
#ifdef _WIN32
  DWORD_PTR mine = 0, system = 0;
  return ::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && std::popcount(mine) < 2;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2;
#endif
}

using test::StreamFrames;

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// A file that fails every write past limit bytes, or every read from limit up
// to its last 4 kB (where an MP4's index may be: the file still opens).
class TFailingFile : public TIOBackend {
 public:
  TFailingFile(const std::string& path, bool write, std::int64_t limit)
      : FFile(path, write ? std::ios::out | std::ios::binary : std::ios::in | std::ios::binary),
        FLimit(limit),
        FSeekable(!write) {
    if (!write) FTail = static_cast<std::int64_t>(std::filesystem::file_size(path)) - 4096;
  }
  int Read(std::uint8_t* buf, int size) override {
    if (FPos >= FLimit && FPos < FTail) return -1;
    FFile.read(reinterpret_cast<char*>(buf), FPos < FLimit ? std::min<std::int64_t>(size, FLimit - FPos) : size);
    const int got = static_cast<int>(FFile.gcount());
    FPos += got;
    return got;
  }
  int Write(const std::uint8_t* buf, int size) override {
    if (FPos + size > FLimit) return -1;
    FFile.write(reinterpret_cast<const char*>(buf), size);
    FPos += size;
    return size;
  }
  std::int64_t Seek(std::int64_t offset, int whence) override {
    FFile.clear();
    if (whence == AVSEEK_SIZE) {
      const auto here = FFile.tellg();
      FFile.seekg(0, std::ios::end);
      const std::int64_t size = FFile.tellg();
      FFile.seekg(here);
      return size;
    }
    const std::int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? FPos + offset : -1;
    if (to < 0) return -1;
    FFile.seekg(to);
    FPos = to;
    return to;
  }
  bool Seekable() const override { return FSeekable; }

 private:
  std::fstream FFile;
  std::int64_t FPos = 0;
  const std::int64_t FLimit;
  const bool FSeekable;
  std::int64_t FTail = 0;
};

// What the job's events delivered.
struct TJobEvents {
  std::mutex lock;
  std::condition_variable changed;
  int reports = 0;
  bool terminated = false;

  void Attach(TCustomFFmpeg& e, std::function<void(TCustomFFmpeg&, int)> onReport = nullptr) {
    e.SetOnProgress([this, onReport](TCustomFFmpeg& sender, const TProgressInfo& info) {
      if (info.FileIndex < 0) return;  // the last report
      int n;
      {
        std::lock_guard g(lock);
        n = ++reports;
      }
      if (onReport) onReport(sender, n);
      changed.notify_all();
    });
    e.SetOnTerminate([this](TCustomFFmpeg&) {
      {
        std::lock_guard g(lock);
        terminated = true;
      }
      changed.notify_all();
    });
  }
  int Reports() {
    std::lock_guard g(lock);
    return reports;
  }
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock g(lock);
    return changed.wait_for(g, 60s, done);
  }
};

class PipelineControlTest : public test::EngineTest {
 protected:
  std::string BuildMerge(test::TTestEngine& e, const std::string& out, const std::string& global = "") {
    return test::BuildJob(e, {{global, MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}}, kMerge, out);
  }
  // Runs the merge to its end with the file name's transfers failing past
  // limit bytes (name: an input, or out for the output).
  void RunWithFailingFile(test::TTestEngine& e, const std::string& out, const std::string& name, std::int64_t limit) {
    const bool writes = name == out;
    e.SetOnOpenIO([=](TCustomFFmpeg&, const std::string& file, bool write, std::function<bool()> interrupted) {
      if (write != writes || file != name) return std::unique_ptr<TCustomIO>();
      return TCustomIO::Create(std::make_unique<TFailingFile>(file, write, limit), write, std::move(interrupted));
    });
    ASSERT_EQ(BuildMerge(e, out), "");
    TJobEvents events;
    events.Attach(e);
    ASSERT_TRUE(e.StartConvert(true));
    e.Resume();
    ASSERT_TRUE(events.Wait([&] { return events.terminated; }));
    e.Stop(true);
  }
  // The frames of an undisturbed run, the reference for the others.
  std::vector<std::string> Reference() {
    const std::string out = dir / "reference.mkv";
    test::TTestEngine e;
    EXPECT_EQ(BuildMerge(e, out), "");
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage();
    return StreamFrames(out);
  }
  test::TTempDir dir;
};

TEST_F(PipelineControlTest, PausedAtAnyPointTheJobHoldsAndLosesNothing) {
  const std::vector<std::string> reference = Reference();
  ASSERT_EQ(reference.size(), 3u);
  const std::size_t threads = ThreadCount();
  for (int at : {1, 15, 60}) {
    SCOPED_TRACE(at);
    const std::string out = dir / ("paused" + std::to_string(at) + ".mkv");
    TJobEvents events;
    {
      test::TTestEngine e;
      ASSERT_EQ(BuildMerge(e, out), "");
      e.ReportInterval = 0;
      events.Attach(e, [at](TCustomFFmpeg& sender, int n) {
        if (n == at) sender.Pause();
      });
      ASSERT_TRUE(e.StartConvert(true));
      e.Resume();
      ASSERT_TRUE(events.Wait([&] { return events.reports >= at || events.terminated; }));
      ASSERT_FALSE(events.terminated) << "the job ended before the pause";
      // Every stage holds within a frame, however long a loaded machine takes
      // to reach it: wait until nothing moved for 300 ms (the bound only ends
      // a stage that never holds); after that, nothing moves.
      int reports = events.Reports();
      std::int64_t size = FileSize(out);
      bool held = false;
      for (const auto until = std::chrono::steady_clock::now() + 60s; !held && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(300ms);
        held = events.Reports() == reports && FileSize(out) == size;
        reports = events.Reports();
        size = FileSize(out);
      }
      ASSERT_TRUE(held) << "the paused job kept writing";
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(events.Reports(), reports);
      EXPECT_EQ(FileSize(out), size);
      EXPECT_TRUE(e.Paused());
      e.Resume();
      ASSERT_TRUE(events.Wait([&] { return events.terminated; }));
      e.Stop(true);
      EXPECT_TRUE(e.Finished()) << e.FatalMessage();
    }
    EXPECT_EQ(StreamFrames(out), reference);
    EXPECT_EQ(ThreadCountBackTo(threads), threads);
  }
}

TEST_F(PipelineControlTest, StoppedAtAnyPointTheJobEndsStoppedWithAReadableFile) {
  enum class TWhen { BeforeTheFirstPacket, MidJob, AtTheLastPictures };
  const std::size_t threads = ThreadCount();
  for (TWhen when : {TWhen::BeforeTheFirstPacket, TWhen::MidJob, TWhen::AtTheLastPictures}) {
    SCOPED_TRACE(static_cast<int>(when));
    const std::string out = dir / ("stopped" + std::to_string(static_cast<int>(when)) + ".mkv");
    TJobEvents events;
    {
      test::TTestEngine e;
      ASSERT_EQ(BuildMerge(e, out), "");
      e.ReportInterval = 0;
      events.Attach(e, [when](TCustomFFmpeg& sender, int n) {
        if (when == TWhen::MidJob && n == 20) sender.Stop(false);
      });
      // The stage encoding the pictures stops the job itself, from its hook,
      // once the reader has gone through most of the input.
      if (when == TWhen::AtTheLastPictures)
        e.SetOnOutputFrameHook([](TCustomFFmpeg& sender, TPicture&, AVPixelFormat, int frame, int, int, std::int64_t) {
          if (frame == 40) sender.Stop(false);
        });
      ASSERT_TRUE(e.StartConvert(true));
      if (when == TWhen::BeforeTheFirstPacket) e.Stop(false);
      e.Resume();
      ASSERT_TRUE(events.Wait([&] { return events.terminated; }));
      e.Stop(true);
      EXPECT_FALSE(e.Finished());
      EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    }
    EXPECT_EQ(ThreadCountBackTo(threads), threads);
    if (when == TWhen::BeforeTheFirstPacket) {
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    const test::TMediaSummary m = test::ReadMedia(out);
    ASSERT_TRUE(m.opened);
    ASSERT_EQ(m.packets.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_FALSE(m.packets[s].empty()) << s;
    EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
    if (when == TWhen::MidJob) {
      EXPECT_LT(m.Seconds(0), 1.9);
    }
  }
}

TEST_F(PipelineControlTest, AReaderFarAheadWaitsForItsTurnAndAStopThenEndsIt) {
  if (OneCore()) GTEST_SKIP() << "one usable core: the job's thread reads";
  // Input 1 is sound copied as read; input 0's pictures are encoded by a
  // stage its output hook holds. The sound's reader must wait for its turn
  // (it would otherwise read its whole file ahead); let go, the job ends
  // whole, or stopped by the hold itself, with a readable, shorter file.
  const char* const kSkewed = "-map 0:0 -map 1:0 -c:v mpeg4 -c:a copy";
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const std::string out = dir / (stop ? "held_stopped.mkv" : "held.mkv");
    std::mutex lock;
    std::condition_variable changed;
    double soundAtHold = -1;  // seconds
    bool released = false;
    TJobEvents events;
    {
      test::TTestEngine e;
      ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}}, kSkewed, out), "");
      events.Attach(e);
      e.SetOnOutputFrameHook([&](TCustomFFmpeg&, TPicture&, AVPixelFormat, int frame, int, int, std::int64_t) {
        if (frame != 2) return;
        std::unique_lock g(lock);
        changed.wait_for(g, 60s, [&] { return released; });
      });
      e.SetOnReaderHold([&](int input) {
        std::lock_guard g(lock);
        // The pictures' reader may wait for the sound's early on: only the sound's counts.
        if (input != 1 || released) return;
        // What the sound's muxer was handed by then: not the whole file.
        const TOutputStream& sound = e.OutStreams()[1];
        soundAtHold = static_cast<double>(sound.handed_end_pts) * ::av_q2d(sound.st->time_base);
        if (stop) e.Stop(false);
        released = true;
        changed.notify_all();
      });
      ASSERT_TRUE(e.StartConvert(true));
      e.Resume();
      ASSERT_TRUE(events.Wait([&] { return events.terminated; }));
      e.Stop(true);
      EXPECT_EQ(e.Finished(), !stop);
      EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    }
    ASSERT_TRUE(released) << "the sound's reader never waited";
    // Held a tenth of a second past what the held pictures' reader had read
    // (its queues' worth): well short of the sound's 2 s.
    EXPECT_GE(soundAtHold, 0.0);
    EXPECT_LT(soundAtHold, 1.2);
    const test::TMediaSummary m = test::ReadMedia(out);
    ASSERT_TRUE(m.opened);
    ASSERT_EQ(m.packets.size(), 2u);
    EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
    if (stop) {
      EXPECT_LT(m.Seconds(1), 1.5);
      EXPECT_FALSE(m.packets[0].empty());
    } else {
      EXPECT_EQ(m.packets[0].size(), 50u);
      EXPECT_GT(m.Seconds(1), 1.9);
    }
  }
}

TEST_F(PipelineControlTest, AFailingOutputEndsTheJobWithTheWritersMessage) {
  const std::size_t threads = ThreadCount();
  const std::string out = dir / "failing.mkv";
  {
    test::TTestEngine e;
    // Writes fail past 40 kB: a stage's packet, mid-job.
    RunWithFailingFile(e, out, out, 40 * 1024);
    EXPECT_FALSE(e.Finished());
    EXPECT_TRUE(e.FatalException());
    EXPECT_NE(e.FatalMessage().find("av_interleaved_write_frame()"), std::string::npos) << e.FatalMessage();
  }
  EXPECT_EQ(ThreadCountBackTo(threads), threads);
}

TEST_F(PipelineControlTest, AnInputFailingMidJobEndsItAndTheStagesFinishTheFile) {
  const std::size_t threads = ThreadCount();
  const std::string out = dir / "cut.mkv";
  const std::string video = MediaFile("video_audio.mp4");
  {
    test::TTestEngine e;
    // The video file's reads fail past 60 % of it.
    RunWithFailingFile(e, out, video, FileSize(video) * 6 / 10);
    EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
  }
  EXPECT_NE(LogDump().find("Input #0 ended early"), std::string::npos) << LogDump();
  EXPECT_EQ(ThreadCountBackTo(threads), threads);
  const test::TMediaSummary m = test::ReadMedia(out);
  ASSERT_TRUE(m.opened);
  ASSERT_EQ(m.packets.size(), 3u);
  EXPECT_GT(m.Seconds(0), 0.3);
  EXPECT_LT(m.Seconds(0), 1.9);
  EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
}

// Two video outputs of different sizes, each encoded on a stage of its own,
// with output hooks and a post hook: the events come from both stages at once.
// Each stream's hooks see its own pictures in order, on its own thread; the
// output video hook's stop ends its calls; a Stop from one stream's hook ends
// the job with both files whole.
TEST_F(PipelineControlTest, TwoVideoStagesFireTheirHooksInOrderOnTheirOwnThreads) {
  const bool oneCore = OneCore();
  constexpr int kBig = 160, kSmall = 96;  // the two outputs' widths
  constexpr int kVideoHookCalls = 12;     // the small stream's video hook asks to stop after these
  const std::size_t threads = ThreadCount();
  for (const int stopAt : {0, 10}) {  // 0: never; else the small stream's hook stops the job at that picture
    SCOPED_TRACE(stopAt);
    {
      std::lock_guard lock(FLinesLock);
      FLines.clear();
    }
    const std::string big = dir / ("big" + std::to_string(stopAt) + ".mkv");
    const std::string small = dir / ("small" + std::to_string(stopAt) + ".mkv");
    std::mutex lock;
    std::map<int, std::vector<int>> frameHook, videoHook, preview;  // by width: the frame numbers seen
    std::map<int, std::set<std::thread::id>> on;                      // by width: the threads they came from
    {
      test::TTestEngine e;
      e.SetOnOutputFrameHook(
          [&](TCustomFFmpeg& sender, TPicture&, AVPixelFormat, int frame, int w, int, std::int64_t) {
            bool stop = false;
            {
              std::lock_guard g(lock);
              frameHook[w].push_back(frame);
              on[w].insert(std::this_thread::get_id());
              stop = w == kSmall && static_cast<int>(frameHook[w].size()) == stopAt;
            }
            if (stop) sender.Stop(true);
          });
      e.SetOnOutputVideoHook([&](TCustomFFmpeg&, TBitmap& bmp, int frame, std::int64_t, bool& update, bool& stop) {
        std::lock_guard g(lock);
        videoHook[bmp.Width()].push_back(frame);
        on[bmp.Width()].insert(std::this_thread::get_id());
        update = false;
        stop = bmp.Width() == kSmall && static_cast<int>(videoHook[kSmall].size()) == kVideoHookCalls;
      });
      e.PreviewInterval = 0;
      e.SetPostHooks(phBitmap);
      e.SetOnPreviewBitmap([&](TCustomFFmpeg&, const TPreviewInfo& info) {
        std::lock_guard g(lock);
        preview[info.Bitmap->Width()].push_back(info.FrameNumber);
        on[info.Bitmap->Width()].insert(std::this_thread::get_id());
      });
      ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_only.mp4")}}, "-s 160x120 -c:v mpeg4", big), "");
      e.ParseOptions("-s 96x72 -c:v mpeg4");
      ASSERT_EQ(e.OpenOutputFile(small, false), 1) << e.LastErrMsg();
      e.StartConvert(false);
      EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
      EXPECT_EQ(e.Finished(), stopAt == 0);
    }
    EXPECT_EQ(ThreadCountBackTo(threads), threads);
    {
      std::lock_guard g(FLinesLock);
      int said = 0;
      for (const auto& l : FLines)
        if (l.level == TLogLevel::llInfo && (l.text.starts_with("pipeline:") || l.text.starts_with("one thread:"))) {
          ++said;
          EXPECT_EQ(l.text, oneCore ? "one thread: one usable core"
                                    : "pipeline: 1 reader thread, 1 decoder thread, 2 stage threads, 2 muxer threads");
        }
      EXPECT_EQ(said, 1);
    }
    // Each stream's pictures, in order, from one thread; the job's thread
    // (this one) runs no stage's hook.
    for (const int w : {kBig, kSmall}) {
      SCOPED_TRACE(w);
      const std::vector<int>& frames = frameHook[w];
      ASSERT_FALSE(frames.empty());
      for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frames[i], frames[0] + static_cast<int>(i)) << i;
      if (stopAt == 0) {
        EXPECT_EQ(frames.size(), 50u);
      }
      ASSERT_LE(videoHook[w].size(), frames.size());
      for (std::size_t i = 0; i < videoHook[w].size(); ++i) EXPECT_EQ(videoHook[w][i], frames[i]) << i;
      for (std::size_t i = 1; i < preview[w].size(); ++i) EXPECT_GT(preview[w][i], preview[w][i - 1]) << i;
      if (!oneCore) {
        EXPECT_EQ(on[w].size(), 1u);
        EXPECT_EQ(on[w].count(std::this_thread::get_id()), 0u);
      }
    }
    EXPECT_TRUE(oneCore || *on[kBig].begin() != *on[kSmall].begin());
    // The video hook ran on each of the small stream's pictures until it asked to stop.
    EXPECT_EQ(videoHook[kSmall].size(), std::min(frameHook[kSmall].size(), static_cast<std::size_t>(kVideoHookCalls)));
    EXPECT_FALSE(preview[kBig].empty() && preview[kSmall].empty());
    // Both files whole: every picture the hooks saw is in its file, and it decodes cleanly.
    for (const auto& [path, w] : {std::pair{big, kBig}, std::pair{small, kSmall}}) {
      SCOPED_TRACE(path);
      const test::TMediaSummary m = test::ReadMedia(path);
      ASSERT_TRUE(m.opened);
      ASSERT_EQ(m.packets.size(), 1u);
      EXPECT_EQ(m.packets[0].size(), frameHook[w].size());
      EXPECT_EQ(test::Capture("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
    }
  }
}

TEST_F(PipelineControlTest, TheLogSaysOnceWhichOrderRanAndWhy) {
  const bool oneCore = OneCore();
  struct TCase {
    std::string global, options, expected;
  };
  const TCase cases[] = {
      {"", kMerge,
       oneCore ? "one thread: one usable core"
               : "pipeline: 2 reader threads, 3 decoder threads, 3 stage threads, 1 muxer thread"},
      {"-pipeline 0", kMerge, "one thread: -pipeline 0"},
      {"-isync", kMerge, "one thread: -isync"},
      {"", "-map 0:0 -map 0:1,1:0 -c:v mpeg4 -c:a aac", "one thread: a -map sync stream keeps in step with another input"},
      // Where every stream must end where the one reading order ends it, the
      // job's thread reads and decodes.
      {"", kMerge + std::string(" -shortest"),
       oneCore ? "one thread: one usable core"
               : "pipeline: 3 stage threads, 1 muxer thread; reading and decoding on the job's thread: -shortest"},
      {"", "-filter_complex \"[0:a][1:a]amix=inputs=2[a]\" -map 0:v -map \"[a]\" -c:v mpeg4 -c:a aac",
       oneCore ? "one thread: one usable core"
               : "pipeline: 1 stage threads, 1 muxer thread; reading and decoding on the job's thread: -filter_complex"},
      // A copy still reads and writes on threads of their own.
      {"", "-map 0:0 -map 1:0 -c copy",
       oneCore ? "one thread: one usable core"
               : "pipeline: 2 reader threads, 0 decoder threads, 0 stage threads, 1 muxer thread"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.global + " " + c.options);
    {
      std::lock_guard lock(FLinesLock);
      FLines.clear();
    }
    const std::string out = dir / "order.mkv";
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{c.global, MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}}, c.options, out),
              "");
    e.StartConvert(false);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage();
    std::vector<std::string> said;
    {
      std::lock_guard lock(FLinesLock);
      for (const auto& l : FLines)
        if (l.level == TLogLevel::llInfo && (l.text.starts_with("pipeline:") || l.text.starts_with("one thread:")))
          said.push_back(l.text);
    }
    EXPECT_EQ(said, std::vector<std::string>{c.expected});
  }
}

}  // namespace
}  // namespace qv
