/*
 * Tests the scheduler and its queue ordering by running small graphs, built from text configs, on
 * a four-thread pool or on other executors. The test calculators append their node name, thread id
 * and thread name to the Log that the global `call_log` points at. Each test then checks the
 * order, count and threads of those calls, or the errors its graph recorded. TestGraph connects
 * every node's callbacks to the scheduler, collects errors under its own mutex and never
 * throttles. A run is StartRun followed by FinishRun, and the same graph can run again after that.
 */
#include "framework/scheduler.h"

#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_node.h"
#include "framework/delegating_executor.h"
#include "framework/flat_graph_arrays_for_test.h"
#include "framework/thread_pool_executor.h"
#include "framework/tool/status_util.h"
#include "framework/validated_graph_config.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace internal {
namespace {

// Which node processed, in order, and on which thread; shared by the
// calculators of one test.
struct Log {
  absl::Mutex mu;
  std::vector<std::string> calls ABSL_GUARDED_BY(mu);
  std::vector<std::thread::id> threads ABSL_GUARDED_BY(mu);
  std::vector<std::string> thread_names ABSL_GUARDED_BY(mu);
};
// Set by the SchedulerTest constructor and cleared by its destructor. LogCall dereferences it, so
// a calculator that logs may only run while a SchedulerTest is alive.
Log* call_log = nullptr;

void LogCall(CalculatorContext* cc) {
  // Zero-filled so the buffer is still a terminated string if pthread_getname_np fails. 16 bytes
  // is the Linux limit for a thread name, terminator included.
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  // The lock is taken only after the thread name is read. The three vectors are pushed together,
  // so index i of each describes the same call.
  absl::MutexLock lock(&call_log->mu);
  call_log->calls.push_back(cc->NodeName());
  call_log->threads.push_back(std::this_thread::get_id());
  call_log->thread_names.push_back(name);
}

// Emits "COUNT" packets (side packet, default 3), then stops; a process
// order may be given as side packet "ORDER".
class ScriptedSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    // COUNT and ORDER are declared only when the config names them, so a plain node needs no side
    // packets.
    for (const char* tag : {"COUNT", "ORDER"}) {
      if (cc->InputSidePackets().HasTag(tag)) {
        cc->InputSidePackets().Get(tag, 0).Set<int>();
      }
    }
    // WAIT is declared but never read. A node listing it cannot open until that side packet
    // exists, which is how the deadlock test keeps its layer-0 source unopened.
    if (cc->InputSidePackets().HasTag("WAIT")) {
      cc->InputSidePackets().Get("WAIT", 0).Set<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    if (cc->InputSidePackets().HasTag("COUNT")) {
      count_ = cc->InputSidePackets().Get("COUNT", 0).Get<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    LogCall(cc);
    // With the default count of 3, Process runs four times: three calls emit packets 1, 2 and 3,
    // and the fourth returns StatusStop. Every call is logged, which is why the tests count 4 per
    // source and 3 per forwarder.
    if (count_ >= 0 && emitted_ >= count_) return tool::StatusStop();
    ++emitted_;
    // Packet n is stamped Timestamp(n), so timestamps rise 1, 2, 3 and FAIL_AT:n hits the n-th
    // packet.
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(emitted_).At(Timestamp(emitted_)));
    return absl::OkStatus();
  }
  // Lets the priority test give sources of the same layer different process orders through a side
  // packet. Without ORDER the base class decides.
  Timestamp SourceProcessOrder(const CalculatorContext* cc) const override {
    if (cc->InputSidePackets().HasTag("ORDER")) {
      return Timestamp(cc->InputSidePackets().Get("ORDER", 0).Get<int>());
    }
    return CalculatorBase::SourceProcessOrder(cc);
  }

 private:
  int count_ = 3;  // negative: forever
  int emitted_ = 0;
};
REGISTER_CALCULATOR(ScriptedSource);

// Forwards its input; fails at timestamp "FAIL_AT" when given.
class Forward : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    if (cc->InputSidePackets().HasTag("FAIL_AT")) {
      cc->InputSidePackets().Get("FAIL_AT", 0).Set<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    LogCall(cc);
    // With FAIL_AT:2 the second packet fails, because ScriptedSource stamps packet 2 at
    // Timestamp(2).
    if (cc->InputSidePackets().HasTag("FAIL_AT") &&
        cc->InputTimestamp() ==
            Timestamp(cc->InputSidePackets().Get("FAIL_AT", 0).Get<int>())) {
      return absl::DataLossError("bad packet");
    }
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(Forward);

// Produces its side packet only when it closes.
class SidePacketOnClose : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    cc->OutputSidePackets().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  // Stops on its first Process, so its output side packet appears only once Close runs.
  absl::Status Process(CalculatorContext* cc) override {
    LogCall(cc);
    return tool::StatusStop();
  }
  absl::Status Close(CalculatorContext* cc) override {
    cc->OutputSidePackets().Get("", 0).Set(MakePacket<int>(1));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SidePacketOnClose);

// The graph's part: nodes over flat stream arrays, errors, no throttling.
class TestGraph : public SchedulerGraph {
 public:
  // Builds one CalculatorNode per config node, in config order, so node(i) is the i-th node of the
  // text. Any parse, validation or init failure aborts through CHECK.
  explicit TestGraph(const std::string& config_text,
                     int num_graph_input_streams = 0)
      : num_graph_input_streams_(num_graph_input_streams), scheduler_(this) {
    kavemi::CalculatorGraphConfig config;
    CHECK(google::protobuf::TextFormat::ParseFromString(config_text, &config));
    CHECK_OK(validated_.Initialize(config));
    arrays_.Initialize(validated_);
    for (int i = 0; i < config.node_size(); ++i) {
      auto node = std::make_unique<CalculatorNode>();
      int hint;
      CHECK_OK(node->Initialize(
          &validated_,
          NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
          arrays_.inputs.get(), arrays_.outputs.get(),
          arrays_.side_packets.get(), &hint, nullptr));
      nodes_.push_back(std::move(node));
    }
  }
  // Called from executor threads through node and side-packet error callbacks, hence the mutex.
  void RecordError(const absl::Status& error) override {
    absl::MutexLock lock(&mu_);
    errors_.push_back(error);
  }
  bool IsNodeThrottled(int) override { return false; }
  bool UnthrottleSources() override { return false; }
  int NumGraphInputStreams() const override {
    return num_graph_input_streams_;
  }
  // The closed count stays 0 here, so a graph with an input stream ends its run through
  // ClosedAllGraphInputStreams.
  int NumClosedGraphInputStreams() const override { return 0; }

  Scheduler& scheduler() { return scheduler_; }
  CalculatorNode& node(int i) { return *nodes_[i]; }
  // Returns a copy taken under the lock, so callers can read it while nodes may still be
  // reporting.
  std::vector<absl::Status> errors() {
    absl::MutexLock lock(&mu_);
    return errors_;
  }

  // Prepares every node and starts the scheduler, as the graph does.
  void StartRun(const std::map<std::string, Packet>& side_packets = {}) {
    // Reset comes first so a second run on the same graph starts from a cleared scheduler.
    scheduler_.Reset();
    for (size_t i = 0; i < validated_.OutputSidePacketInfos().size(); ++i) {
      // Output side packets are prepared before the nodes, so a side packet set during the run
      // reports its errors into errors().
      arrays_.side_packets[i].PrepareForRun(
          [this](absl::Status s) { RecordError(s); });
    }
    for (auto& node : nodes_) {
      CalculatorNode* n = node.get();
      // Each node is given a queue before PrepareForRun installs callbacks that may schedule it.
      scheduler_.AssignNodeToSchedulerQueue(n);
      CHECK_OK(n->PrepareForRun(
          side_packets, {}, [this, n] { scheduler_.ScheduleNodeForOpen(n); },
          [this, n] { scheduler_.AddNodeToSourcesQueue(n); },
          [this, n](CalculatorContext* cc) {
            // The process callback; the scheduler checks throttling, which TestGraph always
            // answers with no.
            scheduler_.ScheduleNodeIfNotThrottled(n, cc);
          },
          [this](absl::Status s) {
            RecordError(s);
            // Records the error and then tells the scheduler an error was recorded.
            scheduler_.ErrorRecorded();
          },
          nullptr));
    }
    for (auto& node : nodes_) {
      if (node->IsSource()) scheduler_.AddUnopenedSourceNode(node.get());
    }
    for (auto& node : nodes_) {
      if (node->ReadyForOpen()) scheduler_.ScheduleNodeForOpen(node.get());
    }
    // Nodes are only queued above. Start comes last and begins running them.
    scheduler_.Start();
  }

  void FinishRun() {
    CHECK_OK(scheduler_.WaitUntilDone());
    // The first recorded error, or OK when none, is the status passed to every node's cleanup.
    const std::vector<absl::Status> recorded = errors();
    const absl::Status graph_status =
        recorded.empty() ? absl::OkStatus() : recorded.front();
    scheduler_.CleanupAfterRun();
    for (auto& node : nodes_) node->CleanupAfterRun(graph_status);
  }

 private:
  const int num_graph_input_streams_;
  ValidatedGraphConfig validated_;
  FlatGraphArrays arrays_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  absl::Mutex mu_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mu_);
  // Last: destroyed first, so a run still going ends before the nodes go.
  Scheduler scheduler_;
};

class SchedulerTest : public testing::Test {
 protected:
  // Points the global log at this test's Log, so calculators in different tests never share one.
  SchedulerTest() { call_log = &log_; }
  ~SchedulerTest() override { call_log = nullptr; }

  std::vector<std::string> Calls() {
    absl::MutexLock lock(&log_.mu);
    return log_.calls;
  }

  Log log_;
  // Declared after log_ and so destroyed before it: the pool's threads stop before the log they
  // write to goes away.
  ThreadPoolExecutor pool_{4};
};

// Orders queue items directly, with no scheduler running. Each node's ordering data is read from
// its prepared state.
TEST_F(SchedulerTest, QueueItemPriority) {
  // Ids follow the node order: 0 and 1 are sources of layer 1, 2 and 3
  // sources of layer 0, 4 and 5 non-sources.
  TestGraph graph(R"pb(
    node { calculator: "ScriptedSource" output_stream: "s0" source_layer: 1
           input_side_packet: "ORDER:late" }
    node { calculator: "ScriptedSource" output_stream: "s1" source_layer: 1
           input_side_packet: "ORDER:early" }
    node { calculator: "ScriptedSource" output_stream: "s2"
           input_side_packet: "ORDER:late" }
    node { calculator: "ScriptedSource" output_stream: "s3"
           input_side_packet: "ORDER:late" }
    node { calculator: "Forward" input_stream: "s0" output_stream: "f4" }
    node { calculator: "Forward" input_stream: "s1" output_stream: "f5" }
  )pb");
  // "early" is negative, so the case "earlier process order first, signed" checks a signed
  // compare: -7 goes before 5.
  const std::map<std::string, Packet> orders = {
      {"late", MakePacket<int>(5)}, {"early", MakePacket<int>(-7)}};
  for (int i = 0; i < 6; ++i) {
    // Prepared with no-op callbacks, only so that items can be built from each node's default
    // context and source data.
    CHECK_OK(graph.node(i).PrepareForRun(
        orders, {}, [] {}, [] {}, [](CalculatorContext*) {},
        [](absl::Status) {}, nullptr));
  }
  auto process = [&](int i) {
    return SchedulerQueue::Item(&graph.node(i),
                                graph.node(i).GetDefaultCalculatorContext());
  };
  auto open = [&](int i) { return SchedulerQueue::Item(&graph.node(i)); };
  struct Case {
    const char* label;
    std::vector<SchedulerQueue::Item> items;
    std::vector<std::pair<int, bool>> order;  // {node id, open item}
  };
  std::vector<Case> cases = {
      {"opens first, lowest id first",
       {process(4), open(5), open(3)},
       {{3, true}, {5, true}, {4, false}}},
      {"non-sources before sources, highest id first",
       {process(2), process(4), process(5)},
       {{5, false}, {4, false}, {2, false}}},
      {"lower layer first",
       {process(1), process(3)},
       {{3, false}, {1, false}}},
      {"earlier process order first, signed",
       {process(0), process(1)},
       {{1, false}, {0, false}}},
      {"lowest id on equal order",
       {process(3), process(2)},
       {{2, false}, {3, false}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // std::priority_queue pops its largest element, and a < b means a runs after b, so the pop
    // order is the run order.
    std::priority_queue<SchedulerQueue::Item> queue;
    for (auto& item : c.items) queue.push(item);
    std::vector<std::pair<int, bool>> order;
    while (!queue.empty()) {
      order.emplace_back(queue.top().Id(), queue.top().IsOpenNode());
      queue.pop();
    }
    EXPECT_EQ(order, c.order);
  }
  // A runner's kept item measured against the queue's best by rank alone,
  // without the queue's lock: never ahead of a better item, and a
  // non-source's process item is decided by rank wherever nothing opens.
  std::vector<SchedulerQueue::Item> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(process(i));
    items.push_back(open(i));
  }
  // kNoItem stands for an empty queue, so every kept item goes before it.
  for (const SchedulerQueue::Item& kept : items) {
    EXPECT_TRUE(kept.GoesBeforeTop(SchedulerQueue::Item::kNoItem));
    for (const SchedulerQueue::Item& top : items) {
      SCOPED_TRACE(absl::StrCat("kept ", kept.Id(), kept.IsOpenNode(), " top ",
                                top.Id(), top.IsOpenNode()));
      const bool goes_before = kept.GoesBeforeTop(top.TopRank());
      // A true GoesBeforeTop must never put a kept item ahead of a better one. It may say false
      // where only operator< could decide.
      if (goes_before) {
        EXPECT_FALSE(kept < top);
      }
      // Where the kept item is a non-source process item and the top is not an open item, the rank
      // alone must match operator< exactly.
      if (!kept.IsSource() && !kept.IsOpenNode() && !top.IsOpenNode()) {
        EXPECT_EQ(goes_before, !(kept < top));
      }
    }
  }
  // The nodes were prepared above, so each one is cleaned up.
  for (int i = 0; i < 6; ++i) graph.node(i).CleanupAfterRun(absl::OkStatus());
}

TEST_F(SchedulerTest, RunsSourceLayersInOrderUntilDone) {
  TestGraph graph(R"pb(
    node { name: "late" calculator: "ScriptedSource" output_stream: "a"
           source_layer: 1 }
    node { name: "early" calculator: "ScriptedSource" output_stream: "b" }
    node { name: "fwd" calculator: "Forward" input_stream: "a"
           output_stream: "c" }
  )pb");
  graph.scheduler().SetExecutor(&pool_);
  // Two runs on the same graph check that Reset and re-preparing give the same result again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    {
      absl::MutexLock lock(&log_.mu);
      log_.calls.clear();
    }
    graph.StartRun();
    graph.FinishRun();
    EXPECT_TRUE(graph.errors().empty());
    const std::vector<std::string> calls = Calls();
    // Layer 0 ran to its stop before layer 1 began.
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "early"), 4);
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "late"), 4);
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "fwd"), 3);
    auto last_early = std::find(calls.rbegin(), calls.rend(), "early");
    auto first_late = std::find(calls.begin(), calls.end(), "late");
    // rend() - it - 1 turns a reverse iterator into a forward index. If the last "early" is at
    // index 3 of 11 calls, it sits 7 steps from rbegin, and 11 - 7 - 1 = 3, which must be below
    // the index of the first "late".
    EXPECT_LT(calls.rend() - last_early - 1, first_late - calls.begin());
  }
}

// The layer-1 source makes late_side only when it closes. The layer-0 source needs late_side to
// open. Once nothing else can happen the scheduler reports the deadlock, and no Process ever runs.
TEST_F(SchedulerTest, UnopenedLowerLayerIsADeadlockOnceInputsAreClosed) {
  TestGraph graph(R"pb(
    node { calculator: "SidePacketOnClose" output_stream: "a"
           output_side_packet: "late_side" source_layer: 1 }
    node { calculator: "ScriptedSource" output_stream: "b"
           input_side_packet: "WAIT:late_side" }
  )pb");
  graph.scheduler().SetExecutor(&pool_);
  graph.StartRun();
  graph.FinishRun();
  ASSERT_EQ(graph.errors().size(), 1u);
  EXPECT_EQ(graph.errors()[0],
            absl::UnknownError(
                "Detected a deadlock because source nodes cannot be activated "
                "when a source node at a lower layer is still not opened."));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SchedulerTest, RunEndsOnlyWhenGraphInputsCloseAndAllIsIdle) {
  // No nodes and one graph input stream: the run is idle but stays running until the inputs are
  // closed. A packet added to the input does not end it.
  TestGraph graph("", /*num_graph_input_streams=*/1);
  graph.scheduler().SetExecutor(&pool_);
  graph.StartRun();
  EXPECT_TRUE(graph.scheduler().WaitUntilIdle().ok());
  EXPECT_EQ(graph.scheduler().GetState(), Scheduler::STATE_RUNNING);
  graph.scheduler().AddedPacketToGraphInputStream();
  EXPECT_EQ(graph.scheduler().GetState(), Scheduler::STATE_RUNNING);
  graph.scheduler().ClosedAllGraphInputStreams();
  EXPECT_EQ(graph.scheduler().GetState(), Scheduler::STATE_FINISHED);
  graph.FinishRun();

  // With no nodes and no inputs, the run has finished as soon as it starts.
  TestGraph empty("");
  empty.scheduler().SetExecutor(&pool_);
  empty.StartRun();
  EXPECT_EQ(empty.scheduler().GetState(), Scheduler::STATE_FINISHED);
  empty.FinishRun();
}

TEST_F(SchedulerTest, NodeErrorEndsTheRun) {
  TestGraph graph(R"pb(
    node { calculator: "ScriptedSource" output_stream: "a"
           input_side_packet: "COUNT:count" }
    node { name: "fwd" calculator: "Forward" input_stream: "a"
           output_stream: "b" input_side_packet: "FAIL_AT:fail_at" }
  )pb");
  graph.scheduler().SetExecutor(&pool_);
  // COUNT -1 makes the source emit forever, so only the forwarder's failure on packet 2 can end
  // the run.
  graph.StartRun({{"count", MakePacket<int>(-1)},
                  {"fail_at", MakePacket<int>(2)}});
  graph.FinishRun();
  ASSERT_FALSE(graph.errors().empty());
  // Only the first error is checked: it carries the node name before the calculator's message.
  EXPECT_EQ(graph.errors()[0],
            absl::DataLossError(
                "Calculator::Process() for node \"fwd\" failed: bad packet"));
}

TEST_F(SchedulerTest, CancelStopsARunningGraph) {
  TestGraph graph(R"pb(
    node { calculator: "ScriptedSource" output_stream: "a"
           input_side_packet: "COUNT:count" }
    node { calculator: "Forward" input_stream: "a" output_stream: "b" }
  )pb");
  graph.scheduler().SetExecutor(&pool_);
  // Before Start, Cancel records nothing.
  graph.scheduler().Cancel();  // before start: nothing
  graph.StartRun({{"count", MakePacket<int>(-1)}});
  while (Calls().size() < 20) absl::SleepFor(absl::Milliseconds(1));
  graph.scheduler().Cancel();
  graph.scheduler().Cancel();
  graph.FinishRun();
  // Two cancels during the run and one after it still leave exactly one CancelledError.
  EXPECT_EQ(graph.errors(), std::vector<absl::Status>{absl::CancelledError()});
  graph.scheduler().Cancel();  // after the end: nothing
  EXPECT_EQ(graph.errors().size(), 1u);
}

// A source that runs forever and holds its fifth call in Process until
// released; counts the calls that come after destruction returned.
struct HeldCall {
  absl::Mutex mu;
  int calls ABSL_GUARDED_BY(mu) = 0;
  bool in_process ABSL_GUARDED_BY(mu) = false;
  bool released ABSL_GUARDED_BY(mu) = false;
  bool destroyed ABSL_GUARDED_BY(mu) = false;
  int late_calls ABSL_GUARDED_BY(mu) = 0;
};
// Points at the test's HeldCall while that test runs; only HoldingSource reads it.
HeldCall* held_call = nullptr;

class HoldingSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    absl::MutexLock lock(&held_call->mu);
    if (held_call->destroyed) ++held_call->late_calls;
    if (++held_call->calls == 5) {
      held_call->in_process = true;
      // Mutex::Await releases mu while it waits, so the test thread can take mu and set released.
      held_call->mu.Await(absl::Condition(&held_call->released));
      held_call->in_process = false;
    }
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(held_call->calls).At(Timestamp(held_call->calls)));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(HoldingSource);

// The fifth Process call is held open while another thread destroys the graph. Destruction must
// not return until that call finishes, and no call may start after it returns.
TEST_F(SchedulerTest, DestroyingARunningSchedulerCancelsAndWaits) {
  HeldCall held;
  held_call = &held;
  auto graph = std::make_unique<TestGraph>(R"pb(
    node { calculator: "HoldingSource" output_stream: "a" }
    node { calculator: "Forward" input_stream: "a" output_stream: "b" }
  )pb");
  graph->scheduler().SetExecutor(&pool_);
  graph->StartRun();
  {
    absl::MutexLock lock(&held.mu);
    held.mu.Await(absl::Condition(&held.in_process));
  }
  // The destroyer overwrites this, after reset() returns, with whether a Process call was still in
  // flight.
  bool in_process_at_return = true;
  std::thread destroyer([&] {
    graph.reset();
    absl::MutexLock lock(&held.mu);
    held.destroyed = true;
    in_process_at_return = held.in_process;
  });
  // Time for a destruction that wrongly returns early to do so.
  absl::SleepFor(absl::Milliseconds(20));
  {
    absl::MutexLock lock(&held.mu);
    // 20 ms after reset() began, destruction must still be waiting for the held call.
    EXPECT_FALSE(held.destroyed);
    held.released = true;
  }
  destroyer.join();
  absl::MutexLock lock(&held.mu);
  EXPECT_FALSE(in_process_at_return);
  EXPECT_EQ(held.late_calls, 0);
  held_call = nullptr;
}

TEST_F(SchedulerTest, ApplicationThreadRunsNodesOnlyInsideWaits) {
  TestGraph graph(R"pb(
    node { calculator: "ScriptedSource" output_stream: "a" }
    node { calculator: "Forward" input_stream: "a" output_stream: "b" }
  )pb");
  // Every executor task is handed to the scheduler's application-thread tasks. They run only on a
  // thread that waits on the scheduler.
  DelegatingExecutor app_thread([&graph](std::function<void()> task) {
    graph.scheduler().AddApplicationThreadTask(std::move(task));
  });
  graph.scheduler().SetExecutor(&app_thread);
  graph.StartRun();
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_TRUE(Calls().empty());
  graph.FinishRun();  // waits, running the tasks here
  // 7 calls: four from the source (three packets and the stopping call) and three from the
  // forwarder.
  EXPECT_EQ(Calls().size(), 7u);
  absl::MutexLock lock(&log_.mu);
  for (std::thread::id id : log_.threads) {
    // All of them ran on the test thread, inside FinishRun's wait.
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST_F(SchedulerTest, NamedExecutorsRunTheirNodes) {
  TestGraph graph(R"pb(
    executor { name: "side" }
    node { calculator: "ScriptedSource" output_stream: "a" }
    node { name: "fwd" calculator: "Forward" input_stream: "a"
           output_stream: "b" executor: "side" }
  )pb");
  ThreadOptions side_options;
  side_options.set_name_prefix("side_pool");
  // A single-thread pool whose thread name identifies it in the log.
  ThreadPoolExecutor side_pool(side_options, 1);
  graph.scheduler().SetExecutor(&pool_);
  ASSERT_TRUE(graph.scheduler().SetNonDefaultExecutor("side", &side_pool).ok());
  // Naming the same executor a second time is rejected with a message naming it.
  absl::Status again =
      graph.scheduler().SetNonDefaultExecutor("side", &side_pool);
  EXPECT_TRUE(absl::StrContains(
      again.message(),
      "SetNonDefaultExecutor must be called only once for the executor "
      "\"side\""))
      << again;
  graph.StartRun();
  graph.FinishRun();
  absl::MutexLock lock(&log_.mu);
  ASSERT_EQ(log_.calls.size(), 7u);
  for (size_t i = 0; i < log_.calls.size(); ++i) {
    // Each call ran on the side pool if and only if it was a fwd call.
    EXPECT_EQ(log_.thread_names[i] == "side_pool", log_.calls[i] == "fwd");
  }
}

// Waiting before any Start returns an internal error for both idle and done.
TEST_F(SchedulerTest, WaitingBeforeStartFails) {
  TestGraph graph("");
  EXPECT_EQ(graph.scheduler().WaitUntilIdle().code(),
            absl::StatusCode::kInternal);
  EXPECT_EQ(graph.scheduler().WaitUntilDone().code(),
            absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace internal
}  // namespace orvanta
