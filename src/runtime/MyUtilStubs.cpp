/*
 * Builds one table row per C run-time name in the list, each pointing at its typed crt slot, and
 * binds or clears all of these slots together.
 */
#include "runtime/MyUtilStubs.h"

namespace qv {
namespace {
#define QV_CRT_ROW(name, type) TEntryPoint{#name, reinterpret_cast<void**>(&crt::name), false},
const TEntryPoint kEntries[] = {QV_MYUTIL_ENTRY_POINTS(QV_CRT_ROW)};
#undef QV_CRT_ROW
}  // namespace

std::span<const TEntryPoint> MyUtilEntries() noexcept { return kEntries; }

void MyUtilFixup(const std::string& libName, void* handle) { BindEntries(handle, libName, kEntries); }

void MyUtilUnfix() noexcept { ResetEntries(kEntries); }

}  // namespace qv
