// Creating outputs on real media: maps and automatic selection, per-stream
// settings, targets, attachments, chapters and metadata, join preparation,
// and failures that leave neither a record nor a file behind.
#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"

namespace qv {
namespace {

using test::EngineTest;
using test::MediaFile;
using test::TTestEngine;
namespace fs = std::filesystem;

// Looks up key in the dictionary and returns its value, or the marker "(none)" when the key is
// absent or the dictionary is null, so tests can tell a removed tag from an empty one.
std::string DictValue(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "(none)";
}

// Fixture for the output tests: each test opens its inputs into a fresh engine, parses an option
// string and opens one or more outputs inside the fixture's temporary directory FDir.
class OutputFiles : public EngineTest {
 protected:
  // Opens each named sample as the next input file, so global stream indices follow the order
  // given here; a failed open stops only this helper and reports the engine's last error text.
  void Open(TTestEngine& e, std::initializer_list<const char*> inputs) {
    for (const char* in : inputs) ASSERT_GE(e.OpenInputFile(nullptr, MediaFile(in)), 0) << e.LastErrMsg();
  }
  // (media type, source index, encoder name or "copy"/"-") per output stream.
  static std::vector<std::tuple<AVMediaType, int, std::string>> Layout(TTestEngine& e) {
    // Builds one tuple per output stream across every output file of the engine, in creation
    // order, so later outputs append to the layout rather than replacing it.
    std::vector<std::tuple<AVMediaType, int, std::string>> out;
    for (const TOutputStream& ost : e.OutStreams())
      out.emplace_back(ost.st->codecpar->codec_type, ost.source_index,
                       ost.stream_copy ? "copy" : ost.enc ? ost.enc->name : "-");
    return out;
  }
  test::TTempDir FDir;
};

using L = std::vector<std::tuple<AVMediaType, int, std::string>>;
// Short media-type names keep the expected layout tables below on one line each.
constexpr AVMediaType V = AVMEDIA_TYPE_VIDEO, A = AVMEDIA_TYPE_AUDIO, S = AVMEDIA_TYPE_SUBTITLE;

// The merge window's option string: video file first, audio file second.
TEST_F(OutputFiles, MergeOptionStringGivesThreeStreamsInMapOrder) {
  // The expected values below trace the option string: -b:v appears three times and the last 8328k
  // wins; -qscale:v 1 becomes global_quality 118, one quantizer step in libavcodec's lambda units.
  TTestEngine e;
  Open(e, {"video_audio.mp4", "audio.mp3"});
  // -c:a:1 and -b:a:1 address the second audio output, which is the third output stream, and -ar:2
  // addresses output stream 2 directly, so that stream alone gets mp2, 64k and 22050 Hz.
  e.ParseOptions(
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -qscale:v 1 -s 320x240 -b:v 8328k -r 30 "
      "-b:v 8328k -vol 768 -b:v 8328k -map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -b:a:1 64k -ar:2 22050");
  const std::string out = FDir / "merged.mp4";
  ASSERT_EQ(e.OpenOutputFile(out, false), 0) << e.LastErrMsg();

  // audio.mp3's only stream is global index 2 because video_audio.mp4 contributes indices 0 and 1,
  // so -map 1:0 yields source 2 and -map 0:1 yields source 1.
  EXPECT_EQ(Layout(e), (L{{V, 0, "mpeg4"}, {A, 2, "aac"}, {A, 1, "mp2"}}));
  const auto& os = e.OutStreams();
  const AVCodecContext* v = os[0].coder->enc_ctx.get();
  EXPECT_EQ(std::make_pair(v->width, v->height), std::make_pair(320, 240));
  EXPECT_EQ(os[0].frame_rate.num, 30);
  EXPECT_EQ(os[0].frame_rate.den, 1);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(v->global_quality, 118);
  EXPECT_EQ(DictValue(os[0].opts.get(), "b"), "8328k");
  EXPECT_EQ(os[1].coder->enc_ctx->sample_rate, 44100);
  EXPECT_EQ(os[2].coder->enc_ctx->sample_rate, 22050);
  EXPECT_EQ(DictValue(os[1].opts.get(), "b"), "128k");
  EXPECT_EQ(DictValue(os[1].opts.get(), "strict"), "experimental");
  EXPECT_EQ(DictValue(os[2].opts.get(), "b"), "64k");
  // Without a sync reference in the map, each output syncs to its own source stream.
  EXPECT_EQ(os[0].sync_ist, 0);
  EXPECT_EQ(os[1].sync_ist, 2);
  // Every input stream is mapped, so none is marked for discarding.
  for (const TInputStream& ist : e.InStreams()) EXPECT_EQ(ist.discard, 0);

  ASSERT_EQ(e.OutFiles().size(), 1u);
  EXPECT_EQ(e.OutFiles()[0].ost_index, 0);
  EXPECT_EQ(e.OutFiles()[0].ctx->max_delay, 699999);
  // The parsed maps are consumed by opening the output, leaving the option context empty for the
  // next file.
  EXPECT_TRUE(e.Ctx().stream_maps.empty());
  EXPECT_TRUE(fs::exists(out));
  // Nothing was written: the teardown removes the empty file.
  e.Cleanup();
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(OutputFiles, MapsAndTypeSwitches) {
  struct TCase {
    const char* options;
    const char* file;
    L layout;
  };
  // two_audio.mkv holds video at index 0 and audio at indices 1 and 2; index 2 is the audio with
  // more channels, which is why automatic selection picks it.
  const TCase cases[] = {
      {"-map 0:a -map -0:a:0", "o.mkv", {{A, 2, "copy"}}},
      {"-map 0:1 -map 0:0", "o.mkv", {{A, 1, "copy"}, {V, 0, "copy"}}},
      {"-map 0:0 -vn", "o.mkv", {}},
      {"-map 0 -an", "o.mkv", {{V, 0, "copy"}}},
      // Without maps: the audio with most channels, video first.
      {"", "o.mkv", {{V, 0, "copy"}, {A, 2, "copy"}}},
      {"-vn", "o.mkv", {{A, 2, "copy"}}},
      // A muxer without a video codec takes no video.
      {"", "o.wav", {{A, 2, "copy"}}},
  };
  // Each case uses a fresh engine, so its stream indices start again at zero.
  for (const TCase& c : cases) {
    TTestEngine e;
    Open(e, {"two_audio.mkv"});
    // -c copy comes first so every stream is copied and the layout shows only which streams were
    // chosen.
    e.ParseOptions(std::string("-c copy ") + c.options);
    ASSERT_EQ(e.OpenOutputFile(FDir / c.file, false), 0) << c.options << ": " << e.LastErrMsg();
    EXPECT_EQ(Layout(e), c.layout) << c.options;
  }

  // Larger picture wins; subtitles follow unless -sn.
  TTestEngine s;
  Open(s, {"two_sizes.mkv"});
  s.ParseOptions("-c copy");
  ASSERT_EQ(s.OpenOutputFile(FDir / "s.mkv", false), 0);
  // Automatic selection keeps only one video stream, the larger picture at index 1.
  EXPECT_EQ(Layout(s), (L{{V, 1, "copy"}}));
  TTestEngine t;
  Open(t, {"with_subtitles.mkv"});
  t.ParseOptions("-c copy");
  ASSERT_EQ(t.OpenOutputFile(FDir / "t.mkv", false), 0);
  EXPECT_EQ(Layout(t), (L{{V, 0, "copy"}, {S, 1, "copy"}}));
  TTestEngine u;
  Open(u, {"with_subtitles.mkv"});
  u.ParseOptions("-c copy -sn");
  ASSERT_EQ(u.OpenOutputFile(FDir / "u.mkv", false), 0);
  EXPECT_EQ(Layout(u), (L{{V, 0, "copy"}}));

  // Data streams are only ever copied, and never chosen automatically.
  TTestEngine d;
  Open(d, {"timecode.mov"});
  d.ParseOptions("-map 0 -c:v mpeg4");
  // The failed open throws and must leave no output stream behind.
  EXPECT_EQ(test::ThrownText([&] { d.OpenOutputFile(FDir / "d.mov", false); }),
            "Data stream encoding not supported yet (only streamcopy)");
  EXPECT_EQ(d.Fnb_output_streams(), 0);
  // Adding -c:d copy lets the same -map 0 succeed, with the data stream copied beside the encoded
  // video.
  d.ParseOptions("-map 0 -c:v mpeg4 -c:d copy");
  ASSERT_EQ(d.OpenOutputFile(FDir / "d.mov", false), 0) << d.LastErrMsg();
  EXPECT_EQ(Layout(d), (L{{V, 0, "mpeg4"}, {AVMEDIA_TYPE_DATA, 1, "copy"}}));
  d.ParseOptions("-c copy");
  // Without a map the data stream is not chosen, so this second output adds two streams and the
  // running layout reaches three.
  ASSERT_EQ(d.OpenOutputFile(FDir / "e.mov", false), 1);
  EXPECT_EQ(Layout(d).size(), 3u);
  d.ParseOptions("-map 0 -c copy -dn");
  // -dn drops the data stream even under -map 0, so the third output adds one stream, four in all.
  ASSERT_EQ(d.OpenOutputFile(FDir / "f.mov", false), 2);
  EXPECT_EQ(Layout(d).size(), 4u);

  // A sync reference points at the named stream.
  TTestEngine y;
  Open(y, {"video_audio.mp4", "audio.mp3"});
  // ",1:0" names input 1's stream 0, global index 2, as the sync reference of the first map;
  // -streamid 1:256 sets the container id of output stream 1 only.
  y.ParseOptions("-c copy -map 0:1,1:0 -streamid 1:256 -map 0:0");
  ASSERT_EQ(y.OpenOutputFile(FDir / "y.mkv", false), 0);
  EXPECT_EQ(y.OutStreams()[0].source_index, 1);
  EXPECT_EQ(y.OutStreams()[0].sync_ist, 2);
  EXPECT_EQ(y.OutStreams()[1].sync_ist, 0);
  EXPECT_EQ(y.OutStreams()[0].st->id, 0);  // an id never set
  EXPECT_EQ(y.OutStreams()[1].st->id, 256);
}

TEST_F(OutputFiles, PerStreamSpecifiersLastMatchWins) {
  TTestEngine e;
  Open(e, {"two_audio.mkv"});
  // -ar 48000 matches every audio stream, but the later -ar:a:1 22050 wins for the second audio
  // output; -c:a:0 copy makes the first audio a copy, so its encoder context stays unset.
  e.ParseOptions("-map 0 -c:v mpeg4 -c:a:1 aac -c:a:0 copy -ar 48000 -ar:a:1 22050 -ac:2 1");
  ASSERT_EQ(e.OpenOutputFile(FDir / "o.mkv", false), 0) << e.LastErrMsg();
  EXPECT_EQ(Layout(e), (L{{V, 0, "mpeg4"}, {A, 1, "copy"}, {A, 2, "aac"}}));
  EXPECT_EQ(e.OutStreams()[1].coder->enc_ctx->sample_rate, 0);  // copies take no settings
  EXPECT_EQ(e.OutStreams()[2].coder->enc_ctx->sample_rate, 22050);
  EXPECT_EQ(e.OutStreams()[2].coder->enc_ctx->ch_layout.nb_channels, 1);

  TTestEngine f;
  Open(f, {"two_audio.mkv"});
  // For output stream 2 both -ar:2 32000 and -ar:a:1 16000 match, and the later one, 16000, is
  // used.
  f.ParseOptions("-map 0 -c:a aac -c:v mpeg4 -ar 48000 -ar:a:0 44100 -ar:2 32000 -ar:a:1 16000");
  ASSERT_EQ(f.OpenOutputFile(FDir / "f.mkv", false), 0);
  EXPECT_EQ(f.OutStreams()[1].coder->enc_ctx->sample_rate, 44100);
  EXPECT_EQ(f.OutStreams()[2].coder->enc_ctx->sample_rate, 16000);

  // Without -c the muxer's default codec.
  TTestEngine g;
  Open(g, {"video_audio.mp4"});
  // No option string is parsed, so the avi muxer's default video codec is used.
  ASSERT_EQ(g.OpenOutputFile(FDir / "g.avi", false), 0);
  EXPECT_EQ(g.OutStreams()[0].coder->enc_ctx->codec_id, AV_CODEC_ID_MPEG4);
}

TEST_F(OutputFiles, VideoSettings) {
  std::string matrix;
  // Builds the 64 coefficients "1,2,...,64" so the first and last entries of the parsed matrix can
  // be checked.
  for (int i = 0; i < 64; ++i) matrix += (i ? "," : "") + std::to_string(i + 1);
  TTestEngine e;
  Open(e, {"video_audio.mp4"});
  e.ParseOptions("-map 0:0 -c:v mpeg4 -s 640x360 -r 25 -aspect 16:9 -pix_fmt yuv422p -qscale:v 3 -top 1 "
                 "-vf \"scale=1:2, null\" -force_key_frames 1,2.5 -rc_override 0,10,2/11,20,-50 -tag:v XVID "
                 "-intra_matrix " + matrix + " -frames:v 7 -bsf:v dump_extra,null -intra -dc 10 -psnr");
  ASSERT_EQ(e.OpenOutputFile(FDir / "v.mkv", false), 0) << e.LastErrMsg();
  const TOutputStream& ost = e.OutStreams()[0];
  const AVCodecContext* c = ost.coder->enc_ctx.get();
  EXPECT_EQ(std::make_pair(c->width, c->height), std::make_pair(640, 360));
  EXPECT_EQ(std::make_pair(ost.frame_rate.num, ost.frame_rate.den), std::make_pair(25, 1));
  EXPECT_FLOAT_EQ(ost.frame_aspect_ratio, 16.0f / 9.0f);
  EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV422P);
  // -qscale:v 3 gives 3 × 118 = 354 in lambda units.
  EXPECT_EQ(c->global_quality, 354);
  EXPECT_EQ(ost.top_field_first, 1);
  EXPECT_EQ(ost.avfilter, "scale=1:2, null");
  // Key-frame times in seconds are stored in microseconds: 1 becomes 1000000 and 2.5 becomes
  // 2500000.
  EXPECT_EQ(ost.forced_kf_pts, (std::vector<std::int64_t>{1000000, 2500000}));
  ASSERT_EQ(c->rc_override_count, 2);
  EXPECT_EQ(c->rc_override[0].qscale, 2);
  EXPECT_EQ(c->rc_override[1].end_frame, 20);
  // A negative q in rc_override is a quality factor rather than a quantizer: -50 becomes qscale 0
  // with factor 0.5.
  EXPECT_EQ(c->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(c->rc_override[1].quality_factor, 0.5f);
  EXPECT_EQ(c->codec_tag, MKTAG('X', 'V', 'I', 'D'));
  ASSERT_NE(c->intra_matrix, nullptr);
  EXPECT_EQ(c->intra_matrix[0], 1);
  EXPECT_EQ(c->intra_matrix[63], 64);
  EXPECT_EQ(ost.max_frames, 7);
  ASSERT_EQ(ost.bitstream_filters.size(), 2u);
  EXPECT_EQ(std::string(ost.bitstream_filters[0]->filter->name), "dump_extra");
  // -intra makes every frame a key frame, shown as gop_size 0.
  EXPECT_EQ(c->gop_size, 0);
  // -dc 10 is stored as a precision of 10 - 8 = 2.
  EXPECT_EQ(c->intra_dc_precision, 2);
  EXPECT_TRUE(c->flags & AV_CODEC_FLAG_PSNR);
  EXPECT_TRUE(c->flags & AV_CODEC_FLAG_GLOBAL_HEADER);  // matroska wants global headers

  // A copy takes none of the picture settings.
  TTestEngine k;
  Open(k, {"video_audio.mp4"});
  k.ParseOptions("-map 0:0 -c copy -s 640x360 -r 25 -aspect 16:9 -vf null");
  ASSERT_EQ(k.OpenOutputFile(FDir / "k.mkv", false), 0);
  // With -c copy the size, rate, aspect and filter options are all ignored and keep their zero or
  // unset values.
  EXPECT_EQ(k.OutStreams()[0].coder->enc_ctx->width, 0);
  EXPECT_EQ(k.OutStreams()[0].frame_rate.num, 0);
  EXPECT_EQ(k.OutStreams()[0].frame_aspect_ratio, 0.0f);
  EXPECT_FALSE(k.OutStreams()[0].avfilter.has_value());
}

TEST_F(OutputFiles, ChannelMapsFollowTheirSourceStream) {
  TTestEngine e;
  Open(e, {"two_audio.mkv"});
  // "0.2.1" and "0.1.0" go to the outputs whose sources are 0:2 and 0:1; the bare "-1" adds a
  // muted channel to both outputs; "0.2.0:0.1" targets output stream 1 explicitly.
  e.ParseOptions("-map 0:1 -map 0:2 -c:a aac -map_channel 0.2.1 -map_channel 0.1.0 -map_channel -1 "
                 "-map_channel 0.2.0:0.1");
  ASSERT_EQ(e.OpenOutputFile(FDir / "c.mkv", false), 0) << e.LastErrMsg();
  const auto mapped = [&](int i) {
    const TOutputStream& ost = e.OutStreams()[static_cast<std::size_t>(i)];
    // Only the first audio_channels_mapped entries are in use, so the vector is cut at that count.
    return std::vector<int>(ost.audio_channels_map.begin(), ost.audio_channels_map.begin() + ost.audio_channels_mapped);
  };
  EXPECT_EQ(mapped(0), (std::vector<int>{0, -1}));
  // Output 1 collects its entries in option order: channel 1, the mute, then channel 0 from the
  // explicit target.
  EXPECT_EQ(mapped(1), (std::vector<int>{1, -1, 0}));

  TTestEngine f;
  Open(f, {"two_audio.mkv"});
  std::string many = "-map 0:2";
  // Seventeen entries for one stream exceed the per-stream channel-map limit, and the open throws.
  for (int i = 0; i < 17; ++i) many += " -map_channel -1";
  f.ParseOptions(many);
  EXPECT_EQ(test::ThrownText([&] { f.OpenOutputFile(FDir / "f.mkv", false); }),
            "Max channel mapping for output 0.0 reached");
}

// Every failure: the text, no output record, no stream record, no file.
TEST_F(OutputFiles, FailuresLeaveNothingBehind) {
  // Repeating "d/" past 2048 characters builds a path the file system rejects as too long.
  std::string deep;
  while (deep.size() < 2048) deep += "d/";
  const std::string tooLong = FDir / (deep + "o.mkv");
  struct TCase {
    std::string options, file, text;
    bool fatal;
  };
  const std::string out = FDir / "o.mkv";
  // fatal cases throw during option handling, before any file exists; the others are found after
  // the muxer opened the file and return -1 instead.
  const TCase cases[] = {
      {"-c:v nosuch", out, "Unknown encoder 'nosuch'", true},
      {"-c:v aac", out, "Invalid encoder type 'aac'", true},
      {"-r abc", out, "Invalid framerate value: abc", true},
      {"-s 12", out, "Invalid frame size: 12.", true},
      {"-aspect 0", out, "Incorrect aspect ratio specification.", true},
      {"-pix_fmt nope", out, "Unknown pixel format requested: nope.", true},
      {"-intra_matrix 1,2", out, "Syntax error in matrix \"1,2\" at coeff 1", true},
      {"-rc_override 1,2", out, "error parsing rc_override", true},
      {"-bsf:v nosuchbsf", out, "Unknown bitstream filter \"nosuchbsf\"", true},
      {"-sample_fmt nope", out, "Invalid sample format \"nope\"", true},
      {"-disposition:a default+nosuch", out, "Unknown disposition \"nosuch\"", true},
      {"-ar:x 5", out, "check_stream_specifier: Invalid argument / Invalid data found when processing input", true},
      // Found after the file was opened: it is closed and removed again.
      {"-metadata novalue", out, "No \"=\" character in metadata string novalue.", false},
      {"-metadata:s:9 a=b", out, "Invalid stream index 9 in metadata specifier.", false},
      {"-metadata:c:0 a=b", out, "Invalid chapter index 0 in metadata specifier.", false},
      {"-metadata:p a=b", out, "Invalid metadata specifier p.", false},
      {"-map_metadata:s:9 0", out, "Invalid stream index 9 while processing metadata maps", false},
      {"-map_metadata 3", out, "Invalid input file index 3 while processing metadata maps", false},
      {"-map_chapters 5", out, "Invalid input file index 5 in chapter mapping.", false},
      {"-attach " + (FDir / "missing.txt"), out, "Could not open attachment file " + (FDir / "missing.txt") + ".", false},
      {"-f nosuchmuxer", out, ErrorText(out, AVERROR(EINVAL)), false},
      {"", FDir / "no/such/dir/o.mkv", ErrorText(FDir / "no/such/dir/o.mkv", AVERROR(ENOENT)), false},
      {"", tooLong, tooLong + ": File name too long", false},
  };
  for (const TCase& c : cases) {
    TTestEngine e;
    Open(e, {"video_audio.mp4"});
    e.ParseOptions(c.options);
    int ret = 0;
    // ret stays 0 when the call throws, so it is checked only for the non-fatal cases.
    const std::string thrown = test::ThrownText([&] { ret = e.OpenOutputFile(c.file, false); });
    if (c.fatal) {
      EXPECT_EQ(thrown, c.text) << c.options;
    } else {
      EXPECT_EQ(thrown, "") << c.options;
      EXPECT_EQ(ret, -1) << c.options;
    }
    // Both kinds of failure record the same text as the last error message.
    EXPECT_EQ(e.LastErrMsg(), c.text) << c.options;
    EXPECT_EQ(e.Fnb_output_files(), 0) << c.options;
    EXPECT_EQ(e.Fnb_output_streams(), 0) << c.options;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(c.file, ec)) << c.options;
    // A failed open still clears the parsed per-file options, so the next file starts clean.
    EXPECT_TRUE(e.Ctx().metadata.empty() && e.Ctx().codec_names.empty()) << c.options;  // context reset
  }
  // No case may leave any file or directory in the temporary directory.
  EXPECT_TRUE(fs::is_empty(FDir.Path()));
}

TEST_F(OutputFiles, ExistingFilesAreReplacedAndOnlyEmptyOnesRemoved) {
  const std::string out = FDir / "old.mkv";
  // Pre-existing contents must be truncated when the output is opened.
  std::ofstream(out) << "previous contents";
  TTestEngine e;
  Open(e, {"video_audio.mp4"});
  ASSERT_EQ(e.OpenOutputFile(out, false), 0) << e.LastErrMsg();
  EXPECT_EQ(fs::file_size(out), 0u);

  // Bytes written keep the file at teardown.
  const std::string kept = FDir / "kept.mkv";
  // A second output in the same engine gets file index 1.
  ASSERT_EQ(e.OpenOutputFile(kept, false), 1);
  AVIOContext* pb = e.OutFiles()[1].ctx->pb;
  // Writing four bytes through the muxer's I/O context makes this file non-empty, so the teardown
  // keeps it.
  av::avio_write(pb, reinterpret_cast<const unsigned char*>("data"), 4);
  av::avio_flush(pb);
  e.Cleanup();
  // The truncated file received no bytes and is removed at teardown.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(fs::file_size(kept), 4u);
  EXPECT_EQ(e.Fnb_output_files(), 0);
  EXPECT_EQ(e.Fnb_input_files(), 0);
}

TEST_F(OutputFiles, ChaptersAndMetadata) {
  TTestEngine e;
  Open(e, {"chapters_attachment.mkv"});
  // "artist=" with no value removes the tag rather than storing an empty string.
  e.ParseOptions("-map 0:0 -map 0:1 -c copy -metadata title=New -metadata artist= -metadata:s:1 language=fre "
                 "-metadata:c:1 title=Second");
  ASSERT_EQ(e.OpenOutputFile(FDir / "m.mkv", false), 0) << e.LastErrMsg();
  AVFormatContext* oc = e.OutFiles()[0].ctx;
  ASSERT_EQ(oc->nb_chapters, 2u);
  EXPECT_EQ(DictValue(oc->chapters[0]->metadata, "title"), "One");
  EXPECT_EQ(DictValue(oc->chapters[1]->metadata, "title"), "Second");
  // Chapter 1 starts one second in, 1000000 in microseconds.
  EXPECT_EQ(av::av_rescale_q(oc->chapters[1]->start, oc->chapters[1]->time_base, kTimeBaseQ), 1000000);
  EXPECT_EQ(DictValue(oc->metadata, "title"), "New");
  EXPECT_EQ(DictValue(oc->metadata, "artist"), "(none)");
  EXPECT_EQ(DictValue(oc->streams[1]->metadata, "language"), "fre");

  // The output's start and limit cut the chapters; -map_metadata on streams
  // stops the automatic stream copy, and chapter titles stay behind when chapters are mapped by hand.
  TTestEngine f;
  Open(f, {"chapters_attachment.mkv"});
  // With -ss 0.5 -t 0.4 the window is 0.5 to 0.9 s: the chapter starting at 1 s falls outside, and
  // the one kept is shifted to start 0 and cut at 0.4 s, so it ends at 400000.
  f.ParseOptions("-map 0:0 -map 0:1 -c copy -ss 0.5 -t 0.4 -map_metadata:s:0 0,s:1 -map_metadata:c:0 0,c:1");
  ASSERT_EQ(f.OpenOutputFile(FDir / "f.mkv", false), 0) << f.LastErrMsg();
  AVFormatContext* fc = f.OutFiles()[0].ctx;
  ASSERT_EQ(fc->nb_chapters, 1u);
  const AVChapter* ch = fc->chapters[0];
  EXPECT_EQ(av::av_rescale_q(ch->start, ch->time_base, kTimeBaseQ), 0);
  EXPECT_EQ(av::av_rescale_q(ch->end, ch->time_base, kTimeBaseQ), 400000);
  // The kept chapter's title "Two" comes only from mapping source chapter 1 onto output chapter 0.
  EXPECT_EQ(DictValue(ch->metadata, "title"), "Two");  // only from the map
  EXPECT_EQ(DictValue(fc->streams[0]->metadata, "language"), "eng");
  // Mapping metadata for stream 0 turns off the automatic copy for the other streams, so stream 1
  // gets no language tag.
  EXPECT_EQ(DictValue(fc->streams[1]->metadata, "language"), "(none)");
  // Global metadata is still copied from the input, since only stream and chapter maps were given.
  EXPECT_EQ(DictValue(fc->metadata, "title"), "Chapters and tags");

  TTestEngine g;
  Open(g, {"chapters_attachment.mkv"});
  // -1 for both maps turns off the automatic copy of chapters and global metadata.
  g.ParseOptions("-c copy -map_chapters -1 -map_metadata -1");
  ASSERT_EQ(g.OpenOutputFile(FDir / "g.mkv", false), 0);
  EXPECT_EQ(g.OutFiles()[0].ctx->nb_chapters, 0u);
  EXPECT_EQ(DictValue(g.OutFiles()[0].ctx->metadata, "title"), "(none)");
}

TEST_F(OutputFiles, Attachments) {
  const std::string note = FDir / "a note.txt";
  std::ofstream(note) << "hello";
  TTestEngine e;
  Open(e, {"video_audio.mp4"});
  // The path holds a space, so it is quoted for the option parser.
  e.ParseOptions("-c copy -attach \"" + note + "\"");
  ASSERT_EQ(e.OpenOutputFile(FDir / "a.mkv", false), 0) << e.LastErrMsg();
  ASSERT_EQ(e.OutStreams().size(), 3u);
  const TOutputStream& att = e.OutStreams()[2];
  EXPECT_EQ(att.st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  // An attachment is neither a copy nor fed by an input stream; its encoder context carries the
  // whole file as extradata.
  EXPECT_EQ(att.stream_copy, 0);
  EXPECT_EQ(att.source_index, -1);
  EXPECT_EQ(att.attachment_filename, note);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(att.coder->enc_ctx->extradata),
                        static_cast<std::size_t>(att.coder->enc_ctx->extradata_size)),
            "hello");
  // The filename tag holds only the last path component.
  EXPECT_EQ(DictValue(att.st->metadata, "filename"), "a note.txt");
  EXPECT_EQ(e.OutFiles()[0].ost_index, 0);

  const std::string empty = FDir / "empty.txt";
  // Creates a zero-length file, whose size is reported as unusable.
  std::ofstream{empty};
  TTestEngine f;
  Open(f, {"video_audio.mp4"});
  f.ParseOptions("-attach " + empty);
  EXPECT_EQ(f.OpenOutputFile(FDir / "f.mkv", false), -1);
  EXPECT_EQ(f.LastErrMsg(), "Could not get size of the attachment " + empty + ".");
  EXPECT_FALSE(fs::exists(FDir / "f.mkv"));
}

TEST_F(OutputFiles, Targets) {
  TTestEngine e;
  Open(e, {"video_audio.mp4"});
  // The target fixes muxer, codecs, size, rates and bitrates in one option, with PAL values for
  // this input.
  e.ParseOptions("-target pal-dvd");
  ASSERT_EQ(e.OpenOutputFile(FDir / "dvd.mpg", false), 0) << e.LastErrMsg();
  EXPECT_EQ(std::string(e.OutFiles()[0].ctx->oformat->name), "dvd");
  EXPECT_EQ(Layout(e), (L{{V, 0, "mpeg2video"}, {A, 1, "ac3"}}));
  const AVCodecContext* v = e.OutStreams()[0].coder->enc_ctx.get();
  EXPECT_EQ(std::make_tuple(v->width, v->height, v->pix_fmt), std::make_tuple(720, 576, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(e.OutStreams()[0].frame_rate.num, 25);
  EXPECT_EQ(DictValue(e.OutStreams()[0].opts.get(), "b"), "6000000");
  EXPECT_EQ(DictValue(e.OutStreams()[0].opts.get(), "g"), "15");
  EXPECT_EQ(e.OutStreams()[1].coder->enc_ctx->sample_rate, 48000);
  EXPECT_EQ(DictValue(e.OutStreams()[1].opts.get(), "b"), "448000");
  EXPECT_EQ(DictValue(e.OutFiles()[0].opts.get(), "muxrate"), "10080000");

  TTestEngine n;
  Open(n, {"ntsc.mp4"});
  n.ParseOptions("-target vcd");
  // The message is logged while the options are parsed, before the output is opened.
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "Assuming NTSC for target."));
  ASSERT_EQ(n.OpenOutputFile(FDir / "vcd.mpg", false), 0) << n.LastErrMsg();
  const TOutputStream& nv = n.OutStreams()[0];
  EXPECT_EQ(std::make_pair(nv.coder->enc_ctx->width, nv.coder->enc_ctx->height), std::make_pair(352, 240));
  // The NTSC choice gives 352x240 at 30000/1001 frames per second.
  EXPECT_EQ(std::make_pair(nv.frame_rate.num, nv.frame_rate.den), std::make_pair(30000, 1001));
  EXPECT_EQ(DictValue(n.OutFiles()[0].opts.get(), "preload"), "439999");
}

TEST_F(OutputFiles, JoinSharesTheFirstMuxer) {
  TTestEngine e;
  Open(e, {"video_audio.mp4", "video_audio.mp4"});
  e.ParseOptions("-c copy -t 10");
  const std::string out = FDir / "j.mkv";
  // The second argument opens the output in join mode, so both inputs are written into this one
  // file.
  ASSERT_EQ(e.OpenOutputFile(out, true), 0) << e.LastErrMsg();
  EXPECT_TRUE(e.JoinMode());
  // PrepareJoin adds a second output record that shares the first muxer context without owning it,
  // so closing it must not free the context twice.
  ASSERT_EQ(e.PrepareJoin(), 0);
  EXPECT_EQ(e.StreamsJoin(), 2);
  ASSERT_EQ(e.Fnb_output_files(), 2);
  EXPECT_EQ(e.OutFiles()[1].ctx, e.OutFiles()[0].ctx);
  EXPECT_FALSE(e.OutFiles()[1].owned_ctx);
  EXPECT_EQ(e.OutFiles()[1].ost_index, 2);
  // The -t limit of 10 s is kept per part in microseconds.
  EXPECT_EQ(e.OutFiles()[1].recording_time, 10000000);
  EXPECT_EQ(Layout(e), (L{{V, 0, "copy"}, {A, 1, "copy"}, {V, 2, "copy"}, {A, 3, "copy"}}));
  // The joined part's streams reuse the first part's container streams and encoder state, so both
  // parts land in the same tracks.
  EXPECT_EQ(e.OutStreams()[2].st, e.OutStreams()[0].st);
  EXPECT_EQ(e.OutStreams()[3].join_of, 1);
  EXPECT_EQ(e.OutStreams()[3].coder, e.OutStreams()[1].coder);  // one encoder writes the joined stream
  EXPECT_EQ(e.OutStreams()[3].file_index, 1);
  EXPECT_EQ(e.OutputDuration(), 4000000);
  // A join already uses this engine, so another output is refused and no file is made.
  EXPECT_EQ(e.OpenOutputFile(FDir / "k.mkv", false), -1);
  EXPECT_EQ(e.LastErrMsg(), "Cannot join more than one output file.");
  EXPECT_FALSE(fs::exists(FDir / "k.mkv"));
  e.Cleanup();
  // Nothing was written into the joined file, so the teardown removes it as well.
  EXPECT_FALSE(fs::exists(out));

  // With maps, each later input fills the copies by type.
  TTestEngine m;
  Open(m, {"video_audio.mp4", "two_audio.mkv"});
  // "1:2" is global stream 4, after the first input's two streams and the second input's streams 0
  // and 1.
  m.ParseOptions("-c copy -map 0:1 -map 1:2");
  ASSERT_EQ(m.OpenOutputFile(FDir / "m.mkv", true), 0) << m.LastErrMsg();
  ASSERT_EQ(m.PrepareJoin(), 0);
  EXPECT_EQ(Layout(m), (L{{A, 1, "copy"}, {A, 4, "copy"}}));
}

}  // namespace
}  // namespace qv
