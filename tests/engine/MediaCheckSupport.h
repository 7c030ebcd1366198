// Looking into re-encoded outputs with the ffmpeg and ffprobe programs as
// black boxes: decoded samples and pictures, stream properties.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TranscodeTestSupport.h"

namespace qv::test {

// The decoded sound of the first audio stream as raw samples of a packed
// format ("u8", "s16le", "s32le", "f32le", "f64le").
inline std::string DecodedAudio(const std::string& path, const std::string& rawFormat) {
  return Capture("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f " + rawFormat + " -");
}

template <typename T>
std::vector<T> AsSamples(const std::string& bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// One decoded picture (the frame at index `frame`) as packed RGB24 rows.
struct TRgbPicture {
  int width = 0;
  int height = 0;
  std::string pixels;
  // Mean of each channel over a rectangle.
  std::array<double, 3> Mean(int x, int y, int w, int h) const {
    std::array<double, 3> sum{};
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i)
        for (int c = 0; c < 3; ++c)
          sum[static_cast<std::size_t>(c)] +=
              static_cast<unsigned char>(pixels[(static_cast<std::size_t>(j) * width + i) * 3 + c]);
    for (double& s : sum) s /= static_cast<double>(w) * h;
    return sum;
  }
};

inline TRgbPicture DecodedPicture(const std::string& path, int width, int height, int frame = 0) {
  TRgbPicture p;
  p.width = width;
  p.height = height;
  p.pixels = Capture("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -vf 'select=eq(n\\," +
                     std::to_string(frame) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return p;
}

// ffprobe's entries of one stream ("0", "a:1", ...) as key -> value.
inline std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& spec,
                                                      const std::string& entries) {
  const std::string text = Capture("ffprobe -v error -select_streams " + spec + " -show_entries stream=" + entries +
                                   " -of default=nw=1 '" + path + "'");
  std::map<std::string, std::string> m;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    if (const std::size_t eq = line.find('='); eq != std::string::npos && !m.contains(line.substr(0, eq)))
      m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return m;
}

// ffprobe's default flag of each audio stream in order, as "0"/"1" characters.
inline std::string AudioDefaults(const std::string& path) {
  std::string flags;
  for (char ch : Capture("ffprobe -v error -select_streams a -show_entries stream_disposition=default -of csv=p=0 '" +
                         path + "'"))
    if (ch == '0' || ch == '1') flags += ch;
  return flags;
}

// Seconds of decoded media of one stream: from the first frame's time to the
// end of the last one. Frames without a duration (some containers leave it
// open) count as long as the mean step between frames.
inline double DecodedSeconds(const std::string& path, const std::string& spec) {
  const std::string text =
      Capture("ffprobe -v error -select_streams " + spec +
              " -show_entries frame=best_effort_timestamp_time,pkt_duration_time -of csv=p=0 '" + path + "'");
  std::vector<double> times, durations;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      times.push_back(std::stod(line.substr(0, comma)));
    } catch (...) {
      continue;
    }
    try {
      durations.push_back(std::stod(line.substr(comma + 1)));
    } catch (...) {
      durations.push_back(-1);
    }
  }
  if (times.size() < 2) return 0;
  const double lo = *std::min_element(times.begin(), times.end());
  const double hi = *std::max_element(times.begin(), times.end());
  const double step = (hi - lo) / static_cast<double>(times.size() - 1);
  double end = hi;
  for (std::size_t i = 0; i < times.size(); ++i) end = std::max(end, times[i] + (durations[i] >= 0 ? durations[i] : step));
  return end - lo;
}

// Each stream's decoded frames (ffmpeg's framemd5 as a black box), by stream:
// a file's interleaving may differ where a stream's frames may not.
inline std::vector<std::string> StreamFrames(const std::string& path) {
  const std::string text = Capture("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f framemd5 -");
  std::vector<std::string> streams;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t s = static_cast<std::size_t>(std::stoi(line));
    if (streams.size() <= s) streams.resize(s + 1);
    streams[s] += line + "\n";
  }
  return streams;
}

}  // namespace qv::test
