/*
 * Fills and clears function-pointer slots from a loaded library. BindEntries looks up each entry's
 * name through the platform loader and stores the address, stopping with an exception at the first
 * name it cannot find. ResetEntries nulls every slot.
 */
#include "runtime/StubBinding.h"

#include <stdexcept>

#include "runtime/Format.h"
#include "runtime/platform/Library.h"

namespace qv {

void BindEntries(void* handle, const std::string& libName, std::span<const TEntryPoint> entries) {
  for (const TEntryPoint& e : entries) {
    void* sym = platform::LibrarySymbol(handle, e.Name);
    if (sym == nullptr) {
      throw std::runtime_error(Format(e.Variable ? "Load variable %s@%s error: %s" : "Load function %s@%s error: %s",
                                      e.Name, libName.c_str(), platform::LibraryError().c_str()));
    }
    *e.Slot = sym;
  }
}

void ResetEntries(std::span<const TEntryPoint> entries) noexcept {
  for (const TEntryPoint& e : entries) *e.Slot = nullptr;
}

}  // namespace qv
