// One task of the encoder: an engine instance with the encoder's stored option
// records, a probing component per input, and the in-memory streams its file
// names refer to. TFFmpegList is the ordered task list; a task's position in it
// is its task index.
//
// Threads: built and destroyed on the application's thread while the task is
// not running; the engine's worker reads only engine state.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "encoder/DecoderList.h"
#include "encoder/EncoderOptions.h"
#include "engine/FFmpeg.h"
#include "runtime/CustomIO.h"

namespace qv {

class TFFmpeg : public TCustomFFmpeg {
 public:
  // Connects the engine's I/O hook to OpenStreamIO, so that the names bound
  // below open their streams.
  TFFmpeg();
  // Stops a running job and waits for it before the records and the streams
  // it may read go away; the events are disconnected first.
  ~TFFmpeg() override;

  TFFDecoder* GetDecoder(int FileIndex) { return FDecoders.GetDecoder(FileIndex); }
  TFFDecoder* DecoderEntry(int FileIndex) const { return FDecoders.Entry(FileIndex); }
  // Lends the demuxer context of input FileIndex to its decoder, until the
  // job's clean-up closes the input.
  void AttachDecoder(int FileIndex);
  // Announces the end of a job that never started, on the calling thread;
  // does nothing for one that started or has ended.
  void AnnounceEnd();
  // The decoders give the inputs back before the engine closes them.
  void Cleanup() override;
  // A task whose build opens its files as it starts (it runs once): before it
  // starts and once its worker has been joined, what an engine keeps for a
  // next job goes (its decoders, the option holders).
  bool OpensOnStart = false;
  void ReleaseEnded();

  // Copies of the stored records; an index without one gets a fresh,
  // initialised record stored first.
  TInputOptions GetInputOptions(int FileIndex);
  void SetInputOptions(int FileIndex, const TInputOptions& Value);
  void ClearInputOptions(int FileIndex);
  TOutputOptions GetOutputOptions(int FileIndex);
  void SetOutputOptions(int FileIndex, const TOutputOptions& Value);
  void ClearOutputOptions(int FileIndex);

  // The engine's demuxer / muxer context of a file; nullptr outside the tables.
  AVFormatContext* InputContext(int FileIndex) const;
  AVFormatContext* OutputContext(int FileIndex) const;

  // Streams named by StreamFileName for this task (borrowed).
  void BindInputStream(const std::string& AName, std::istream& AStream) { FInputStreams[AName] = &AStream; }
  void BindOutputStream(const std::string& AName, std::ostream& AStream) { FOutputStreams[AName] = &AStream; }
  // Custom I/O over the stream bound to AName, for the format context that
  // opens that name; nullptr when no stream of that direction is bound to it.
  // Transfers follow the engine's interrupt rules, as files do.
  // AInterrupted: polled in blocking calls; none: never given up.
  std::unique_ptr<TCustomIO> OpenStreamIO(const std::string& AName, bool AWrite,
                                          std::function<bool()> AInterrupted = nullptr);

 private:
  // Clears every event of the engine, whoever connected it.
  void DisconnectEvents();

  TDecoderList FDecoders;
  std::vector<std::unique_ptr<TInputOptions>> FInputOptions;
  std::vector<std::unique_ptr<TOutputOptions>> FOutputOptions;
  std::map<std::string, std::istream*> FInputStreams;
  std::map<std::string, std::ostream*> FOutputStreams;
};

class TFFmpegList {
 public:
  TFFmpegList() = default;
  ~TFFmpegList() { Clear(); }
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  // Throws std::out_of_range "List index out of bounds (%d)".
  TFFmpeg& Get(int Index) const;
  int Add(std::unique_ptr<TFFmpeg> ATask);
  int IndexOf(const TFFmpeg* ATask) const;
  int Count() const { return static_cast<int>(FList.size()); }
  void Delete(int Index);
  void Exchange(int Index1, int Index2);
  // Frees every task in list order, then empties the list.
  void Clear();
  void PauseAll();
  void ResumeAll();
  void StopAll(bool AWaitForStop);
  void SetPreview(bool Value);
  void SetPreviewBitmap(bool Value);

 private:
  void CheckIndex(int Index) const;
  std::vector<std::unique_ptr<TFFmpeg>> FList;
};

}  // namespace qv
