// The system C library: the run-time routines the media code calls through slots.
// Typed explicitly because C++ overloads some of these names (strchr, strrchr).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>
#include <type_traits>

#include "runtime/StubBinding.h"

#define QV_MYUTIL_ENTRY_POINTS(X)                                    \
  X(atoi, int (*)(const char*))                                      \
  X(fclose, int (*)(FILE*))                                          \
  X(ferror, int (*)(FILE*))                                          \
  X(fopen, FILE* (*)(const char*, const char*))                      \
  X(fprintf, int (*)(FILE*, const char*, ...))                       \
  X(fread, size_t (*)(void*, size_t, size_t, FILE*))                 \
  X(fseek, int (*)(FILE*, long, int))                                \
  X(ftell, long (*)(FILE*))                                          \
  X(fwrite, size_t (*)(const void*, size_t, size_t, FILE*))          \
  X(snprintf, int (*)(char*, size_t, const char*, ...))              \
  X(sscanf, int (*)(const char*, const char*, ...))                  \
  X(strchr, char* (*)(const char*, int))                             \
  X(strcmp, int (*)(const char*, const char*))                       \
  X(strncmp, int (*)(const char*, const char*, size_t))              \
  X(strrchr, char* (*)(const char*, int))                            \
  X(strtod, double (*)(const char*, char**))                         \
  X(strtok, char* (*)(char*, const char*))                           \
  X(strtol, long (*)(const char*, char**, int))                      \
  X(vsprintf, int (*)(char*, const char*, va_list))                  \
  X(vsnprintf, int (*)(char*, size_t, const char*, va_list))

namespace qv {
namespace crt {
// type_identity_t lets a function-pointer type come before the name, which the raw declarator
// syntax does not allow. Inline variables give one slot shared by every file that includes this
// header. Each slot is null until MyUtilFixup binds it, and MyUtilUnfix nulls it again.
#define QV_DECLARE_CRT_SLOT(name, type) inline std::type_identity_t<type> name = nullptr;
QV_MYUTIL_ENTRY_POINTS(QV_DECLARE_CRT_SLOT)
#undef QV_DECLARE_CRT_SLOT
}  // namespace crt

std::span<const TEntryPoint> MyUtilEntries() noexcept;
void MyUtilFixup(const std::string& libName, void* handle);
void MyUtilUnfix() noexcept;

}  // namespace qv
