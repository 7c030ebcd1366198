// The file information text of the probing component.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "probe/CustomDecoder.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/platform/Locale.h"

namespace qv {
namespace {

// One number with a decimal fraction (fmt holds one floating-point
// conversion), written with the user's decimal separator.
std::string Decimal(const char* fmt, double value, char sep) {
  // Every '.' is replaced. That is safe because fmt yields a single number, so "%.2f" of 1.5 with
  // ',' gives "1,50".
  std::string s = Format(fmt, value);
  if (sep != '.') std::replace(s.begin(), s.end(), '.', sep);
  return s;
}

// Lines are ended by CR LF.
void AddLine(std::string& text, const std::string& line) {
  text += line;
  text += "\r\n";
}

void MetadataBlock(std::string& text, const AVDictionary* dict, const char* indent) {
  // A null or empty dictionary prints nothing. So does one whose only key is "language", since the
  // stream line already shows the language.
  if (dict == nullptr || av::av_dict_count(dict) == 0) return;
  const AVDictionaryEntry* first = av::av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (av::av_dict_count(dict) == 1 && std::string(first->key) == "language") return;
  AddLine(text, Format("%sMetadata:", indent));
  for (const AVDictionaryEntry* e = nullptr; (e = av::av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
    if (std::string(e->key) == "language") continue;
    std::string value(e->value);
    // Values are cut to 255 bytes and CR becomes a space; keys are padded to 16 columns.
    if (value.size() > 255) value.resize(255);
    std::replace(value.begin(), value.end(), '\r', ' ');
    AddLine(text, Format("%s  %-16s: %s", indent, e->key, value.c_str()));
  }
}

std::string SecondsText(std::int64_t t, AVRational tb) {
  if (t == kNoPts) return "";
  // Values are rescaled to microseconds unless already in that base, then printed as seconds.micro
  // with six zero-padded digits. The remainder is made positive, so -1500000 gives "-1.500000".
  if (tb.num != 1 || tb.den != AV_TIME_BASE) t = av::av_rescale_q(t, tb, kTimeBaseQ);
  return Format("%lld.%.6lld", static_cast<long long>(t / 1000000), static_cast<long long>(std::llabs(t % 1000000)));
}

std::string SizeText(std::int64_t n, char sep) {
  // The thresholds are strict: 1024 prints "1024 Byte" and 1536 prints "1,50 KB" or "1.50 KB"
  // depending on sep.
  if (n > 1073741824) return Decimal("%.2f", static_cast<double>(n) / 1073741824, sep) + " GB";
  if (n > 1048576) return Decimal("%.2f", static_cast<double>(n) / 1048576, sep) + " MB";
  if (n > 1024) return Decimal("%.2f", static_cast<double>(n) / 1024, sep) + " KB";
  return Format("%lld Byte", static_cast<long long>(n));
}

std::string RateItem(double d, const char* unit, char sep) {
  // Works in hundredths. 29.97 gives 2997, not whole, so "29.97 fps". 25 gives "25 fps". 90000
  // gives 9000000, a multiple of 100000, so "90k tbn".
  const long long v = std::llround(d * 100);
  if (v % 100 != 0) return ", " + Decimal("%3.2f", d, sep) + " " + unit;
  if (v % (100 * 1000) != 0) return Format(", %1.0f %s", d, unit);
  return Format(", %1.0fk %s", d / 1000, unit);
}

void RateIfKnown(std::string& line, AVRational r, const char* unit, char sep) {
  // Rates with a zero numerator or denominator are left out.
  if (r.num != 0 && r.den != 0) line += RateItem(av_q2d(r), unit, sep);
}

// The order of this table is the order of the labels on the line.
const std::pair<int, const char*> kDispositions[] = {
    {AV_DISPOSITION_DEFAULT, " (default)"},
    {AV_DISPOSITION_DUB, " (dub)"},
    {AV_DISPOSITION_ORIGINAL, " (original)"},
    {AV_DISPOSITION_COMMENT, " (comment)"},
    {AV_DISPOSITION_LYRICS, " (lyrics)"},
    {AV_DISPOSITION_KARAOKE, " (karaoke)"},
    {AV_DISPOSITION_FORCED, " (forced)"},
    {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
};

}  // namespace

std::string TCustomDecoder::StreamLine(unsigned index, char sep) {
  AVStream* st = FFileHandle->streams[index];
  std::string line = Format("  Stream #%u", index);
  if (FFileHandle->iformat != nullptr && (FFileHandle->iformat->flags & AVFMT_SHOW_IDS) != 0)
    line += Format("[0x%x]", st->id);
  const AVDictionaryEntry* lang = av::av_dict_get(st->metadata, "language", nullptr, 0);
  if (lang != nullptr) line += Format("(%s)", lang->value);
  // Reduces the time base, so 2/50 prints as 1/25. g is 0 only when both parts are 0.
  int g = std::gcd(st->time_base.num, st->time_base.den);
  if (g == 0) g = 1;
  line += Format(", %d/%d", st->time_base.num / g, st->time_base.den / g);

  // Streams carry parameters only; the description needs a decoder context.
  AvCodecContext ctx(av::avcodec_alloc_context3(nullptr));
  // buf stays empty when the context cannot be made or filled; the temporary context is freed when
  // the function returns.
  char buf[256] = "";
  if (ctx && av::avcodec_parameters_to_context(ctx.get(), st->codecpar) >= 0)
    av::avcodec_string(buf, sizeof buf, ctx.get(), 0);
  line += ": ";
  line += buf;

  const AVRational sar = st->sample_aspect_ratio;
  // SAR is printed only when the stream's own SAR is set and differs from the codec's. DAR reduces
  // width×num : height×den, so 720×576 with 16:15 gives 11520:8640, which is 4:3.
  if (sar.num != 0 && av_cmp_q(sar, st->codecpar->sample_aspect_ratio) != 0) {
    int darNum = 0, darDen = 0;
    av::av_reduce(&darNum, &darDen, static_cast<std::int64_t>(st->codecpar->width) * sar.num,
                  static_cast<std::int64_t>(st->codecpar->height) * sar.den, 1024 * 1024);
    line += Format(", SAR %d:%d DAR %d:%d", sar.num, sar.den, darNum, darDen);
  }
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    RateIfKnown(line, st->avg_frame_rate, "fps", sep);
    RateIfKnown(line, st->r_frame_rate, "tbr", sep);
    RateIfKnown(line, av_inv_q(st->time_base), "tbn", sep);
    // tbc is taken from the temporary codec context and is skipped when that context's time base
    // has a zero part.
    if (ctx) RateIfKnown(line, av_inv_q(ctx->time_base), "tbc", sep);
  }
  for (const auto& [flag, text] : kDispositions)
    if ((st->disposition & flag) != 0) line += text;
  if (st->start_time != kNoPts) line += ", start: " + SecondsText(st->start_time, st->time_base);
  if (st->duration != kNoPts) line += ", duration: " + TimestampText(st->time_base, st->duration);

  std::string text;
  AddLine(text, line);
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    if (const int turn = DisplayRotation(st); turn != 0)
      AddLine(text, Format("    Rotation: %d degrees clockwise for display", turn));
  MetadataBlock(text, st->metadata, "  ");
  return text;
}

std::string TCustomDecoder::FileInfoText() {
  if (!CheckFileLoaded()) return "";
  AVFormatContext* ic = FFileHandle;
  const char sep = platform::UserDecimalSeparator();  // read at each use: the user may change it
  std::string text;
  AddLine(text, Format("File Name: %s", FileName().c_str()));
  AddLine(text, Format("Format Name: %s", FormatName().c_str()));
  if (!FormatLongName().empty()) AddLine(text, Format("Format Long Name: %s", FormatLongName().c_str()));
  // The size cached at load is used, so -1 or a failed lookup prints as a plain byte count.
  AddLine(text, "File Size: " + SizeText(FFileSize, sep));
  MetadataBlock(text, ic->metadata, "");

  std::string line = "Duration: " + TimeText(ic->duration);
  if (ic->start_time != kNoPts) line += ", start: " + SecondsText(ic->start_time, kTimeBaseQ);
  line += ", bitrate: ";
  // The bit rate is shown in whole kb/s by integer division; 0 or negative shows as N/A.
  line += ic->bit_rate <= 0 ? std::string("N/A") : Format("%lld kb/s", static_cast<long long>(ic->bit_rate / 1000));
  AddLine(text, line);

  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    // Chapter bounds are converted from the chapter's own time base to seconds.
    AddLine(text, Format("Chapter #%u: start ", i) + Decimal("%.6f", ch->start * av_q2d(ch->time_base), sep) +
                      ", end " + Decimal("%.6f", ch->end * av_q2d(ch->time_base), sep));
    MetadataBlock(text, ch->metadata, "  ");
  }

  // Streams reached through a program are marked, so the loop at the end lists only those no
  // program names.
  std::vector<bool> printed(ic->nb_streams, false);
  if (ic->nb_programs > 0) {
    unsigned listed = 0;
    for (unsigned j = 0; j < ic->nb_programs; ++j) {
      const AVProgram* p = ic->programs[j];
      const std::string name = MetadataValue(p->metadata, "name", "");
      AddLine(text, Format("Program %d %s", p->id, name.c_str()));
      MetadataBlock(text, p->metadata, "  ");
      for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
        const unsigned s = p->stream_index[k];
        // Program entries that point past the last stream are skipped.
        if (s >= ic->nb_streams) continue;
        text += StreamLine(s, sep);
        printed[s] = true;
      }
      listed += p->nb_stream_indexes;
    }
    // Counts program entries, not distinct streams; a heading is printed when there are fewer
    // entries than streams.
    if (listed < ic->nb_streams) AddLine(text, "No Program");
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (!printed[i]) text += StreamLine(i, sep);
  return text;
}

}  // namespace qv
