#include <windows.h>

#include <string>

#include "runtime/platform/Files.h"
#include "runtime/platform/Library.h"
#include "runtime/platform/PathRules.h"

namespace qv::platform {
namespace {
thread_local DWORD tLastError = 0;
}

void* OpenLibrary(const std::string& path) {
  // The altered search path (defined for absolute names only) makes a DLL
  // opened from a folder find its siblings (avcodec needs avutil...) in that
  // folder, not in the system's.
  const std::wstring wide = Utf16(path);
  const DWORD flags = IsAbsolutePath(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  HMODULE h = LoadLibraryExW(wide.c_str(), nullptr, flags);
  if (h == nullptr) tLastError = GetLastError();
  return reinterpret_cast<void*>(h);
}

void CloseLibrary(void* handle) noexcept { FreeLibrary(reinterpret_cast<HMODULE>(handle)); }

void* LibrarySymbol(void* handle, const char* name) noexcept {
  const HMODULE module = reinterpret_cast<HMODULE>(handle);
  FARPROC p = GetProcAddress(module, name);
  // The Microsoft C run-time exports some names only in their old spelling
  // with an underscore (snprintf as _snprintf).
  if (p == nullptr && module == GetModuleHandleW(L"msvcrt.dll")) p = GetProcAddress(module, ("_" + std::string(name)).c_str());
  if (p == nullptr) tLastError = GetLastError();
  return reinterpret_cast<void*>(p);
}

std::string LibraryError() {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, tLastError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Utf8(std::wstring(text, n)) : "error " + std::to_string(tLastError);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string LibraryFileName(const std::string& base, int major) {
  // The C run-time this program is built against exports what the "c" slots take.
  if (base == "c") return "msvcrt.dll";
  return major >= 0 ? base + "-" + std::to_string(major) + ".dll" : base + ".dll";
}

std::string ProgramFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const std::size_t cut = buf.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::string() : Utf8(buf.substr(0, cut));
}

}  // namespace qv::platform
