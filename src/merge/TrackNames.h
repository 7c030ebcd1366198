// Titles and languages of the output's audio tracks: the defaults, the
// user's choices by track number, ISO 639-2 codes, and what each container
// keeps of them. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "merge/MergeOptions.h"
#include "merge/MergePlan.h"

namespace qv {

inline constexpr std::string_view kMusicTitle = "音乐";     // the audio file's track
inline constexpr std::string_view kOwnSoundTitle = "原声";  // the video's own sound
inline constexpr std::string_view kMixTitle = "混音";       // a track that mixes the two
inline constexpr std::string_view kUndetermined = "und";
inline constexpr std::size_t kMaxTitleBytes = 255;
inline constexpr int kMaxTrackNumber = 99;

// The ISO 639-2 code that text names (the terminology or the bibliographic
// form, any case, and qaa to qtz for local use) in lower case; empty when
// text is no such code.
std::string LanguageCode(std::string_view text);
// Why text is no ISO 639-2 code ("\"en\" is not an ISO 639-2 language code;
// the three-letter code of en is eng"); empty when it is one.
std::string LanguageProblem(std::string_view text);
// Why text cannot be a title: empty, blank, a control character, not UTF-8,
// or longer than kMaxTitleBytes; empty when it can.
std::string TitleProblem(std::string_view text);

// The user's title or language of track number `track` (from 1); empty when none.
std::string TrackTitle(const TMergeSettings& settings, int track);
std::string TrackLanguage(const TMergeSettings& settings, int track);
// Replaces them; an empty text gives the track its default again.
void SetTrackTitle(TMergeSettings& settings, int track, const std::string& title);
void SetTrackLanguage(TMergeSettings& settings, int track, const std::string& language);

// One audio track of the output.
struct TAudioTrack {
  int Stream = 0;  // the output stream's index, which -metadata:s: takes
  std::string Title, Language;
};

// The output's audio tracks in the order BuildMergeOptions maps them: the
// audio file's, the video's own sound, the video's other sound tracks. Each
// has the user's title and language, else its default: the title "音乐",
// "原声" ("混音" for a first track that mixes the two), or an other track's
// own title, else "原声 N" (N its place among the video's sound tracks); the
// language its source's tag, else "und".
std::vector<TAudioTrack> OutputAudioTracks(const TMergeSettings& settings, const TMergeStreams& streams,
                                           const TMergePlan& plan, bool firstIsMix = false);

// The -metadata options that write them (title, handler name, language) into
// the container of list index `container`, each token quoted where needed.
// MOV takes a language only by its Macintosh code, which some languages lack
// (they stay undetermined) and others have for their other ISO 639-2 form.
std::string TrackOptions(const std::vector<TAudioTrack>& tracks, int container);

// "1 \"音乐\" und, 2 \"原声\" eng", then what the container leaves out:
// "; ASF keeps no titles", "; AVI keeps no languages" (said when one is
// determined), "; MOV keeps no language haw".
std::string TracksText(const std::vector<TAudioTrack>& tracks, int container);

// A title or language given for a track the output does not have, said as
// the command line's option ("--title 3: the output has 2 audio tracks");
// empty when there is none.
std::string TrackLabelProblem(const TMergeSettings& settings, std::size_t trackCount);

}  // namespace qv
