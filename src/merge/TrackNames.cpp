/*
 * Validates and resolves the titles and languages of the merged output's audio tracks. The user's
 * choices live in settings.TrackLabels, one entry per track number; the setters create entries on
 * demand through FindLabel and remove them through DropEmptyLabels once both fields are empty.
 * OutputAudioTracks lists the output's audio tracks with their stream indexes and defaults, then
 * lays the user's labels over them by position. TrackOptions turns that list into -metadata
 * options, and TracksText turns it into a summary of what the chosen container drops. Language
 * codes are checked against kLanguages, and for MOV also against kMovLanguages.
 */
#include "merge/TrackNames.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace qv {
namespace {

// ISO 639-2: the terminology code, the bibliographic code where it differs,
// and the ISO 639-1 code where there is one. Sorted by the first column.
struct TLanguage {
  // B is empty when the bibliographic code equals the terminology code, and Two is empty when the
  // language has no two-letter code.
  std::string_view T, B, Two;
};
// FindLanguage and LanguageProblem both scan this table from the front, so neither lookup depends
// on the sort order.
constexpr TLanguage kLanguages[] = {
    {"aar", "", "aa"}, {"abk", "", "ab"}, {"ace", "", ""}, {"ach", "", ""}, {"ada", "", ""}, {"ady", "", ""},
    {"afa", "", ""}, {"afh", "", ""}, {"afr", "", "af"}, {"ain", "", ""}, {"aka", "", "ak"}, {"akk", "", ""},
    {"ale", "", ""}, {"alg", "", ""}, {"alt", "", ""}, {"amh", "", "am"}, {"ang", "", ""}, {"anp", "", ""},
    {"apa", "", ""}, {"ara", "", "ar"}, {"arc", "", ""}, {"arg", "", "an"}, {"arn", "", ""}, {"arp", "", ""},
    {"art", "", ""}, {"arw", "", ""}, {"asm", "", "as"}, {"ast", "", ""}, {"ath", "", ""}, {"aus", "", ""},
    {"ava", "", "av"}, {"ave", "", "ae"}, {"awa", "", ""}, {"aym", "", "ay"}, {"aze", "", "az"}, {"bad", "", ""},
    {"bai", "", ""}, {"bak", "", "ba"}, {"bal", "", ""}, {"bam", "", "bm"}, {"ban", "", ""}, {"bas", "", ""},
    {"bat", "", ""}, {"bej", "", ""}, {"bel", "", "be"}, {"bem", "", ""}, {"ben", "", "bn"}, {"ber", "", ""},
    {"bho", "", ""}, {"bih", "", "bh"}, {"bik", "", ""}, {"bin", "", ""}, {"bis", "", "bi"}, {"bla", "", ""},
    {"bnt", "", ""}, {"bod", "tib", "bo"}, {"bos", "", "bs"}, {"bra", "", ""}, {"bre", "", "br"}, {"btk", "", ""},
    {"bua", "", ""}, {"bug", "", ""}, {"bul", "", "bg"}, {"byn", "", ""}, {"cad", "", ""}, {"cai", "", ""},
    {"car", "", ""}, {"cat", "", "ca"}, {"cau", "", ""}, {"ceb", "", ""}, {"cel", "", ""}, {"ces", "cze", "cs"},
    {"cha", "", "ch"}, {"chb", "", ""}, {"che", "", "ce"}, {"chg", "", ""}, {"chk", "", ""}, {"chm", "", ""},
    {"chn", "", ""}, {"cho", "", ""}, {"chp", "", ""}, {"chr", "", ""}, {"chu", "", "cu"}, {"chv", "", "cv"},
    {"chy", "", ""}, {"cmc", "", ""}, {"cnr", "", ""}, {"cop", "", ""}, {"cor", "", "kw"}, {"cos", "", "co"},
    {"cpe", "", ""}, {"cpf", "", ""}, {"cpp", "", ""}, {"cre", "", "cr"}, {"crh", "", ""}, {"crp", "", ""},
    {"csb", "", ""}, {"cus", "", ""}, {"cym", "wel", "cy"}, {"dak", "", ""}, {"dan", "", "da"}, {"dar", "", ""},
    {"day", "", ""}, {"del", "", ""}, {"den", "", ""}, {"deu", "ger", "de"}, {"dgr", "", ""}, {"din", "", ""},
    {"div", "", "dv"}, {"doi", "", ""}, {"dra", "", ""}, {"dsb", "", ""}, {"dua", "", ""}, {"dum", "", ""},
    {"dyu", "", ""}, {"dzo", "", "dz"}, {"efi", "", ""}, {"egy", "", ""}, {"eka", "", ""}, {"ell", "gre", "el"},
    {"elx", "", ""}, {"eng", "", "en"}, {"enm", "", ""}, {"epo", "", "eo"}, {"est", "", "et"}, {"eus", "baq", "eu"},
    {"ewe", "", "ee"}, {"ewo", "", ""}, {"fan", "", ""}, {"fao", "", "fo"}, {"fas", "per", "fa"}, {"fat", "", ""},
    {"fij", "", "fj"}, {"fil", "", ""}, {"fin", "", "fi"}, {"fiu", "", ""}, {"fon", "", ""}, {"fra", "fre", "fr"},
    {"frm", "", ""}, {"fro", "", ""}, {"frr", "", ""}, {"frs", "", ""}, {"fry", "", "fy"}, {"ful", "", "ff"},
    {"fur", "", ""}, {"gaa", "", ""}, {"gay", "", ""}, {"gba", "", ""}, {"gem", "", ""}, {"gez", "", ""},
    {"gil", "", ""}, {"gla", "", "gd"}, {"gle", "", "ga"}, {"glg", "", "gl"}, {"glv", "", "gv"}, {"gmh", "", ""},
    {"goh", "", ""}, {"gon", "", ""}, {"gor", "", ""}, {"got", "", ""}, {"grb", "", ""}, {"grc", "", ""},
    {"grn", "", "gn"}, {"gsw", "", ""}, {"guj", "", "gu"}, {"gwi", "", ""}, {"hai", "", ""}, {"hat", "", "ht"},
    {"hau", "", "ha"}, {"haw", "", ""}, {"heb", "", "he"}, {"her", "", "hz"}, {"hil", "", ""}, {"him", "", ""},
    {"hin", "", "hi"}, {"hit", "", ""}, {"hmn", "", ""}, {"hmo", "", "ho"}, {"hrv", "", "hr"}, {"hsb", "", ""},
    {"hun", "", "hu"}, {"hup", "", ""}, {"hye", "arm", "hy"}, {"iba", "", ""}, {"ibo", "", "ig"}, {"ido", "", "io"},
    {"iii", "", "ii"}, {"ijo", "", ""}, {"iku", "", "iu"}, {"ile", "", "ie"}, {"ilo", "", ""}, {"ina", "", "ia"},
    {"inc", "", ""}, {"ind", "", "id"}, {"ine", "", ""}, {"inh", "", ""}, {"ipk", "", "ik"}, {"ira", "", ""},
    {"iro", "", ""}, {"isl", "ice", "is"}, {"ita", "", "it"}, {"jav", "", "jv"}, {"jbo", "", ""}, {"jpn", "", "ja"},
    {"jpr", "", ""}, {"jrb", "", ""}, {"kaa", "", ""}, {"kab", "", ""}, {"kac", "", ""}, {"kal", "", "kl"},
    {"kam", "", ""}, {"kan", "", "kn"}, {"kar", "", ""}, {"kas", "", "ks"}, {"kat", "geo", "ka"}, {"kau", "", "kr"},
    {"kaw", "", ""}, {"kaz", "", "kk"}, {"kbd", "", ""}, {"kha", "", ""}, {"khi", "", ""}, {"khm", "", "km"},
    {"kho", "", ""}, {"kik", "", "ki"}, {"kin", "", "rw"}, {"kir", "", "ky"}, {"kmb", "", ""}, {"kok", "", ""},
    {"kom", "", "kv"}, {"kon", "", "kg"}, {"kor", "", "ko"}, {"kos", "", ""}, {"kpe", "", ""}, {"krc", "", ""},
    {"krl", "", ""}, {"kro", "", ""}, {"kru", "", ""}, {"kua", "", "kj"}, {"kum", "", ""}, {"kur", "", "ku"},
    {"kut", "", ""}, {"lad", "", ""}, {"lah", "", ""}, {"lam", "", ""}, {"lao", "", "lo"}, {"lat", "", "la"},
    {"lav", "", "lv"}, {"lez", "", ""}, {"lim", "", "li"}, {"lin", "", "ln"}, {"lit", "", "lt"}, {"lol", "", ""},
    {"loz", "", ""}, {"ltz", "", "lb"}, {"lua", "", ""}, {"lub", "", "lu"}, {"lug", "", "lg"}, {"lui", "", ""},
    {"lun", "", ""}, {"luo", "", ""}, {"lus", "", ""}, {"mad", "", ""}, {"mag", "", ""}, {"mah", "", "mh"},
    {"mai", "", ""}, {"mak", "", ""}, {"mal", "", "ml"}, {"man", "", ""}, {"map", "", ""}, {"mar", "", "mr"},
    {"mas", "", ""}, {"mdf", "", ""}, {"mdr", "", ""}, {"men", "", ""}, {"mga", "", ""}, {"mic", "", ""},
    {"min", "", ""}, {"mis", "", ""}, {"mkd", "mac", "mk"}, {"mkh", "", ""}, {"mlg", "", "mg"}, {"mlt", "", "mt"},
    {"mnc", "", ""}, {"mni", "", ""}, {"mno", "", ""}, {"moh", "", ""}, {"mon", "", "mn"}, {"mos", "", ""},
    {"mri", "mao", "mi"}, {"msa", "may", "ms"}, {"mul", "", ""}, {"mun", "", ""}, {"mus", "", ""}, {"mwl", "", ""},
    {"mwr", "", ""}, {"mya", "bur", "my"}, {"myn", "", ""}, {"myv", "", ""}, {"nah", "", ""}, {"nai", "", ""},
    {"nap", "", ""}, {"nau", "", "na"}, {"nav", "", "nv"}, {"nbl", "", "nr"}, {"nde", "", "nd"}, {"ndo", "", "ng"},
    {"nds", "", ""}, {"nep", "", "ne"}, {"new", "", ""}, {"nia", "", ""}, {"nic", "", ""}, {"niu", "", ""},
    {"nld", "dut", "nl"}, {"nno", "", "nn"}, {"nob", "", "nb"}, {"nog", "", ""}, {"non", "", ""}, {"nor", "", "no"},
    {"nqo", "", ""}, {"nso", "", ""}, {"nub", "", ""}, {"nwc", "", ""}, {"nya", "", "ny"}, {"nym", "", ""},
    {"nyn", "", ""}, {"nyo", "", ""}, {"nzi", "", ""}, {"oci", "", "oc"}, {"oji", "", "oj"}, {"ori", "", "or"},
    {"orm", "", "om"}, {"osa", "", ""}, {"oss", "", "os"}, {"ota", "", ""}, {"oto", "", ""}, {"paa", "", ""},
    {"pag", "", ""}, {"pal", "", ""}, {"pam", "", ""}, {"pan", "", "pa"}, {"pap", "", ""}, {"pau", "", ""},
    {"peo", "", ""}, {"phi", "", ""}, {"phn", "", ""}, {"pli", "", "pi"}, {"pol", "", "pl"}, {"pon", "", ""},
    {"por", "", "pt"}, {"pra", "", ""}, {"pro", "", ""}, {"pus", "", "ps"}, {"que", "", "qu"}, {"raj", "", ""},
    {"rap", "", ""}, {"rar", "", ""}, {"roa", "", ""}, {"roh", "", "rm"}, {"rom", "", ""}, {"ron", "rum", "ro"},
    {"run", "", "rn"}, {"rup", "", ""}, {"rus", "", "ru"}, {"sad", "", ""}, {"sag", "", "sg"}, {"sah", "", ""},
    {"sai", "", ""}, {"sal", "", ""}, {"sam", "", ""}, {"san", "", "sa"}, {"sas", "", ""}, {"sat", "", ""},
    {"scn", "", ""}, {"sco", "", ""}, {"sel", "", ""}, {"sem", "", ""}, {"sga", "", ""}, {"sgn", "", ""},
    {"shn", "", ""}, {"sid", "", ""}, {"sin", "", "si"}, {"sio", "", ""}, {"sit", "", ""}, {"sla", "", ""},
    {"slk", "slo", "sk"}, {"slv", "", "sl"}, {"sma", "", ""}, {"sme", "", "se"}, {"smi", "", ""}, {"smj", "", ""},
    {"smn", "", ""}, {"smo", "", "sm"}, {"sms", "", ""}, {"sna", "", "sn"}, {"snd", "", "sd"}, {"snk", "", ""},
    {"sog", "", ""}, {"som", "", "so"}, {"son", "", ""}, {"sot", "", "st"}, {"spa", "", "es"}, {"sqi", "alb", "sq"},
    {"srd", "", "sc"}, {"srn", "", ""}, {"srp", "", "sr"}, {"srr", "", ""}, {"ssa", "", ""}, {"ssw", "", "ss"},
    {"suk", "", ""}, {"sun", "", "su"}, {"sus", "", ""}, {"sux", "", ""}, {"swa", "", "sw"}, {"swe", "", "sv"},
    {"syc", "", ""}, {"syr", "", ""}, {"tah", "", "ty"}, {"tai", "", ""}, {"tam", "", "ta"}, {"tat", "", "tt"},
    {"tel", "", "te"}, {"tem", "", ""}, {"ter", "", ""}, {"tet", "", ""}, {"tgk", "", "tg"}, {"tgl", "", "tl"},
    {"tha", "", "th"}, {"tig", "", ""}, {"tir", "", "ti"}, {"tiv", "", ""}, {"tkl", "", ""}, {"tlh", "", ""},
    {"tli", "", ""}, {"tmh", "", ""}, {"tog", "", ""}, {"ton", "", "to"}, {"tpi", "", ""}, {"tsi", "", ""},
    {"tsn", "", "tn"}, {"tso", "", "ts"}, {"tuk", "", "tk"}, {"tum", "", ""}, {"tup", "", ""}, {"tur", "", "tr"},
    {"tut", "", ""}, {"tvl", "", ""}, {"twi", "", "tw"}, {"tyv", "", ""}, {"udm", "", ""}, {"uga", "", ""},
    {"uig", "", "ug"}, {"ukr", "", "uk"}, {"umb", "", ""}, {"und", "", ""}, {"urd", "", "ur"}, {"uzb", "", "uz"},
    {"vai", "", ""}, {"ven", "", "ve"}, {"vie", "", "vi"}, {"vol", "", "vo"}, {"vot", "", ""}, {"wak", "", ""},
    {"wal", "", ""}, {"war", "", ""}, {"was", "", ""}, {"wen", "", ""}, {"wln", "", "wa"}, {"wol", "", "wo"},
    {"xal", "", ""}, {"xho", "", "xh"}, {"yao", "", ""}, {"yap", "", ""}, {"yid", "", "yi"}, {"yor", "", "yo"},
    {"ypk", "", ""}, {"zap", "", ""}, {"zbl", "", ""}, {"zen", "", ""}, {"zgh", "", ""}, {"zha", "", "za"},
    {"zho", "chi", "zh"}, {"znd", "", ""}, {"zul", "", "zu"}, {"zun", "", ""}, {"zxx", "", ""}, {"zza", "", ""},
};

// The codes MOV's muxer maps to a Macintosh language code (measured by
// writing each ISO 639-2 code with this library generation).
constexpr std::string_view kMovLanguages[] = {
    "alb", "amh", "ara", "arm", "asm", "aym", "aze", "baq", "bel", "ben", "bul", "bur", "cat", "ces", "chi", "dan",
    "dut", "dzo", "eng", "epo", "est", "fin", "fra", "geo", "ger", "gre", "grn", "guj", "heb", "hin", "hun", "ice",
    "ind", "ita", "jav", "jpn", "kan", "kas", "kaz", "khm", "kin", "kir", "kor", "kur", "lao", "lat", "lav", "lit",
    "mac", "mal", "mar", "may", "mlg", "mlt", "mon", "nep", "nor", "nya", "ori", "orm", "per", "pol", "por", "pus",
    "que", "ron", "run", "rus", "san", "sin", "slk", "slv", "smi", "snd", "som", "spa", "swa", "tam", "tat", "tel",
    "tgk", "tgl", "tha", "tib", "tir", "tuk", "tur", "uig", "ukr", "urd", "uzb", "vie", "wel", "yid",
};

// Matches the terminology or bibliographic column exactly and case-sensitively, which is why
// LanguageCode lowers the text first; the first matching entry wins.
const TLanguage* FindLanguage(std::string_view code) {
  for (const TLanguage& l : kLanguages)
    if (l.T == code || l.B == code) return &l;
  return nullptr;
}

// Lowers only ASCII A to Z; every other byte, UTF-8 sequences included, passes through unchanged.
std::string Lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Well-formed UTF-8 without overlong forms, surrogates or values past U+10FFFF.
bool IsUtf8(std::string_view text) {
  // The smallest code point each sequence length may encode, indexed by the number of continuation
  // bytes; anything below it is an overlong form, such as C0 80, which decodes to 0 against a
  // least value of 0x80.
  constexpr unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned long cp = c;
    // Lead bytes 0x80 to 0xBF (stray continuation bytes) and 0xF8 to 0xFF fall through to the
    // final else and fail.
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1Fu;
      } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0Fu;
      } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07u;
      } else {
        return false;
      }
    }
    // Needs n continuation bytes after the lead; for an ASCII byte n is 0, and the test cannot
    // fail because i is below the size.
    if (text.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms, values past U+10FFFF (F4 90 80 80 gives 0x110000) and UTF-16
    // surrogates (ED A0 80 gives 0xD800).
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The form of the code MOV's muxer takes; empty when it takes neither form.
std::string MovLanguage(const std::string& code) {
  // Tries code as given, then its terminology and bibliographic forms, and returns the first one
  // kMovLanguages lists; for deu that is the bibliographic ger, while fra is listed as it is.
  const TLanguage* l = FindLanguage(code);
  for (std::string_view form : {std::string_view(code), l ? l->T : std::string_view(), l ? l->B : std::string_view()})
    if (!form.empty() && std::find(std::begin(kMovLanguages), std::end(kMovLanguages), form) != std::end(kMovLanguages))
      return std::string(form);
  return {};
}

// Indexes into kContainerNames; 1 (MP4) and 5 (MKV) need no special case here, so they have no
// constant.
constexpr int kAsf = 0, kAvi = 2, kWmv = 3, kMov = 4;
constexpr std::array<std::string_view, 6> kContainerNames{"ASF", "MP4", "AVI", "WMV", "MOV", "MKV"};

// Returns the label for track and appends an empty one when none exists; callers use the pointer
// at once, because a later push_back or erase can move the vector's elements.
TTrackLabel* FindLabel(TMergeSettings& settings, int track) {
  for (TTrackLabel& l : settings.TrackLabels)
    if (l.Track == track) return &l;
  settings.TrackLabels.push_back({track, {}, {}});
  return &settings.TrackLabels.back();
}

// A label with neither a title nor a language carries no choice, so removing it lets an empty text
// restore the default.
void DropEmptyLabels(TMergeSettings& settings) {
  std::erase_if(settings.TrackLabels, [](const TTrackLabel& l) { return l.Title.empty() && l.Language.empty(); });
}

}  // namespace

// Only three-character texts qualify. The lowered text must be in the table in either form or fall
// in the local-use block, and callers store and emit that lowered form.
std::string LanguageCode(std::string_view text) {
  if (text.size() != 3) return {};
  const std::string code = Lower(text);
  if (FindLanguage(code) != nullptr) return code;
  // The block ISO 639-2 reserves for local use.
  if (code >= "qaa" && code <= "qtz") return code;
  return {};
}

// A valid code yields no problem. For a two-letter text it searches the ISO 639-1 column and
// suggests the terminology code, so EN gets the hint that the code of en is eng; any other text
// gets the generic message.
std::string LanguageProblem(std::string_view text) {
  if (!LanguageCode(text).empty()) return {};
  std::string problem = Quoted(text) + " is not an ISO 639-2 language code (three letters, such as eng, zho or und)";
  if (text.size() == 2) {
    const std::string two = Lower(text);
    for (const TLanguage& l : kLanguages)
      if (l.Two == two) return Quoted(text) + " is not an ISO 639-2 language code; the three-letter code of " + two +
                               " is " + std::string(l.T);
  }
  return problem;
}

// The checks run in this order, so the first failing rule is the one reported: invalid UTF-8, then
// all spaces (an empty text counts), then bytes below 0x20 or DEL, then length in bytes rather
// than characters. For example, a 256-byte title is reported as "256 given". Multibyte UTF-8 bytes
// are at least 0x80 after the unsigned cast, so they pass the control check.
std::string TitleProblem(std::string_view text) {
  if (!IsUtf8(text)) return "a title must be UTF-8 text";
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; })) return "a title cannot be empty";
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "a title cannot hold tabs, line breaks or other control characters";
  if (text.size() > kMaxTitleBytes)
    return "a title can be at most " + std::to_string(kMaxTitleBytes) + " bytes long (" + std::to_string(text.size()) +
           " given)";
  return {};
}

std::string TrackTitle(const TMergeSettings& settings, int track) {
  for (const TTrackLabel& l : settings.TrackLabels)
    if (l.Track == track) return l.Title;
  return {};
}

std::string TrackLanguage(const TMergeSettings& settings, int track) {
  for (const TTrackLabel& l : settings.TrackLabels)
    if (l.Track == track) return l.Language;
  return {};
}

// Assigning an empty title to a label that also has no language removes the label, so the track
// falls back to its default.
void SetTrackTitle(TMergeSettings& settings, int track, const std::string& title) {
  FindLabel(settings, track)->Title = title;
  DropEmptyLabels(settings);
}

void SetTrackLanguage(TMergeSettings& settings, int track, const std::string& language) {
  FindLabel(settings, track)->Language = language;
  DropEmptyLabels(settings);
}

// Stream numbers follow the output's stream mapping, but user labels are matched by 1-based
// position in the returned list, not by stream index.
std::vector<TAudioTrack> OutputAudioTracks(const TMergeSettings& settings, const TMergeStreams& streams,
                                           const TMergePlan& plan, bool firstIsMix) {
  struct TSource {
    std::string Title, Language;
  };
  std::vector<TSource> sources;
  // The audio file's track always comes first, titled kMixTitle when it mixes both sounds and
  // kMusicTitle otherwise.
  sources.push_back({std::string(firstIsMix ? kMixTitle : kMusicTitle), streams.ALanguage.data()});
  // The video's own sound is listed only when the video has an audio stream and the plan keeps it.
  const bool ownSound = streams.VA >= 0 && !plan.OwnAudio.Dropped;
  if (ownSound) sources.push_back({std::string(kOwnSoundTitle), streams.VALanguage.data()});
  // The picture is stream 0 and the audio file's track stream 1; the video's
  // other tracks, subtitles too, follow ours in their order.
  std::vector<TAudioTrack> tracks;
  int stream = 1;
  for (const TSource& s : sources) tracks.push_back({stream++, s.Title, s.Language});
  int place = 1;  // among the video's sound tracks; its own sound is the first
  // Walks only as far as both lists reach. A sound track advances place before the Dropped check,
  // so default numbering is the same whatever is dropped. A kept subtitle takes a stream number
  // without becoming an audio track, and a dropped extra takes neither. Example with own sound
  // kept and extras untitled sound, subtitle, dropped sound, untitled sound: the first becomes
  // stream 3 titled with place 2, the subtitle takes stream 4, and the last becomes stream 5 with
  // place 4.
  for (std::size_t i = 0; i < plan.Extras.size() && i < streams.Extras.size(); ++i) {
    const TExtraTrack& extra = streams.Extras[i];
    if (!extra.Subtitle) ++place;
    if (plan.Extras[i].Dropped) continue;
    if (!extra.Subtitle)
      tracks.push_back({stream, extra.Title.empty() ? std::string(kOwnSoundTitle) + " " + std::to_string(place) : extra.Title,
                        extra.Language});
    ++stream;
  }
  // Lays the user's labels over the defaults. A user language counts only if LanguageCode accepts
  // it, and the source tag is normalised the same way, so each Language ends as a lower-case table
  // code, a local-use code or kUndetermined.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    if (std::string title = TrackTitle(settings, number); !title.empty()) tracks[i].Title = std::move(title);
    if (std::string language = LanguageCode(TrackLanguage(settings, number)); !language.empty())
      tracks[i].Language = std::move(language);
    else if (std::string own = LanguageCode(tracks[i].Language); !own.empty())
      tracks[i].Language = std::move(own);
    else
      tracks[i].Language = kUndetermined;
  }
  return tracks;
}

// Emits title, handler_name and language options for each track's output stream, each preceded by
// a space; title and handler name go through QuoteOptionToken, while the language is appended
// bare.
std::string TrackOptions(const std::vector<TAudioTrack>& tracks, int container) {
  std::string s;
  for (const TAudioTrack& t : tracks) {
    const std::string spec = " -metadata:s:" + std::to_string(t.Stream) + " ";
    s += spec + QuoteOptionToken("title=" + t.Title);
    // MP4 and MOV players read the handler's name as the track's name.
    s += spec + QuoteOptionToken("handler_name=" + t.Title);
    // MOV's muxer leaves a language it has no code for undetermined.
    const std::string mov = container == kMov ? MovLanguage(t.Language) : std::string();
    // For MOV the code is replaced by the form MovLanguage finds; when there is none, the track's
    // own code is still written.
    s += spec + "language=" + (mov.empty() ? t.Language : mov);
  }
  return s;
}

// Example: tracks ("a", und) and ("b", haw) for MOV give 1 "a" und, 2 "b" haw; MOV keeps no
// language haw. The numbers are list positions, the same numbers users give labels by.
std::string TracksText(const std::vector<TAudioTrack>& tracks, int container) {
  std::string text;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(i + 1) + " " + Quoted(tracks[i].Title) + " " + tracks[i].Language;
  // A container index outside kContainerNames gets the list without notes.
  if (container < 0 || container >= static_cast<int>(kContainerNames.size())) return text;
  const std::string name(kContainerNames[static_cast<std::size_t>(container)]);
  if (container == kAsf || container == kWmv) text += "; " + name + " keeps no titles";
  // The AVI note appears only if some track has a language other than kUndetermined, since
  // undetermined languages lose nothing.
  const bool languages =
      std::any_of(tracks.begin(), tracks.end(), [](const TAudioTrack& t) { return t.Language != kUndetermined; });
  if (container == kAvi && languages) text += "; " + name + " keeps no languages";
  if (container == kMov)
    for (const TAudioTrack& t : tracks)
      if (t.Language != kUndetermined && MovLanguage(t.Language).empty()) text += "; MOV keeps no language " + t.Language;
  return text;
}

// Reports only the first label whose number lies outside 1 to trackCount. A label without a title
// must hold a language, so it is named as --lang; a label with a title is named --title even if it
// also has a language. Example: a title for track 3 with trackCount 2 gives "--title 3: the output
// has 2 audio tracks".
std::string TrackLabelProblem(const TMergeSettings& settings, std::size_t trackCount) {
  for (const TTrackLabel& l : settings.TrackLabels) {
    if (l.Track >= 1 && static_cast<std::size_t>(l.Track) <= trackCount) continue;
    const std::string count = trackCount == 1 ? "1 audio track" : std::to_string(trackCount) + " audio tracks";
    return std::string(l.Title.empty() ? "--lang " : "--title ") + std::to_string(l.Track) + ": the output has " + count;
  }
  return {};
}

}  // namespace qv
