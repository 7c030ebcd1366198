/*
 * Writes RGBA pictures as PNG files without a library. EncodePng checks the sizes, writes the
 * signature and an IHDR chunk, puts a filter byte before each row, wraps the rows in a zlib stream
 * of stored deflate blocks and ends with IEND. PutChunk gives each chunk its length and CRC-32.
 * Nothing is compressed, so the file is a little larger than the raw rows.
 */
#include "app/PngFile.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace qv {
namespace {

// The 256-entry lookup table of the reflected CRC-32 that PNG chunks use, built at compile time;
// the checksum then takes one table lookup per byte.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// CRC of bytes from index from to the end; the starting all-ones value and the final inversion are
// part of the standard checksum.
std::uint32_t Crc32(const std::string& bytes, std::size_t from) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < bytes.size(); ++i)
    c = kCrcTable[(c ^ static_cast<std::uint8_t>(bytes[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutBigEndian32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Length, type, data, and the CRC over type and data.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  // Remembered so the CRC covers type and data but not the length; type must be exactly four
  // characters.
  const std::size_t typeAt = out.size();
  out += type;
  out += data;
  PutBigEndian32(out, Crc32(out, typeAt));
}

// A zlib stream of "stored" deflate blocks: the data as it is, in pieces of at
// most 65535 bytes, then the Adler-32 of the data.
std::string StoredZlib(const std::string& data) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  // A do-while, so empty data still gets one final block of length 0.
  do {
    // For 70000 bytes: a first block of 65535 bytes, then a last one of 4465.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
    const bool last = at + n == data.size();
    // Block header: 1 marks the final block and 0 says another follows; then the length, low byte
    // first, and its ones' complement.
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data, at, n);
    at += n;
  } while (at < data.size());
  // Adler-32 over the uncompressed data, appended big-endian after the last block.
  std::uint32_t a = 1, b = 0;
  for (char c : data) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  PutBigEndian32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string EncodePng(int width, int height, std::span<const std::uint8_t> rgba) {
  // The product is computed in size_t, so large sizes do not overflow int; a 2x1 picture needs
  // exactly 8 bytes.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return {};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBigEndian32(header, static_cast<std::uint32_t>(width));
  PutBigEndian32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filters, no interlace
  PutChunk(png, "IHDR", header);
  // Each row starts with its filter type: 0, none.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  std::string raw;
  raw.reserve((rowBytes + 1) * static_cast<std::size_t>(height));
  // For a 2x1 picture raw holds 9 bytes: one filter byte, then 8 pixel bytes.
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rgba.data() + y * rowBytes), rowBytes);
  }
  PutChunk(png, "IDAT", StoredZlib(raw));
  PutChunk(png, "IEND", {});
  return png;
}

bool WritePngFile(const std::string& path, int width, int height, std::span<const std::uint8_t> rgba) {
  const std::string png = EncodePng(width, height, rgba);
  if (png.empty()) return false;
  // trunc replaces any existing file; a failed open leaves the stream failed, so the flush test
  // returns false.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(file.flush());
}

}  // namespace qv
