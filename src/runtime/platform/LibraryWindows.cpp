#include <windows.h>

#include <string>

#include "runtime/platform/Files.h"
#include "runtime/platform/Library.h"
#include "runtime/platform/PathRules.h"

namespace qv::platform {
namespace {
thread_local DWORD tLastError = 0;
thread_local std::string tLastFile;  // what the last failed open tried

// A bare name where the system's search would find it, less the working
// folder, where anybody may have put a file of that name: the program's
// folder, the system's folders, then PATH. Empty when none holds it.
std::wstring FindWithoutWorkingFolder(const std::wstring& name) {
  std::wstring dirs = Utf16(ProgramFolder());
  wchar_t buf[MAX_PATH];
  if (const UINT n = GetSystemDirectoryW(buf, MAX_PATH); n > 0 && n < MAX_PATH) dirs += L";" + std::wstring(buf, n);
  if (const UINT n = GetWindowsDirectoryW(buf, MAX_PATH); n > 0 && n < MAX_PATH) dirs += L";" + std::wstring(buf, n);
  if (const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    std::wstring path(n, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    dirs += L";" + path;
  }
  const DWORD n = SearchPathW(dirs.c_str(), name.c_str(), nullptr, 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring found(n, L'\0');
  found.resize(SearchPathW(dirs.c_str(), name.c_str(), nullptr, n, found.data(), nullptr));
  return found;
}
}  // namespace

void* OpenLibrary(const std::string& path) {
  // The altered search path (defined for absolute names only) makes a DLL
  // opened from a folder find its siblings (avcodec needs avutil...) in that
  // folder, not in the system's.
  std::wstring wide = Utf16(path);
  DWORD flags = IsAbsolutePath(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  if (!HasFolder(path)) {
    wide = FindWithoutWorkingFolder(wide);
    flags = LOAD_WITH_ALTERED_SEARCH_PATH;
  }
  HMODULE h = wide.empty() ? nullptr : LoadLibraryExW(wide.c_str(), nullptr, flags);
  if (h == nullptr) {
    tLastError = wide.empty() ? ERROR_MOD_NOT_FOUND : GetLastError();
    tLastFile = path;
  }
  return reinterpret_cast<void*>(h);
}

void CloseLibrary(void* handle) noexcept { FreeLibrary(reinterpret_cast<HMODULE>(handle)); }

void* LibrarySymbol(void* handle, const char* name) noexcept {
  const HMODULE module = reinterpret_cast<HMODULE>(handle);
  FARPROC p = GetProcAddress(module, name);
  // The Microsoft C run-time exports some names only in their old spelling
  // with an underscore (snprintf as _snprintf).
  if (p == nullptr && module == GetModuleHandleW(L"msvcrt.dll")) p = GetProcAddress(module, ("_" + std::string(name)).c_str());
  if (p == nullptr) {
    tLastError = GetLastError();
    tLastFile.clear();  // the caller names the library and the entry point
  }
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
  // Named as the Linux loader names it: a hook refused among several says which.
  return tLastFile.empty() ? out : tLastFile + ": " + out;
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
