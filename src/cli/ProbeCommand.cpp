// quorvane probe [--json] FILE...: the file information text of each file, or
// the same facts as JSON.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/ProbeJson.h"
#include "probe/CustomDecoder.h"
#include "runtime/FFLoad.h"

namespace qv::cli {
namespace {

// Only a CR directly followed by LF is dropped and a lone CR stays, so "a\r\nb\r" becomes
// "a\nb\r". fwrite sends the result out byte for byte.
void PrintLines(const std::string& text) {
  // The text ends its lines with CR LF for the window's log; a terminal wants LF.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

std::string LibraryFolder() {
  const std::string folder = ProgramFolder();
  // Without a known program folder, "qvdll" is taken relative to the working folder.
  return folder.empty() ? std::string("qvdll") : folder + "/qvdll";
}

int RunProbe(const std::vector<std::string>& args) {
  bool json = false;
  bool optionsDone = false;
  std::vector<std::string> files;
  for (const std::string& a : args) {
    // Options are recognised only before "--"; after it every argument is a file name, even
    // "--json".
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "--json") {
      json = true;
    } else if (!optionsDone && (a == "-h" || a == "--help")) {
      std::printf("usage: quorvane probe [--json] FILE...\n");
      return kExitOk;
    } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "quorvane probe: unknown option \"%s\"\nusage: quorvane probe [--json] FILE...\n",
                   a.c_str());
      return kExitUsage;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: quorvane probe [--json] FILE...\n");
    return kExitUsage;
  }

  TCustomDecoder decoder;
  if (!decoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "quorvane probe: %s\n", decoder.LastErrMsg().c_str());
    return kExitFailed;
  }
  int exitCode = kExitOk;
  bool printed = false;
  if (json) std::printf("[");
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file that fails to open sets the failed exit code, but the remaining files are still
    // probed. In JSON it gets an error object so the array follows the order of the files; text
    // mode skips it.
    const bool ok = decoder.LoadFile(files[i]);
    if (!ok) {
      std::fprintf(stderr, "quorvane probe: %s\n", decoder.LastErrMsg().c_str());
      exitCode = kExitFailed;
    }
    if (json) {
      const TJson facts = ok ? ProbeJson(decoder) : ProbeErrorJson(files[i], decoder.LastErrMsg());
      // Each entry after the first is preceded by ",\n ", giving one object per line.
      std::printf("%s%s", i ? ",\n " : "", JsonText(facts).c_str());
    } else if (ok) {
      // A blank line separates the texts of consecutive printed files.
      if (printed) std::printf("\n");
      printed = true;
      PrintLines(decoder.FileInfoText());
    }
    decoder.CloseFile();
  }
  if (json) std::printf("]\n");
  return exitCode;
}

}  // namespace qv::cli
