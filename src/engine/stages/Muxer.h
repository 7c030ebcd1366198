// The muxer of one output file as a node of the scheduler: packets of the
// file's streams come through one queue, in the order they were handed over,
// and go through each stream's bitstream filters into the interleaved write.
// The end of a stream flushes its filters; the end of the last writes the
// trailer. Only this node touches the file's muxer while the job runs; what
// others need of it (how far each stream got, the bytes written) it tells
// through its hooks and the file's record.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/FFmpegRecords.h"
#include "engine/sched/Scheduler.h"

namespace qv {

struct TMuxerHooks {
  // After each packet of ost went into the file (the lock held again).
  std::function<void(TOutputStream& ost)> written;
  // A bitstream filter failed; the packet goes on unless this throws.
  std::function<void(const std::string& text)> filterFailed;
  // A write failed; expected to throw.
  std::function<void(const std::string& text)> failed;
};

class TMuxerNode final : public TNode {
 public:
  // streams: the output streams, by queue stream (join mode: every group's,
  // all into output 0).
  TMuxerNode(TOutputFile& file, std::vector<TOutputStream*> streams, TMuxerHooks hooks);
  void Take(int stream, TStageItem& item) override;
  // The stream's filters give up what they hold; after the last stream the
  // trailer is written, its result kept in the file's record (trailer_result).
  void Finish(int stream) override;

 private:
  void Check(int err);

  TOutputFile& FFile;
  std::vector<TOutputStream*> FStreams;
  TMuxerHooks FHooks;
  std::vector<char> FFinished;
  int FOpen;
};

}  // namespace qv
