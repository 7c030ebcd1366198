#include "runtime/platform/Errors.h"

namespace qv::platform {

int LinuxErrorNumber(int e) noexcept {
  // The media libraries' AVERROR(e) carries the Microsoft C run-time's numbers,
  // which differ from Linux's from EDEADLK on; the rest are the same.
  struct TPair {
    int Windows, Linux;
  };
  static constexpr TPair kPairs[] = {
      {36, 35},  // EDEADLK
      {38, 36},  // ENAMETOOLONG
      {39, 37},  // ENOLCK
      {40, 38},  // ENOSYS
      {41, 39},  // ENOTEMPTY
      {42, 84},  // EILSEQ
      {100, 98},  // EADDRINUSE
      {101, 99},  // EADDRNOTAVAIL
      {102, 97},  // EAFNOSUPPORT
      {103, 114},  // EALREADY
      {104, 74},  // EBADMSG
      {105, 125},  // ECANCELED
      {106, 103},  // ECONNABORTED
      {107, 111},  // ECONNREFUSED
      {108, 104},  // ECONNRESET
      {109, 89},  // EDESTADDRREQ
      {110, 113},  // EHOSTUNREACH
      {111, 43},  // EIDRM
      {112, 115},  // EINPROGRESS
      {113, 106},  // EISCONN
      {114, 40},  // ELOOP
      {115, 90},  // EMSGSIZE
      {116, 100},  // ENETDOWN
      {117, 102},  // ENETRESET
      {118, 101},  // ENETUNREACH
      {119, 105},  // ENOBUFS
      {120, 61},  // ENODATA
      {121, 67},  // ENOLINK
      {122, 42},  // ENOMSG
      {123, 92},  // ENOPROTOOPT
      {124, 63},  // ENOSR
      {125, 60},  // ENOSTR
      {126, 107},  // ENOTCONN
      {127, 131},  // ENOTRECOVERABLE
      {128, 88},  // ENOTSOCK
      {129, 95},  // ENOTSUP
      {130, 95},  // EOPNOTSUPP
      {132, 75},  // EOVERFLOW
      {133, 130},  // EOWNERDEAD
      {134, 71},  // EPROTO
      {135, 93},  // EPROTONOSUPPORT
      {136, 91},  // EPROTOTYPE
      {137, 62},  // ETIME
      {138, 110},  // ETIMEDOUT
      {139, 26},  // ETXTBSY
      {140, 11},  // EWOULDBLOCK
  };
  for (const TPair& p : kPairs)
    if (p.Windows == e) return p.Linux;
  return e;
}

}  // namespace qv::platform
