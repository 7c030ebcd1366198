// A minimal PNG writer for pictures the project draws itself (the shipped
// logo): 8-bit RGBA, no compression, so it needs no library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// The PNG file of a width x height picture whose rgba holds top-down rows of
// 4 bytes per pixel (straight alpha). Empty when the sizes do not match.
std::string EncodePng(int width, int height, std::span<const std::uint8_t> rgba);

// EncodePng written to path; false when it cannot be encoded or written.
bool WritePngFile(const std::string& path, int width, int height, std::span<const std::uint8_t> rgba);

}  // namespace qv
