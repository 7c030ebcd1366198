// The decoding component: the probing component plus video frames (as pictures
// and bitmaps), seeking, and audio in a fixed output layout.
//
// Threads: one caller thread at a time. Errors: false (or -1) with LastErrMsg();
// decoding or seeking a file whose context the caller owns throws
// std::runtime_error "file cannot be seeked, handle is readonly.".
#pragma once

#include <cstdint>
#include <vector>

#include "probe/CustomDecoder.h"
#include "runtime/FormatConverter.h"

namespace qv {

struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = -1;
  int Height = -1;
  bool IsKeyFrame = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  std::int64_t PTS = kNoPts;  // microseconds from the stream's start
  std::int64_t OriginalDTS = kNoPts;
  std::int64_t OriginalPTS = kNoPts;
  int StreamIndex = -1;
  std::int64_t Position = -1;
  bool Ready = false;
  TPicture Picture;                   // laid over Buffer
  std::vector<std::uint8_t> Buffer;  // the component's copy; grows, never shrinks
};

struct TWaveInfo {
  int Channels = 0;
  int SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int BytesPerSample = 0;
  int BytesPerSecond = 0;
  std::int64_t PTS = kNoPts;  // microseconds from the stream's start
  std::int64_t OriginalDTS = kNoPts;
  std::int64_t OriginalPTS = kNoPts;
  int StreamIndex = -1;
  bool Ready = false;
  const std::uint8_t* Buffer = nullptr;  // interleaved samples, owned by the component
  int Size = 0;
  std::int64_t Duration = kNoPts;  // microseconds
};

// Seek flag bits, as the libraries take them.
enum TSeekFlag : int { sfBackward = 1, sfByte = 2, sfAny = 4, sfFrame = 8 };
using TSeekFlags = int;

class TFFDecoder : public TCustomDecoder {
 public:
  TFFDecoder();
  ~TFFDecoder() override;

  void CloseFile() override;

  // A negative index: the current video stream, else the first one.
  bool Decode(int AStreamIndex = -1);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  // APTS: microseconds from the start of the file (or of the stream last
  // decoded), or a byte offset with sfByte.
  bool Seek(std::int64_t APTS, TSeekFlags ASeekFlags = 0);
  bool CopyToBitmap(TBitmap& ABitmap);
  // The converter's bitmap header of the current picture, or nil.
  const TDIB* GetBitmapPtr();
  // Byte position of the input; -1 when unknown.
  std::int64_t Position();

  const TFrameInfo& FrameInfo() const { return FPicture; }
  // The end of input was met and the decoder drained (EOF is the C library's macro).
  bool Eof() const { return FEOF; }
  bool Deinterlace() const { return FDeinterlace; }
  void SetDeinterlace(bool Value) { FDeinterlace = Value; }
  int BitmapBitsPixel() const { return FFormatConv.BitsPixel(); }
  void SetBitmapBitsPixel(int Value) { FFormatConv.SetBitsPixel(Value); }

  // Audio: the next block of the stream in the wanted layout.
  bool DecodeAudio(int AStreamIndex = -1);
  // Up to ACount bytes of decoded audio; -1 when decoding fails. A nil buffer
  // returns the count that would be copied and consumes nothing.
  int ReadAudio(std::uint8_t* ABuffer, int ACount, int AStreamIndex = -1);
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int Value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int Value);

 private:
  bool AccessCheck();
  bool SeekTo(std::int64_t APTS, TSeekFlags ASeekFlags, bool forward);
  bool ChooseVideoStream(int index);
  bool ChooseAudioStream(int index);
  bool OpenDecoder(AvCodecContext& ctx, int& ctxStream, int index, bool video);
  bool IsImage2() const;
  void ResetPicture();
  void ResetWave();
  void ReleaseDecoders();
  // Reads the next packet into FPacket; false with the reason reported, or
  // true with an empty packet once the input has ended (decoder to drain).
  bool ReadPacket(AVCodecContext* codec, bool& drained);
  void DeinterlaceFrame();
  void FillPicture();
  // Brings n collected bytes of packed samples to the wanted layout.
  bool ConvertAudio(int n, const AVChannelLayout& decodedLayout, int inRate, AVSampleFormat decodedFormat);
  std::int64_t FrameDurationUs() const { return FrameDuration(FFrameRate); }

  AvCodecContext FCodec;
  int FCodecStream = -1;
  TFormatConverter FFormatConv;
  int FSeekIndex = -1;
  int FDesireVideoIndex = -1;
  AVRational FFrameRate{0, 0};
  bool FDeinterlace = false;
  std::vector<std::uint8_t> FDeintBuf;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  std::int64_t FLastPTS = kNoPts;
  AvFrame FFrame;
  AvPacket FPacket;

  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  int FDesireAudioIndex = -1;
  AvCodecContext FAudioCodec;
  int FAudioCodecStream = -1;
  AvFrame FAudioDecodedFrame;
  std::vector<std::uint8_t> FDecodedAudioBuffer;  // packed samples of the decoder's format
  AvMem<std::uint8_t> FResampledAudioBuffer;
  unsigned FResampledAudioSize = 0;
  int FResampleChannels = -1;
  int FResampleSampleRate = -1;
  AVSampleFormat FResampleSampleFormat = AV_SAMPLE_FMT_NONE;  // the decoder's, planar or packed
  std::uint64_t FAudioChannelLayout = 0;  // output layout mask; 0: the default for the channel count
  AvSwrContext FAudioSwrCtx;
  int FRemainsAudioSize = 0;
  TWaveInfo FWaveInfo;
};

}  // namespace qv
