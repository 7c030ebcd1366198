// Linked into every test binary.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace qv::test {

bool LibraryLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

std::vector<std::string> LoadedLibraryFiles() {
  std::vector<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (const std::size_t slash = line.find('/'); slash != std::string::npos) files.push_back(line.substr(slash));
  return files;
}

std::string ProgramFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

}  // namespace qv::test

namespace {

bool IsFamily(const std::string& path) {
  const std::string file = path.substr(path.rfind('/') + 1);
  for (const char* f : {"libavcodec.", "libavdevice.", "libavfilter.", "libavformat.", "libavutil.", "libswresample.",
                        "libswscale.", "libpostproc."})
    if (file.rfind(f, 0) == 0) return true;
  return false;
}

// Whether a loaded library itself needs a media library (libchromaprint does):
// pinning it would keep the media libraries mapped.
bool NeedsFamily(const std::string& lib) {
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  link_map* lm = nullptr;
  bool needs = false;
  if (h != nullptr && dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr) {
    const char* strtab = nullptr;
    for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
    for (const ElfW(Dyn)* d = lm->l_ld; strtab && d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_NEEDED && IsFamily(strtab + d->d_un.d_val)) needs = true;
  }
  if (h != nullptr) dlclose(h);
  return needs;
}

// Several libraries that the media libraries pull in (libgomp, libpixman,
// libgcrypt, libjack, ...) allocate in their load-time initialisers and never
// free it. Unloading the media libraries unmaps them with their pointers, which
// the leak checker then reports as ours. Pin every such dependency for the
// whole test process; the media libraries themselves still load and unload.
const bool kPinned = [] {
  void* all = dlopen("libavdevice.so.59", RTLD_NOW | RTLD_LOCAL);  // pulls in the whole family
  if (all == nullptr) return false;
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  for (const std::string& lib : loaded)
    if (!IsFamily(lib) && !NeedsFamily(lib)) dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  dlclose(all);
  return true;
}();

}  // namespace
