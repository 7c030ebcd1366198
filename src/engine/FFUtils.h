// The engine's value helpers: option value conversion with its messages, the
// texts of library error codes, stream specifier matching, per-stream codec
// option filtering, array growth, the library option holders, and time, type
// and codec texts. None of them keeps state of its own.
//
// Threads: any thread. Routines that call the media libraries need them bound
// (FFLoader); the number parsers, ErrorText, GrowArray and the time and type
// texts do not.
//
// Errors: conversions and growth throw std::runtime_error with their message;
// check_stream_specifier returns -22 (and logs) for a malformed specifier;
// everything else reports through its result. Nothing here sets FLastErrMsg.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/AvHandles.h"
#include "runtime/FFLog.h"
#include "runtime/FFmpegApi.h"

namespace qv {

// Decimal, or hexadecimal after "$" or "0x", with an optional sign; the whole
// text must be the number and it must fit the type. Hexadecimal is a magnitude
// like decimal: "$FFFFFFFF" does not fit an int.
// Throws "Expected integer for %s but found %s" (option name, text).
int ParseInt(const std::string& optName, const std::string& text);
// Throws "Expected int64 for %s but found %s".
std::int64_t ParseInt64(const std::string& optName, const std::string& text);
// A decimal number with optional exponent. '.' is always the decimal
// separator (options are written with it); the user's locale separator is
// accepted as well. Values out of the type's range fail.
// Throws "Expected float for %s but found %s".
float ParseFloat(const std::string& optName, const std::string& text);
// Throws "Expected double for %s but found %s".
double ParseDouble(const std::string& optName, const std::string& text);

// The library's time parser: a duration when isDuration, else a date ("now"
// included). Microseconds. Throws "Invalid %s specification for %s: %s"
// ("duration" or "date", option name, text).
std::int64_t ParseTimeValue(const std::string& optName, const std::string& text, bool isDuration);

// prefix + ": " + the text of a library error code, or "Error number %d occurred".
std::string ErrorText(const std::string& prefix, int code);

// Does stream st of s match the specifier? 1 yes, 0 no, -22 (logged at error
// level with s as context) for a malformed specifier. Forms: "" (every stream),
// an index, a type letter v/a/s/d/t with an optional ":n" (the n-th of that
// type), "p:id" with an optional ":n" (a program, or its n-th stream).
// Numbers take the base of their prefix (0x hexadecimal, 0 octal); text after
// a number is ignored.
int check_stream_specifier(AVFormatContext* s, AVStream* st, const std::string& spec);

// The entries of opts that apply to codec on stream st of s: the generic codec
// options for encoding when s is a muxer (oformat set), for decoding otherwise,
// and the codec's private options. A key "name:spec" applies only when spec
// matches st and is taken as "name"; a key that is no option but has the
// stream's type letter in front of one ("acutoff" on audio) is taken without
// that letter. opts is left unchanged.
// Returns an empty handle without a codec, when nothing applies, or when a
// specifier is malformed (-22 logged).
AvDictionary FilterCodecOptions(AVDictionary* opts, const AVCodec* codec, AVFormatContext* s, AVStream* st);

// One dictionary per stream of s: codecOpts filtered for the decoder of that
// stream's codec id (an empty handle where nothing applies). Empty when s has
// no streams, or (logged) when the vector cannot be allocated.
std::vector<AvDictionary> StreamInfoOptions(AVFormatContext* s, AVDictionary* codecOpts);

// A codec tag text (-tag): a number with automatic base (0x hexadecimal,
// leading 0 octal), or else its first four characters, the first in the
// lowest byte (missing characters count as 0).
unsigned CodecTagOf(const std::string& text);

// Grows array to newCount value-initialised elements; an array that is already
// that big stays as it is. Throws "Array too big." when newCount reaches
// 2147483647 / sizeof(T), "Could not alloc buffer." when memory runs out.
template <class T, class A>
std::vector<T, A>& GrowArray(std::vector<T, A>& array, int newCount) {
  if (static_cast<long long>(newCount) >= static_cast<long long>(std::numeric_limits<std::int32_t>::max() / sizeof(T)))
    throw std::runtime_error("Array too big.");
  if (newCount < 0 || array.size() >= static_cast<std::size_t>(newCount)) return array;
  try {
    array.resize(static_cast<std::size_t>(newCount));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Could not alloc buffer.");
  }
  return array;
}

// The library option holders of the engine and the probing component.
struct TFFOptions {
  AvSwsContext sws_opts;     // carries scaler options only; never scales
  AvDictionary format_opts;  // container options for the next file
  AvDictionary codec_opts;   // codec options for the next file; keys may end in ":specifier"
};
// Frees all three, then makes a new 16x16 yuv420p scaler holder with swsFlags.
// sws_opts stays empty when the library refuses the flags.
void ResetOptionHolders(TFFOptions& opts, int swsFlags);
void FreeOptionHolders(TFFOptions& opts);

// "hh:mm:ss.mmm" (hours may take more digits), "N/A" for kNoPts.
std::string TimeText(std::int64_t us);
// TimeText of ts rescaled from tb to microseconds; kNoPts stays "N/A".
std::string TimestampText(AVRational tb, std::int64_t ts);
// Microseconds per frame at rate; 40000 (25 per second) when rate is unknown.
std::int64_t FrameDuration(AVRational rate);
// Whether a blocking call whose last progress was at `stamp` (library clock;
// kUnlimited: none under way) has outlasted timeoutMs (0 or less: never).
// The libraries ask again and again while a call stalls: the first answer
// for a stamp logs "connecting/<what> timeout" ("... canceled" for stamp 0)
// and notes the stamp in loggedStamp. Any thread.
bool StallTimedOut(const TLogSender* sender, std::int64_t stamp, int timeoutMs, std::int64_t& loggedStamp,
                   const char* what) noexcept;

// The clockwise turn in whole degrees, 0 to 359, that shows the stream's
// pictures upright: from its display matrix, 0 when it has none.
int DisplayRotation(const AVStream* st);

// The local zone's offset at instant `at`: "UTC", "UTC+08:00" east of
// Greenwich, "UTC-05:00" west of it.
std::string UtcOffsetText(std::time_t at = std::time(nullptr));
// Local date-time of a Unix time, in days where 1899-12-30 00:00 is 0
// (1970-01-01 00:00 is 25569); the zone's offset at that instant applies.
double UnixToLocalDateTime(std::int64_t seconds);

// "Video", "Audio", "Data", "Subtitle", "Attachment", else "Unknown".
std::string MediaTypeName(AVMediaType type);
// The sample format's name; "none" for a format without one.
const char* SampleFmtName(AVSampleFormat fmt);
// "Intra", "Predicted", "Bi-dir predicted", ..., else "Unknown".
std::string PictureTypeName(AVPictureType type);

// "name(long name)" of the encoder (encoder true) or decoder for the codec id;
// without one: "mpeg2ts" for the transport stream id, else the codec's
// descriptor name, else the codec tag as "abcd / 0x64636261" when its four
// bytes are printable, else as "0x%04X".
std::string CodecDescription(const AVCodecParameters* par, bool encoder);
std::string CodecDescription(const AVCodecContext* ctx, bool encoder);

// The value of the first entry with that key (letter case ignored, as the
// library compares), or def. dict may be null.
std::string MetadataValue(const AVDictionary* dict, const std::string& key, const std::string& def);

// Reads the whole file into buffer, followed by one zero byte that counts in
// its size. Returns 0; -1 when it cannot be opened or is a directory, -12
// without memory, AVERROR_EOF when it yields fewer bytes than its size, -5 on
// a read error. Every failure leaves buffer empty; all but the short read log
// a line at error level.
int ReadWholeFile(const std::string& path, std::string& buffer);

}  // namespace qv
