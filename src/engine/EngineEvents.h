// What a running job tells its owner: the progress and preview records the
// engine builds and the encoder component hands on, the encoder's termination
// and hook records, the engine's event types, the post-hook set and the
// previewer interface that a window implements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/Bitmap.h"
#include "runtime/FFmpegApi.h"
#include "runtime/FormatConverter.h"

namespace qv {

class TCustomFFmpeg;

// One progress report of one task.
struct TProgressInfo {
  int TaskIndex = 0;   // filled by the encoder component
  int FileIndex = 0;   // input being read; -1 for the job's last report
  int FrameNumber = -1;  // frames of the first reported video stream; -1 without one
  int FPS = -1;          // since the job started; 0 in the first second; -1 without video
  float Quality = -1;    // quantizer of the last stream visited; -1 for a copy
  float BitRate = 0;     // kbit/s
  std::int64_t CurrentSize = 0;      // bytes of the first output
  std::int64_t CurrentDuration = 0;  // microseconds reached
  std::int64_t TotalDuration = -1;   // microseconds expected; negative when unknown
};

// The end of one task (TaskIndex >= 0) or of the whole run (-1).
struct TTerminateInfo {
  int TaskIndex = 0;
  bool Finished = false;   // ran to the end of its inputs
  bool Exception = false;  // ended by a fatal error
  std::string ExceptionMsg;
  // An input whose reading ended early (the engine's InputWarning); empty
  // when every input was read whole, and in the run's closing record.
  std::string Warning;
};

// A preview bitmap of an encoded picture (valid during the call only).
struct TPreviewInfo {
  int TaskIndex = 0;  // filled by the encoder component
  const TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  std::int64_t PTS = 0;
};

// The engine builds these records for the call only (TaskIndex 0); the
// encoder component hands on a copy with the task's index.
// Called on the worker thread (the thread that runs the job), at most once per
// ReportInterval and once at the end with FileIndex -1.
using TProgressEvent = std::function<void(TCustomFFmpeg& Sender, const TProgressInfo& AProgressInfo)>;
// Called for an encoded picture, at most once per PreviewInterval for all the
// job's video streams together, on the thread of the stream's stage (the
// worker thread in the one-thread order): several at once, handlers must be
// thread-safe.
using TPreviewBitmapEvent = std::function<void(TCustomFFmpeg& Sender, const TPreviewInfo& APreviewInfo)>;
// Called once per job on the thread that ends it.
using TNotifyEvent = std::function<void(TCustomFFmpeg& Sender)>;

// A picture as a bitmap, before filtering (input) or before encoding (output).
// The handler may paint into ABitmap; with AUpdate left true the bitmap goes
// back into the picture. AStopHook true: the event is not called again in
// this job. APTS in microseconds. The input hook is called on the worker
// thread; the output hook on each video stream's stage (see TPreviewBitmapEvent).
using TVideoHookEvent = std::function<void(TCustomFFmpeg& Sender, TBitmap& ABitmap, int AFrameNumber,
                                           std::int64_t APTS, bool& AUpdate, bool& AStopHook)>;
// A picture in the libraries' own layout; the handler may change the planes'
// contents in place (not the pointers). Called as TVideoHookEvent is.
using TFrameHookEvent = std::function<void(TCustomFFmpeg& Sender, TPicture& APicture, AVPixelFormat APixFmt,
                                           int AFrameNumber, int AWidth, int AHeight, std::int64_t APTS)>;
// Decoded sound before the volume is applied; the handler may change the
// samples in place. The samples are always interleaved: a planar frame is
// handed over as an interleaved copy in the matching packed format and taken
// back afterwards. ASize in bytes. Called on the worker thread.
using TAudioHookEvent = std::function<void(TCustomFFmpeg& Sender, std::int64_t APTS, std::uint8_t* ASample, int ASize,
                                           int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;

// The encoder component's hook records (valid during the call only).
struct THookInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  std::int64_t PTS = 0;
  bool Update = true;      // copied back to the engine after the handler
  bool StopHook = false;   // likewise
};

struct TFrameHookInfo {
  int TaskIndex = 0;
  int FrameNumber = 0;
  TPicture* Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = 0;
  int Height = 0;
  std::int64_t PTS = 0;
};

// What to do with encoded pictures. phHBITMAP has no action in the engine.
enum TPostHook : unsigned { phPreview = 1u << 0, phBitmap = 1u << 1, phHBITMAP = 1u << 2 };
using TPostHooks = unsigned;

// The live preview window. The engine creates one through the factory set with
// SetPreviewerFactory when a picture is to be shown, calls PaintFrame from the
// worker thread and destroys it from whichever thread drops the preview; an
// implementation hands painting to the main thread itself (MainThread::Synchronize).
class TPreviewer {
 public:
  virtual ~TPreviewer() = default;
  // Shows the picture; false once the user has closed the window.
  // APTS is in microseconds, kNoPts when the picture has none.
  virtual bool PaintFrame(const TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS) = 0;
};
using TPreviewerFactory = std::function<std::unique_ptr<TPreviewer>()>;

}  // namespace qv
