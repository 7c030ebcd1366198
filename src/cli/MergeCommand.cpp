// quorvane merge VIDEO AUDIO [options]: the merge window's job from a command
// line, with the same probe, option rule, task and output name.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/MergeInput.h"
#include "app/MergeJob.h"
#include "app/MergeOptions.h"
#include "app/MergeTexts.h"
#include "cli/Commands.h"
#include "cli/MergeCommand.h"
#include "cli/MainLoop.h"
#include "encoder/FFEncode.h"
#include "probe/FFDecoder.h"
#include "runtime/FFLoad.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"

namespace qv::cli {
namespace {

constexpr const char* kUsage =
    "usage: quorvane merge VIDEO AUDIO [-o OUT] [--container asf|mp4|avi|wmv|mov|mkv] [--size WxH]\n"
    "                      [--quality 0|1|2] [--fps N] [--volume 0-10] [--rotate 0-4] [--logo 0|1|2]\n"
    "                      [--aspect 0-7] [--dry-run] [-v]\n"
    "  Picture of VIDEO, sound of AUDIO as the first track, VIDEO's own sound as the second.\n"
    "  Without -o the file goes to $HOME/我的视频音频合并文件/VIDEO+AUDIO.<CONTAINER>.\n"
    "  The container is --container, else OUT's extension, else mp4; OUT takes its extension.\n"
    "  --logo 1 (top right) or 2 (top left) lays watermark.png over the picture.\n"
    "  --dry-run probes both files and prints the engine options and the output path.\n";

constexpr const char* kContainers[] = {"asf", "mp4", "avi", "wmv", "mov", "mkv"};

int UsageError(const std::string& text) {
  std::fprintf(stderr, "quorvane merge: %s\n%s", text.c_str(), kUsage);
  return kExitUsage;
}

bool IndexIn(const std::string& text, int last, int& value) {
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  value = std::stoi(text);
  return value <= last;
}

std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

int RunMerge(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::string output;
  TMergeSettings settings;
  bool containerGiven = false, dryRun = false, verbose = false;
  // Index-valued options: name -> (field, last index).
  const std::map<std::string, std::pair<int*, int>> indexed = {
      {"--quality", {&settings.ComboBox2, 2}}, {"--volume", {&settings.ComboBox4, 10}},
      {"--rotate", {&settings.ComboBox5, 4}},  {"--logo", {&settings.ComboBox6, 2}},
      {"--aspect", {&settings.ComboBox3, 7}},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::printf("%s", kUsage);
      return kExitOk;
    }
    if (a == "--dry-run") {
      dryRun = true;
      continue;
    }
    if (a == "-v" || a == "--verbose") {
      verbose = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (i + 1 >= args.size()) return UsageError(a + " needs a value");
      const std::string& value = args[++i];
      if (a == "-o") {
        output = value;
      } else if (a == "--container") {
        const auto* it = std::find(std::begin(kContainers), std::end(kContainers), value);
        if (it == std::end(kContainers)) return UsageError("unknown container \"" + value + "\"");
        settings.ComboBox1 = static_cast<int>(it - std::begin(kContainers));
        containerGiven = true;
      } else if (a == "--size") {
        settings.cboFrameSize = value;
      } else if (a == "--fps") {
        settings.Edit2 = value;
      } else if (auto row = indexed.find(a); row != indexed.end()) {
        if (!IndexIn(value, row->second.second, *row->second.first))
          return UsageError(a + " takes 0 to " + std::to_string(row->second.second));
      } else {
        return UsageError("unknown option \"" + a + "\"");
      }
      continue;
    }
    files.push_back(a);
  }
  if (files.size() != 2) return UsageError("give one video file and one audio file");
  // The frame size reaches the options only with quality 1, as in the window.
  if (settings.ComboBox2 == 1)
    if (const std::string problem = FrameSizeProblem(settings.cboFrameSize); !problem.empty())
      return UsageError("--size: " + problem);
  if (const std::string problem = FrameRateProblem(settings.Edit2); !problem.empty())
    return UsageError("--fps: " + problem);

  // An output name chooses the container by its extension unless one is given.
  if (const std::string ext = LowerExtension(output); !containerGiven && ext.size() > 1) {
    const auto* it = std::find(std::begin(kContainers), std::end(kContainers), ext.substr(1));
    if (it != std::end(kContainers)) settings.ComboBox1 = static_cast<int>(it - std::begin(kContainers));
  }
  const std::string& video = files[0];
  const std::string& audio = files[1];
  if (output.empty()) {
    output = MergeOutputPath(OutputStem(DefaultOutputFolder(), video, audio), settings.ComboBox1, "");
  } else if (LowerExtension(output) != std::string(".") + kContainers[settings.ComboBox1]) {
    output = ChosenOutputPath(output, settings.ComboBox1);
  }

  MainThread::BindToCurrentThread();
  TFFEncoder encoder;
  if (!encoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "quorvane merge: %s\n", encoder.LastErrMsg().c_str());
    return kExitFailed;
  }
  // The window's job log: failures always, the rest with -v.
  const TMergeLog log = [verbose](const std::string& line) {
    if (verbose || line.starts_with("***")) std::fprintf(stderr, "%s\n", line.c_str());
  };
  const std::optional<TMergeStreams> streams = ProbeMergeInputs(encoder.Decoder(), video, audio, log);
  if (!streams) return kExitFailed;
  const std::string program = ProgramFolder();
  const std::string logoFolder = WatermarkFolder(program.empty() ? "." : program);
  const std::string options = BuildMergeOptions(settings, *streams, LibfaacAvailable(), logoFolder);
  // Said plainly here; the engine would only report that its filters fail to open.
  std::error_code ec;
  if (const auto logo = std::filesystem::path(logoFolder) / "watermark.png";
      settings.ComboBox6 > 0 && !std::filesystem::is_regular_file(logo, ec)) {
    std::fprintf(stderr, "quorvane merge: the logo %s is missing\n", logo.c_str());
    return kExitFailed;
  }
  if (dryRun) {
    std::printf("options: %s\noutput: %s\n", options.c_str(), output.c_str());
    return kExitOk;
  }
  // From here a stop signal stops the job instead of ending the process.
  TMainLoop loop;
  // The folders made for the output go again when the job leaves no file in them.
  std::vector<std::filesystem::path> made;
  for (auto folder = std::filesystem::path(output).parent_path(); !folder.empty() && !std::filesystem::exists(folder, ec);
       folder = folder.parent_path())
    made.push_back(folder);
  const auto forgetFolders = [&made, &ec] {
    for (const auto& folder : made) std::filesystem::remove(folder, ec);  // only when empty
  };
  if (!made.empty() && !std::filesystem::create_directories(made.front(), ec) && ec) {
    std::fprintf(stderr, "quorvane merge: cannot create the folder %s: %s\n", made.front().c_str(), ec.message().c_str());
    forgetFolders();
    return kExitFailed;
  }
  const TMergeLog quiet = [&log](const std::string& line) {
    if (line != "***Can do convert.") log(line);
  };
  if (BuildMergeTask(encoder, video, audio, output, options, quiet) < 0) {
    forgetFolders();
    return kExitFailed;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  encoder.SetOnProgress([&](TFFEncoder&, const TProgressInfo& info) {
    const auto percent = ProgressPercent(info.CurrentDuration, info.TotalDuration);
    std::string line = Format("frame=%d size=%lldkB", info.FrameNumber, static_cast<long long>(info.CurrentSize / 1024));
    if (percent && *percent > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double left = elapsed * (100 - std::min(*percent, 100)) / *percent;
      line += Format(" %3d%% left=%.0fs", std::min(*percent, 100), left);
    }
    // A terminal shows one line that keeps changing; a log gets each report.
    if (terminal) {
      std::fprintf(stderr, "\r%s\033[K", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  });
  TTerminateInfo taskEnd;
  encoder.SetOnTerminate([&](TFFEncoder&, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) taskEnd = info;
    if (info.TaskIndex < 0) loop.Finish();
  });
  encoder.Start(1);
  const bool stopped = loop.Run([&] { encoder.Stop(false); });
  encoder.Stop(true);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  if (taskEnd.Exception) {
    // The job deletes a file it could not finish.
    const bool kept = std::filesystem::exists(output, ec);
    std::fprintf(stderr, "quorvane merge: %s\nquorvane merge: %s\n", taskEnd.ExceptionMsg.c_str(),
                 kept ? (output + " holds what was done so far").c_str() : "no output file was kept");
    if (!kept) forgetFolders();
    return kExitFailed;
  }
  if (stopped || !taskEnd.Finished) {
    if (std::filesystem::exists(output, ec)) {
      std::fprintf(stderr, "quorvane merge: stopped; %s holds what was done so far\n", output.c_str());
    } else {
      std::fprintf(stderr, "quorvane merge: stopped before anything was written; no output file was kept\n");
      forgetFolders();
    }
    return kExitInterrupted;
  }
  if (!taskEnd.Warning.empty()) {
    // An input ended early: the file is whole, but shorter than promised.
    std::istringstream lines(taskEnd.Warning);
    for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "quorvane merge: %s\n", line.c_str());
    std::fprintf(stderr, "quorvane merge: %s holds what was read\n", output.c_str());
    return kExitFailed;
  }
  std::printf("%s\n", output.c_str());
  return kExitOk;
}

}  // namespace qv::cli
