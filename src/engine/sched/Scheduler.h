// The job's stages under one scheduler: it owns the nodes (the stages), their
// queues and threads, the pause gate, the stop, the first failure of any node,
// and the clocks that decide which input is read next.
//
// Two orders run the very same nodes: with threads, a push queues the item
// and the node's thread takes it; inline, a push runs the node's work at once
// on the calling thread. The engine hands work over one way in both.
//
// The work lock (optional; the engine passes none) is a lock the owner shares
// with its nodes: node threads hold it while they work and let go of it while
// they wait; callers of Push, EndStream, Finish and Abort hold it too, and the
// scheduler lets go of it while they wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/sched/StreamQueue.h"
#include "runtime/AvHandles.h"

namespace qv {

// Lets go of a held lock for a wait or a heavy call (nothing without one).
class TLetGo {
 public:
  explicit TLetGo(std::mutex* lock) : FLock(lock) {
    if (FLock != nullptr) FLock->unlock();
  }
  ~TLetGo() {
    if (FLock != nullptr) FLock->lock();
  }
  TLetGo(const TLetGo&) = delete;
  TLetGo& operator=(const TLetGo&) = delete;

 private:
  std::mutex* FLock;
};

// What a stage is handed.
struct TStageItem {
  enum class TKind {
    Frame,  // a decoded frame (a reference of its own) at time
    End,    // the source has ended: a filter graph gives up what it holds
    Packet, // an encoded or copied packet for a muxer
  };
  TKind kind = TKind::Frame;
  AvFrame frame;
  AvPacket packet;
  std::int64_t time = 0;  // the input clock at the frame, microseconds
  int quality = 0;        // the decoded picture's quality (-sameq)
};

// A stage. Its calls come from one thread at a time, in the order pushed.
class TNode {
 public:
  virtual ~TNode() = default;
  virtual void Take(int stream, TStageItem& item) = 0;
  // The producer ended stream: what the node holds of it goes out.
  virtual void Finish(int stream) = 0;
};

// A node made of two calls.
class TFunctionNode final : public TNode {
 public:
  TFunctionNode(std::function<void(int, TStageItem&)> take, std::function<void(int)> finish)
      : FTake(std::move(take)), FFinish(std::move(finish)) {}
  void Take(int stream, TStageItem& item) override { FTake(stream, item); }
  void Finish(int stream) override { FFinish(stream); }

 private:
  std::function<void(int, TStageItem&)> FTake;
  std::function<void(int)> FFinish;
};

class TScheduler {
 public:
  // tolerance: seconds an input may run ahead of the slowest output stream.
  explicit TScheduler(std::mutex* workLock = nullptr, double tolerance = 0.1);
  ~TScheduler();
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  // --- Nodes ---
  // Before Start. The node's id. A node that is not locked runs on its
  // thread without the work lock (it shares nothing the lock guards); it
  // takes the lock only to tell the owner it waited at the gate.
  int AddNode(std::unique_ptr<TNode> node, int streams, TQueueLimits limits, bool locked = true);
  // threads: a thread per node; else the nodes run inline. onThread runs
  // first on every node thread.
  void Start(bool threads, std::function<void()> onThread = nullptr);
  bool Threaded() const { return FThreaded; }
  int Nodes() const { return static_cast<int>(FNodes.size()); }
  // Hands item to a node's stream. Threads: waits while its queue is full;
  // inline: the node takes it now (its failure is thrown here). False: the
  // node takes no more of the stream, or has failed, or the scheduler closed.
  bool Push(int node, int stream, TStageItem&& item, std::size_t bytes = 0);
  // The producer's end of a stream: inline, the node finishes it now.
  void EndStream(int node, int stream);
  // From inside a node's call: it takes no more of stream.
  void Refuse(int node, int stream);
  // Ends every stream of node not yet ended and waits until the node has
  // finished them (its thread ends): what it still gives goes on to later
  // nodes, which must still take it. Rethrows the first failure of a node.
  void FinishNode(int node);
  // Ends every stream not yet ended, waits for the nodes and forgets them;
  // rethrows the first failure of a node.
  void Finish();
  // Drops what is queued, waits for the nodes and forgets them.
  void Abort() noexcept;
  // Rethrows the first failure of a node.
  void CheckFailure();
  bool Failed() const { return FFailed; }

  // --- Readers ---
  // Before Start: a reader, run on a thread of its own when the nodes are
  // (after onThread), else never (the owner drives its inputs inline). Its
  // failure is the scheduler's first failure.
  void AddReader(std::function<void()> reader);
  int Readers() const { return static_cast<int>(FReaders.size()); }
  // Waits for the reader threads to return; rethrows nothing (a reader's
  // failure is the scheduler's, see CheckFailure).
  void JoinReaders() noexcept;
  // Reader threads are running (they may be reading on to the stop line).
  bool ReadersRunning() const { return FReadersRunning.load() > 0; }

  // --- Gate and stop (any thread) ---
  // Node threads hold between two items while paused; inline pushes hold too.
  void Pause();
  void Resume();
  // Readers are let go for good (NextInput -1; WaitTurn false once a reader
  // has read as far as the furthest stream had got at the stop, so that the
  // tracks end together) and the gate opens; the nodes still finish what
  // they are handed.
  void Stop();
  bool Stopped() const;
  // Told (outside the locks) each time a stage starts to wait at the gate.
  void SetOnGate(std::function<void()> onGate);
  // Called on a stage that waited at the gate once it opens, with the work
  // lock held again (the owner takes the pause off its clocks there).
  void SetOnResumed(std::function<void()> onResumed);

  // --- Clocks: which input is read next ---
  // Output stream output is fed from input (before the run; ids are the
  // caller's, dense from 0); its seconds count from origin seconds of input time.
  void AddOutput(int output, int input, double origin = 0);
  // A reader has read input up to seconds of input time: what WaitTurn
  // holds it by, so that what it has queued for its decoders stays near the
  // slowest stream too.
  void ReadTo(int input, double seconds);
  // How far output has been fed (seconds of output time); one clock for both orders.
  void Publish(int output, double seconds);
  // output takes nothing more (limit reached): it no longer holds an input back.
  void EndOutput(int output);
  // input has ended: its outputs no longer count.
  void EndInput(int input);
  // The input behind the output stream furthest behind (inputs marked in skip
  // passed over); -1 when no output waits for any.
  int NextInput(const std::vector<char>& skip = {}) const;
  // Holds a reader of input while its streams are more than the tolerance
  // ahead of the slowest output stream (a stream is as far as it was fed or
  // its reader has read). False when stopped, failed, or nothing waits for input.
  bool WaitTurn(int input);
  // Told (outside the lock) each time a reader starts to wait in WaitTurn.
  void SetOnHold(std::function<void(int input)> onHold);
  // Forgets the outputs and inputs (a new run).
  void ClearClocks();

 private:
  struct TNodeSlot {
    std::unique_ptr<TNode> node;
    std::unique_ptr<TStreamQueue<TStageItem>> queue;
    std::vector<char> ended;  // by the producer, indexed by stream
    std::thread thread;
    bool locked = true;
  };
  struct TOutputClock {
    int input = -1;
    double origin = 0;
    double fed = 0;
    bool ended = false;
    bool used = false;
  };

  void RunNode(TNodeSlot& slot, const std::function<void()>& onThread) noexcept;
  // Waits at the pause gate; held (the work lock, or nullptr: none) is let go meanwhile.
  void Gate(std::mutex* held);
  void Fail(std::exception_ptr error) noexcept;
  void Join() noexcept;
  void CloseAll() noexcept;
  // Under FClockLock.
  int NextInputLocked(const std::vector<char>& skip) const;
  bool InputLive(int input) const;
  bool AheadLocked(int input) const;
  // o still holds its input's reader back: used, not ended, its input not ended.
  bool LiveLocked(const TOutputClock& o) const {
    return o.used && !o.ended && !FInputEnded[static_cast<std::size_t>(o.input)];
  }
  // Every reader and waiting pusher lets go (abort, destruction) and the readers are joined.
  void EndReaders() noexcept;
  // Where an output stream has got: fed, or read, whichever is further.
  double PositionLocked(const TOutputClock& o) const;
  // The input's slowest live output stream's position (infinity for none).
  double OwnPositionLocked(int input) const;

  std::mutex* const FWorkLock;
  const double FTolerance;
  std::vector<std::unique_ptr<TNodeSlot>> FNodes;
  bool FThreaded = false;
  bool FStarted = false;

  // Failure: the first error of any node.
  std::mutex FFailLock;
  std::exception_ptr FError;
  std::atomic<bool> FFailed{false};

  // Gate and stop.
  mutable std::mutex FGateLock;
  std::condition_variable FGateCv;
  bool FPaused = false;
  std::function<void()> FOnGate;
  std::function<void()> FOnResumed;
  std::atomic<bool> FStopped{false};
  std::atomic<bool> FAborted{false};

  // Readers.
  std::vector<std::function<void()>> FReaders;
  std::vector<std::thread> FReaderThreads;
  std::atomic<int> FReadersRunning{0};

  // Clocks.
  mutable std::mutex FClockLock;
  std::condition_variable FClockCv;
  std::vector<TOutputClock> FOutputs;
  std::vector<char> FInputEnded;
  std::vector<double> FReadTo;  // by input; -inf before its first packet
  // The furthest output stream's position when the stop came: readers on
  // threads read on to it. -inf: none (a stop before any reading).
  double FStopLine = -std::numeric_limits<double>::infinity();
  std::function<void(int)> FOnHold;
};

}  // namespace qv
