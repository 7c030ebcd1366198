#include "runtime/StubBinding.h"

#include <dlfcn.h>

#include <stdexcept>

#include "runtime/Format.h"

namespace qv {

void BindEntries(void* handle, const std::string& libName, std::span<const TEntryPoint> entries) {
  for (const TEntryPoint& e : entries) {
    dlerror();  // clear a stale error so the text below is this lookup's
    void* sym = dlsym(handle, e.Name);
    if (sym == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error(Format(e.Variable ? "Load variable %s@%s error: %s" : "Load function %s@%s error: %s",
                                      e.Name, libName.c_str(), why ? why : "symbol is null"));
    }
    *e.Slot = sym;
  }
}

void ResetEntries(std::span<const TEntryPoint> entries) noexcept {
  for (const TEntryPoint& e : entries) *e.Slot = nullptr;
}

}  // namespace qv
