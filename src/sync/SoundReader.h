// One sound stream of a file, read and decoded frame by frame: shared by the
// sync analysis and the level measurement, which both want the sound alone.
//
// Thread: one thread at a time, with the libraries loaded.
#pragma once

#include <string>

#include "runtime/AvHandles.h"

namespace qv::sync {

struct TStopState;

class TSoundReader {
 public:
  // Opens stream `stream` of `file` (-1: its first sound stream); the file's
  // other streams cost the demuxer no reading. `stop` is polled between
  // packets and also ends a waiting read; it must outlive the reader.
  // Empty, or what went wrong (NoAudio tells a missing sound stream).
  std::string Open(const std::string& file, int stream, TStopState& stop);

  // The next decoded frame. False at the end, on a stop (the stop state says
  // so) or on an error (in `error`). A damaged packet is skipped, and a read
  // error once sound has come is taken as the end: what came before still
  // measures.
  bool Next(AVFrame* frame, std::string& error);
  // To the start again, for another play; false when the file cannot seek.
  bool Rewind();

  // Where the frame starts on the file's own timeline (the file's first
  // moment at 0), seconds; `otherwise` when it carries no time.
  double Seconds(const AVFrame* frame, double otherwise) const;

  const std::string& File() const { return FFile; }
  const AVCodecContext* Decoder() const { return FDec.get(); }
  int Index() const { return FIndex; }
  double Length() const { return FLength; }  // of the stream, seconds; 0 unknown
  bool NoAudio() const { return FNoAudio; }
  bool Stopped() const;

 private:
  std::string FFile;
  AvInputContext FFmt;
  AvCodecContext FDec;
  AvPacket FPacket;
  TStopState* FStop = nullptr;
  int FIndex = -1;
  double FLength = 0, FFileStart = 0;
  bool FNoAudio = false, FDecoded = false;
  int FSinceStopPoll = 0;
};

}  // namespace qv::sync
