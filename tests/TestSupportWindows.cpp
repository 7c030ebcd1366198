// Linked into every Windows test binary.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/platform/Files.h"

namespace qv::test {

std::wstring SetUserDecimalSeparator(const std::wstring& sep) {
  wchar_t old[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, old, 8) == 0) return {};
  if (!SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, sep.c_str())) return {};
  return old;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? platform::Utf8(std::wstring(text, n)) : "";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

bool LibraryLoaded(const std::string& path) {
  const std::wstring wide = platform::Utf16(path);
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
  return n > 0 && n < MAX_PATH * 4 && GetModuleHandleW(full) != nullptr;
}

std::vector<std::string> LoadedLibraryFiles() {
  std::vector<HMODULE> modules(1024);
  DWORD bytes = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                          &bytes))
    return {};
  modules.resize(std::min<std::size_t>(modules.size(), bytes / sizeof(HMODULE)));
  std::vector<std::string> files;
  for (HMODULE m : modules) {
    wchar_t name[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(m, name, MAX_PATH * 4);
    if (n > 0 && n < MAX_PATH * 4) files.push_back(platform::Utf8(std::wstring(name, n)));
  }
  return files;
}

std::string ProgramFolder() {
  wchar_t name[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH * 4);
  const std::wstring path(name, n < MAX_PATH * 4 ? n : 0);
  return platform::Utf8(path.substr(0, path.find_last_of(L"\\/")));
}

}  // namespace qv::test
