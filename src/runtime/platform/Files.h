// File names are UTF-8 everywhere inside; these calls hand them to the system
// in the form it takes (UTF-16 on Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::platform {

std::filesystem::path FsPath(std::string_view utf8);
// With '/' between the parts on every system (Windows takes it too).
std::string Utf8Path(const std::filesystem::path& path);

// std::fopen for a UTF-8 name.
std::FILE* OpenFile(const std::string& utf8, const char* mode);

// Binary, not inherited by child processes. flags: O_RDONLY, O_WRONLY or
// O_RDWR, with O_CREAT and O_TRUNC. -1 with errno set on failure.
int OpenDescriptor(const std::string& utf8, int flags);
// 64-bit offsets on every system; -1 on failure.
std::int64_t SeekDescriptor(int fd, std::int64_t offset, int whence);
std::int64_t DescriptorSize(int fd);

// The user's home folder, UTF-8; empty when unknown.
std::string HomeFolder();

// When the file was made where the file system keeps that, else when it last
// changed; false when there is no such file.
bool FileCreationTime(const std::string& utf8, std::time_t& at);

// Who an existing file is, whatever name reaches it (links, another
// spelling): equal texts for one file. Empty when there is no such file.
std::string FileIdentity(const std::string& utf8);

#ifdef _WIN32
std::wstring Utf16(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);
#endif

}  // namespace qv::platform
