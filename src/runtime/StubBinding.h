// Shared machinery of the per-library slot units: one entry per bound name,
// binding with the loader's messages, and reset.
#pragma once

#include <span>
#include <string>

namespace qv {

struct TEntryPoint {
  const char* Name;
  void** Slot;
  bool Variable;  // a data export rather than a function
};

// Looks every entry up in `handle`, in order, and stores it in its slot.
// Throws std::runtime_error "Load function %s@%s error: %s" (or "Load variable ...")
// naming the first missing export; slots bound before it stay set until ResetEntries.
void BindEntries(void* handle, const std::string& libName, std::span<const TEntryPoint> entries);
void ResetEntries(std::span<const TEntryPoint> entries) noexcept;

}  // namespace qv

// Slot declaration and entry-table row for one name of a library list.
#define QV_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
#define QV_ENTRY_ROW(name) ::qv::TEntryPoint{#name, reinterpret_cast<void**>(&::qv::av::name), false},
