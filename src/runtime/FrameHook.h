// Video hook plug-ins: shared libraries that change decoded pictures in place.
// The plug-in interface is include/quorvane/vhook.h.
//
// Threads: a hook list belongs to one conversion and is used by its thread;
// the library cache is process-wide and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/vhook.h"

namespace qv {

using TFrameHookConfigureFn = QvHookConfigureFn;
using TFrameHookProcessFn = QvHookProcessFn;
using TFrameHookReleaseFn = QvHookReleaseFn;

// Results of adding a hook.
inline constexpr int kHookNotLoadable = -1;
inline constexpr int kHookMissingExport = -2;
inline constexpr int kHookNoMemory = -12;
inline constexpr int kHookConfigureRefused = -22;

struct TFrameHookEntry {
  TFrameHookEntry* next = nullptr;
  TFrameHookConfigureFn Configure = nullptr;
  TFrameHookProcessFn Process = nullptr;
  TFrameHookReleaseFn Release = nullptr;
  void* context = nullptr;
};

class TFrameHookList {
 public:
  TFrameHookList() = default;
  ~TFrameHookList() { Release(); }
  TFrameHookList(const TFrameHookList&) = delete;
  TFrameHookList& operator=(const TFrameHookList&) = delete;

  // args[0] names the library: a path, or a bare name looked for beside the
  // program and then by the system's search (a plug-in finds libraries of its
  // own folder through its $ORIGIN run path). The rest are its arguments. 0, or one of the kHook* codes with the reason
  // in the library log.
  int Add(const std::vector<std::string>& args);
  // Every hook in the order added.
  void Process(QvHookPicture& picture, int pixFmt, int width, int height, std::int64_t pts) const;
  // Releases every hook; the libraries stay cached.
  void Release() noexcept;
  bool Empty() const { return FHead == nullptr; }

 private:
  TFrameHookEntry* FHead = nullptr;  // owned list
};

// Hook libraries loaded so far (each file name once).
std::size_t FrameHookLibraryCount();

}  // namespace qv
