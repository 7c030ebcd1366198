/*
 * Loads video hook plug-ins and keeps their entry points and contexts in a singly linked list,
 * which runs in order on each picture. Libraries are opened once per given name into a
 * process-wide locked cache and are closed only when that cache is destroyed at exit. Add resolves
 * Process, and Configure and Release where present, calls Configure with the arguments, and
 * appends the entry only when all of that succeeds. Releasing a list calls each plug-in's Release
 * and frees the entries, while the libraries stay loaded.
 */
#include "runtime/FrameHook.h"

#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "runtime/AVUtilStubs.h"
#include "runtime/FFLoad.h"
#include "runtime/platform/Files.h"
#include "runtime/platform/Library.h"
#include "runtime/platform/PathRules.h"

namespace qv {
namespace {

// Loaded hook libraries by the name they were given with; they stay loaded for
// the life of the process, since pictures may still pass through them.
struct HookCache {
  std::mutex Lock;  // guards Libraries
  std::vector<std::pair<std::string, void*>> Libraries;

  // Runs at static destruction, after every list is expected to be released.
  ~HookCache() {
    for (auto& [name, handle] : Libraries) platform::CloseLibrary(handle);
  }
};

HookCache& Cache() {
  static HookCache cache;
  return cache;
}

// A bare name is looked for beside the program first, as plug-ins shipped with
// it expect; then in the system's search. The working folder is never searched.
std::string HookLibraryPath(const std::string& name) {
  // A name that has a folder part is used exactly as given.
  if (platform::HasFolder(name)) return name;
  const std::string folder = ProgramFolder();
  if (folder.empty()) return name;
  const std::string beside = platform::WithSeparator(folder) + name;
  std::error_code ec;
  // The error_code form turns an unreadable or missing path into false instead of an exception.
  return std::filesystem::is_regular_file(platform::FsPath(beside), ec) ? beside : name;
}

void* LoadHookLibrary(const std::string& name) {
  HookCache& c = Cache();
  std::lock_guard lock(c.Lock);
  // Matched on the name as given, not on the resolved path.
  for (auto& [n, h] : c.Libraries)
    if (n == name) return h;
  void* h = platform::OpenLibrary(HookLibraryPath(name));
  if (h == nullptr) {
    // Loading failures go to the library log, which is where Add's callers find the reason.
    av::av_log(nullptr, AV_LOG_ERROR, "%s\n", platform::LibraryError().c_str());
    return nullptr;
  }
  c.Libraries.emplace_back(name, h);
  return h;
}

template <class Fn>
Fn Export(void* library, const char* name) {
  return reinterpret_cast<Fn>(platform::LibrarySymbol(library, name));
}

}  // namespace

int TFrameHookList::Add(const std::vector<std::string>& args) {
  if (args.empty()) return kHookNotLoadable;
  void* library = LoadHookLibrary(args[0]);
  if (library == nullptr) return kHookNotLoadable;

  // Allocation failure becomes kHookNoMemory instead of an exception; unique_ptr frees the entry
  // on each early return.
  std::unique_ptr<TFrameHookEntry> entry(new (std::nothrow) TFrameHookEntry);
  if (!entry) return kHookNoMemory;
  entry->Configure = Export<TFrameHookConfigureFn>(library, "Configure");
  entry->Process = Export<TFrameHookProcessFn>(library, "Process");
  entry->Release = Export<TFrameHookReleaseFn>(library, "Release");
  if (entry->Process == nullptr) {
    av::av_log(nullptr, AV_LOG_ERROR, "Failed to find Process entrypoint in %s\n", args[0].c_str());
    return kHookMissingExport;
  }
  // Configure may be missing only when the library name is the sole argument.
  if (entry->Configure == nullptr && args.size() > 1) {
    av::av_log(nullptr, AV_LOG_ERROR, "Failed to find Configure entrypoint in %s\n", args[0].c_str());
    return kHookMissingExport;
  }
  if (entry->Configure != nullptr) {
    std::vector<char*> argv;
    // argv includes args[0], ends with a null pointer and points into args, which outlives the
    // call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A nonzero result discards the entry without calling its Release.
    if (entry->Configure(&entry->context, static_cast<int>(args.size()), argv.data()) != 0) {
      av::av_log(nullptr, AV_LOG_ERROR, "Failed to Configure %s\n", args[0].c_str());
      return kHookConfigureRefused;
    }
  }
  // Walks to the tail so that hooks run in the order they were added.
  TFrameHookEntry** tail = &FHead;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry.release();
  return 0;
}

void TFrameHookList::Process(QvHookPicture& picture, int pixFmt, int width, int height, std::int64_t pts) const {
  // Add guarantees Process is non-null for every entry in the list.
  for (TFrameHookEntry* e = FHead; e != nullptr; e = e->next) e->Process(e->context, &picture, pixFmt, width, height, pts);
}

void TFrameHookList::Release() noexcept {
  while (FHead != nullptr) {
    std::unique_ptr<TFrameHookEntry> e(FHead);
    // The next link is read before the entry is freed at the end of the iteration.
    FHead = e->next;
    if (e->Release != nullptr) e->Release(e->context);
  }
}

std::size_t FrameHookLibraryCount() {
  HookCache& c = Cache();
  std::lock_guard lock(c.Lock);
  return c.Libraries.size();
}

}  // namespace qv
