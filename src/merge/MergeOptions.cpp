#include "merge/MergeOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "merge/MergeMix.h"
#include "merge/MergePlan.h"
#include "merge/MusicChain.h"
#include "runtime/platform/PathRules.h"

namespace qv {

namespace {

// Sent up to three times with the same value; the engine keeps the last one.
constexpr std::string_view kVideoBitRate = " -b:v 8328k";
constexpr std::int64_t kVideoBitRateBits = 8'328'000;

constexpr std::array<std::string_view, 6> kOutputExtensions{".ASF", ".MP4", ".AVI", ".WMV", ".MOV", ".MKV"};
constexpr std::array<std::string_view, 8> kAspectRatios{"4:3", "16:9", "16:10", "21:9", "3:4", "9:16", "10:16", "9:21"};
// transpose values for rotation entries 1 to 4.
constexpr std::array<std::string_view, 4> kTransposeValues{"1", "2", "3", "0"};

template <std::size_t N>
std::string_view EntryAt(const std::array<std::string_view, N>& entries, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) return {};
  return entries[static_cast<std::size_t>(index)];
}

// Blanks and control characters at both ends go, as a pasted "30 " must still read as 30.
std::string_view TrimBlanks(std::string_view text) {
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "同原视频" promises the source's picture: more bits than the source has
// would only make the file larger, so its own rate caps the usual one.
std::string VideoBitRate(const TMergeSettings& settings, const TMergeStreams& streams) {
  if (settings.ComboBox2 != 0 || streams.VBitRate <= 0 || streams.VBitRate >= kVideoBitRateBits)
    return std::string(kVideoBitRate);
  return " -b:v " + std::to_string(std::max<std::int64_t>(streams.VBitRate / 1000, 1)) + "k";
}

// The "高清" entry keeps the source frame size and asks each container's
// default encoder for clearly more quality than index 0, whose " -b:v 8328k"
// alone is already generous at small sizes:
// - msmpeg4 (ASF, WMV) spoils the colour of key frames below quantiser 2, so
//   it gets quantiser 2 with rate-distortion decisions, trellis quantisation
//   and a 2 s key-frame distance (its key frames are its weak ones);
// - mpeg4 (AVI) takes quantiser 1 once qmin allows it;
// - libx264 (MP4, MOV, MKV; also with no container selected, as the path then
//   keeps the window's ".mp4") already reaches quantiser 0 on easy pictures
//   at 8328k, so no crf above 0 beats it there; fixed quantiser 2 does and
//   stays in the High profile (0 would be lossless High 4:4:4).
// Each of these overrides the bit rate for its encoder; ":v" keeps them away
// from the audio encoders.
std::string_view HighQualityOptions(int container) {
  switch (container) {
    case 0:
    case 3:
      return " -qscale:v 2 -mbd:v rd -trellis:v 1 -g:v 60";
    case 2:
      return " -qscale:v 1 -qmin:v 1 -mbd:v rd -trellis:v 1";
    default:
      return " -qp:v 2";
  }
}

// A backslash before each of `specials`, and before blanks at either end,
// which the libraries' tokenizer would trim away.
std::string EscapeFilterText(std::string_view text, std::string_view specials) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t first = 0;
  while (first < text.size() && isBlank(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && isBlank(text[last - 1])) --last;
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (specials.find(c) != std::string_view::npos || i < first || i >= last) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The logo file as a movie source. On Linux a backslash belongs to a file
// name, not a folder separator, so it is escaped rather than turned into '/'.
// The path is escaped first for the movie filter's options (a colon ends the
// value; an '=' after plain characters would make an option name of them),
// then for the filter graph; QuoteOptionToken does the option string.
std::string LogoMovieSource(std::string_view programFolder) {
  std::string path = platform::WithSeparator(std::string(programFolder)) + "watermark.png";
  return "movie=" + EscapeFilterText(EscapeFilterText(path, "\\':="), "\\'[],;") + " [watermark]";
}

std::string_view LogoOverlay(int logo) {
  switch (logo) {
    case 1:
      return "[watermark] overlay=main_w-overlay_w-10:10";  // top right
    case 2:
      return "[watermark] overlay=10:10";  // top left
    default:
      return {};
  }
}

// The video's other tracks after ours: sound first numbered after the
// second track (or the first when that is left out), subtitles from 0.
std::string ExtraTrackOptions(const TMergePlan& plan, bool lossless, std::string_view aac, bool ownSound,
                              const TMixGraph& mix) {
  std::string s;
  int audio = ownSound ? 2 : 1, subtitle = 0;
  for (std::size_t i = 0; i < plan.Extras.size(); ++i) {
    const TExtraPlan& p = plan.Extras[i];
    if (p.Dropped) continue;
    const bool filtered = i < mix.Extras.size() && !mix.Extras[i].empty();
    s += filtered ? " -map \"" + mix.Extras[i] + "\"" : " -map 0:" + std::to_string(p.Index);
    if (p.Subtitle) {
      s += " -c:s:" + std::to_string(subtitle++) + " " + (p.Copy ? std::string("copy") : p.Into);
      continue;
    }
    const std::string n = std::to_string(audio++);
    if (p.Copy)
      s += " -c:a:" + n + " copy";
    else if (lossless)
      s += " -c:a:" + n + " " + std::string(aac) + " -b:a:" + n + " 128k";
    // Only the audio file's track starts playing.
    s += " -disposition:a:" + n + " 0";
  }
  if (audio > (ownSound ? 2 : 1) && !ownSound) s += " -disposition:a:0 default";
  return s;
}

}  // namespace

// Backslashes stand for themselves except before a quote, where they come in pairs.
std::string QuoteOptionToken(std::string_view text) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    quoted += c;
  }
  quoted.append(backslashes, '\\');  // before the closing quote
  return quoted + '"';
}

TLanguageTag LanguageTag(std::string_view tag) {
  TLanguageTag t{};
  if (tag.size() == 3) std::copy(tag.begin(), tag.end(), t.begin());
  return t;
}

bool IsSourceFrameRate(std::string_view text) { return TrimBlanks(text) == kSourceFrameRate; }

std::string BuildMergeOptions(const TMergeSettings& settings, const TMergeStreams& streams, bool libfaacFound,
                              std::string_view programFolder) {
  return BuildMergeOptions(settings, streams, libfaacFound, programFolder, PlanMerge(settings, streams, {}));
}

std::string BuildMergeOptions(const TMergeSettings& settings, const TMergeStreams& streams, bool libfaacFound,
                              std::string_view programFolder, const TMergePlan& plan) {
  const std::string_view aac = libfaacFound ? "libfaac" : "aac -strict experimental";
  const bool lossless = settings.ComboBox2 == kLosslessQuality;
  const bool copyPicture = plan.Picture.Copy;  // only a lossless plan copies
  const std::string videoBitRate = VideoBitRate(settings, streams);
  std::string s;
  if (!lossless) {
    s = "-c:a " + std::string(aac) + " -b:a 128k -ar 44100";
  } else if (plan.Audio.Copy) {
    s = "-c:a:0 copy";
  } else {
    s = "-c:a:0 " + std::string(aac) + " -b:a:0 128k -ar:a:0 44100";
  }

  if (settings.ComboBox2 == 1) {
    s += " -c:v mpeg4 -qscale:v 1 -s ";
    s += settings.cboFrameSize;
    if (std::string_view ratio = EntryAt(kAspectRatios, settings.ComboBox3); !ratio.empty()) {
      s += " -aspect ";
      s += ratio;
    }
    s += kVideoBitRate;
  } else if (settings.ComboBox2 == 2) {
    s += HighQualityOptions(settings.ComboBox1);
  } else if (copyPicture) {
    s += " -c:v copy";
    // The engine's display rotation turns counter-clockwise.
    if (plan.DisplayTurn >= 0) s += " -display_rotation:v:0 " + std::to_string((360 - plan.DisplayTurn) % 360);
    if (plan.Picture.Fit == TCopyFit::cfStartCodes) s += " -bsf:v h264_mp4toannexb";
  } else if (lossless && settings.LosslessSize) {
    s += " -s " + settings.cboFrameSize;
  }

  if (!copyPicture && IsSourceFrameRate(settings.Edit2)) {
    // Each picture once, at its own time: no copies to fill a fixed rate.
    s += " -vsync 2";
    s += videoBitRate;
  } else if (!copyPicture) {
    s += " -r ";
    s += TrimBlanks(settings.Edit2);
    s += videoBitRate;
  }

  // The entries read "n-fold louder"; on the engine's scale 256 is unchanged.
  // A loudness target sets the level itself; the measurement does not see -vol.
  if (settings.ComboBox4 > 0 && settings.LoudnessLufs == 0) {
    s += " -vol " + std::to_string(256 * (settings.ComboBox4 + 1));
    if (!lossless) s += videoBitRate;
  }

  // A mix or a loudness target runs the tracks through one graph, which starts with the music's chain.
  const TMixGraph mix = MixGraph(settings, streams);
  if (const std::string music = MusicChain(settings, streams); !music.empty() && mix.Graph.empty())
    s += " -filter:a:0 " + (music.find_first_of(" \"") == std::string::npos ? music : QuoteOptionToken(music));
  if (!mix.Graph.empty()) s += " -filter_complex \"" + mix.Graph + "\"";

  // The engine deinterlaces first in the chain, before any turn, size or logo.
  if (plan.Deinterlace) s += " -deinterlace";
  const std::string_view transpose = EntryAt(kTransposeValues, settings.ComboBox5 - 1);
  const bool logo = settings.ComboBox6 > 0;
  if (copyPicture) {
    // Nothing is drawn on a copied picture.
  } else if (logo) {
    // A second -vf would replace the first, so a rotation joins the logo's
    // chain and the logo lands in the corner of the rotated picture.
    std::string chain = LogoMovieSource(programFolder) + "; [in] ";
    if (!transpose.empty()) {
      chain += "transpose=";
      chain += transpose;
      chain += " [rotated]; [rotated]";
    }
    chain += LogoOverlay(settings.ComboBox6);
    chain += " [out]";
    s += " -vf " + QuoteOptionToken(chain);
  } else if (!transpose.empty()) {
    s += "  -vf transpose=";
    s += transpose;
  }

  s += " -map 0:" + std::to_string(streams.V) +
       (mix.Track1.empty() ? " -map 1:" + std::to_string(streams.A) : " -map \"" + mix.Track1 + "\"");
  if (streams.VA >= 0 && !plan.OwnAudio.Dropped) {
    s += mix.Track2.empty() ? " -map 0:" + std::to_string(streams.VA) : " -map \"" + mix.Track2 + "\"";
    s += plan.OwnAudio.Copy ? " -c:a:1 copy" : lossless ? " -c:a:1 mp2 -b:a:1 64k -ar:a:1 22050"
                                                          : " -c:a:1 mp2 -b:a:1 64k -ar:2 22050";
    // The video's own sound is usually flagged default in its file and the
    // flags are copied: players would start with it instead of the chosen audio.
    s += " -disposition:a:0 default -disposition:a:1 0";
  }
  s += ExtraTrackOptions(plan, lossless, aac, streams.VA >= 0 && !plan.OwnAudio.Dropped, mix);
  const auto experimental = [](const TStreamPlan& p) { return p.Copy && p.Fit == TCopyFit::cfExperimental; };
  if ((experimental(plan.Picture) || experimental(plan.Audio) || experimental(plan.OwnAudio) ||
       std::any_of(plan.Extras.begin(), plan.Extras.end(), experimental)) &&
      s.find("-strict experimental") == std::string::npos)
    s += " -strict experimental";
  // Ends with the picture: the audio file's track is cut there, and a shorter
  // one leaves the rest of the picture silent.
  if (settings.Length != TLength::lnLonger && streams.VDurationUs > 0) {
    char t[32];
    std::snprintf(t, sizeof t, " -t %.6f", static_cast<double>(streams.VDurationUs) / 1e6);
    s += t;
  }
  // 10-bit and 4:2:2 sources would otherwise give High 10 / High 4:2:2 H.264,
  // which phones and most players cannot play.
  if (!copyPicture) s += " -pix_fmt yuv420p";
  return s;
}

std::string BuildAudioInputOptions(const TMergeSettings& settings, const TMergeStreams& streams) {
  std::string s;
  auto seconds = [](int ms) {
    char t[32];
    std::snprintf(t, sizeof t, "%d.%03d", ms / 1000, ms % 1000);
    return std::string(t);
  };
  // Later: its times start after the delay. Earlier: its beginning is skipped.
  if (settings.AudioDelayMs > 0) s = "-itsoffset " + seconds(settings.AudioDelayMs);
  if (settings.AudioDelayMs < 0) s = "-ss " + seconds(-settings.AudioDelayMs);
  // A loop the filters make has a crossfade at each seam; the file read again has not.
  if (settings.Length == TLength::lnLoop && streams.VDurationUs > 0 && !LoopsInFilters(settings, streams)) s += std::string(s.empty() ? "" : " ") + "-stream_loop -1";
  return s;
}

std::string DriftFilter(double ppm) {
  // asetrate takes whole rates, and one step of one rate near 48 kHz is 20
  // ppm; two steps whose product is 48000^2 / (1 + ppm / 1e6) leave at most
  // a few parts in 1e8 (18 us over 10 minutes). Rates nearer 48 kHz are
  // tried first, so the sound's pitch strays less on the way.
  constexpr long long kRate = 48000;
  const double product = static_cast<double>(kRate * kRate) / (1 + ppm / 1e6);
  long long first = kRate, second = kRate;
  double error = INFINITY;
  for (long long step = 0; step <= 2400 && error > product * 1e-9; ++step) {
    for (const long long n : {kRate - step, kRate + step}) {
      const long long m = std::llround(product / static_cast<double>(n));
      if (const double e = std::fabs(static_cast<double>(n * m) - product); e < error) {
        error = e;
        first = n;
        second = m;
      }
    }
  }
  const std::string rate = "aresample=" + std::to_string(kRate);
  return rate + ",asetrate=" + std::to_string(first) + "," + rate + ",asetrate=" + std::to_string(second) + "," + rate;
}

std::string MergeOutputPath(std::string_view txtout1, int ComboBox1, std::string_view txtOutput) {
  const std::string_view extension = EntryAt(kOutputExtensions, ComboBox1);
  if (extension.empty()) return std::string(txtOutput);
  return std::string(txtout1) + std::string(extension);
}

}  // namespace qv
