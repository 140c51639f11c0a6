/*
 * Exercises CalculatorGraph through its public lifecycle (Initialize, StartRun or Run,
 * AddPacketToInputStream, CloseAllPacketSources, then WaitUntilIdle or WaitUntilDone), including
 * reruns of one graph, input throttling by max_queue_size, error recording and combining, side
 * packets, stream headers, packet generators, graph services, executor scheduling and destruction
 * during a run. The graph builds each test calculator by its registered name, so the test reaches
 * those calculators only through file-scope globals such as gate, rendezvous, probe, opened and
 * the probe counters. Each test resets the globals it relies on before it starts, so these tests
 * must not run concurrently. Collector gathers observer output under a mutex, so a test can read
 * it while executor threads still deliver.
 */
#include "framework/calculator_graph.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/graph_service.h"
#include "framework/tool/status_util.h"
#include "framework/stream_handler/default_input_stream_handler.pb.h"
#include "framework/thread_pool_executor.pb.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// CHECK aborts the test binary and prints the text when it does not parse. A typo in a config
// therefore stops the test at once instead of showing up later as an Initialize error.
kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// Forwards every input packet unchanged.
class PassThrough : public CalculatorBase {
 public:
  // The single untagged input accepts any type. The output is declared the same type as the input,
  // so type checking carries through chains of PassThrough nodes and their subclasses.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The subclass hook runs first. When it returns an error, the packet at this timestamp is
    // never emitted and Process fails with that status.
    RETURN_IF_ERROR(BeforeForwarding());
    // Forwards the input's packet at the current timestamp, keeping its timestamp unchanged.
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }

 protected:
  // What a variant does first; its failure fails Process.
  virtual absl::Status BeforeForwarding() { return absl::OkStatus(); }
};
// Registering the class lets configs name it as "PassThrough".
REGISTER_CALCULATOR(PassThrough);

// Collects what an observer receives; thread-safe.
class Collector {
 public:
  // The lambda captures this, so the Collector must stay alive for as long as the graph may still
  // call it. Each call appends under mu_ and returns Ok, so observing never fails a run.
  std::function<absl::Status(const Packet&)> Callback() {
    return [this](const Packet& packet) {
      absl::MutexLock lock(&mu_);
      packets_.push_back(packet);
      return absl::OkStatus();
    };
  }
  // Copies the timestamps under the lock. A call made while the graph still delivers returns a
  // consistent snapshot, which may not yet hold every packet.
  std::vector<int64_t> Timestamps() {
    absl::MutexLock lock(&mu_);
    std::vector<int64_t> timestamps;
    for (const Packet& packet : packets_) {
      timestamps.push_back(packet.Timestamp().Value());
    }
    return timestamps;
  }
  // Values come back in delivery order and are read as int. Every graph that feeds a Collector in
  // this file produces int packets.
  std::vector<int> Values() {
    absl::MutexLock lock(&mu_);
    std::vector<int> values;
    for (const Packet& packet : packets_) values.push_back(packet.Get<int>());
    return values;
  }
  // Used between reruns, so that each run's assertions see only that run's packets.
  void Clear() {
    absl::MutexLock lock(&mu_);
    packets_.clear();
  }

 private:
  absl::Mutex mu_;
  // Appended from executor or feeding threads and read from the test thread, hence the guard.
  std::vector<Packet> packets_ ABSL_GUARDED_BY(mu_);
};

// Two PassThrough nodes in series, in -> mid -> out. It is the smallest graph here with a graph
// input stream and an observable output.
constexpr char kPassThroughGraph[] = R"pb(
  input_stream: "in"
  output_stream: "out"
  node { calculator: "PassThrough" input_stream: "in" output_stream: "mid" }
  node { calculator: "PassThrough" input_stream: "mid" output_stream: "out" }
)pb";

// Checks that a graph can run again after a completed run, and that output arrives complete and in
// timestamp order each time.
TEST(CalculatorGraphTest, PassThroughIsFedAndObservedInOrderOverRuns) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  // The same graph runs again after a run, with timestamps starting over.
  for (int run = 0; run < 2; ++run) {
    // Tags failures with the run index, so a failure in the second run can be told apart from one
    // in the first.
    SCOPED_TRACE(run);
    // Clearing is required because the observer stays attached across runs and would otherwise
    // accumulate both runs' packets.
    collector.Clear();
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Packet i carries value i*2 at timestamp i*10; for example, i = 3 feeds value 6 at timestamp
    // 30. The timestamps strictly increase, as a graph input stream requires.
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(
          graph.AddPacketToInputStream("in", MakePacket<int>(i * 2).At(
                                                 Timestamp(i * 10)))
              .ok());
      // Halfway through, WaitUntilIdle returns only once every queued packet has been processed,
      // so exactly the first 25 have reached the observer through both nodes.
      if (i == 25) {
        ASSERT_TRUE(graph.WaitUntilIdle().ok());
        EXPECT_EQ(collector.Timestamps().size(), 25u);
      }
    }
    // Closing the sources is what lets the run finish. Without it, WaitUntilDone would keep
    // waiting for more input.
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    std::vector<int64_t> expected_timestamps;
    std::vector<int> expected_values;
    for (int i = 1; i <= 50; ++i) {
      expected_timestamps.push_back(i * 10);
      expected_values.push_back(i * 2);
    }
    EXPECT_EQ(collector.Timestamps(), expected_timestamps);
    EXPECT_EQ(collector.Values(), expected_values);
  }
}

// Covers feeding, waiting and closing outside a run, feeding a stream name the config lacks, and
// feeding after the run has ended.
TEST(CalculatorGraphTest, FeedingOutsideARunOrAnUnknownStreamFails) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  const Packet packet = MakePacket<int>(1).At(Timestamp(1));

  // Before StartRun the call fails with FailedPrecondition and this exact message; it does not
  // fail with an internal error.
  absl::Status status = graph.AddPacketToInputStream("in", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "CalculatorGraph::AddPacketToInputStream() is called before "
            "StartRun()");
  // Waiting or closing before any run is harmless.
  EXPECT_EQ(graph.WaitUntilIdle().code(), absl::StatusCode::kInternal);
  // Both waits report kInternal before any run has started, while closing the sources succeeds as
  // a no-op.
  EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(graph.CloseAllPacketSources().ok());

  ASSERT_TRUE(graph.StartRun({}).ok());
  // An unknown name yields kInternal with the stream name quoted in the message.
  status = graph.AddPacketToInputStream("nope", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("AddPacketToInputStream called on input stream "
                        "\"nope\" which is not a graph input stream."));
  // A check of the caller's input does not end the run.
  EXPECT_TRUE(graph.AddPacketToInputStream("in", packet).ok());
  // After a normal close the run ends Ok. Calling WaitUntilDone a second time returns the same Ok
  // result.
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());

  // After the run has finished, feeding fails with FailedPrecondition again, just as it did before
  // StartRun.
  status = graph.AddPacketToInputStream("in", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
}

// Packets the stream refuses become errors of the run, not crashes.
TEST(CalculatorGraphTest, RefusedPacketsBecomeGraphErrors) {
  // A sequence of timestamps the graph input stream must refuse, with a name used for the trace.
  struct Case {
    const char* name;
    std::vector<Timestamp> timestamps;
  };
  // Timestamps must strictly increase, so both 5 then 3 and 5 then 5 are refused. An unset
  // timestamp is refused outright, and nothing may follow PostStream.
  for (const Case& c : std::vector<Case>{
           {"decreasing", {Timestamp(5), Timestamp(3)}},
           {"repeated", {Timestamp(5), Timestamp(5)}},
           {"unset", {Timestamp::Unset()}},
           {"after PostStream", {Timestamp::PostStream(), Timestamp(1)}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh graph per case, so that one case's error state cannot leak into the next.
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // The errors then arrive while no queue has work.
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
    // The returned status is ignored: the test asserts on the graph's error state afterwards, not
    // on which call of the sequence reported the refusal.
    for (Timestamp timestamp : c.timestamps) {
      // Refused by the graph input stream itself, whether or not the
      // consumer has already finished with the stream.
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(timestamp))
          .IgnoreError();
    }
    // The refusal was recorded as an error of the run, not merely returned to the caller.
    ASSERT_TRUE(graph.HasError());
    // Once the graph has errors, every later feed fails with a status whose message starts with
    // "Graph has errors: ".
    const absl::Status status = graph.AddPacketToInputStream(
        "in", MakePacket<int>(1).At(Timestamp::PostStream()));
    EXPECT_THAT(std::string(status.message()),
                StartsWith("Graph has errors: "));
    // The run has ended on the error even though the sources are open.
    EXPECT_FALSE(graph.WaitUntilDone().ok());
  }
}

// The queues are idle and another thread already waits for the end of the
// run when the feeding thread's packet is refused: the run must still end.
TEST(CalculatorGraphTest, RefusedPacketEndsTheRunAnotherThreadWaitsFor) {
  // The graph is idle before the waiter starts, so no queued work can later notice the error and
  // end the run on its behalf.
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  absl::Status done_status;
  absl::Notification done;
  // The waiter records the run's final status and signals completion, so the main thread can bound
  // its wait with a timeout.
  std::thread waiter([&] {
    done_status = graph.WaitUntilDone();
    done.Notify();
  });
  // Gives the waiter time to wait; had it not yet, the test proves less.
  absl::SleepFor(absl::Milliseconds(100));
  // An unset timestamp is refused on the feeding thread while the waiter blocks in WaitUntilDone.
  const absl::Status status = graph.AddPacketToInputStream(
      "in", MakePacket<int>(1).At(Timestamp::Unset()));
  EXPECT_THAT(std::string(status.message()), StartsWith("Graph has errors: "));
  // Waits at most 10 seconds; a run that never ends on the refused packet fails here instead of
  // hanging the test.
  const bool ended = done.WaitForNotificationWithTimeout(absl::Seconds(10));
  EXPECT_TRUE(ended) << "the run did not end on the refused packet";
  // Lets a waiter that hangs go, so that the test can end.
  if (!ended) graph.CloseAllPacketSources().IgnoreError();
  // The join runs in both outcomes. When the run did not end, the close issued above is what lets
  // the waiter return.
  waiter.join();
  // The refused timestamp ends the run with kInvalidArgument, which WaitUntilDone passes on
  // unchanged.
  EXPECT_EQ(done_status.code(), absl::StatusCode::kInvalidArgument);
}

// Run() requires a graph without graph input streams, because a Run() call gives the caller no
// chance to feed them.
TEST(CalculatorGraphTest, RunRefusesAGraphWithInputStreams) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  // kPassThroughGraph declares "in", so Run() is refused with kInternal before it starts anything.
  const absl::Status status = graph.Run();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("When using graph input streams, call StartRun() "
                        "instead of Run() so that AddPacketToInputStream() and "
                        "CloseInputStream() can be called."));
  // The graph is left as it was and can start properly.
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}


// Passes packets on once the test opens the gate; the first packet holds
// the node in Process until then. One test at a time.
struct Gate {
  // Guards open and result. GatedPassThrough waits on this mutex while open is false.
  absl::Mutex mu;
  bool open ABSL_GUARDED_BY(mu) = false;
  // The status every gated Process call returns once the gate opens; an error here fails the node.
  absl::Status result ABSL_GUARDED_BY(mu);
  // Closes the gate and clears the result; each test calls this before starting a graph that uses
  // the gate.
  void Reset() {
    absl::MutexLock lock(&mu);
    open = false;
    result = absl::OkStatus();
  }
  // Stores the result before setting open under the same lock, so a woken waiter always returns
  // the status given here.
  void Open(absl::Status status) {
    absl::MutexLock lock(&mu);
    result = std::move(status);
    open = true;
  }
};
// The graph constructs GatedPassThrough itself, so the test reaches the running node only through
// this global.
Gate gate;

class GatedPassThrough : public PassThrough {
 protected:
  // Await releases gate.mu while it waits and takes it back once open is true. After the gate
  // opens, every later call passes straight through and returns the same result.
  absl::Status BeforeForwarding() override {
    absl::MutexLock lock(&gate.mu);
    gate.mu.Await(absl::Condition(&gate.open));
    return gate.result;
  }
};
REGISTER_CALCULATOR(GatedPassThrough);

// Feeds "in" from a thread of its own, counting the packets it got in.
class Feeder {
 public:
  // thread_ is declared after added_ and status_, so both are constructed before the thread starts
  // and can use them.
  Feeder(CalculatorGraph* graph, int count)
      : thread_([this, graph, count] {
          // Feeds value i at timestamp i, for i from 1 to count. It stops at the first refused
          // packet and keeps that packet's status.
          for (int i = 1; i <= count; ++i) {
            absl::Status status = graph->AddPacketToInputStream(
                "in", MakePacket<int>(i).At(Timestamp(i)));
            if (!status.ok()) {
              status_ = status;
              return;
            }
            // Counted only after the call returned Ok, so a call blocked by throttling, or one
            // that fails, is never counted.
            ++added_;
          }
        }) {}
  // Joining here avoids destroying a joinable std::thread, which would call std::terminate, when
  // an ASSERT leaves the test early.
  ~Feeder() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `count` packets got in, and a little longer.
  bool WaitForAdded(int count) {
    // Polls every 5 ms for at most 2000 rounds, about 10 seconds. The extra 50 ms then gives a
    // packet beyond count the chance to get in, so the equality fails when throttling lets too
    // many through as well as when too few arrive.
    for (int i = 0; i < 2000 && added_ < count; ++i) {
      absl::SleepFor(absl::Milliseconds(5));
    }
    absl::SleepFor(absl::Milliseconds(50));
    return added_ == count;
  }
  int added() const { return added_; }
  // status_ is a plain Status written by the feeding thread, so it may be read only after Join.
  const absl::Status& status() const { return status_; }  // after Join

 private:
  // Atomic because the test thread polls it while the feeding thread increments it.
  std::atomic<int> added_{0};
  absl::Status status_;
  std::thread thread_;
};

// A single gated node whose input queue holds 3 packets. Its first packet holds the node in
// Process until the test opens the gate.
constexpr char kGatedGraph[] = R"pb(
  input_stream: "in"
  output_stream: "out"
  max_queue_size: 3
  node { calculator: "GatedPassThrough" input_stream: "in" output_stream: "out" }
)pb";

// The queue limit is the configured one (100 when unset), raised by a
// node's buffer-size hint.
TEST(CalculatorGraphThrottlingTest, FeederBlocksAtTheQueueLimitUntilDrained) {
  // limit is the queue size the feeder is expected to block at.
  struct Case {
    int max_queue_size;
    int buffer_size_hint;
    int limit;
  };
  // The cases are: {3,0,3} uses the configured size; {0,0,100} treats 0 as unset and uses 100;
  // {3,6,6} lets a larger hint raise the limit; {-1,5,5} gives 5 with the hint; {8,5,8} shows a
  // smaller hint does not lower it.
  for (const Case& c : std::vector<Case>{
           {3, 0, 3}, {0, 0, 100}, {3, 6, 6}, {-1, 5, 5}, {8, 5, 8}}) {
    SCOPED_TRACE(absl::StrCat(c.max_queue_size, " ", c.buffer_size_hint));
    // The gate is global, so each case closes it again before its graph starts.
    gate.Reset();
    kavemi::CalculatorGraphConfig config = ParseConfig(kGatedGraph);
    config.set_max_queue_size(c.max_queue_size);
    config.mutable_node(0)->set_buffer_size_hint(c.buffer_size_hint);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(config).ok());
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Twenty packets past the limit make sure the feeder really blocks; for example, limit 3 gives
    // a total of 23.
    const int total = c.limit + 20;
    Feeder feeder(&graph, total);
    // One packet is in Process, the full queue holds the others.
    EXPECT_TRUE(feeder.WaitForAdded(c.limit + 1)) << feeder.added();
    // Opening the gate drains the queue, which must unblock the feeder so it can add everything.
    gate.Open(absl::OkStatus());
    // Joining before closing the sources makes sure every packet was fed before the run is told to
    // end.
    feeder.Join();
    EXPECT_TRUE(feeder.status().ok()) << feeder.status();
    EXPECT_EQ(feeder.added(), total);
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    // No packet was lost while the feeder was blocked.
    EXPECT_EQ(collector.Values().size(), static_cast<size_t>(total));
  }
}

// Checks that a node error wakes a feeder blocked on a full queue and hands it the graph's error.
TEST(CalculatorGraphThrottlingTest, ErrorWakesABlockedFeeder) {
  gate.Reset();
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kGatedGraph)).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  Feeder feeder(&graph, 20);
  // Four packets get in: one held in Process and three queued. The fifth call blocks.
  ASSERT_TRUE(feeder.WaitForAdded(4)) << feeder.added();
  // The held Process call returns DataLoss, which becomes an error of the run and must release the
  // blocked feeding call.
  gate.Open(absl::DataLossError("bad frame"));
  feeder.Join();
  // The feeder's status keeps the node's code. Its message carries the "Graph has errors: " prefix
  // followed by the node's message.
  EXPECT_EQ(feeder.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_THAT(std::string(feeder.status().message()), StartsWith("Graph has errors: "));
  EXPECT_THAT(std::string(feeder.status().message()), HasSubstr("bad frame"));
  // WaitUntilDone reports the same code, under its own "CalculatorGraph::Run() failed: " prefix.
  const absl::Status status = graph.WaitUntilDone();
  EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss);
  EXPECT_THAT(std::string(status.message()), StartsWith("CalculatorGraph::Run() failed: "));
}

// The run ends while the feeder waits and the host cleans it up at once:
// the feeder must neither read the discarded throttling state nor report
// its packet as accepted. Repeated on one graph, which also reruns it.
TEST(CalculatorGraphThrottlingTest, CleanupWhileAFeederWaitsFailsTheFeeder) {
  // One graph is reused for all ten runs, so any throttling state left from a previous run would
  // show up as a failure in a later one.
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kGatedGraph)).ok());
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    gate.Reset();
    ASSERT_TRUE(graph.StartRun({}).ok());
    Feeder feeder(&graph, 20);
    // As in the previous test: one packet is held in Process, three are queued, and the fifth call
    // blocks.
    ASSERT_TRUE(feeder.WaitForAdded(4)) << feeder.added();
    gate.Open(absl::DataLossError("bad frame"));
    // WaitUntilDone can return and clean up the run while the feeder is still blocked inside
    // AddPacketToInputStream.
    EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kDataLoss);
    feeder.Join();
    EXPECT_FALSE(feeder.status().ok());
    // Only the four accepted packets count; the blocked call must return an error, never Ok.
    EXPECT_EQ(feeder.added(), 4);
  }
}

// Joins "A" and "B" at equal timestamps into their sum.
class Join : public CalculatorBase {
 public:
  // Both inputs must carry int, and the sum is emitted on the single untagged output.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("A", 0).Set<int>();
    cc->Inputs().Get("B", 0).Set<int>();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  // The node may be called when only one of the inputs has a packet at the timestamp. Only when
  // both are present is the sum emitted; for example, A = 3 and B = 30 at timestamp 3 emit 33.
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& a = cc->Inputs().Get("A", 0).Value();
    const Packet& b = cc->Inputs().Get("B", 0).Value();
    if (!a.IsEmpty() && !b.IsEmpty()) {
      cc->Outputs().Get("", 0).AddPacket(
          MakePacket<int>(a.Get<int>() + b.Get<int>())
              .At(cc->InputTimestamp()));
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(Join);

// "a" is fed far ahead of "b": the join's queue for "a" fills while the
// join waits for "b", and nothing else can run.
TEST(CalculatorGraphThrottlingTest, DeadlockGrowsTheQueueOrIsReported) {
  // Without deadlock reporting, the throttled queue must grow past its limit; with reporting on,
  // the graph must fail instead.
  for (const bool report_deadlock : {false, true}) {
    SCOPED_TRACE(report_deadlock);
    kavemi::CalculatorGraphConfig config = ParseConfig(R"pb(
      input_stream: "a"
      input_stream: "b"
      output_stream: "sum"
      max_queue_size: 2
      node {
        name: "join"
        calculator: "Join"
        input_stream: "A:a"
        input_stream: "B:b"
        output_stream: "sum"
      }
    )pb");
    // The rest of the config is the same in both iterations; only this flag changes.
    config.set_report_deadlock(report_deadlock);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(config).ok());
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("sum", collector.Callback()).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    absl::Status status;
    // Feeds a at timestamps 1 to 6, twice the queue size of 2, and stops at the first refusal.
    for (int i = 1; i <= 6 && status.ok(); ++i) {
      status = graph.AddPacketToInputStream(
          "a", MakePacket<int>(i).At(Timestamp(i)));
    }
    // With report_deadlock off, the queue for "a" grew past 2, so all six feeds succeeded.
    if (!report_deadlock) {
      ASSERT_TRUE(status.ok()) << status;
      // b carries 10*i at timestamp i, so each sum is 11*i, giving 11 through 66.
      for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(graph
                        .AddPacketToInputStream(
                            "b", MakePacket<int>(10 * i).At(Timestamp(i)))
                        .ok());
      }
      ASSERT_TRUE(graph.CloseAllPacketSources().ok());
      ASSERT_TRUE(graph.WaitUntilDone().ok());
      EXPECT_THAT(collector.Values(), ElementsAre(11, 22, 33, 44, 55, 66));
      continue;
    }
    // Names both the throttled stream "a" and the waiting node "join".
    const std::string message =
        "Detected a deadlock due to input throttling for input stream: "
        "\"a\" of a node \"join\". All calculators are idle while packet "
        "sources remain active and throttled.  Consider adjusting "
        "\"max_queue_size\" or \"report_deadlock\".";
    // The deadlock error has code kUnavailable and reaches the feeder with the usual prefix.
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(status.message()), StartsWith("Graph has errors: "));
    EXPECT_THAT(std::string(status.message()), HasSubstr(message));
    // The sources are still open after the error, so the test closes them before WaitUntilDone.
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    // The run ends with the same deadlock error.
    status = graph.WaitUntilDone();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(status.message()), HasSubstr(message));
  }
}

// A max_queue_size of -1 with no buffer-size hint means no queue limit at all.
TEST(CalculatorGraphThrottlingTest, UnlimitedQueuesNeverThrottle) {
  kavemi::CalculatorGraphConfig config = ParseConfig(kGatedGraph);
  config.set_max_queue_size(-1);
  gate.Reset();
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The gate stays closed, so only an unthrottled graph lets all 200 packets in and lets Join
  // return.
  Feeder feeder(&graph, 200);
  feeder.Join();
  EXPECT_EQ(feeder.added(), 200);
  // Opening the gate drains the queue so the run can end Ok.
  gate.Open(absl::OkStatus());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

// A source emitting 1, 2, ... kSourcePackets, counting what it emitted; its
// consumer records the most packets ever queued behind the one it takes.
constexpr int kSourcePackets = 200;
// The last value the source emitted. It is set before AddPacket, so it counts the packet being
// added.
std::atomic<int> source_emitted{0};
// The highest count seen of packets emitted but not yet taken by the consumer.
std::atomic<int> most_queued{0};
// With no inputs, the graph keeps calling Process as a source. StatusStop after the last packet
// ends the source without failing the run.
class LimitProbeSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (next_ > kSourcePackets) return tool::StatusStop();
    // Written before AddPacket, so the consumer never sees a packet whose value is larger than
    // source_emitted.
    source_emitted = next_;
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(next_).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }

 private:
  // The value to emit next; it runs from 1 to kSourcePackets.
  int next_ = 1;
};
REGISTER_CALCULATOR(LimitProbeSource);

class LimitProbeConsumer : public PassThrough {
 protected:
  absl::Status BeforeForwarding() override {
    // taken_ counts calls so far, including this one. Process calls for one node run one at a time
    // here, so the member needs no lock.
    ++taken_;
    // Packets emitted but not yet taken; for example, with 5 emitted and 2 taken, 3 wait behind
    // the packet now in Process.
    const int queued = source_emitted - taken_;
    // Raises most_queued to queued unless it already holds a higher value. A failed
    // compare_exchange_weak reloads most, so the loop ends once queued is no longer higher or the
    // store has succeeded.
    int most = most_queued;
    while (queued > most && !most_queued.compare_exchange_weak(most, queued)) {
    }
    // Slower than the source, so that its queue fills.
    absl::SleepFor(absl::Microseconds(50));
    return absl::OkStatus();
  }

 private:
  // The number of Process calls of this instance so far.
  int taken_ = 0;
};
REGISTER_CALCULATOR(LimitProbeConsumer);

// A source is held while its consumer's queue is full and released as it
// drains: it never runs ahead of the limit, and every packet arrives.
TEST(CalculatorGraphThrottlingTest, SourceNeverRunsPastTheQueueLimit) {
  // Both thread counts let the source and the consumer run at the same time, so the limit is what
  // holds the source back.
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    // The probe counters are globals, so each iteration starts them at zero.
    source_emitted = 0;
    most_queued = 0;
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(absl::StrCat(
                        "output_stream: \"out\" max_queue_size: 3 ",
                        "executor { type: \"ThreadPoolExecutor\" options { "
                        "[kavemi.ThreadPoolExecutorOptions.ext] { num_threads: ",
                        threads,
                        " } } } "
                        "node { calculator: \"LimitProbeSource\" "
                        "output_stream: \"s\" } "
                        "node { calculator: \"LimitProbeConsumer\" "
                        "input_stream: \"s\" output_stream: \"out\" }")))
                    .ok());
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
    // Run() fits here because the graph has no graph input streams. It returns once the source has
    // stopped and every packet has been processed.
    ASSERT_TRUE(graph.Run({}).ok());
    // Every one of the 200 packets arrived, and in emission order.
    ASSERT_EQ(collector.Values().size(), static_cast<size_t>(kSourcePackets));
    for (int i = 0; i < kSourcePackets; ++i) {
      ASSERT_EQ(collector.Values()[i], i + 1);
    }
    // The queue behind the consumer never held more than max_queue_size packets.
    EXPECT_LE(most_queued, 3);
  }
}

// Emits one packet at timestamp 1.
class OneShot : public CalculatorBase {
 public:
  // Declares one int output and no inputs, so the graph calls Process as a source.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The second call stops the source, so each run emits exactly one packet, at timestamp 1.
    if (done_) return tool::StatusStop();
    done_ = true;
    cc->Outputs().Get("", 0).AddPacket(MakePacket<int>(1).At(Timestamp(1)));
    return absl::OkStatus();
  }

 private:
  // A per-instance flag; each run builds new calculator instances, so each run emits once.
  bool done_ = false;
};
REGISTER_CALCULATOR(OneShot);

// Fails with the status code given as side packet "CODE" (0: succeeds),
// once every such node of the graph is inside Process.
absl::Mutex barrier_mu;
// Never reset. Each run adds exactly two, so testing for an even count still works across reruns:
// the first arrival of a run makes it odd and the second makes it even.
int barrier_count ABSL_GUARDED_BY(barrier_mu) = 0;
// Used to make two nodes fail within the same run, so the graph has to combine their errors.
class FailTogether : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->InputSidePackets().Get("CODE", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    {
      absl::MutexLock lock(&barrier_mu);
      // Arrivals are counted under barrier_mu, and the check below reads the count under the same
      // lock.
      ++barrier_count;
      auto all_in = [] {
        barrier_mu.AssertHeld();
        return barrier_count % 2 == 0;
      };
      // Waits for the other node for up to 10 seconds, then fails anyway, so a missing partner
      // shows up as a wrong result and not a hang.
      barrier_mu.AwaitWithTimeout(absl::Condition(&all_in),
                                  absl::Seconds(10));
    }
    // The status code is taken from the side packet.
    const int code = cc->InputSidePackets().Get("CODE", 0).Get<int>();
    // A status built with code kOk is an OK status and drops its message, so the case with code 0
    // succeeds.
    return absl::Status(static_cast<absl::StatusCode>(code),
                        absl::StrCat("failure ", code));
  }
};
REGISTER_CALCULATOR(FailTogether);

// Three threads let OneShot's tick reach both FailTogether nodes, and let both be inside Process
// at the same time.
TEST(CalculatorGraphErrorTest, FailuresCombineAndTheGraphRunsAgain) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(R"pb(
                executor {
                  options {
                    [kavemi.ThreadPoolExecutorOptions.ext] { num_threads: 3 }
                  }
                }
                node { calculator: "OneShot" output_stream: "tick" }
                node {
                  name: "first"
                  calculator: "FailTogether"
                  input_stream: "tick"
                  input_side_packet: "CODE:code_first"
                }
                node {
                  name: "second"
                  calculator: "FailTogether"
                  input_stream: "tick"
                  input_side_packet: "CODE:code_second"
                }
              )pb"))
                  .ok());
  // combined is the code the graph reports when first and second fail together.
  struct Case {
    absl::StatusCode first;
    absl::StatusCode second;
    absl::StatusCode combined;
  };
  // Two equal codes keep that code; DataLoss together with Aborted combines into kUnknown; two OK
  // codes give an OK run.
  for (const Case& c : std::vector<Case>{
           {absl::StatusCode::kDataLoss, absl::StatusCode::kDataLoss,
            absl::StatusCode::kDataLoss},
           {absl::StatusCode::kDataLoss, absl::StatusCode::kAborted,
            absl::StatusCode::kUnknown},
           {absl::StatusCode::kOk, absl::StatusCode::kOk,
            absl::StatusCode::kOk},
       }) {
    SCOPED_TRACE(static_cast<int>(c.second));
    // Each rerun passes new side packets, which set the codes the two nodes fail with.
    const absl::Status status =
        graph.Run({{"code_first", MakePacket<int>(static_cast<int>(c.first))},
                   {"code_second",
                    MakePacket<int>(static_cast<int>(c.second))}});
    EXPECT_EQ(status.code(), c.combined);
    if (status.ok()) continue;
    // The message is split into a header line and one line per failing node, which gives 3 lines
    // for two failures.
    const std::vector<std::string> lines =
        absl::StrSplit(status.message(), '\n');
    ASSERT_EQ(lines.size(), 3u) << status;
    EXPECT_EQ(lines[0], "CalculatorGraph::Run() failed: ");
    std::vector<std::string> nodes;
    // Both node lines must name a Process failure, and together they must name each of the two
    // nodes once.
    for (int i = 1; i < 3; ++i) {
      EXPECT_THAT(lines[i], HasSubstr("Calculator::Process() for node "));
      nodes.push_back(absl::StrContains(lines[i], "\"first\"") ? "first"
                                                               : "second");
    }
    EXPECT_NE(nodes[0], nodes[1]);
  }
}

// Records, in Open, the side packet and the headers of both inputs; passes
// input 0 on with the side packet and its header added.
struct Opened {
  // The value of side packet SP that Open saw.
  int side_packet = 0;
  // The int header of input 0 that Open saw.
  int header = 0;
  // Whether input 1 had no header in Open; the test supplies a header for "in" only.
  bool second_header_empty = false;
};
// Global because the graph creates HeaderReader itself; the test resets it before the run it
// checks.
Opened opened;
class HeaderReader : public CalculatorBase {
 public:
  // Two untagged inputs at indexes 0 and 1, plus a required side packet SP.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).Set<int>();
    cc->Inputs().Get("", 1).Set<int>();
    cc->InputSidePackets().Get("SP", 0).Set<int>();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  // Side packets and stream headers are already available in Open, before any Process call.
  absl::Status Open(CalculatorContext* cc) override {
    opened.side_packet = cc->InputSidePackets().Get("SP", 0).Get<int>();
    opened.header = cc->Inputs().Get("", 0).Header().Get<int>();
    opened.second_header_empty = cc->Inputs().Get("", 1).Header().IsEmpty();
    return absl::OkStatus();
  }
  // Only input 0 is forwarded. When it is empty at the timestamp, nothing is emitted, so a packet
  // on input 1 alone produces no output.
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& input = cc->Inputs().Get("", 0).Value();
    if (input.IsEmpty()) return absl::OkStatus();
    // Packet 1, side packet 100 and header 7 give 108 at the input's timestamp.
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(input.Get<int>() + opened.side_packet + opened.header)
            .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(HeaderReader);

// A missing side packet must be refused before the run, and a later start with the side packet and
// headers must deliver both.
TEST(CalculatorGraphTest, SidePacketsAndStreamHeadersReachTheNodes) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(R"pb(
                input_stream: "in"
                input_stream: "in2"
                output_stream: "out"
                node {
                  calculator: "HeaderReader"
                  input_stream: "in"
                  input_stream: "in2"
                  input_side_packet: "SP:sp"
                  output_stream: "out"
                }
              )pb"))
                  .ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  // A missing side packet fails the preparation; the graph stays usable.
  EXPECT_FALSE(graph.StartRun({}).ok());

  // Resetting here makes the checks below see only what the successful run's Open recorded.
  opened = Opened();
  // The second map supplies stream headers: "in" gets header 7 and "in2" gets none.
  ASSERT_TRUE(graph
                  .StartRun({{"sp", MakePacket<int>(100)}},
                            {{"in", MakePacket<int>(7)}})
                  .ok());
  // One packet at timestamp 1 on "in" yields the single output 108.
  ASSERT_TRUE(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1)))
          .ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(opened.side_packet, 100);
  EXPECT_EQ(opened.header, 7);
  EXPECT_TRUE(opened.second_header_empty);
  EXPECT_THAT(collector.Values(), ElementsAre(108));
}

// Adds side packets "A" and "B" to every input packet.
class AddSidePackets : public CalculatorBase {
 public:
  // One int input plus two required int side packets, A and B.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).Set<int>();
    cc->InputSidePackets().Get("A", 0).Set<int>();
    cc->InputSidePackets().Get("B", 0).Set<int>();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  // Sums the input with both side packets; the output keeps the input's timestamp.
  absl::Status Process(CalculatorContext* cc) override {
    const int sum = cc->Inputs().Get("", 0).Get<int>() +
                    cc->InputSidePackets().Get("A", 0).Get<int>() +
                    cc->InputSidePackets().Get("B", 0).Get<int>();
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(sum).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(AddSidePackets);

// One generator runs once at initialisation, the other before every run.
TEST(CalculatorGraphTest, GeneratorsMakeSidePacketsForEveryRun) {
  // "base" is supplied at Initialize, so the generator that reads it can run then; "per_run" only
  // arrives with each StartRun.
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                                input_stream: "in"
                                output_stream: "out"
                                packet_generator {
                                  packet_generator: "AddOneGenerator"
                                  input_side_packet: "base"
                                  output_side_packet: "base_plus_one"
                                }
                                packet_generator {
                                  packet_generator: "AddOneGenerator"
                                  input_side_packet: "per_run"
                                  output_side_packet: "per_run_plus_one"
                                }
                                node {
                                  calculator: "AddSidePackets"
                                  input_stream: "in"
                                  input_side_packet: "A:base_plus_one"
                                  input_side_packet: "B:per_run_plus_one"
                                  output_stream: "out"
                                }
                              )pb"),
                              {{"base", MakePacket<int>(100)}})
                  .ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  // The per-run generator must run again on each StartRun, so each run sees its own per_run.
  for (int per_run : {10, 20}) {
    SCOPED_TRACE(per_run);
    collector.Clear();
    // Supplies only per_run; base is already known from Initialize.
    ASSERT_TRUE(graph.StartRun({{"per_run", MakePacket<int>(per_run)}}).ok());
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1)))
            .ok());
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    // Input 1 plus base 100 plus one, plus per_run plus one; for per_run 20 that is 1 + 101 + 21 =
    // 123.
    EXPECT_THAT(collector.Values(), ElementsAre(1 + 101 + per_run + 1));
  }
  // A side packet given twice is refused and leaves the graph runnable.
  EXPECT_EQ(graph.StartRun({{"per_run", MakePacket<int>(1)},
                            {"base", MakePacket<int>(1)}})
                .code(),
            absl::StatusCode::kAlreadyExists);
  // After the kAlreadyExists refusal, the same graph starts and ends Ok.
  ASSERT_TRUE(graph.StartRun({{"per_run", MakePacket<int>(1)}}).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

// Services for the service tests: one only the host can provide, one the
// graph can make itself.
constexpr GraphService<int> kHostOnlyService("test::HostOnly");
// The object kMadeByGraphService creates when the host supplies none.
struct MadeByGraph {
  int value = 42;
};
}  // namespace
// Declared outside the anonymous namespace, because an explicit specialisation cannot be declared
// inside a nested unnamed namespace. It returns a new MadeByGraph, so the value read in Open is
// 42.
template <>
absl::StatusOr<Packet> GraphService<MadeByGraph>::CreateDefaultObject() const {
  return MakePacket<std::shared_ptr<MadeByGraph>>(
      std::make_shared<MadeByGraph>());
}
namespace {
// This flag lets the graph fall back on CreateDefaultObject when no packet was set for the
// service.
constexpr GraphService<MadeByGraph> kMadeByGraphService(
    "test::MadeByGraph", GraphServiceBase::kAllowDefaultInitialization);

// What the service users saw in Open: -1 when the service was unavailable.
int host_service_value = 0;
// The value MadeByGraph held in Open, or -1 when unavailable.
int made_service_value = 0;
// kOptional chooses at compile time whether kHostOnlyService is optional; kMadeByGraphService is
// always requested as required.
template <bool kOptional>
class ServiceUser : public CalculatorBase {
 public:
  // The SetAny input gives the node a stream, so the graph opens it during a run that the test
  // drives through "in".
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    auto& request = cc->UseService(kHostOnlyService);
    if (kOptional) request.Optional();
    cc->UseService(kMadeByGraphService);
    return absl::OkStatus();
  }
  // Open runs during StartRun, so both values are set by the time the run has started.
  absl::Status Open(CalculatorContext* cc) override {
    ServiceBinding<int> host = cc->Service(kHostOnlyService);
    // A missing optional service is written as -1, not read.
    host_service_value = host.IsAvailable() ? host.GetObject() : -1;
    ServiceBinding<MadeByGraph> made = cc->Service(kMadeByGraphService);
    made_service_value = made.IsAvailable() ? made.GetObject().value : -1;
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
using OptionalServiceUser = ServiceUser<true>;
using RequiredServiceUser = ServiceUser<false>;
// The two aliases are registered as separate calculators, each named as written.
REGISTER_CALCULATOR(OptionalServiceUser);
REGISTER_CALCULATOR(RequiredServiceUser);

// Checks which starts succeed and which services the node sees, depending on whether the host
// supplied kHostOnlyService and whether the node marks it optional.
TEST(CalculatorGraphServiceTest, RequiredAndOptionalServices) {
  struct Case {
    const char* calculator;
    bool host_provides;
    bool starts;
    int host_value;
  };
  // The cases: optional and missing starts and sees -1; provided starts and sees 5 in both
  // variants; required and missing fails to start, so Open never runs and the value stays 0.
  for (const Case& c : std::vector<Case>{
           {"OptionalServiceUser", false, true, -1},
           {"OptionalServiceUser", true, true, 5},
           {"RequiredServiceUser", true, true, 5},
           {"RequiredServiceUser", false, false, 0},
       }) {
    SCOPED_TRACE(absl::StrCat(c.calculator, " ", c.host_provides));
    // Reset before every case, so the value checked comes from this case's Open.
    host_service_value = 0;
    made_service_value = 0;
    CalculatorGraph graph;
    if (c.host_provides) {
      // The service packet is set on the graph before Initialize.
      ASSERT_TRUE(graph
                      .SetServicePacket(kHostOnlyService,
                                        MakePacket<std::shared_ptr<int>>(
                                            std::make_shared<int>(5)))
                      .ok());
    }
    // The node's calculator is left out of the text and set from the case below.
    kavemi::CalculatorGraphConfig config =
        ParseConfig("input_stream: 'in' node { name: 'user' input_stream: 'in' }");
    config.mutable_node(0)->set_calculator(c.calculator);
    ASSERT_TRUE(graph.Initialize(config).ok());
    const absl::Status status = graph.StartRun({});
    if (!c.starts) {
      // A required service the host did not supply and that cannot be default-created fails
      // StartRun with kInternal and this exact message.
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_EQ(status.message(),
                "Service \"test::HostOnly\", required by node user, was not "
                "provided and cannot be created: Graph service "
                "'test::HostOnly' does not support default initialization");
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    EXPECT_EQ(host_service_value, c.host_value);
    // The graph default-creates MadeByGraph in every case that starts, whatever the host supplied.
    EXPECT_EQ(made_service_value, 42);
  }
}

// Remembers the threads that ran it.
absl::Mutex threads_mu;
// One entry per Process call, holding the thread that ran it.
std::vector<std::thread::id> process_threads ABSL_GUARDED_BY(threads_mu);
class ThreadRecorder : public PassThrough {
 protected:
  // Records the calling thread before forwarding, under threads_mu, because calls can come from
  // several workers.
  absl::Status BeforeForwarding() override {
    absl::MutexLock lock(&threads_mu);
    process_threads.push_back(std::this_thread::get_id());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ThreadRecorder);

// With the application thread executor, node work must run only inside calls the host makes, and
// on the host's thread.
TEST(CalculatorGraphExecutorTest, ApplicationThreadRunsNodesInTheHostsWaits) {
  {
    // process_threads is global, so it is cleared before this graph runs.
    absl::MutexLock lock(&threads_mu);
    process_threads.clear();
  }
  CalculatorGraph graph;
  // max_queue_size 3 means the fourth queued packet makes the feeding call itself wait.
  ASSERT_TRUE(graph.Initialize(ParseConfig(R"pb(
                input_stream: "in"
                output_stream: "out"
                max_queue_size: 3
                executor { type: "ApplicationThreadExecutor" }
                node {
                  calculator: "ThreadRecorder"
                  input_stream: "in"
                  output_stream: "out"
                }
              )pb"))
                  .ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // An ASSERT inside the lambda returns from the lambda only, so the test body carries on after a
  // failed feed.
  auto feed = [&graph](int from, int to) {
    for (int i = from; i <= to; ++i) {
      ASSERT_TRUE(graph
                      .AddPacketToInputStream(
                          "in", MakePacket<int>(i).At(Timestamp(i)))
                      .ok());
    }
  };
  // Two packets stay below the limit of 3, so no host call has run node work yet.
  feed(1, 2);
  // Nothing runs before the host waits.
  EXPECT_TRUE(collector.Values().empty());
  // Past the queue limit, the feeding call itself waits and runs the work.
  feed(3, 10);
  // Feeding past the limit ran queued work inside the feeding calls, so some output has arrived.
  EXPECT_FALSE(collector.Values().empty());
  // WaitUntilIdle runs the rest on this thread.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  EXPECT_THAT(collector.Values(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  absl::MutexLock lock(&threads_mu);
  // Every one of the ten Process calls ran on the test's own thread.
  ASSERT_EQ(process_threads.size(), 10u);
  for (const std::thread::id& id : process_threads) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

// A chain of `length` ThreadRecorder nodes from "in" to "out" on a default
// executor of `threads` workers.
std::string RecorderChain(int length, int threads, int max_queue_size) {
  // The pool's size is set through the ThreadPoolExecutorOptions extension.
  std::string text = absl::StrCat(
      "input_stream: \"in\" output_stream: \"out\" max_queue_size: ",
      max_queue_size,
      " executor { type: \"ThreadPoolExecutor\" options { "
      "[kavemi.ThreadPoolExecutorOptions.ext] { num_threads: ",
      threads, " } } }");
  // Node i reads "in" or "s<i>" and writes "out" or "s<i+1>"; for example, length 3 gives in ->
  // s1, s1 -> s2, s2 -> out.
  for (int i = 0; i < length; ++i) {
    absl::StrAppend(&text, " node { calculator: \"ThreadRecorder\" ",
                    "input_stream: \"", i == 0 ? "in" : absl::StrCat("s", i),
                    "\" output_stream: \"",
                    i == length - 1 ? "out" : absl::StrCat("s", i + 1),
                    "\" }");
  }
  return text;
}

// Eight chained nodes on four workers, with the queue limit of 100 never reached by one packet.
TEST(CalculatorGraphExecutorTest, APacketCrossesAChainOnOneWorker) {
  // Handing each node's invocation to another worker would cost a thread
  // wake-up per node.
  CalculatorGraph graph;
  // The queue size of 100 means no throttling takes part here.
  ASSERT_TRUE(graph.Initialize(ParseConfig(RecorderChain(8, 4, 100))).ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The opening's executor tasks outlive the items they came for; one still
  // pending could take a node of the first packet on another worker.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  // Five packets, each fed alone and awaited, so each packet's eight calls can be checked apart
  // from the others.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    {
      absl::MutexLock lock(&threads_mu);
      process_threads.clear();
    }
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
            .ok());
    // After idle, the packet has passed all eight nodes.
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
    absl::MutexLock lock(&threads_mu);
    // All eight calls for this packet ran on one thread.
    ASSERT_EQ(process_threads.size(), 8u);
    for (const std::thread::id& id : process_threads) {
      EXPECT_EQ(id, process_threads.front());
    }
    // That thread is a pool worker, not the feeding thread.
    EXPECT_NE(process_threads.front(), std::this_thread::get_id());
  }
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(collector.Values(), ElementsAre(0, 1, 2, 3, 4));
}

TEST(CalculatorGraphExecutorTest, ThrottledChainOnSharedWorkersKeepsOrder) {
  // Workers that go on with the next queued item share every node's work;
  // nothing may be lost, run twice or reordered, whatever the worker count.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    CalculatorGraph graph;
    // A queue size of 2 on a five-node chain makes the feeding call block often, so workers switch
    // between nodes.
    ASSERT_TRUE(
        graph.Initialize(ParseConfig(RecorderChain(5, threads, 2))).ok());
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    std::vector<int> expected;
    // Three hundred packets; the observer must see 0 to 299 exactly once and in order.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(graph
                      .AddPacketToInputStream(
                          "in", MakePacket<int>(i).At(Timestamp(i)))
                      .ok());
      expected.push_back(i);
    }
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    EXPECT_EQ(collector.Values(), expected);
  }
}

TEST(CalculatorGraphExecutorTest, APacketFedAtAnyPointOfAWaitGetsAWorker) {
  // A worker that ran dry spins, then yields, then sleeps; a packet fed in
  // any of these, or as one ends, must be taken without a later packet to
  // push it along.
  const std::vector<absl::Duration> gaps = {
      absl::ZeroDuration(),   absl::Microseconds(3),   absl::Microseconds(15),
      absl::Microseconds(60), absl::Microseconds(250), absl::Milliseconds(2)};
  // The six gaps repeat five times, giving 30 packets per thread count.
  constexpr int kRounds = 5;
  // With one thread the only worker must wake itself; with three, any idle worker may take the
  // packet.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    CalculatorGraph graph;
    ASSERT_TRUE(
        graph.Initialize(ParseConfig(RecorderChain(3, threads, 100))).ok());
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    std::vector<int> expected;
    // Packet i waits out gap i % 6 before it is fed; for example, packet 7 follows a 3 microsecond
    // gap.
    for (int i = 0; i < kRounds * static_cast<int>(gaps.size()); ++i) {
      // Busy-waits: a sleep overshoots the short gaps many times over.
      const absl::Time feed_at = absl::Now() + gaps[i % gaps.size()];
      // The empty loop spins until the gap has passed.
      while (absl::Now() < feed_at) {
      }
      ASSERT_TRUE(
          graph
              .AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
              .ok());
      expected.push_back(i);
      // Each packet gets up to 30 seconds to pass the three nodes without a later packet arriving.
      const absl::Time give_up = absl::Now() + absl::Seconds(30);
      while (collector.Values().size() < expected.size() &&
             absl::Now() < give_up) {
        std::this_thread::yield();
      }
      // After each packet, the observer must hold exactly the packets fed so far, in order.
      ASSERT_EQ(collector.Values(), expected)
          << "after a gap of " << gaps[i % gaps.size()];
    }
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
  }
}

// Forwards only once `expected` Rendezvous invocations are in Process at
// the same time, which they can be only on different workers.
struct RendezvousState {
  // The condition passed to Await; it is evaluated with mu held.
  bool AllArrived() const { return arrived >= expected; }
  absl::Mutex mu;
  // Calls that have reached BeforeForwarding, counted under mu.
  int arrived = 0;
  // How many calls must be inside at once before any may forward; each test sets it before its
  // run.
  int expected = 0;
};
// Global, so the test can reset it before each case.
RendezvousState rendezvous;
class Rendezvous : public PassThrough {
 protected:
  // Each call counts itself and then waits, releasing mu, until expected calls have arrived. Two
  // calls can meet here only if two workers run them at the same time.
  absl::Status BeforeForwarding() override {
    absl::MutexLock lock(&rendezvous.mu);
    ++rendezvous.arrived;
    // Only a lost worker keeps the others waiting this long.
    if (!rendezvous.mu.AwaitWithTimeout(
            absl::Condition(&rendezvous, &RendezvousState::AllArrived),
            absl::Seconds(60))) {
      // After 60 seconds the node fails, so a lost worker shows up as a failed run and not a hang.
      return absl::DeadlineExceededError("the other node never ran");
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(Rendezvous);

// With two workers, both Rendezvous nodes must be running at once for either of them to forward.
TEST(CalculatorGraphExecutorTest, WorkNoRunningWorkerReachesGetsAWorker) {
  // A worker keeps its chain's next node for itself, but what it cannot
  // reach while its node runs goes to another worker.
  struct Case {
    const char* name;
    const char* nodes;
    std::vector<std::string> inputs;
  };
  // In the first case one node fans out to two Rendezvous nodes; in the second, two graph inputs
  // feed one Rendezvous each.
  const std::vector<Case> cases = {
      {"two branches fed by one node",
       R"(node { calculator: "PassThrough" input_stream: "a" output_stream: "s" }
          node { calculator: "Rendezvous" input_stream: "s" output_stream: "x" }
          node { calculator: "Rendezvous" input_stream: "s" output_stream: "y" })",
       {"a"}},
      {"a second graph input while a node runs",
       R"(node { calculator: "Rendezvous" input_stream: "a" output_stream: "x" }
          node { calculator: "Rendezvous" input_stream: "b" output_stream: "y" })",
       {"a", "b"}},
  };
  // Each case builds its own graph, which declares both "a" and "b" even when the case feeds only
  // "a".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Reset under the lock, so the previous case's arrivals do not count.
      absl::MutexLock lock(&rendezvous.mu);
      rendezvous.arrived = 0;
      rendezvous.expected = 2;
    }
    CalculatorGraph graph;
    // The pool has exactly two workers, so both must end up running a Rendezvous node.
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(absl::StrCat(
                        "input_stream: \"a\" input_stream: \"b\" ",
                        "executor { type: \"ThreadPoolExecutor\" options { ",
                        "[kavemi.ThreadPoolExecutorOptions.ext] { ",
                        "num_threads: 2 } } } ", c.nodes)))
                    .ok());
    Collector x;
    Collector y;
    ASSERT_TRUE(graph.ObserveOutputStream("x", x.Callback()).ok());
    ASSERT_TRUE(graph.ObserveOutputStream("y", y.Callback()).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Every input in the case gets value 7 at timestamp 7.
    for (const std::string& input : c.inputs) {
      ASSERT_TRUE(graph
                      .AddPacketToInputStream(
                          input, MakePacket<int>(7).At(Timestamp(7)))
                      .ok());
    }
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    // Each branch forwarded its packet, which happens only if both Rendezvous calls met.
    EXPECT_THAT(x.Values(), ElementsAre(7));
    EXPECT_THAT(y.Values(), ElementsAre(7));
  }
}

TEST(CalculatorGraphTest, InitializationAndObservationErrors) {
  {
    CalculatorGraph graph;
    // Before Initialize, StartRun fails with kInternal.
    absl::Status status = graph.StartRun({});
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(status.message()), HasSubstr("CalculatorGraph is not initialized."));
    // ObserveOutputStream is also refused before Initialize.
    status = graph.ObserveOutputStream("out", Collector().Callback());
    EXPECT_THAT(std::string(status.message()), HasSubstr("CalculatorGraph is not initialized."));
  }
  {
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
    // A second Initialize fails with kInternal and leaves the first in effect.
    absl::Status status = graph.Initialize(ParseConfig(kPassThroughGraph));
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(status.message()),
                HasSubstr("CalculatorGraph can be initialized only once."));
    // Observing a stream the config does not have fails with kNotFound and this exact message.
    status = graph.ObserveOutputStream("missing", Collector().Callback());
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(),
              "Unable to attach observer to output stream \"missing\" because "
              "it doesn't exist.");
    // The first initialisation still runs, and observers cannot be added
    // while it does.
    Collector collector;
    ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
    // The first initialisation runs normally despite the refused second one.
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Observers can be added only between runs; during a run the call fails with
    // FailedPrecondition.
    EXPECT_EQ(graph.ObserveOutputStream("out", collector.Callback()).code(),
              absl::StatusCode::kFailedPrecondition);
    // A second StartRun during a run is also refused with FailedPrecondition.
    EXPECT_EQ(graph.StartRun({}).code(), absl::StatusCode::kFailedPrecondition);
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(3).At(Timestamp(3)))
            .ok());
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    // The observer attached before the run delivers the one packet.
    EXPECT_THAT(collector.Values(), ElementsAre(3));
  }
  {
    CalculatorGraph graph;
    // A named executor without a type has to be supplied through SetExecutor; the config alone
    // gives kInvalidArgument.
    const absl::Status status = graph.Initialize(ParseConfig(R"pb(
      input_stream: "in"
      executor { name: "side" }
      node { calculator: "PassThrough" input_stream: "in" output_stream: "out" executor: "side" }
    )pb"));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "ExecutorConfig for \"side\" does not have a \"type\" field. The "
              "executor \"side\" must be provided to the graph with a "
              "CalculatorGraph::SetExecutor() call.");
  }
  {
    // Both failing nodes are reported, not only the first.
    CalculatorGraph graph;
    // Both nodes set batch_size 0 on their input stream handler, which makes Initialize fail for
    // each of them.
    const absl::Status status = graph.Initialize(ParseConfig(R"pb(
      input_stream: "in"
      node {
        name: "one"
        calculator: "PassThrough"
        input_stream: "in"
        output_stream: "mid"
        input_stream_handler {
          input_stream_handler: "DefaultInputStreamHandler"
          options { [kavemi.DefaultInputStreamHandlerOptions.ext] { batch_size: 0 } }
        }
      }
      node {
        name: "two"
        calculator: "PassThrough"
        input_stream: "mid"
        output_stream: "out"
        input_stream_handler {
          input_stream_handler: "DefaultInputStreamHandler"
          options { [kavemi.DefaultInputStreamHandlerOptions.ext] { batch_size: 0 } }
        }
      }
    )pb"));
    EXPECT_FALSE(status.ok());
    const std::vector<std::string> lines =
        absl::StrSplit(status.message(), '\n');
    // One header line plus one line per failing node gives 3 lines.
    ASSERT_EQ(lines.size(), 3u) << status;
    EXPECT_EQ(lines[0], "CalculatorGraph::InitializeCalculatorNodes failed: ");
  }
}

// A failed initialisation has built part of the graph; initialising the
// same graph again must fail instead of mixing the two.
TEST(CalculatorGraphTest, InitializeAfterAFailedOneFails) {
  // The first node's batch_size of 0 fails this Initialize, possibly after part of the graph was
  // built.
  CalculatorGraph graph;
  ASSERT_FALSE(graph.Initialize(ParseConfig(R"pb(
                 input_stream: "in"
                 input_stream: "other"
                 node {
                   calculator: "PassThrough"
                   input_stream: "in"
                   output_stream: "out"
                   input_stream_handler {
                     input_stream_handler: "DefaultInputStreamHandler"
                     options {
                       [kavemi.DefaultInputStreamHandlerOptions.ext] {
                         batch_size: 0
                       }
                     }
                   }
                 }
                 node { calculator: "PassThrough" input_stream: "other" output_stream: "out2" }
               )pb"))
                   .ok());
  // A graph whose Initialize failed refuses any later Initialize with kInternal.
  const absl::Status status = graph.Initialize(ParseConfig(kPassThroughGraph));
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("CalculatorGraph failed to initialize before; create "
                        "a new graph."));
  // Nothing of the failed initialisation runs.
  EXPECT_FALSE(graph.StartRun({}).ok());
  // The "other" stream from the failed config does not accept packets.
  EXPECT_FALSE(graph.AddPacketToInputStream(
                        "other", MakePacket<int>(1).At(Timestamp(1)))
                   .ok());
}

// Holds the first call in Process until released, and counts the calls
// that come after the graph's destruction returned. One test at a time.
struct DestructionProbe {
  // Guards every field below, which the test thread and the executor's threads share.
  absl::Mutex mu;
  // True while the held call is waiting inside Process.
  bool in_process ABSL_GUARDED_BY(mu) = false;
  bool held ABSL_GUARDED_BY(mu) = false;  // the first call is held
  // Set by the test to let the held call return.
  bool released ABSL_GUARDED_BY(mu) = false;
  // Set by the destroying thread once the graph's destruction has returned.
  bool destroyed ABSL_GUARDED_BY(mu) = false;
  // Process calls that began after destroyed was set; each such call is counted here.
  int late_calls ABSL_GUARDED_BY(mu) = 0;
};
// Global, because the graph creates the probed calculators itself.
DestructionProbe probe;

class ProbedPassThrough : public PassThrough {
 protected:
  // Every call first checks whether the graph's destruction has already returned. Only the first
  // call with held still false waits, which blocks the node on its first packet until the test
  // releases it.
  absl::Status BeforeForwarding() override {
    absl::MutexLock lock(&probe.mu);
    if (probe.destroyed) ++probe.late_calls;
    if (!probe.held) {
      probe.held = true;
      probe.in_process = true;
      probe.mu.Await(absl::Condition(&probe.released));
      probe.in_process = false;
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ProbedPassThrough);

// Destruction cancels the run and returns only once the call in flight
// returned; nothing reaches the calculator afterwards. On the application
// thread executor nothing runs outside the host's waits, so no call can be
// in flight there.
TEST(CalculatorGraphTest, DestroyingAGraphCancelsItsRun) {
  // Runs once with a default pool and once with the application thread executor.
  for (const char* executor_type : {"", "ApplicationThreadExecutor"}) {
    SCOPED_TRACE(executor_type);
    {
      absl::MutexLock lock(&probe.mu);
      // Every flag is reset before each iteration, so the second iteration starts clean.
      probe.in_process = probe.held = probe.released = probe.destroyed = false;
      probe.late_calls = 0;
    }
    // The empty string marks the default iteration; any non-empty type marks the application
    // thread case.
    const bool app_thread = executor_type[0] != '\0';
    if (app_thread) {
      absl::MutexLock lock(&probe.mu);
      // With the application thread executor, setting held in advance means no call ever waits on
      // released, which the test never sets in this case.
      probe.held = true;  // holds nothing
    }
    kavemi::CalculatorGraphConfig config = ParseConfig(R"pb(
      input_stream: "in"
      output_stream: "out"
      node { calculator: "ProbedPassThrough" input_stream: "in"
             output_stream: "mid" }
      node { calculator: "ProbedPassThrough" input_stream: "mid"
             output_stream: "out" }
    )pb");
    // Adds an unnamed executor entry whose type is this iteration's string.
    config.add_executor()->set_type(executor_type);
    // Held through a unique_ptr, so another thread can destroy the graph while the run is active.
    auto graph = std::make_unique<CalculatorGraph>();
    ASSERT_TRUE(graph->Initialize(config).ok());
    ASSERT_TRUE(graph->StartRun({}).ok());
    // Ten packets are fed, so work is still queued behind the held call when destruction begins.
    for (int i = 1; i <= 10; ++i) {
      ASSERT_TRUE(graph
                      ->AddPacketToInputStream(
                          "in", MakePacket<int>(i).At(Timestamp(i)))
                      .ok());
    }
    // On the pool, the test waits until the first call is inside Process before destruction
    // starts.
    if (!app_thread) {
      absl::MutexLock lock(&probe.mu);
      probe.mu.Await(absl::Condition(&probe.in_process));
    }
    // Starts true, so the check below fails unless the destroyer ran and saw no call inside
    // Process.
    bool in_process_at_return = true;
    // Destruction runs on its own thread. On the pool it must block until the held call is
    // released and has returned.
    std::thread destroyer([&] {
      graph.reset();
      absl::MutexLock lock(&probe.mu);
      probe.destroyed = true;
      in_process_at_return = probe.in_process;
    });
    if (!app_thread) {
      // Time for a destruction that wrongly returns early to do so.
      absl::SleepFor(absl::Milliseconds(20));
      // Destruction must still be blocked after 20 ms, since the held call has not returned.
      absl::MutexLock lock(&probe.mu);
      EXPECT_FALSE(probe.destroyed);
      // Releasing the held call is what lets destruction finish.
      probe.released = true;
    }
    destroyer.join();
    absl::MutexLock lock(&probe.mu);
    // When reset returned, no call was still inside Process.
    EXPECT_FALSE(in_process_at_return);
    // No Process call began after destruction had returned.
    EXPECT_EQ(probe.late_calls, 0);
  }
}

// The host's callback fails on the packet at 20: the run ends with that
// error and the observer stays silent; the next run delivers everything.
// "in" is delivered on the feeding thread, "out" on an executor thread.
TEST(CalculatorGraphErrorTest, FailingObserverEndsTheRunWithItsError) {
  // "in" is observed on the thread that feeds it, while "out" is delivered from the executor, so
  // both paths of an observer failure are covered.
  for (const char* stream : {"in", "out"}) {
    SCOPED_TRACE(stream);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
    // mu guards seen and fail, which the observer reads on other threads.
    absl::Mutex mu;
    std::vector<int64_t> seen;
    bool fail = true;
    ASSERT_TRUE(graph
                    .ObserveOutputStream(
                        stream,
                        [&](const Packet& packet) {
                          absl::MutexLock lock(&mu);
                          seen.push_back(packet.Timestamp().Value());
                          // Only in run 0 does the observer fail, and only at timestamp 20.
                          if (fail && packet.Timestamp() == Timestamp(20)) {
                            return absl::DataLossError("host is full");
                          }
                          return absl::OkStatus();
                        })
                    .ok());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      {
        absl::MutexLock lock(&mu);
        seen.clear();
        // Run 0 fails and run 1 must deliver everything.
        fail = run == 0;
      }
      ASSERT_TRUE(graph.StartRun({}).ok());
      for (int timestamp : {10, 20, 30}) {
        // Once run 0 has failed, the feed at 30 may be refused, so the result is ignored.
        graph
            .AddPacketToInputStream(
                "in", MakePacket<int>(timestamp).At(Timestamp(timestamp)))
            .IgnoreError();
      }
      ASSERT_TRUE(graph.CloseAllPacketSources().ok());
      const absl::Status status = graph.WaitUntilDone();
      absl::MutexLock lock(&mu);
      if (run == 0) {
        // The run's status carries the observer's own code and message.
        EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss);
        EXPECT_THAT(std::string(status.message()), HasSubstr("host is full"));
        // After its failure at 20, the observer is never called with 30.
        EXPECT_THAT(seen, ElementsAre(10, 20));
      } else {
        EXPECT_TRUE(status.ok()) << status;
        // On the rerun all three packets reach the observer.
        EXPECT_THAT(seen, ElementsAre(10, 20, 30));
      }
    }
  }
}

// Checks that recording many errors keeps a bounded list and that a later run starts without them.
TEST(CalculatorGraphErrorTest, ErrorListStaysBounded) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The graph is idle and has no errors before errors are recorded by hand.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  EXPECT_FALSE(graph.HasError());
  // Records 1200 distinct errors, more than the list keeps.
  for (int i = 0; i < 1200; ++i) {
    graph.RecordError(absl::InternalError(absl::StrCat("error ", i)));
  }
  EXPECT_TRUE(graph.HasError());
  absl::Status status;
  // Combines the recorded errors into one status, whose code stays kInternal.
  ASSERT_TRUE(graph.GetCombinedErrors(&status));
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  const std::vector<std::string> lines = absl::StrSplit(status.message(), '\n');
  // One header line plus 1000 errors. The last kept is "error 999", so the first 1000 are kept and
  // the later ones dropped.
  EXPECT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.back(), "error 999");
  // The run ends with the recorded errors even though no node failed.
  EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kInternal);
  // The next run starts without the old errors.
  EXPECT_FALSE(graph.HasError());
  // A new run starts Ok after the old errors are cleared, and ends Ok.
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

}  // namespace
}  // namespace orvanta
