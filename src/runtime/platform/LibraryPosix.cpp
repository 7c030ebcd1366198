/*
 * Backs the library calls with dlopen and dlerror, builds lib<base>.so.<major> names, and finds
 * the program folder through the /proc/self/exe link.
 */
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "runtime/platform/Library.h"

namespace qv::platform {

// RTLD_NOW resolves every symbol at open, so unresolved ones fail here, not at a later call.
void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void CloseLibrary(void* handle) noexcept { dlclose(handle); }

void* LibrarySymbol(void* handle, const char* name) noexcept {
  dlerror();  // a stale error must not be taken for this lookup's
  return dlsym(handle, name);
}

std::string LibraryError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// ("avcodec", 59) gives libavcodec.so.59; a negative major gives libavcodec.so.
std::string LibraryFileName(const std::string& base, int major) {
  std::string name = "lib" + base + ".so";
  if (major >= 0) name += "." + std::to_string(major);
  return name;
}

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace qv::platform
