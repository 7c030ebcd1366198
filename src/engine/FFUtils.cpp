/*
 * Implements the engine's value helpers: strict conversion of option texts to numbers, error-code
 * texts, stream specifier matching, per-stream codec option filtering, and texts for times, types
 * and codecs. Helpers in the anonymous namespace do the shared work. ParseInteger and ParseReal
 * check syntax and range, and the exported parsers add their limits and the thrown message. The
 * error table is expanded and sorted at compile time, then binary-searched by ErrorText.
 * StreamInfoOptions calls FilterCodecOptions once per stream, and that function calls
 * check_stream_specifier for every "name:spec" key. No function keeps state between calls;
 * StallTimedOut keeps its memory in the caller's loggedStamp.
 */
#include "engine/FFUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "runtime/Format.h"
#include "runtime/platform/Errors.h"
#include "runtime/platform/Locale.h"
#include "runtime/platform/Time.h"

namespace qv {
namespace {

// ---- Number parsing ----

enum class NumberKind { kInt, kInt64, kFloat, kDouble };

// Builds the thrown message from the kind's word, the option name and the offending text; it never
// returns.
[[noreturn]] void ThrowExpected(NumberKind kind, const std::string& optName, const std::string& text) {
  // Indexed by the NumberKind value, so the words must stay in the enum's order.
  static constexpr const char* kWords[] = {"integer", "int64", "float", "double"};
  throw std::runtime_error(
      Format("Expected %s for %s but found %s", kWords[static_cast<int>(kind)], optName.c_str(), text.c_str()));
}

// The whole text as an integer within [lo, hi]; false when it is anything else.
bool ParseInteger(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& value) {
  // Works on the raw characters so that the sign and the "$"/"0x" prefix can be taken off before
  // from_chars, which accepts neither.
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  // Only one sign is taken; a second sign is left for from_chars to reject.
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int base = 10;
  // "$" and "0x" both select base 16; the hex digits that follow still form an unsigned magnitude,
  // and the sign is applied separately.
  if (p != end && *p == '$') {
    base = 16;
    ++p;
  } else if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // from_chars of an unsigned type takes no sign, so "--1" and "0x-1" fail here.
  std::uint64_t magnitude = 0;
  // from_chars must consume every character (last == end); trailing text such as "12abc" fails, as
  // does a magnitude beyond uint64.
  const auto [last, ec] = std::from_chars(p, end, magnitude, base);
  if (ec != std::errc() || last != end) return false;
  if (negative) {
    // Compares against |lo| without overflow: for lo = INT32_MIN, -(lo+1) is 2147483647 and +1
    // gives 2147483648, so "-2147483648" passes and "-2147483649" fails.
    if (magnitude > static_cast<std::uint64_t>(-(lo + 1)) + 1) return false;
    // Negates as -(m-1)-1 so that m = 2^63 with lo = INT64_MIN yields INT64_MIN without
    // overflowing a signed negation.
    value = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    // Positive case: "$FFFFFFFF" gives 4294967295, which exceeds INT32_MAX, so ParseInt rejects
    // it.
    if (magnitude > static_cast<std::uint64_t>(hi)) return false;
    value = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// The whole text as a finite decimal number; false for anything else.
bool ParseReal(std::string text, double& value) {
  // text is taken by value, so the replacement only changes this copy; with a ',' separator "1,5"
  // becomes "1.5", while "1,000.5" becomes "1.000.5" and fails.
  const char sep = platform::UserDecimalSeparator();
  if (sep != '.') std::replace(text.begin(), text.end(), sep, '.');
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Digits or a point must follow: no "inf", "nan" and no second sign.
  if (p == end || !(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) return false;
  // The general format accepts fixed and exponent forms ("1e5", ".5") but not hexadecimal floats;
  // an overflowing exponent gives result_out_of_range in ec.
  const auto [last, ec] = std::from_chars(p, end, value, std::chars_format::general);
  if (ec != std::errc() || last != end || !std::isfinite(value)) return false;
  // The sign is applied after parsing because the check before from_chars already consumed it.
  if (negative) value = -value;
  return true;
}

// ---- Error texts ----

struct ErrorRow {
  // The code that ErrorText looks up; for small codes this is the negated error number in the
  // numbering the conversion in ErrorText produces.
  int Code;
  int SocketCode;  // the Windows socket code sharing the text; 0: none
  // Shared by Code and by SocketCode when SocketCode is set.
  const char* Text;
};

// Each text once; a socket code that means the same as an error number shares its row.
constexpr ErrorRow kErrorRows[] = {
    {-1481985528, 0, "Muxer not found"},
    {-1414549496, 0, "Option not found"},
    {-1414092869, 0, "Immediate exit requested"},
    {-1381258232, 0, "Stream not found"},
    {-1330794744, 0, "Protocol not found"},
    {-1296385272, 0, "Demuxer not found"},
    {-1279870712, 0, "Filter not found"},
    {-1179861752, 0, "Bitstream filter not found"},
    {-1163346256, 0, "Not yet implemented in FFmpeg, patches welcome"},
    {-1129203192, 0, "Encoder not found"},
    {-1128613112, 0, "Decoder not found"},
    {-1094995529, 0, "Invalid data found when processing input"},
    {-558323010, 0, "Internal bug"},
    {-541478725, 0, "End of file"},
    {-11004, 0, "WSANO_DATA"},
    {-11003, 0, "WSANO_RECOVERY"},
    {-11002, 0, "WSATRY_AGAIN"},
    {-11001, 0, "WSAHOST_NOT_FOUND"},
    {-10112, 0, "WSAEREFUSED"},
    {-10111, 0, "WSA_E_CANCELLED"},
    {-10110, 0, "WSA_E_NO_MORE"},
    {-10109, 0, "WSATYPE_NOT_FOUND"},
    {-10108, 0, "WSASERVICE_NOT_FOUND"},
    {-10107, 0, "WSASYSCALLFAILURE"},
    {-10106, 0, "WSAEPROVIDERFAILEDINIT"},
    {-10105, 0, "WSAEINVALIDPROVIDER"},
    {-10104, 0, "WSAEINVALIDPROCTABLE"},
    {-10103, 0, "WSAECANCELLED"},
    {-10102, 0, "WSAENOMORE"},
    {-10101, 0, "WSAEDISCON"},
    {-10093, 0, "WSANOTINITIALISED"},
    {-10092, 0, "WSAVERNOTSUPPORTED"},
    {-10091, 0, "WSASYSNOTREADY"},
    {-10067, 0, "WSAEPROCLIM"},
    {-10035, 0, "WSAEWOULDBLOCK"},
    {-66, -10071, "Object is remote"},
    {-116, -10070, "Stale NFS file handle"},
    {-122, -10069, "Quota exceeded"},
    {-87, -10068, "Too many users"},
    {-39, -10066, "Directory not empty"},
    {-113, -10065, "No route to host"},
    {-112, -10064, "Host is down"},
    {-36, -10063, "File name too long"},
    {-40, -10062, "Too many symbolic links encountered"},
    {-111, -10061, "Connection refused"},
    {-110, -10060, "Connection timed out"},
    {-109, -10059, "Too many references: cannot splice"},
    {-108, -10058, "Cannot send after transport endpoint shutdown"},
    {-107, -10057, "Transport endpoint is not connected"},
    {-106, -10056, "Transport endpoint is already connected"},
    {-105, -10055, "No buffer space available"},
    {-104, -10054, "Connection reset by peer"},
    {-103, -10053, "Software caused connection abort"},
    {-102, -10052, "Network dropped connection because of reset"},
    {-101, -10051, "Network is unreachable"},
    {-100, -10050, "Network is down"},
    {-99, -10049, "Cannot assign requested address"},
    {-98, -10048, "Address already in use"},
    {-97, -10047, "Address family not supported by protocol"},
    {-96, -10046, "Protocol family not supported"},
    {-95, -10045, "Operation not supported on transport endpoint"},
    {-94, -10044, "Socket type not supported"},
    {-93, -10043, "Protocol not supported"},
    {-92, -10042, "Protocol not available"},
    {-91, -10041, "Protocol wrong type for socket"},
    {-90, -10040, "Message too long"},
    {-89, -10039, "Destination address required"},
    {-88, -10038, "Socket operation on non-socket"},
    {-114, -10037, "Operation already in progress"},
    {-115, -10036, "Operation now in progress"},
    {-24, -10024, "Too many open files"},
    {-22, -10022, "Invalid argument / Invalid data found when processing input"},
    {-14, -10014, "Bad address"},
    {-13, -10013, "Permission denied"},
    {-9, -10009, "Bad file number"},
    {-4, -10004, "Interrupted function call"},
    {-131, 0, "State not recoverable"},
    {-130, 0, "Owner died"},
    {-129, 0, "Key was rejected by service"},
    {-128, 0, "Key has been revoked"},
    {-127, 0, "Key has expired"},
    {-126, 0, "Required key not available"},
    {-125, 0, "Operation Canceled"},
    {-124, 0, "Wrong medium type"},
    {-123, 0, "No medium found"},
    {-121, 0, "Remote I/O error"},
    {-120, 0, "Is a named type file"},
    {-119, 0, "No XENIX semaphores available"},
    {-118, 0, "Not a XENIX named type file"},
    {-117, 0, "Structure needs cleaning"},
    {-86, 0, "Streams pipe error"},
    {-85, 0, "Interrupted system call should be restarted"},
    {-84, 0, "Illegal byte sequence"},
    {-83, 0, "Cannot exec a shared library directly"},
    {-82, 0, "Attempting to link in too many shared libraries"},
    {-81, 0, ".lib section in a.out corrupted"},
    {-80, 0, "Accessing a corrupted shared library"},
    {-79, 0, "Can not access a needed shared library"},
    {-78, 0, "Remote address changed"},
    {-77, 0, "File descriptor in bad state"},
    {-76, 0, "Name not unique on network"},
    {-75, 0, "Value too large for defined data type"},
    {-74, 0, "Not a data message"},
    {-73, 0, "RFS specific error"},
    {-72, 0, "Multihop attempted"},
    {-71, 0, "Protocol error"},
    {-70, 0, "Communication error on send"},
    {-69, 0, "Srmount error"},
    {-68, 0, "Advertise error"},
    {-67, 0, "Link has been severed"},
    {-65, 0, "Package not installed"},
    {-64, 0, "Machine is not on the network"},
    {-63, 0, "Out of streams resources"},
    {-62, 0, "Timer expired"},
    {-61, 0, "No data available"},
    {-60, 0, "Device not a stream"},
    {-59, 0, "Bad font file format"},
    {-57, 0, "Invalid slot"},
    {-56, 0, "Invalid request code"},
    {-55, 0, "No anode"},
    {-54, 0, "Exchange full"},
    {-53, 0, "Invalid request descriptor"},
    {-52, 0, "Invalid exchange"},
    {-51, 0, "Level 2 halted"},
    {-50, 0, "No CSI structure available"},
    {-49, 0, "Protocol driver not attached"},
    {-48, 0, "Link number out of range"},
    {-47, 0, "Level 3 reset"},
    {-46, 0, "Level 3 halted"},
    {-45, 0, "Level 2 not synchronized"},
    {-44, 0, "Channel number out of range"},
    {-43, 0, "Identifier removed"},
    {-38, 0, "Function not implemented"},
    {-37, 0, "No record locks available"},
    {-35, 0, "Resource deadlock would occur"},
    {-34, 0, "Math result not representable"},
    {-33, 0, "Math argument out of domain of func"},
    {-32, 0, "Broken pipe"},
    {-31, 0, "Too many links"},
    {-30, 0, "Read-only file system"},
    {-29, 0, "Illegal seek"},
    {-28, 0, "No space left on device"},
    {-27, 0, "File too large"},
    {-26, 0, "Text file busy"},
    {-25, 0, "Inappropriate I/O control operation / Not a typewriter"},
    {-23, 0, "Too many open files in system / File table overflow"},
    {-21, 0, "Is a directory"},
    {-20, 0, "Not a directory"},
    {-19, 0, "No such device"},
    {-18, 0, "Cross-device link"},
    {-17, 0, "File exists"},
    {-16, 0, "Device or resource busy"},
    {-15, 0, "Block device required"},
    {-12, 0, "Not enough space / Out of memory"},
    {-11, 0, "Resource temporarily unavailable / Try again"},
    {-10, 0, "No child processes"},
    {-8, 0, "Exec format error"},
    {-7, 0, "Argument list too long"},
    {-6, 0, "No such device or address"},
    {-5, 0, "I/O error"},
    {-3, 0, "No such process"},
    {-2, 0, "No such file or directory"},
    {-1, 0, "Operation not permitted"},
};

// One code-to-text pair of the searchable table; a row with a socket code becomes two entries that
// share one Text pointer.
struct ErrorEntry {
  int Code;
  const char* Text;
};

// Counts at compile time so that the sorted array can have a fixed size: one entry per row plus
// one for each nonzero SocketCode.
constexpr std::size_t CountCodes() {
  std::size_t n = 0;
  for (const ErrorRow& r : kErrorRows) n += r.SocketCode != 0 ? 2 : 1;
  return n;
}

constexpr std::size_t kErrorCodeCount = CountCodes();

// Every code with its text, sorted by code for binary search.
constexpr std::array<ErrorEntry, kErrorCodeCount> SortedErrorEntries() {
  std::array<ErrorEntry, kErrorCodeCount> out{};
  std::size_t n = 0;
  for (const ErrorRow& r : kErrorRows) {
    out[n++] = {r.Code, r.Text};
    if (r.SocketCode != 0) out[n++] = {r.SocketCode, r.Text};
  }
  // Runs at compile time, so kErrorEntries needs no start-up work.
  std::sort(out.begin(), out.end(), [](const ErrorEntry& a, const ErrorEntry& b) { return a.Code < b.Code; });
  return out;
}

constexpr std::array<ErrorEntry, kErrorCodeCount> kErrorEntries = SortedErrorEntries();

// After sorting, equal codes would be adjacent, so checking neighbours finds any duplicate; a
// duplicate would make the lookup's result depend on sort order.
constexpr bool CodesAreUnique() {
  for (std::size_t i = 1; i < kErrorEntries.size(); ++i)
    if (kErrorEntries[i - 1].Code == kErrorEntries[i].Code) return false;
  return true;
}

// These counts must be updated together with kErrorRows: adding a row adds 1, or 2 when it has a
// socket code.
static_assert(std::size(kErrorRows) == 163, "one row per text");
static_assert(kErrorCodeCount == 204, "every code of the table");
static_assert(CodesAreUnique(), "a code has exactly one text");

// ---- Texts ----

// Blanks and control characters off both ends.
std::string Trim(const char* s) {
  // A null text (for example a codec without a long name) gives an empty string.
  if (s == nullptr) return {};
  std::string t(s);
  // Every byte up to and including space counts as blank, so tabs and newlines are removed as
  // well; bytes at or above 0x80 count as not blank through the unsigned cast.
  const auto notBlank = [](char c) { return static_cast<unsigned char>(c) > ' '; };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), notBlank));
  // base() of the reverse iterator points just past the last non-blank character, so everything
  // after it is erased.
  t.erase(std::find_if(t.rbegin(), t.rend(), notBlank).base(), t.end());
  return t;
}

std::string CodecDescriptionOf(AVCodecID id, unsigned tag, bool encoder) {
  const AVCodec* codec = encoder ? av::avcodec_find_encoder(id) : av::avcodec_find_decoder(id);
  if (codec != nullptr) {
    const std::string longName = Trim(codec->long_name);
    // A long name that is null or all blank leaves only the short name.
    return longName.empty() ? std::string(codec->name) : Format("%s(%s)", codec->name, longName.c_str());
  }
  // Checked before the descriptor so that this id always prints as "mpeg2ts".
  if (id == AV_CODEC_ID_MPEG2TS) return "mpeg2ts";
  // The codec context lost its own name field; the descriptor names the id.
  if (const AVCodecDescriptor* desc = av::avcodec_descriptor_get(id)) {
    std::string name = Trim(desc->name);
    if (!name.empty()) return name;
  }
  // The lowest byte becomes the first character, the same order CodecTagOf packs.
  const unsigned char b[4] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                              static_cast<unsigned char>(tag >> 16), static_cast<unsigned char>(tag >> 24)};
  // Only when all four bytes are printable ASCII (32..126) are the characters shown; %04X pads
  // short tags, so tag 1 prints as "0x0001".
  if (std::all_of(std::begin(b), std::end(b), [](unsigned char c) { return c >= 32 && c <= 126; }))
    return Format("%c%c%c%c / 0x%04X", b[0], b[1], b[2], b[3], tag);
  return Format("0x%04X", tag);
}

// The zone's distance from UTC at `at`, in seconds east (positive) or west.
long UtcOffsetSeconds(std::time_t at) { return platform::UtcOffsetSeconds(at); }

struct FileCloser {
  // Used as the unique_ptr deleter in ReadWholeFile; unique_ptr does not call it for a null
  // pointer, so fclose only receives an open file.
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

int ParseInt(const std::string& optName, const std::string& text) {
  std::int64_t v = 0;
  // Bounds set to int's range, so the cast below cannot wrap.
  if (!ParseInteger(text, INT32_MIN, INT32_MAX, v)) ThrowExpected(NumberKind::kInt, optName, text);
  return static_cast<int>(v);
}

std::int64_t ParseInt64(const std::string& optName, const std::string& text) {
  std::int64_t v = 0;
  // Uses the full int64 range; the unsigned magnitude covers INT64_MIN through the check in
  // ParseInteger.
  if (!ParseInteger(text, INT64_MIN, INT64_MAX, v)) ThrowExpected(NumberKind::kInt64, optName, text);
  return v;
}

float ParseFloat(const std::string& optName, const std::string& text) {
  double v = 0;
  // ParseReal works in double, so values beyond float's finite range ("1e39" and up) are rejected
  // here instead of becoming infinity.
  if (!ParseReal(text, v) || std::fabs(v) > std::numeric_limits<float>::max())
    ThrowExpected(NumberKind::kFloat, optName, text);
  return static_cast<float>(v);
}

double ParseDouble(const std::string& optName, const std::string& text) {
  double v = 0;
  if (!ParseReal(text, v)) ThrowExpected(NumberKind::kDouble, optName, text);
  return v;
}

std::int64_t ParseTimeValue(const std::string& optName, const std::string& text, bool isDuration) {
  std::int64_t us = 0;
  // A negative result from the library parser means the text was not accepted; us is then not
  // used.
  if (av::av_parse_time(&us, text.c_str(), isDuration ? 1 : 0) < 0)
    throw std::runtime_error(
        Format("Invalid %s specification for %s: %s", isDuration ? "duration" : "date", optName.c_str(), text.c_str()));
  return us;
}

unsigned CodecTagOf(const std::string& text) {
  char* end = nullptr;
  const unsigned long tag = std::strtoul(text.c_str(), &end, 0);
  // A number is used only when strtoul consumed the whole text; "0x31" gives 49, while "mp4v"
  // stops at 'm' and falls through to the character packing.
  if (!text.empty() && *end == '\0') return static_cast<unsigned>(tag);
  unsigned fourcc = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i)
    fourcc |= static_cast<unsigned>(static_cast<unsigned char>(text[i])) << (8 * i);
  return fourcc;
}

std::string ErrorText(const std::string& prefix, int code) {
  // AVERROR(e) is -e in the numbers of the C run-time the libraries were built with.
  if (code < 0 && code > -1000) code = -platform::LinuxErrorNumber(-code);
  // lower_bound finds the first entry not below code; an exact Code match is still checked,
  // because an unknown code such as -999999 lands next to some other entry.
  const auto it = std::lower_bound(kErrorEntries.begin(), kErrorEntries.end(), code,
                                   [](const ErrorEntry& e, int c) { return e.Code < c; });
  const std::string text =
      it != kErrorEntries.end() && it->Code == code ? std::string(it->Text) : Format("Error number %d occurred", code);
  return prefix + ": " + text;
}

int check_stream_specifier(AVFormatContext* s, AVStream* st, const std::string& spec) {
  // spec.c_str() is never null, and an empty spec reaches the check for "\0" at the end.
  const char* p = spec.c_str();
  // Numbers stay long: a huge number must not wrap onto a small index.
  if (*p >= '0' && *p <= '9') return std::strtol(p, nullptr, 0) == st->index ? 1 : 0;
  if (*p == 'v' || *p == 'a' || *p == 's' || *p == 'd' || *p == 't') {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    switch (*p) {
      case 'v': type = AVMEDIA_TYPE_VIDEO; break;
      case 'a': type = AVMEDIA_TYPE_AUDIO; break;
      case 's': type = AVMEDIA_TYPE_SUBTITLE; break;
      case 'd': type = AVMEDIA_TYPE_DATA; break;
      default: type = AVMEDIA_TYPE_ATTACHMENT; break;
    }
    if (st->codecpar->codec_type != type) return 0;
    // With no ':' after the letter, the type alone decides the match.
    if (p[1] != ':') return 1;
    // Counts streams of the type in order. For "a:1" with streams [video, audio, audio], the first
    // audio decrements nth from 1 to 0 and the second one hits 0, so only index 2 matches. A
    // negative n never reaches 0 and never matches.
    long nth = std::strtol(p + 2, nullptr, 0);
    for (unsigned i = 0; i < s->nb_streams; ++i)
      if (s->streams[i]->codecpar->codec_type == type && nth-- == 0) return static_cast<int>(i) == st->index ? 1 : 0;
    return 0;
  }
  if (p[0] == 'p' && p[1] == ':') {
    char* after = nullptr;
    // after points past the program id, so a following ":n" can be detected.
    const long programId = std::strtol(p + 2, &after, 0);
    for (unsigned i = 0; i < s->nb_programs; ++i) {
      const AVProgram* prog = s->programs[i];
      if (prog->id != programId) continue;
      if (*after == ':') {
        const long pos = std::strtol(after + 1, nullptr, 0);
        // A position outside the program's stream list ends the search with 0 instead of going on
        // to another program with the same id.
        if (pos < 0 || pos >= static_cast<long>(prog->nb_stream_indexes)) return 0;
        if (prog->stream_index[pos] == static_cast<unsigned>(st->index)) return 1;
        // A program with this id whose stream at pos is another stream does not decide the match;
        // later programs are still tried.
        continue;
      }
      // Without a position, any stream listed in the program matches.
      for (unsigned j = 0; j < prog->nb_stream_indexes; ++j)
        if (prog->stream_index[j] == static_cast<unsigned>(st->index)) return 1;
    }
    return 0;
  }
  if (*p == '\0') return 1;
  // Reached for any other leading character, including "p" without ':'; the message is logged
  // against s before -22 is returned.
  av::av_log(s, AV_LOG_ERROR, "Invalid stream specifier: \"%s\"\n", p);
  return AVERROR(EINVAL);
}

AvDictionary FilterCodecOptions(AVDictionary* opts, const AVCodec* codec, AVFormatContext* s, AVStream* st) {
  if (codec == nullptr) return {};
  // Only the presence of an output format decides whether encoding or decoding options are
  // searched.
  int flags = s->oformat != nullptr ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char prefix = 0;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    // Other media types get no letter, so the prefix fallback below is skipped for them.
    default: break;
  }
  // Searched as templates: a pointer to the class stands in for an instance.
  const AVClass* codecClass = av::avcodec_get_class();
  const AVClass* privClass = codec->priv_class;
  // Generic options are searched with the direction and media-type flags, so an audio-only option
  // is not known on a video stream.
  const auto known = [&](const char* name) {
    return av::av_opt_find(&codecClass, name, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };

  AvDictionary ret;
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop visits all of opts in
  // order, with t as the cursor.
  while ((t = av::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    std::string key = t->key;
    if (const auto colon = key.find(':'); colon != std::string::npos) {
      const int match = check_stream_specifier(s, st, key.substr(colon + 1));
      // A malformed specifier discards all options collected so far and returns an empty handle.
      if (match < 0) return {};
      if (match == 0) continue;
      // The specifier is cut off, so "b:v" is looked up and stored as "b".
      key.resize(colon);
    }
    const char* takeAs = nullptr;
    if (known(key.c_str()) ||
        (privClass != nullptr && av::av_opt_find(&privClass, key.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)))
      takeAs = key.c_str();
    else if (prefix != 0 && key.size() > 1 && key[0] == prefix && known(key.c_str() + 1))
      takeAs = key.c_str() + 1;
    // takeAs points into key, which lives until the end of this iteration, when the entry has been
    // set; a failed set returns an empty handle.
    if (takeAs != nullptr && av::av_dict_set(Out(ret), takeAs, t->value, 0) < 0) return {};
  }
  return ret;
}

std::vector<AvDictionary> StreamInfoOptions(AVFormatContext* s, AVDictionary* codecOpts) {
  // A file with no streams gives an empty vector, not a vector of empty handles.
  if (s->nb_streams == 0) return {};
  std::vector<AvDictionary> opts;
  try {
    // Reserving up front turns a failed allocation into a logged, empty result; after it,
    // push_back needs no further allocation for nb_streams elements.
    opts.reserve(s->nb_streams);
  } catch (const std::bad_alloc&) {
    av::av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
    return {};
  }
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    AVStream* st = s->streams[i];
    // A stream without a decoder gets an empty handle, since FilterCodecOptions returns one for a
    // null codec.
    opts.push_back(FilterCodecOptions(codecOpts, av::avcodec_find_decoder(st->codecpar->codec_id), s, st));
  }
  return opts;
}

void FreeOptionHolders(TFFOptions& opts) {
  // Each holder's reset frees its library object; the order does not matter because none refers to
  // another.
  opts.sws_opts.reset();
  opts.format_opts.reset();
  opts.codec_opts.reset();
}

void ResetOptionHolders(TFFOptions& opts, int swsFlags) {
  // Frees the old holders first, so on return format_opts and codec_opts are empty and sws_opts
  // holds only the new context.
  FreeOptionHolders(opts);
  // A tiny same-size, same-format context is enough to carry option values; its dimensions are
  // never used for output.
  opts.sws_opts.reset(
      av::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P, swsFlags, nullptr, nullptr, nullptr));
}

std::string TimeText(std::int64_t us) {
  // kNoPts is checked first so that the marker is never printed as a time.
  if (us == kNoPts) return "N/A";
  const std::int64_t s = us / 1000000;
  const std::int64_t r = us % 1000000;
  // %.2lld pads to at least two digits without cutting longer hours. For us = 3723456789: s =
  // 3723, r = 456789, giving "01:02:03.456"; r*1000/1000000 keeps milliseconds and truncates.
  return Format("%.2lld:%.2lld:%.2lld.%.3lld", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(r * 1000 / 1000000));
}

std::string TimestampText(AVRational tb, std::int64_t ts) {
  // The rescale is skipped when tb already equals kTimeBaseQ, and kNoPts is not rescaled. For tb
  // 1/90000 and ts 90000 the result is 1000000 us, printed as "00:00:01.000".
  if (ts != kNoPts && !(tb.num == kTimeBaseQ.num && tb.den == kTimeBaseQ.den))
    ts = av::av_rescale_q(ts, tb, kTimeBaseQ);
  return TimeText(ts);
}

std::int64_t FrameDuration(AVRational rate) {
  if (rate.num == 0 || rate.den == 0) return 40000;
  // Multiplies before dividing, in int64, so that precision is kept: 30000/1001 gives
  // 1001000000/30000 = 33366 us.
  return std::int64_t{1000000} * rate.den / rate.num;
}

bool StallTimedOut(const TLogSender* sender, std::int64_t stamp, int timeoutMs, std::int64_t& loggedStamp,
                   const char* what) noexcept {
  // kUnlimited means no call is under way, and a timeout of 0 or less disables the check.
  if (stamp == kUnlimited || timeoutMs <= 0) return false;
  // The timeout is widened to int64 before *1000, so a large millisecond value cannot overflow
  // int. A stamp of 0 is far in the past on the library clock, so it always counts as timed out.
  if (av::av_gettime() - stamp <= static_cast<std::int64_t>(timeoutMs) * 1000) return false;
  // Logs once per stamp: repeated polls during the same stall return true silently, and a new
  // stamp logs again.
  if (loggedStamp != stamp) {
    loggedStamp = stamp;
    try {
      // Any exception from logging is swallowed because the function is noexcept; the timeout
      // answer is still returned.
      FFLogger().LogFmt(sender, TLogLevel::llInfo, "connecting/%s %s", what, stamp != 0 ? "timeout" : "canceled");
    } catch (...) {
    }
  }
  return true;
}

int DisplayRotation(const AVStream* st) {
  // The side data is read as the matrix of nine int32 values that av_display_rotation_get expects.
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (matrix == nullptr) return 0;
  // The matrix turns counter-clockwise; players turn the other way.
  const double degrees = -av::av_display_rotation_get(matrix);
  // The library gives NaN for a matrix it cannot read as a rotation; that case counts as no turn.
  if (std::isnan(degrees)) return 0;
  // C++ % keeps the sign of the dividend, so -90 stays -90 here and is shifted to 270 below; 450
  // becomes 90.
  const long turn = std::lround(degrees) % 360;
  return static_cast<int>(turn < 0 ? turn + 360 : turn);
}

std::string UtcOffsetText(std::time_t at) {
  const long offset = UtcOffsetSeconds(at);
  // An offset of exactly zero prints as plain "UTC", without a sign.
  if (offset == 0) return "UTC";
  // East of Greenwich is "+": the conventional sign, which is the opposite of
  // the zone bias (the minutes added to local time to obtain UTC).
  const long a = std::labs(offset);
  // Hours and minutes come from the absolute value, so 19800 gives "UTC+05:30" and -18000 gives
  // "UTC-05:00"; leftover seconds are dropped.
  return Format("%s%s%.2ld:%.2ld", "UTC", offset > 0 ? "+" : "-", a / 3600, a % 3600 / 60);
}

double UnixToLocalDateTime(std::int64_t seconds) {
  constexpr double kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30
  // The offset is taken at this instant, so daylight saving in effect at that date applies, not
  // the current one.
  const long offset = UtcOffsetSeconds(static_cast<std::time_t>(seconds));
  // Seconds become days by dividing by 86400; seconds = 0 with offset 3600 gives 25569 + 1/24,
  // about 25569.0417.
  return static_cast<double>(seconds) / 86400 + kUnixEpochDay + static_cast<double>(offset) / 86400;
}

const char* SampleFmtName(AVSampleFormat fmt) {
  const char* name = av::av_get_sample_fmt_name(fmt);
  // A fallback is needed because the library returns null for formats it has no name for, and
  // callers receive a const char* they may print directly.
  return name != nullptr ? name : "none";
}

std::string MediaTypeName(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "Video";
    case AVMEDIA_TYPE_AUDIO: return "Audio";
    case AVMEDIA_TYPE_DATA: return "Data";
    case AVMEDIA_TYPE_SUBTITLE: return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "Attachment";
    default: return "Unknown";
  }
}

std::string PictureTypeName(AVPictureType type) {
  switch (type) {
    case AV_PICTURE_TYPE_I: return "Intra";
    case AV_PICTURE_TYPE_P: return "Predicted";
    case AV_PICTURE_TYPE_B: return "Bi-dir predicted";
    case AV_PICTURE_TYPE_S: return "S(GMC)-VOP MPEG4";
    case AV_PICTURE_TYPE_SI: return "Switching Intra";
    case AV_PICTURE_TYPE_SP: return "Switching Predicted";
    case AV_PICTURE_TYPE_BI: return "BI type";
    default: return "Unknown";
  }
}

std::string CodecDescription(const AVCodecParameters* par, bool encoder) {
  // Both overloads pass only the id and the tag, so they produce the same text for the same codec.
  return CodecDescriptionOf(par->codec_id, par->codec_tag, encoder);
}

std::string CodecDescription(const AVCodecContext* ctx, bool encoder) {
  return CodecDescriptionOf(ctx->codec_id, ctx->codec_tag, encoder);
}

std::string MetadataValue(const AVDictionary* dict, const std::string& key, const std::string& def) {
  // Null for the previous-entry argument and flags 0 fetch the first entry whose key matches
  // exactly in length.
  const AVDictionaryEntry* e = av::av_dict_get(dict, key.c_str(), nullptr, 0);
  return e != nullptr ? std::string(e->value) : def;
}

int ReadWholeFile(const std::string& path, std::string& buffer) {
  // Cleared first, so every early return leaves buffer empty.
  buffer.clear();
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  // A directory opens here but is no file to read (its "size" may be huge).
  struct stat st {};
  // A directory that opened is closed here and handled like a file that could not be opened.
  if (f && ::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) f.reset();
  if (!f) {
    av::av_log(nullptr, AV_LOG_ERROR, "Cannot read file \"%s\"\n", path.c_str());
    // Returns -1 rather than an AVERROR code, matching the header's promise.
    return -1;
  }
  // Shared by the seek, tell and read failures: it clears any partial data, logs and returns
  // AVERROR(EIO).
  const auto readError = [&] {
    buffer.clear();
    av::av_log(nullptr, AV_LOG_ERROR, "Error while reading file \"%s\"\n", path.c_str());
    return AVERROR(EIO);
  };
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return readError();
  const long size = std::ftell(f.get());
  // ftell gives -1 on failure; the seek back to the start is needed before fread.
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return readError();
  try {
    // One extra byte holds the terminating zero; an empty file gives a buffer of size 1.
    buffer.resize(static_cast<std::size_t>(size) + 1);
  } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
    av::av_log(nullptr, AV_LOG_ERROR, "Could not allocate file buffer\n");
    return AVERROR(ENOMEM);
  }
  const std::size_t got = std::fread(buffer.data(), 1, static_cast<std::size_t>(size), f.get());
  // A short count without the error flag means the file shrank or ended early, which returns
  // AVERROR_EOF without logging.
  if (got != static_cast<std::size_t>(size)) {
    if (std::ferror(f.get())) return readError();
    buffer.clear();
    return AVERROR_EOF;
  }
  // Sets the extra byte after the data, so the contents can be used as a C string.
  buffer.back() = '\0';
  return 0;
}

}  // namespace qv
