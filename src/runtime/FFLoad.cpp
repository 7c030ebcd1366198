/*
 * Implements the process-wide loader. Each library has a fixed item with its name, major and
 * fixup/unfix, and a mutable status with its handle, bound flag and pre-opened siblings. Load maps
 * the family members a library needs from the same folder, opens the file, calls the item's Fixup
 * to bind the slots and registers library services; Release undoes these steps in reverse.
 * Per-library atomic pin counts, raised and lowered by TLibraryPin on any thread, are checked by
 * Unload and SetLibraryName before anything is released.
 */
#include "runtime/FFLoad.h"

#include <cassert>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/AVCodecStubs.h"
#include "runtime/AVDeviceStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/LibraryServices.h"
#include "runtime/LockManager.h"
#include "runtime/MyUtilStubs.h"
#include "runtime/SwResampleStubs.h"
#include "runtime/SwScaleStubs.h"
#include "runtime/platform/Files.h"
#include "runtime/platform/Library.h"
#include "runtime/platform/PathRules.h"

namespace qv {
namespace {

// Indexed by TLibrary ordinal, so rows must stay in enumeration order; only myUtil is marked as a
// system library.
const TLibraryItem kItems[kLibraryCount] = {
    {TLibrary::avCodec, "avcodec", false, 59, AVCodecFixup, AVCodecUnfix, AVCodecEntries},
    {TLibrary::avDevice, "avdevice", false, 59, AVDeviceFixup, AVDeviceUnfix, AVDeviceEntries},
    {TLibrary::avFilter, "avfilter", false, 8, AVFilterFixup, AVFilterUnfix, AVFilterEntries},
    {TLibrary::avFormat, "avformat", false, 59, AVFormatFixup, AVFormatUnfix, AVFormatEntries},
    {TLibrary::avUtil, "avutil", false, 57, AVUtilFixup, AVUtilUnfix, AVUtilEntries},
    {TLibrary::swResample, "swresample", false, 4, SwResampleFixup, SwResampleUnfix, SwResampleEntries},
    {TLibrary::swScale, "swscale", false, 6, SwScaleFixup, SwScaleUnfix, SwScaleEntries},
    {TLibrary::myUtil, "c", true, 6, MyUtilFixup, MyUtilUnfix, MyUtilEntries},
};

// The family's files, leaves first. A library opened by full path from a folder
// finds its NEEDED siblings by soname among what is already mapped, so opening
// them from the same folder first keeps the system's copies out. libpostproc is
// not one of ours, but libavfilter needs it.
struct FamilyFile {
  const char* Base;
  int Major;
  unsigned NeededBy;  // bit per TLibrary that (transitively) needs it
};
// One bit per library, in the same layout as TLibraries.
constexpr unsigned B(TLibrary l) { return 1u << static_cast<unsigned>(l); }
constexpr unsigned kAvFilterUp = B(TLibrary::avFilter) | B(TLibrary::avDevice);
constexpr unsigned kAvFormatUp = B(TLibrary::avFormat) | kAvFilterUp;
// Each mask adds the libraries above the previous one: kAvCodecUp covers avcodec and everything
// that links it, namely avformat, avfilter and avdevice.
constexpr unsigned kAvCodecUp = B(TLibrary::avCodec) | kAvFormatUp;
const FamilyFile kFamily[] = {
    {"avutil", 57, B(TLibrary::swResample) | B(TLibrary::swScale) | kAvCodecUp},
    {"swresample", 4, kAvCodecUp},
    {"swscale", 6, kAvFilterUp},
    {"postproc", 56, kAvFilterUp},
    {"avcodec", 59, kAvFormatUp},
    {"avformat", 59, kAvFilterUp},
    {"avfilter", 8, B(TLibrary::avDevice)},
};

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return std::filesystem::is_regular_file(platform::FsPath(path), ec);
}

}  // namespace

std::vector<TLibrary> TLibraries::Members() const {
  std::vector<TLibrary> out;
  for (TLibrary l : kAllLibraries)
    if (Contains(l)) out.push_back(l);
  return out;
}

const TLibraryItem& LibraryItem(TLibrary lib) { return kItems[static_cast<size_t>(lib)]; }

TLibraryPin::TLibraryPin(TFFLoader& ALoader, TLibraries ALibraries) : FLoader(&ALoader), FLibraries(ALibraries) {
  // Each member's counter goes up by one, so overlapping pins on one library simply add up.
  for (TLibrary l : kAllLibraries)
    if (FLibraries.Contains(l)) FLoader->Pins(l).fetch_add(1);
}

TLibraryPin::TLibraryPin(TLibraryPin&& other) noexcept
    : FLoader(std::exchange(other.FLoader, nullptr)), FLibraries(std::exchange(other.FLibraries, TLibraries{})) {}

TLibraryPin& TLibraryPin::operator=(TLibraryPin&& other) noexcept {
  if (this != &other) {
    // Drops this pin's own counts before taking over the other's, keeping the counts balanced.
    Release();
    FLoader = std::exchange(other.FLoader, nullptr);
    FLibraries = std::exchange(other.FLibraries, TLibraries{});
  }
  return *this;
}

TLibraryPin::~TLibraryPin() { Release(); }

void TLibraryPin::Release() noexcept {
  if (FLoader == nullptr) return;
  for (TLibrary l : kAllLibraries)
    if (FLibraries.Contains(l)) FLoader->Pins(l).fetch_sub(1);
  FLoader = nullptr;
  FLibraries = TLibraries{};
}

TFFLoader::TFFLoader() {
  for (TLibrary l : kAllLibraries) Status(l).Lib = l;
}

TFFLoader::~TFFLoader() {
  // A holder that outlives the loader keeps its libraries: the process is
  // ending, and its destructor may still call them.
  for (TLibrary l : kAllLibraries)
    if (!Pinned(l)) Release(l);
  ShutdownLockManager();
}

TLibraryPin TFFLoader::Pin(TLibraries ALibraries) { return TLibraryPin(*this, ALibraries); }

bool TFFLoader::CheckNotPinned(TLibraries ALibraries) {
  for (TLibrary l : ALibraries.Members()) {
    if (Pinned(l)) {
      // Only the first pinned member is named, and this check releases nothing.
      FLastErrMsg = Format("Library %s is in use.", LibraryItem(l).Name);
      return false;
    }
  }
  return true;
}

std::string TFFLoader::GetLibraryName(TLibrary Index) const {
  const TLibraryStatus& st = Status(Index);
  // A name set by the application wins; otherwise the platform file name is formed from the item's
  // base name and major.
  if (!st.Name.empty()) return st.Name;
  const TLibraryItem& item = LibraryItem(Index);
  return platform::LibraryFileName(item.Name, item.Version);
}

bool TFFLoader::SetLibraryName(TLibrary Index, const std::string& Value) {
  // Unloading first means a bound library is never known under a name it was not loaded from; when
  // pinned, the old name stays.
  if (!Unload(Index)) return false;
  Status(Index).Name = Value;
  return true;
}

void* TFFLoader::OpenLibraryFile(const std::string& folder, const std::string& name, TLibraryStatus& status) {
  // With no folder, the system search alone finds the file and its dependencies.
  if (folder.empty()) return platform::OpenLibrary(name);
  // Even when this file falls back to the system search, its siblings in the
  // folder must be mapped first, or the system copy would pull in the system's.
  if (status.Lib != TLibrary::myUtil) {
    for (const FamilyFile& f : kFamily) {
      const std::string file = folder + platform::LibraryFileName(f.Base, f.Major);
      // Only files whose mask has this library's bit are opened. For avformat the walk maps
      // avutil, swresample and avcodec, and skips swscale, postproc and avfilter.
      if ((f.NeededBy & B(status.Lib)) == 0 || !FileExists(file)) continue;
      // A sibling that fails to open is skipped; the ones opened are kept in status so Release can
      // close them.
      if (void* dep = platform::OpenLibrary(file)) status.Dependencies.push_back(dep);
    }
  }
  // Falls back to the bare name, which means the system search, when the file is not in the
  // folder; the siblings mapped above still take precedence.
  const std::string path = FileExists(folder + name) ? folder + name : name;
  return platform::OpenLibrary(path);
}

bool TFFLoader::Load(TLibrary ALibrary) {
  TLibraryStatus& st = Status(ALibrary);
  const TLibraryItem& item = LibraryItem(ALibrary);
  if (st.Handle == nullptr) {
    const std::string fileName = GetLibraryName(ALibrary);
    const std::string name(platform::FileNamePart(fileName));
    std::string folder = fileName.substr(0, fileName.size() - name.size());
    // A name that has a directory part is used as given; only a bare name is looked for in
    // FLibraryPath, and never for a system library.
    if (folder.empty() && !FLibraryPath.empty() && !item.SysLib) folder = platform::WithSeparator(FLibraryPath);
    void* handle = OpenLibraryFile(folder, name, st);
    if (handle == nullptr) {
      FLastErrMsg = Format("Load library %s error: %s", (folder + name).c_str(), platform::LibraryError().c_str());
      Release(ALibrary);  // drops pre-opened dependencies
      return false;
    }
    st.Handle = handle;
  }
  if (!st.Fixuped) {
    try {
      item.Fixup(GetLibraryName(ALibrary), st.Handle);
      st.Fixuped = true;
    } catch (const std::runtime_error& e) {
      FLastErrMsg = e.what();
      ResetEntries(item.Entries());  // never leave half a library bound
    }
  }
  if (!st.Fixuped) {
    Release(ALibrary);  // nothing can have been made by a library never bound
    return false;
  }
  // Runs on every successful call, including for a library that was already bound.
  RegisterLibraryServices(ALibrary, FInstallLogger);
  return true;
}

bool TFFLoader::Load(TLibraries ALibraries) {
  assert(!ALibraries.Empty() && "FFLoad: empty library set");
  const std::vector<TLibrary> members = ALibraries.Members();
  // Records which members were loaded before this call, so a failure can tell new loads from old
  // ones.
  std::array<bool, kLibraryCount> before{};
  for (TLibrary l : members) before[static_cast<size_t>(l)] = Loaded(l);
  for (TLibrary l : members) {
    // For example, with avutil loaded and pinned beforehand, a failing avformat releases avcodec
    // and avformat but keeps avutil.
    if (!Load(l)) {
      // What this call bound holds nothing yet; what a holder may use stays.
      for (TLibrary m : members)
        if (!before[static_cast<size_t>(m)] || !Pinned(m)) Release(m);
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
  const TLibraryStatus& st = Status(ALibrary);
  // A handle alone does not count: the slots must be bound too.
  return st.Handle != nullptr && st.Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  assert(!ALibraries.Empty() && "FFLoad: empty library set");
  for (TLibrary l : ALibraries.Members())
    if (!Loaded(l)) return false;
  return true;
}

void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  for (TLibrary l : ALibraries.Members())
    if (!Loaded(l)) throw std::runtime_error(Format("Library %s not loaded.", LibraryItem(l).Name));
}

bool TFFLoader::Unload(TLibrary ALibrary) {
  // A pinned library keeps its handle and slots; only LastErrMsg changes.
  if (!CheckNotPinned(TLibraries{ALibrary})) return false;
  Release(ALibrary);
  return true;
}

bool TFFLoader::Unload(TLibraries ALibraries) {
  assert(!ALibraries.Empty() && "FFLoad: empty library set");
  if (!CheckNotPinned(ALibraries)) return false;
  for (TLibrary l : ALibraries.Members()) Release(l);
  return true;
}

void TFFLoader::Release(TLibrary ALibrary) noexcept {
  TLibraryStatus& st = Status(ALibrary);
  // Slots are unbound before the handle is closed.
  if (st.Fixuped) {
    LibraryItem(ALibrary).Unfix();
    st.Fixuped = false;
  }
  if (st.Handle != nullptr) {
    platform::CloseLibrary(st.Handle);
    st.Handle = nullptr;
  }
  // Pre-opened siblings close in reverse of their opening order, after the library that needed
  // them, so dependents go before their dependencies.
  for (auto it = st.Dependencies.rbegin(); it != st.Dependencies.rend(); ++it) platform::CloseLibrary(*it);
  st.Dependencies.clear();
}

TFFLoader& FFLoader() {
  // Built on the first call; the language guarantees a single construction even when first calls
  // happen concurrently.
  static TFFLoader loader;
  return loader;
}

std::string ProgramFolder() { return platform::ProgramFolder(); }

}  // namespace qv
