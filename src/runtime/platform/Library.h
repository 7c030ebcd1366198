// Loading shared libraries by file: the system's loader behind four calls.
#pragma once

#include <string>

namespace qv::platform {

// nullptr on failure; LibraryError() then says why, naming the file. path is
// UTF-8; a bare name is searched as the system searches, never in the working folder.
void* OpenLibrary(const std::string& path);
void CloseLibrary(void* handle) noexcept;
// nullptr when the library does not export name.
void* LibrarySymbol(void* handle, const char* name) noexcept;
// Why the last open or lookup on this thread failed.
std::string LibraryError();

// The file name of version `major` of library `base` ("avcodec", 59), as the
// system names it; major < 0: unversioned. "c" is the C run-time library.
std::string LibraryFileName(const std::string& base, int major);
// The folder of the running program file, UTF-8; empty when the system does not tell.
std::string ProgramFolder();

}  // namespace qv::platform
