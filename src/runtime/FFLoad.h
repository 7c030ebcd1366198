// The media library loader: finds each library file, loads it, binds its entry
// points into the process-wide slots and undoes that on request.
//
// Thread: loading and unloading happen on the main thread and take no lock; the
// slots are written only there. Other threads call through the slots while the
// libraries stay loaded; a pin (TLibraryPin) may be taken and dropped on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "runtime/StubBinding.h"

namespace qv {

// The enumeration order is also the load order.
enum class TLibrary : std::uint8_t { avCodec, avDevice, avFilter, avFormat, avUtil, swResample, swScale, myUtil };
inline constexpr int kLibraryCount = 8;
inline constexpr std::array<TLibrary, kLibraryCount> kAllLibraries{
    TLibrary::avCodec, TLibrary::avDevice,   TLibrary::avFilter, TLibrary::avFormat,
    TLibrary::avUtil,  TLibrary::swResample, TLibrary::swScale,  TLibrary::myUtil};

// A set of libraries.
class TLibraries {
 public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> libs) {
    for (TLibrary l : libs) FBits |= Bit(l);
  }
  static constexpr TLibraries All() {
    TLibraries s;
    s.FBits = (1u << kLibraryCount) - 1;
    return s;
  }
  constexpr bool Contains(TLibrary l) const { return (FBits & Bit(l)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TLibraries&) const = default;
  // Members in enumeration order.
  std::vector<TLibrary> Members() const;

 private:
  static constexpr unsigned Bit(TLibrary l) { return 1u << static_cast<unsigned>(l); }
  unsigned FBits = 0;
};

// What the probing component and the encoder component need.
inline constexpr TLibraries kDecoderLibraries{TLibrary::avCodec, TLibrary::avFormat, TLibrary::avUtil,
                                              TLibrary::swResample, TLibrary::swScale, TLibrary::myUtil};
inline constexpr TLibraries kEncoderLibraries = TLibraries::All();

using TFixupProc = void (*)(const std::string& ALibName, void* AHandle);
using TUnfixProc = void (*)() noexcept;

// Fixed facts about one library.
struct TLibraryItem {
  TLibrary Lib;
  const char* Name;  // base name: "avcodec"; file "lib<Name>.so.<Version>"
  bool SysLib;       // never looked for in the library folder
  int Version;       // major of the file name; -1: none
  TFixupProc Fixup;
  TUnfixProc Unfix;
  std::span<const TEntryPoint> (*Entries)() noexcept;
};
const TLibraryItem& LibraryItem(TLibrary lib);

// Mutable state of one library.
struct TLibraryStatus {
  TLibrary Lib{};
  std::string Name;       // set by the application; empty: formed from the item
  void* Handle = nullptr;  // dlopen handle, owned by the loader
  bool Fixuped = false;
  std::vector<void*> Dependencies;  // family members pre-opened from the same folder, owned
};

class TFFLoader;

// Keeps a library set from being unloaded for as long as it lives: every
// object that holds something made by the libraries holds one. A pin may be
// taken before the set is loaded; the set can then be loaded but not unloaded.
// An empty pin (default or moved from) keeps nothing. Must not outlive its
// loader; taking it from FFLoader() while the holder is built guarantees that.
class TLibraryPin {
 public:
  TLibraryPin() = default;
  TLibraryPin(TLibraryPin&& other) noexcept;
  TLibraryPin& operator=(TLibraryPin&& other) noexcept;
  ~TLibraryPin();
  TLibraries Libraries() const { return FLibraries; }

 private:
  friend class TFFLoader;
  TLibraryPin(TFFLoader& ALoader, TLibraries ALibraries);
  void Release() noexcept;

  TFFLoader* FLoader = nullptr;
  TLibraries FLibraries;
};

class TFFLoader {
  friend class TLibraryPin;

 public:
  TFFLoader();
  ~TFFLoader();
  TFFLoader(const TFFLoader&) = delete;
  TFFLoader& operator=(const TFFLoader&) = delete;

  // false with LastErrMsg() set when the file cannot be loaded or an export is missing.
  bool Load(TLibrary ALibrary);
  // Loads every member in enumeration order; on the first failure unloads the
  // whole set again, except members that were loaded before and are pinned.
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Throws std::runtime_error "Library %s not loaded." for the first member not loaded.
  void CheckLibAV(TLibraries ALibraries) const;
  // Refused while a member is pinned: false, nothing unloaded, and LastErrMsg
  // "Library %s is in use." naming the first pinned member.
  bool Unload(TLibrary ALibrary);
  bool Unload(TLibraries ALibraries);

  // Any thread.
  [[nodiscard]] TLibraryPin Pin(TLibraries ALibraries);
  bool Pinned(TLibrary ALibrary) const { return PinCount(ALibrary) > 0; }

  std::string GetLibraryName(TLibrary Index) const;
  // Unloads the library first; refused as Unload is, keeping the name.
  bool SetLibraryName(TLibrary Index, const std::string& Value);

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  const std::string& LibraryPath() const { return FLibraryPath; }
  void SetLibraryPath(const std::string& Value) { FLibraryPath = Value; }
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool Value) { FInstallLogger = Value; }

 private:
  TLibraryStatus& Status(TLibrary lib) { return FStatus[static_cast<size_t>(lib)]; }
  const TLibraryStatus& Status(TLibrary lib) const { return FStatus[static_cast<size_t>(lib)]; }
  std::atomic<int>& Pins(TLibrary lib) { return FPins[static_cast<size_t>(lib)]; }
  int PinCount(TLibrary lib) const { return FPins[static_cast<size_t>(lib)].load(); }
  // false with LastErrMsg set when a member is pinned.
  bool CheckNotPinned(TLibraries ALibraries);
  // Unbinds and closes without asking about pins.
  void Release(TLibrary ALibrary) noexcept;
  void* OpenLibraryFile(const std::string& folder, const std::string& name, TLibraryStatus& status);

  std::array<TLibraryStatus, kLibraryCount> FStatus;
  std::array<std::atomic<int>, kLibraryCount> FPins{};
  std::string FLastErrMsg;
  std::string FLibraryPath;
  bool FInstallLogger = true;
};

// The one loader of the process.
TFFLoader& FFLoader();

// The folder of the running program file (its qvdll folder and shipped files
// sit there); empty when the system does not tell.
std::string ProgramFolder();

}  // namespace qv
