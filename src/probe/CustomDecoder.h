// The probing component: opens one media file, discovers its streams and
// answers questions about it (counts, first streams, per-stream records, the
// file information text).
//
// Threads: one caller thread at a time (the main thread in the window); the
// interrupt callback runs on whichever thread is inside the library call.
// Errors: operations return false or a reset record and leave the reason in
// LastErrMsg(), also sent to the logger; LoadFile and SetFileHandle throw
// "Library %s not loaded." when the media libraries are not bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/FFUtils.h"
#include "runtime/AvHandles.h"
#include "runtime/CustomIO.h"
#include "runtime/FFBaseComponent.h"
#include "runtime/FFLog.h"
#include "runtime/FFmpegApi.h"

namespace qv {

struct TFileStreamInfo {
  std::int64_t StartTime = kNoPts;  // microseconds
  std::int64_t Duration = -1;       // microseconds; -1: none
  int BitRate = -1;
  std::int64_t TimeStamp = -1;  // creation time, microseconds since 1970; 0 when the file has none
  int Year = -1;
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  std::int64_t StartTime = -1;        // stream time base
  std::int64_t StartTimeScaled = -1;  // microseconds; -1: none
  std::int64_t Duration = -1;
  std::int64_t DurationScaled = -1;
  int BitRate = -1;
  int Height = -1;
  int Width = -1;
  float AspectRatio = -1;
  AVPixelFormat PixFmt = static_cast<AVPixelFormat>(-1);
  AVRational FrameRate{-1, -1};
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  std::int64_t StartTime = -1;
  std::int64_t StartTimeScaled = -1;
  std::int64_t Duration = -1;
  std::int64_t DurationScaled = -1;
  int BitRate = -1;
  int Channels = -1;
  int SampleRate = -1;
  AVSampleFormat SampleFormat = static_cast<AVSampleFormat>(-1);
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
};

// A copy of one program of the file; holds no pointer into the file, so it
// stays valid after the file is closed.
struct TAVProgram {
  int id = -1;
  int flags = -1;
  AVDiscard discard = AVDISCARD_NONE;
  std::vector<unsigned> stream_index;
  unsigned nb_stream_indexes = 0;
};

class TCustomDecoder : public TFFBaseComponent {
 public:
  // Called after the file is opened and before its streams are examined.
  using TBeforeFindStreamInfoEvent = std::function<void(TCustomDecoder& Sender, AVFormatContext* AFormatContext)>;

  TCustomDecoder();
  ~TCustomDecoder() override;
  TCustomDecoder(const TCustomDecoder&) = delete;
  TCustomDecoder& operator=(const TCustomDecoder&) = delete;

  // The libraries of this component: avcodec, avformat, avutil, swresample,
  // swscale and the C run-time. Every component pins them for its life, so
  // UnloadAVLib is refused (false) while any component is alive.
  bool LoadAVLib(const std::string& APath);
  static bool AVLibLoaded();
  static bool UnloadAVLib();

  // Opens AFileName (UTF-8), with AFormatName forcing the input format when not
  // empty. Options given by opt_default apply to this load only.
  bool LoadFile(const std::string& AFileName, const std::string& AFormatName = "");
  virtual void CloseFile();
  // One library option (codec, format or scaler) for the next LoadFile.
  bool opt_default(const std::string& opt, const std::string& arg);

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);

  // A negative Index asks for the first stream of the kind.
  TAVProgram GetProgrames(int Index);
  TAudioStreamInfo GetAudioStreamInfos(int Index);
  TVideoStreamInfo GetVideoStreamInfos(int Index);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int Index);
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }
  TFileStreamInfo FileStreamInfo();
  // The human-readable description of the open file, lines ended by CR LF.
  std::string FileInfoText();

  std::string FileName() const;
  std::int64_t FileSize() const { return FFileSize; }
  const std::string& ForceFormat() const { return FForceFormat; }
  std::string FormatName() const;
  std::string FormatLongName() const;
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  // The open file's context (borrowed). Setting a context opened by the caller
  // closes the current file; the component never closes the caller's context.
  AVFormatContext* FileHandle() const { return FFileHandle; }
  virtual void SetFileHandle(AVFormatContext* Value);

  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) { FOnBeforeFindStreamInfo = std::move(Value); }

 protected:
  // Recomputes the counts, first indices and file size from the open file.
  virtual void RefreshStreamsInfo();
  // Stores msg as LastErrMsg and logs it at level.
  void ReportError(const std::string& msg, TLogLevel level);
  void ClearLastErrMsg() { FLastErrMsg.clear(); }
  // "file not loaded." when no file is open.
  bool CheckFileLoaded();
  bool IsStreamOfKind(int AStreamIndex, AVMediaType kind);
  // The stream a stream-info getter describes (Index < 0: the first of kind); null, reported, when none.
  AVStream* InfoStream(int Index, int first, AVMediaType kind, const char* kindName);
  // File size: the I/O context's, else the file system's, else the context's value.
  std::int64_t ContextFileSize() const;
  void RecreateOptions();
  bool OwnsHandle() const { return FOwnHandle; }

  AVFormatContext* FFileHandle = nullptr;  // borrowed view of the open file
  std::int64_t FLastRead = 0;              // library clock at the last progress of a read
  std::int64_t FTimeoutLogged = kNoPts;    // the FLastRead whose time-out was logged

 private:
  static int InterruptCallback(void* opaque) noexcept;
  // sep: the decimal separator of fractions.
  std::string StreamLine(unsigned index, char sep);

  // First: the libraries stay until everything of theirs below is freed.
  TLibraryPin FLibraryPin = FFLoader().Pin(kDecoderLibraries);
  // I/O of our own behind FOwnedHandle ("unicode:" names): declared before,
  // so that it outlives the context.
  std::unique_ptr<TCustomIO> FOwnedIO;
  AvInputContext FOwnedHandle;  // the context when the component opened it
  int Fsws_flags = 4;
  TFFOptions FOptions;
  bool FLoading = false;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  std::int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
};

}  // namespace qv
