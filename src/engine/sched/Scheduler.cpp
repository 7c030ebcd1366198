/*
 * Runs a job's stages as nodes, each with a queue of several streams, either on threads of their
 * own (with the reader functions on further threads) or inline, where a push calls the node's Take
 * on the caller's thread. Nodes and readers are added before Start; Finish or Abort joins them and
 * returns the scheduler to its unstarted state. A pause gate holds work between items, and an
 * optional work lock is held by locked nodes except while they wait. Output clocks make a reader
 * that is more than the tolerance ahead of the slowest live output wait in WaitTurn. The first
 * failure on any thread is kept, closes every queue, and is rethrown by FinishNode, Finish or
 * CheckFailure.
 */
#include "engine/sched/Scheduler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace qv {

// workLock may be nullptr (no work lock); tolerance is in the seconds that Publish and ReadTo
// report.
TScheduler::TScheduler(std::mutex* workLock, double tolerance) : FWorkLock(workLock), FTolerance(tolerance) {}

TScheduler::~TScheduler() {
  // The owner's lock may be gone by now: the threads are ended without it.
  EndReaders();
  // Joined without TLetGo: a locked node still running could be waiting for a lock that is no
  // longer there, so EndReaders has closed its queue first.
  for (const std::unique_ptr<TNodeSlot>& slot : FNodes)
    if (slot->thread.joinable()) slot->thread.join();
}

// Returns the node's index, which Push, EndStream, Refuse and FinishNode take; indices count from
// 0 in the order of adding and stay valid until Finish or Abort clears the table.
int TScheduler::AddNode(std::unique_ptr<TNode> node, int streams, TQueueLimits limits, bool locked) {
  if (FStarted) throw std::logic_error("TScheduler: a node added to a running scheduler");
  auto slot = std::make_unique<TNodeSlot>();
  slot->node = std::move(node);
  slot->queue = std::make_unique<TStreamQueue<TStageItem>>(streams, limits);
  slot->ended.assign(static_cast<std::size_t>(streams), 0);
  slot->locked = locked;
  FNodes.push_back(std::move(slot));
  return static_cast<int>(FNodes.size()) - 1;
}

void TScheduler::Start(bool threads, std::function<void()> onThread) {
  if (FStarted) throw std::logic_error("TScheduler: started twice");
  FStarted = true;
  FAborted = false;
  // With nothing to run on threads, the run stays inline, and readers added here are never
  // started: Push and EndStream then call the node directly.
  FThreaded = threads && (!FNodes.empty() || !FReaders.empty());
  if (!FThreaded) return;
  for (const std::unique_ptr<TNodeSlot>& slot : FNodes)
    slot->thread = std::thread([this, s = slot.get(), onThread] { RunNode(*s, onThread); });
  FReadersRunning = static_cast<int>(FReaders.size());
  for (std::function<void()>& reader : FReaders)
    FReaderThreads.emplace_back([this, &reader, onThread] {
      try {
        if (onThread) onThread();
        reader();
      } catch (...) {
        // A reader's exception goes to Fail, which closes the queues so that the other threads do
        // not block on them.
        Fail(std::current_exception());
      }
      --FReadersRunning;
    });
}

void TScheduler::AddReader(std::function<void()> reader) {
  if (FStarted) throw std::logic_error("TScheduler: a reader added to a running scheduler");
  FReaders.push_back(std::move(reader));
}

void TScheduler::JoinReaders() noexcept {
  for (std::thread& t : FReaderThreads)
    if (t.joinable()) t.join();
  FReaderThreads.clear();
}

void TScheduler::RunNode(TNodeSlot& slot, const std::function<void()>& onThread) noexcept {
  try {
    if (onThread) onThread();
    std::mutex* const workLock = slot.locked ? FWorkLock : nullptr;
    std::unique_lock<std::mutex> hold;
    // A locked node runs every Take and Finish with the work lock held; it lets go only around the
    // blocking Pop and at the gate.
    if (workLock != nullptr) hold = std::unique_lock(*workLock);
    for (;;) {
      int stream = 0;
      TStageItem item;
      TStreamQueue<TStageItem>::TPop got;
      {
        TLetGo waiting(workLock);
        got = slot.queue->Pop(stream, item);
      }
      // Closed (from Fail or Abort) or Drained ends the thread without calling Finish for the
      // streams still open.
      if (got == TStreamQueue<TStageItem>::TPop::Closed || got == TStreamQueue<TStageItem>::TPop::Drained) break;
      // Gated after the pop and before the work, so a pause stops a node between items, never in
      // the middle of one.
      Gate(workLock);
      if (got == TStreamQueue<TStageItem>::TPop::End)
        slot.node->Finish(stream);
      else
        slot.node->Take(stream, item);
    }
  } catch (...) {
    Fail(std::current_exception());
  }
}

bool TScheduler::Push(int node, int stream, TStageItem&& item, std::size_t bytes) {
  TNodeSlot& slot = *FNodes.at(static_cast<std::size_t>(node));
  // Threaded: the push may block on the queue's limits, so the work lock is let go for the wait;
  // the result is the queue's answer.
  if (FThreaded) {
    TLetGo waiting(FWorkLock);
    return slot.queue->Push(stream, std::move(item), bytes);
  }
  // Inline: a refused or already ended stream takes nothing and returns false; otherwise the node
  // runs the item right here, on the pusher's thread.
  if (!slot.queue->Accepts(stream) || slot.ended.at(static_cast<std::size_t>(stream))) return false;
  Gate(FWorkLock);
  slot.node->Take(stream, item);
  return true;
}

void TScheduler::EndStream(int node, int stream) {
  TNodeSlot& slot = *FNodes.at(static_cast<std::size_t>(node));
  char& ended = slot.ended.at(static_cast<std::size_t>(stream));
  // Ending a stream twice is a no-op, so FinishNode and Finish can end whatever the run has not
  // ended itself.
  if (ended) return;
  ended = 1;
  if (FThreaded) {
    slot.queue->End(stream);
    return;
  }
  if (!slot.queue->Accepts(stream)) return;  // refused: the node wants nothing of it, not even its end
  Gate(FWorkLock);
  slot.node->Finish(stream);
}

void TScheduler::Refuse(int node, int stream) { FNodes.at(static_cast<std::size_t>(node))->queue->Refuse(stream); }

void TScheduler::FinishNode(int node) {
  TNodeSlot& slot = *FNodes.at(static_cast<std::size_t>(node));
  for (std::size_t s = 0; s < slot.ended.size(); ++s)
    if (!slot.ended[s]) EndStream(node, static_cast<int>(s));
  if (slot.thread.joinable()) {
    // The node thread may need the work lock to finish its last items, so it is let go while
    // joining.
    TLetGo waiting(FWorkLock);
    slot.thread.join();
  }
  CheckFailure();
}

void TScheduler::Finish() {
  // Waits for the readers to return on their own; only then are the nodes' streams ended, so
  // nothing pushes after the end.
  JoinReaders();
  FReaders.clear();
  for (std::size_t n = 0; n < FNodes.size(); ++n)
    for (std::size_t s = 0; s < FNodes[n]->ended.size(); ++s)
      if (!FNodes[n]->ended[s]) EndStream(static_cast<int>(n), static_cast<int>(s));
  Join();
  FNodes.clear();
  FThreaded = false;
  FStarted = false;
  CheckFailure();
}

void TScheduler::EndReaders() noexcept {
  // Marks the abort so that WaitTurn returns false, then closes every queue so that blocked
  // readers and nodes wake.
  FAborted = true;
  CloseAll();
  { std::lock_guard lock(FClockLock); }
  FClockCv.notify_all();
  JoinReaders();
}

void TScheduler::Abort() noexcept {
  EndReaders();
  FReaders.clear();
  Join();
  FNodes.clear();
  FThreaded = false;
  FStarted = false;
}

void TScheduler::Join() noexcept {
  bool any = false;
  // The work lock is let go only when a thread is left to join, since a locked node needs it to
  // reach its end.
  for (const std::unique_ptr<TNodeSlot>& slot : FNodes) any = any || slot->thread.joinable();
  if (!any) return;
  TLetGo waiting(FWorkLock);
  for (const std::unique_ptr<TNodeSlot>& slot : FNodes)
    if (slot->thread.joinable()) slot->thread.join();
}

void TScheduler::CloseAll() noexcept {
  for (const std::unique_ptr<TNodeSlot>& slot : FNodes) slot->queue->Close();
}

void TScheduler::Fail(std::exception_ptr error) noexcept {
  {
    std::lock_guard lock(FFailLock);
    // Only the first error is kept; later ones from other threads are dropped.
    if (!FError) FError = error;
  }
  FFailed = true;
  // The producer must not wait on a queue nobody takes from any more.
  CloseAll();
  { std::lock_guard lock(FClockLock); }
  FClockCv.notify_all();
}

void TScheduler::CheckFailure() {
  if (!FFailed) return;
  std::exception_ptr error;
  {
    std::lock_guard lock(FFailLock);
    error = FError;
  }
  std::rethrow_exception(error);
}

void TScheduler::Gate(std::mutex* held) {
  std::unique_lock gate(FGateLock);
  // Fast path: not paused, nothing to do.
  if (!FPaused) return;
  // The hooks are copied under the gate lock, so a concurrent SetOnGate or SetOnResumed does not
  // change them mid-call.
  const std::function<void()> onGate = FOnGate;
  const std::function<void()> onResumed = FOnResumed;
  gate.unlock();
  {
    TLetGo waiting(held);
    if (onGate) onGate();
    gate.lock();
    FGateCv.wait(gate, [this] { return !FPaused; });
    // Not held while the work lock is taken back: a thread holding that one
    // may be on its way to the gate.
    gate.unlock();
  }
  if (!onResumed) return;
  // onResumed always runs with the work lock held, when there is one: held again after TLetGo when
  // the caller held it, otherwise taken here.
  if (held == FWorkLock || FWorkLock == nullptr) {
    onResumed();
    return;
  }
  std::lock_guard hold(*FWorkLock);
  onResumed();
}

void TScheduler::Pause() {
  std::lock_guard gate(FGateLock);
  // A stopped scheduler cannot be paused again, so a stop never waits behind a gate.
  if (!FStopped) FPaused = true;
}

void TScheduler::Resume() {
  {
    std::lock_guard gate(FGateLock);
    FPaused = false;
  }
  FGateCv.notify_all();
}

void TScheduler::Stop() {
  {
    std::lock_guard lock(FClockLock);
    // The stop line is the furthest position of any live output; for example outputs at 12.0 s and
    // 15.5 s give 15.5, and WaitTurn lets the reader at 12.0 read on to it.
    if (!FStopped)
      for (const TOutputClock& o : FOutputs)
        if (LiveLocked(o)) FStopLine = std::max(FStopLine, PositionLocked(o));
    FStopped = true;
  }
  // Resuming releases every thread held at the gate, so the stop can take effect.
  Resume();
  FClockCv.notify_all();
}

bool TScheduler::Stopped() const { return FStopped; }

void TScheduler::SetOnGate(std::function<void()> onGate) {
  std::lock_guard gate(FGateLock);
  FOnGate = std::move(onGate);
}

void TScheduler::SetOnResumed(std::function<void()> onResumed) {
  std::lock_guard gate(FGateLock);
  FOnResumed = std::move(onResumed);
}

void TScheduler::AddOutput(int output, int input, double origin) {
  if (output < 0 || input < 0) throw std::invalid_argument("TScheduler: an output or input without an index");
  std::lock_guard lock(FClockLock);
  if (FOutputs.size() <= static_cast<std::size_t>(output)) FOutputs.resize(static_cast<std::size_t>(output) + 1);
  if (FInputEnded.size() <= static_cast<std::size_t>(input)) {
    FInputEnded.resize(static_cast<std::size_t>(input) + 1, 0);
    FReadTo.resize(static_cast<std::size_t>(input) + 1, -std::numeric_limits<double>::infinity());
  }
  // A new clock starts at fed 0, not ended; its input's read-to starts at minus infinity, so its
  // position is just what has been published until the reader reports.
  FOutputs[static_cast<std::size_t>(output)] = TOutputClock{input, origin, 0, false, true};
}

void TScheduler::ReadTo(int input, double seconds) {
  {
    std::lock_guard lock(FClockLock);
    if (input < 0 || static_cast<std::size_t>(input) >= FReadTo.size()) return;
    FReadTo[static_cast<std::size_t>(input)] = seconds;
  }
  // The other readers are measured against it: one held may be the slowest now.
  FClockCv.notify_all();
}

void TScheduler::Publish(int output, double seconds) {
  {
    std::lock_guard lock(FClockLock);
    if (output < 0 || static_cast<std::size_t>(output) >= FOutputs.size()) return;
    FOutputs[static_cast<std::size_t>(output)].fed = seconds;
  }
  FClockCv.notify_all();
}

void TScheduler::EndOutput(int output) {
  {
    std::lock_guard lock(FClockLock);
    if (output < 0 || static_cast<std::size_t>(output) >= FOutputs.size()) return;
    FOutputs[static_cast<std::size_t>(output)].ended = true;
  }
  FClockCv.notify_all();
}

void TScheduler::EndInput(int input) {
  {
    std::lock_guard lock(FClockLock);
    if (input < 0 || static_cast<std::size_t>(input) >= FInputEnded.size()) return;
    FInputEnded[static_cast<std::size_t>(input)] = 1;
  }
  FClockCv.notify_all();
}

void TScheduler::ClearClocks() {
  std::lock_guard lock(FClockLock);
  FOutputs.clear();
  FInputEnded.clear();
  FReadTo.clear();
}

void TScheduler::SetOnHold(std::function<void(int)> onHold) {
  std::lock_guard lock(FClockLock);
  FOnHold = std::move(onHold);
}

int TScheduler::NextInput(const std::vector<char>& skip) const {
  std::lock_guard lock(FClockLock);
  return NextInputLocked(skip);
}

int TScheduler::NextInputLocked(const std::vector<char>& skip) const {
  if (FStopped) return -1;
  int input = -1;
  double least = std::numeric_limits<double>::infinity();
  for (const TOutputClock& o : FOutputs) {
    if (!LiveLocked(o)) continue;
    if (static_cast<std::size_t>(o.input) < skip.size() && skip[static_cast<std::size_t>(o.input)]) continue;
    // The live output fed least wins, its input returned; ties keep the first in table order. For
    // example fed 3.0 for input 0 and 2.5 for input 1 gives 1.
    if (input < 0 || o.fed < least) {
      least = o.fed;
      input = o.input;
    }
  }
  return input;
}

bool TScheduler::InputLive(int input) const {
  // Not locked itself: WaitTurn calls it with the clock lock held.
  if (input < 0 || static_cast<std::size_t>(input) >= FInputEnded.size() || FInputEnded[static_cast<std::size_t>(input)])
    return false;
  for (const TOutputClock& o : FOutputs)
    if (o.used && !o.ended && o.input == input) return true;
  return false;
}

double TScheduler::PositionLocked(const TOutputClock& o) const {
  // Whichever is further: what has been fed to the output or what its reader has read, shifted by
  // the output's origin; for example read to 20.0 with origin 5.0 and fed 12.0 gives 15.0.
  return std::max(o.fed, FReadTo[static_cast<std::size_t>(o.input)] - o.origin);
}

double TScheduler::OwnPositionLocked(int input) const {
  double own = std::numeric_limits<double>::infinity();
  for (const TOutputClock& o : FOutputs)
    if (o.used && !o.ended && o.input == input) own = std::min(own, PositionLocked(o));
  // Infinity when the input feeds no live output.
  return own;
}

bool TScheduler::AheadLocked(int input) const {
  // A stream's position counts what its reader has queued for the decoders,
  // so readers stay near each other by what they have read. The reader of
  // the slowest stream is never held.
  double slowest = std::numeric_limits<double>::infinity();
  for (const TOutputClock& o : FOutputs)
    if (LiveLocked(o)) slowest = std::min(slowest, PositionLocked(o));
  // For example with tolerance 0.5 and the slowest at 10.0, an input at 10.7 is held and one at
  // 10.3 reads on.
  return OwnPositionLocked(input) > slowest + FTolerance;
}

bool TScheduler::WaitTurn(int input) {
  std::unique_lock lock(FClockLock);
  bool told = false;
  for (;;) {
    if (FFailed || FAborted || !InputLive(input)) return false;
    // Stopped: a reader behind the stop line reads on to it, so that every
    // track ends where the furthest had got; the queues then drain.
    if (FStopped) return OwnPositionLocked(input) < FStopLine;
    if (!AheadLocked(input)) return true;
    // onHold is called once per wait, outside the clock lock, and the state is checked again
    // before waiting, since it may have changed meanwhile.
    if (!told && FOnHold) {
      told = true;
      const std::function<void(int)> onHold = FOnHold;
      lock.unlock();
      onHold(input);
      lock.lock();
      continue;
    }
    FClockCv.wait(lock);
  }
}

}  // namespace qv
