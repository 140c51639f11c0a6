/*
 * Tests CalculatorNode's lifecycle without a real graph. NodeGraph plays the graph's part: it
 * validates a text config, builds the flat arrays and one CalculatorNode per config node, and
 * wires the node callbacks into local queues during Prepare. Run then opens the ready nodes,
 * activates the sources and drains the scheduled queue on the test thread. The test calculators
 * report what they saw into the global Script, and they read from it when to fail or stop. The
 * fixture points that global at its own member, so each test starts with fresh counters.
 */
#include "framework/calculator_node.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/flat_graph_arrays_for_test.h"
#include "framework/graph_service.h"
#include "framework/legacy_calculator.h"
#include "framework/legacy_calculator_support.h"
#include "framework/stream_handler/default_input_stream_handler.h"
#include "framework/stream_handler/default_input_stream_handler.pb.h"
#include "framework/tool/status_util.h"
#include "framework/validated_graph_config.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// What the test's calculators saw and should do; one test at a time.
struct Script {
  absl::Status open_result;
  absl::Status process_result;
  absl::Status pass_result;  // of NodePassThrough
  absl::Status close_result;
  int stop_after = -1;  // a source returns StatusStop() at this call
  // Counts CountingSource's Process calls. It is compared with stop_after before the increment,
  // and the value after the increment becomes both the emitted value and its timestamp.
  int source_calls = 0;
  int opens = 0;
  int processes = 0;
  int closes = 0;
  // Shared by CountingSource and NodePassThrough, so it interleaves both nodes' calls in the order
  // they ran.
  std::vector<Timestamp> process_timestamps;
  // Gets one entry per CountingSource Open, including the entry pushed when the node has no OPT
  // tag at all.
  std::vector<bool> side_packet_present;
  // Holds the GraphStatus seen by the most recent Close of either calculator.
  absl::Status close_graph_status;
  // Starts true and is only ever cleared, so one mismatched call anywhere in a test is enough to
  // fail the check.
  bool context_was_current = true;
};
// Null outside a test. The calculators dereference it without a check, so they must only run while
// a CalculatorNodeTest fixture is alive.
Script* script = nullptr;

// Checks that the framework installed `cc` as the current scoped context for the call being made.
void Record(CalculatorContext* cc) {
  if (LegacyCalculatorSupport::Scoped<CalculatorContext>::current() != cc) {
    script->context_was_current = false;
  }
}

// A source counting 0, 1, 2... on "OUT".
class CountingSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    // OPT is declared only when the config names it, and it is optional, so the node can open
    // before any packet is given.
    if (cc->InputSidePackets().HasTag("OPT")) {
      cc->InputSidePackets().Get("OPT", 0).Set<int>().Optional();
    }
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    Record(cc);
    ++script->opens;
    if (cc->InputSidePackets().HasTag("OPT")) {
      // Records true only when a packet was actually supplied for the optional side packet.
      script->side_packet_present.push_back(
          !cc->InputSidePackets().Get("OPT", 0).IsEmpty());
    } else {
      script->side_packet_present.push_back(false);
    }
    return script->open_result;
  }
  absl::Status Process(CalculatorContext* cc) override {
    Record(cc);
    script->process_timestamps.push_back(cc->InputTimestamp());
    ++script->processes;
    // With stop_after = 2, calls 0 and 1 emit packets, and the third call (index 2) returns
    // StatusStop. The timestamp was recorded above, so the stopping call still appears in
    // process_timestamps.
    if (script->source_calls++ == script->stop_after) {
      return tool::StatusStop();
    }
    // Checked after the stop test, so a stop takes precedence over a failure. A failing call emits
    // nothing.
    if (!script->process_result.ok()) return script->process_result;
    // The first call emits value 1 at Timestamp(1), the second emits 2 at Timestamp(2), and so on.
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(script->source_calls)
            .At(Timestamp(script->source_calls)));
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Record(cc);
    ++script->closes;
    // Captured so a test can check which status CleanupAfterRun passed into Close.
    script->close_graph_status = cc->GraphStatus();
    return script->close_result;
  }
};
REGISTER_CALCULATOR(CountingSource);

// Passes "in" through; fails or stops as the script says.
class NodePassThrough : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    // Accepts any input type and gives the output the same type as that input.
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Record(cc);
    ++script->processes;
    script->process_timestamps.push_back(cc->InputTimestamp());
    // The call is counted before the failure check, so a failing call still shows up in processes
    // and process_timestamps.
    if (!script->pass_result.ok()) return script->pass_result;
    // Forwards the same packet, so it keeps the timestamp it came with.
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    // Shares closes with CountingSource, so a two-node graph that closes fully reports 2.
    ++script->closes;
    script->close_graph_status = cc->GraphStatus();
    return script->close_result;
  }
};
REGISTER_CALCULATOR(NodePassThrough);

// Names a handler in its contract.
class AsksForRecordingHandler : public NodePassThrough {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // The config's own input_stream_handler overrides this choice, as the "description wins over
    // contract" case shows.
    cc->SetInputStreamHandler("RecordingInputStreamHandler");
    kavemi::KavemiOptions options;
    options.MutableExtension(kavemi::DefaultInputStreamHandlerOptions::ext)
        ->set_batch_size(1);
    cc->SetInputStreamHandlerOptions(options);
    return NodePassThrough::GetContract(cc);
  }
};
REGISTER_CALCULATOR(AsksForRecordingHandler);

// A default input stream handler that remembers being chosen.
int recording_handler_creations = 0;
class RecordingInputStreamHandler {
 public:
  // Adds only the creation count and builds an ordinary DefaultInputStreamHandler with the same
  // arguments.
  static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
      std::shared_ptr<tool::TagMap> tag_map, CalculatorContextManager* manager,
      const kavemi::KavemiOptions& options, bool parallel) {
    ++recording_handler_creations;
    return DefaultInputStreamHandler::Create(std::move(tag_map), manager,
                                             options, parallel);
  }
};
// The handler is registered under its class name. That is the string the contract and the configs
// use.
REGISTER_INPUT_STREAM_HANDLER(RecordingInputStreamHandler);

// The string is the key under which Prepare's services map must supply the packet.
constexpr GraphService<int> kNeededService("kNeededService");
class NeedsService : public NodePassThrough {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Declares the service as required. Prepare then fails unless the service is provided.
    cc->UseService(kNeededService);
    return NodePassThrough::GetContract(cc);
  }
};
REGISTER_CALCULATOR(NeedsService);

class LegacySource : public kavemi::Calculator {
 public:
  // Declares two untagged int outputs, at indices 0 and 1, which match the two output_stream
  // entries in the config.
  static absl::Status FillExpectations(const kavemi::CalculatorOptions&,
                                       PacketTypeSet*, PacketTypeSet* outputs,
                                       PacketTypeSet*) {
    outputs->Get("", 0).Set<int>();
    outputs->Get("", 1).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open() override {
    SetOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  // Stops on its first call, so one scheduled invocation is enough to close the node through the
  // adapter.
  absl::Status Process() override { return tool::StatusStop(); }
  absl::Status Close() override {
    ++script->closes;
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(LegacySource);

// The graph's part, played by the test: the flat arrays and the callbacks.
// Nodes run on the test's thread, in the order the test asks.
class NodeGraph {
 public:
  // Failures are kept in status_ instead of aborting, so tests can inspect bad configs.
  // Construction stops at the first failure, leaving nodes_ holding only the nodes built before
  // it. Node i is the config's i-th node. A config text that does not parse fails the CHECK.
  explicit NodeGraph(const std::string& config_text) {
    kavemi::CalculatorGraphConfig config;
    CHECK(google::protobuf::TextFormat::ParseFromString(config_text, &config));
    status_ = validated_.Initialize(config);
    if (!status_.ok()) return;
    arrays_.Initialize(validated_);
    for (int i = 0; i < config.node_size(); ++i) {
      auto node = std::make_unique<CalculatorNode>();
      int hint = -1;
      status_ = node->Initialize(
          &validated_,
          NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
          arrays_.inputs.get(), arrays_.outputs.get(),
          arrays_.side_packets.get(), &hint, nullptr);
      if (!status_.ok()) return;
      nodes_.push_back(std::move(node));
    }
  }

  const absl::Status& status() const { return status_; }
  // There is no bounds check. It is only valid for nodes that construction actually reached.
  CalculatorNode& node(int i) { return *nodes_[i]; }

  // Can be called again after Cleanup for a new run, because the queues of the previous run are
  // cleared first. Side packets are keyed by side-packet name and services by the service's id
  // string. It returns the first PrepareForRun failure, which leaves the later nodes unprepared.
  absl::Status Prepare(std::map<std::string, Packet> side_packets = {},
                       std::map<std::string, Packet> services = {}) {
    ready_.clear();
    sources_opened_.clear();
    scheduled_.clear();
    // Each output side packet slot is readied, and its errors are routed into errors_.
    for (size_t i = 0; i < validated_.OutputSidePacketInfos().size(); ++i) {
      arrays_.side_packets[i].PrepareForRun(
          [this](absl::Status s) { errors_.push_back(s); });
    }
    for (auto& node : nodes_) {
      CalculatorNode* n = node.get();
      // The callbacks feed ready_, sources_opened_, scheduled_ and errors_ in turn. The last
      // argument is null.
      RETURN_IF_ERROR(n->PrepareForRun(
          side_packets, services, [this, n] { ready_.push_back(n); },
          [this, n] { sources_opened_.push_back(n); },
          [this, n](CalculatorContext* cc) { scheduled_.push_back({n, cc}); },
          [this](absl::Status s) { errors_.push_back(s); }, nullptr));
    }
    return absl::OkStatus();
  }

  // Opens every ready node, activates the sources and runs at most
  // `max_steps` scheduled invocations in arrival order. Returns the first
  // failure.
  absl::Status Run(int max_steps) {
    for (auto& node : nodes_) {
      // Readiness is polled here rather than read from ready_. A node still waiting on a required
      // side packet stays unopened.
      if (!node->ReadyForOpen()) continue;
      // On a failed open, Run returns at once, so nodes after it are not opened and no source is
      // activated.
      RETURN_IF_ERROR(node->OpenNode());
      node->NodeOpened();
    }
    // Every source is queued once with its default context, after all openable nodes are open.
    for (CalculatorNode* source : sources_opened_) {
      source->ActivateNode();
      scheduled_.push_back({source, source->GetDefaultCalculatorContext()});
    }
    // The queue is drained in FIFO order. With max_steps = 0, nodes are opened and sources queued
    // but nothing processes. Entries left at the limit stay in scheduled_.
    for (int step = 0; step < max_steps && !scheduled_.empty(); ++step) {
      auto [node, cc] = scheduled_.front();
      scheduled_.pop_front();
      // When a node cannot take another invocation, the entry is discarded, not requeued.
      if (!node->TryToBeginScheduling()) continue;
      absl::Status s = node->ProcessNode(cc);
      // The slot is released before the status is checked, so a failed Process still frees it.
      node->EndScheduling();
      RETURN_IF_ERROR(s);
    }
    return absl::OkStatus();
  }

  // Nodes that are still open are closed with graph_status. The tests show that already closed
  // nodes do not call Close again.
  void Cleanup(const absl::Status& graph_status) {
    for (auto& node : nodes_) node->CleanupAfterRun(graph_status);
  }

  // Public so tests can assert that nothing was reported through the error callbacks.
  std::vector<absl::Status> errors_;

 private:
  absl::Status status_;
  ValidatedGraphConfig validated_;
  FlatGraphArrays arrays_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  std::vector<CalculatorNode*> ready_;
  std::vector<CalculatorNode*> sources_opened_;
  // Node and context pairs in arrival order. Sources are appended by Run, and other nodes are
  // appended by the scheduling callback.
  std::deque<std::pair<CalculatorNode*, CalculatorContext*>> scheduled_;
};

class CalculatorNodeTest : public testing::Test {
 protected:
  // The global points at this member for the test's lifetime and is nulled afterwards.
  CalculatorNodeTest() { script = &script_; }
  ~CalculatorNodeTest() override { script = nullptr; }
  Script script_;
};

// The source is node 0 and feeds "pass", which is node 1.
constexpr char kSourceAndPass[] = R"pb(
  node { calculator: "CountingSource" output_stream: "a" }
  node { name: "pass" calculator: "NodePassThrough" input_stream: "a"
         output_stream: "b" }
)pb";

TEST_F(CalculatorNodeTest, SourceStopsAndClosesItsChainOnce) {
  NodeGraph graph(kSourceAndPass);
  ASSERT_TRUE(graph.status().ok()) << graph.status();
  EXPECT_TRUE(graph.node(0).IsSource());
  EXPECT_FALSE(graph.node(1).IsSource());
  // The node has no name, so its debug name is its calculator type.
  EXPECT_EQ(graph.node(0).DebugName(), "CountingSource");
  EXPECT_EQ(graph.node(1).Id(), 1);
  // Worked trace: the source emits 1 and 2, then stops on its third call. That gives timestamps
  // 0,1,0,2,0, and each node closes once.
  script_.stop_after = 2;
  ASSERT_TRUE(graph.Prepare().ok());
  ASSERT_TRUE(graph.Run(/*max_steps=*/50).ok());

  // The source sees timestamp 0 every time and is not called once closed;
  // the downstream node closes on Done().
  EXPECT_EQ(script_.process_timestamps,
            (std::vector<Timestamp>{Timestamp(0), Timestamp(1), Timestamp(0),
                                    Timestamp(2), Timestamp(0)}));
  EXPECT_TRUE(graph.node(0).Closed());
  EXPECT_TRUE(graph.node(1).Closed());
  EXPECT_EQ(script_.closes, 2);
  EXPECT_TRUE(script_.context_was_current);

  // A second close is rejected with kInternal and does not reach the calculator's Close.
  absl::Status again = graph.node(1).CloseNode(absl::OkStatus(), false);
  EXPECT_EQ(again.code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StrContains(again.message(),
                                "CloseNode() must only be called once."));
  EXPECT_EQ(script_.closes, 2);
  // Both nodes are already closed, so cleanup adds no Close calls.
  graph.Cleanup(absl::OkStatus());
  EXPECT_EQ(script_.closes, 2);
  EXPECT_TRUE(graph.errors_.empty());
}

TEST_F(CalculatorNodeTest, CalculatorFailuresCarryTheNodeName) {
  struct Case {
    const char* label;
    // A pointer to member that picks which of the Script results is made to fail.
    absl::Status Script::*field;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"open", &Script::open_result,
            "Calculator::Open() for node \"CountingSource\" failed: "},
           {"process", &Script::process_result,
            "Calculator::Process() for node \"CountingSource\" failed: "},
           {"close", &Script::close_result,
            "Calculator::Close() for node \"CountingSource\" failed: "},
       }) {
    SCOPED_TRACE(c.label);
    // Resets all counters, so each case starts from zero.
    script_ = Script();
    script_.*c.field = absl::DataLossError("broken");
    NodeGraph graph(R"pb(node { calculator: "CountingSource"
                                output_stream: "a" })pb");
    ASSERT_TRUE(graph.status().ok());
    ASSERT_TRUE(graph.Prepare().ok());
    // The source never stops because stop_after is -1, so Run succeeds only in the close case,
    // after 20 steps.
    absl::Status run = graph.Run(20);
    // Close happens only through an explicit CloseNode here, which then returns the calculator's
    // failure.
    if (run.ok()) run = graph.node(0).CloseNode(absl::OkStatus(), false);
    EXPECT_EQ(run.code(), absl::StatusCode::kDataLoss);
    // The code is kept, and the message gains a prefix naming the method and the node.
    EXPECT_EQ(run.message(), std::string(c.prefix) + "broken");
    // Close was called after a failed Process but never after a failed Open.
    graph.Cleanup(run);
    // Process case: cleanup makes the one Close call. Close case: CloseNode made it. Open case:
    // there is none.
    EXPECT_EQ(script_.closes, c.field == &Script::open_result ? 0 : 1);
  }
}

TEST_F(CalculatorNodeTest, CleanupClosesAnUnclosedNodeWithTheGraphStatus) {
  NodeGraph graph(kSourceAndPass);
  ASSERT_TRUE(graph.Prepare().ok());
  // With stop_after at -1, the source never stops, so both nodes are still open after 20 steps.
  ASSERT_TRUE(graph.Run(20).ok());
  graph.Cleanup(absl::CancelledError("host gave up"));
  EXPECT_EQ(script_.closes, 2);
  // Both closes received the status given to Cleanup.
  EXPECT_EQ(script_.close_graph_status, absl::CancelledError("host gave up"));
  EXPECT_FALSE(graph.node(0).Closed());  // back to uninitialised

  // The next run starts afresh with a new calculator.
  script_.source_calls = 0;
  script_.stop_after = 0;
  ASSERT_TRUE(graph.Prepare().ok());
  ASSERT_TRUE(graph.Run(20).ok());
  // The second run opened the source calculator again.
  EXPECT_EQ(script_.opens, 2);
  graph.Cleanup(absl::OkStatus());
}

TEST_F(CalculatorNodeTest, StopFromANonSourceIsReturnedUnprefixed) {
  NodeGraph graph(kSourceAndPass);
  ASSERT_TRUE(graph.Prepare().ok());
  script_.pass_result = tool::StatusStop();
  // An error from a non-source gets the node prefix, as the failures test shows, but StatusStop
  // comes back exactly as returned.
  EXPECT_EQ(graph.Run(20), tool::StatusStop());
  graph.Cleanup(absl::OkStatus());
}

TEST_F(CalculatorNodeTest, ChoosesInputStreamHandler) {
  struct Case {
    const char* label;
    const char* config;
    // How many times RecordingInputStreamHandler::Create should run while the node is built.
    int recording_creations;
  };
  for (const Case& c : std::vector<Case>{
           {"default",
            R"pb(node { calculator: "NodePassThrough" input_stream: "a"
                        output_stream: "b" })pb",
            0},
           {"contract",
            R"pb(node { calculator: "AsksForRecordingHandler"
                        input_stream: "a" output_stream: "b" })pb",
            1},
           {"description wins over contract",
            R"pb(node {
                   calculator: "AsksForRecordingHandler"
                   input_stream: "a" output_stream: "b"
                   input_stream_handler {
                     input_stream_handler: "DefaultInputStreamHandler"
                   }
                 })pb",
            0},
           {"description",
            R"pb(node {
                   calculator: "NodePassThrough" input_stream: "a"
                   output_stream: "b"
                   input_stream_handler {
                     input_stream_handler: "RecordingInputStreamHandler"
                   }
                 })pb",
            1},
       }) {
    SCOPED_TRACE(c.label);
    // Reset per case, because the counter is global and persists across cases.
    recording_handler_creations = 0;
    // Appends a graph-level input stream "a" to feed the node's input.
    NodeGraph graph(std::string(c.config) + " input_stream: \"a\"");
    ASSERT_TRUE(graph.status().ok()) << graph.status();
    EXPECT_EQ(recording_handler_creations, c.recording_creations);
  }
}

TEST_F(CalculatorNodeTest, InitializeReportsBadConfigurations) {
  struct Case {
    const char* label;
    const char* config;
    absl::StatusCode code;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown input handler",
            R"pb(input_stream: "a"
                 node {
                   calculator: "NodePassThrough" input_stream: "a"
                   output_stream: "b"
                   input_stream_handler { input_stream_handler: "Nope" }
                 })pb",
            absl::StatusCode::kNotFound,
            "\"Nope\" is not a registered input stream handler."},
           {"unknown output handler",
            R"pb(input_stream: "a"
                 node {
                   calculator: "NodePassThrough" input_stream: "a"
                   output_stream: "b"
                   output_stream_handler { output_stream_handler: "Nope" }
                 })pb",
            absl::StatusCode::kNotFound,
            "\"Nope\" is not a registered output stream handler."},
       }) {
    SCOPED_TRACE(c.label);
    NodeGraph graph(c.config);
    // Both errors surface during construction, before any Prepare.
    EXPECT_EQ(graph.status().code(), c.code) << graph.status();
    EXPECT_TRUE(absl::StrContains(graph.status().message(), c.text))
        << graph.status();
  }
}

TEST_F(CalculatorNodeTest, InFlightLimits) {
  struct Case {
    const char* label;
    const char* config;
    int limit;
  };
  // Expected limit: 0 is treated as 1, and a source is held to 1 whatever the config says.
  for (const Case& c : std::vector<Case>{
           {"zero means one",
            R"pb(input_stream: "a"
                 node { calculator: "NodePassThrough" input_stream: "a"
                        output_stream: "b" max_in_flight: 0 })pb",
            1},
           {"parallel", R"pb(input_stream: "a"
                             node { calculator: "NodePassThrough"
                                    input_stream: "a" output_stream: "b"
                                    max_in_flight: 3 })pb",
            3},
           // Sources share one context: never two invocations at once.
           {"source", R"pb(node { calculator: "CountingSource"
                                  output_stream: "b" max_in_flight: 3 })pb",
            1},
       }) {
    SCOPED_TRACE(c.label);
    NodeGraph graph(c.config);
    ASSERT_TRUE(graph.status().ok()) << graph.status();
    EXPECT_EQ(graph.node(0).max_in_flight(), c.limit);
    ASSERT_TRUE(graph.Prepare().ok());
    // Exactly `limit` slots can be taken. For example, in the parallel case three calls succeed
    // and the fourth fails.
    for (int i = 0; i < c.limit; ++i) {
      EXPECT_TRUE(graph.node(0).TryToBeginScheduling());
    }
    EXPECT_FALSE(graph.node(0).TryToBeginScheduling());
    graph.Cleanup(absl::OkStatus());
  }
}

TEST_F(CalculatorNodeTest, OptionalSidePacketIsOmittedUntilGiven) {
  NodeGraph graph(R"pb(
    node { calculator: "CountingSource" output_stream: "a"
           input_side_packet: "OPT:opt" }
  )pb");
  ASSERT_TRUE(graph.status().ok()) << graph.status();
  // Each run ends on the source's first Process call.
  script_.stop_after = 0;

  ASSERT_TRUE(graph.Prepare().ok());
  // An optional side packet does not hold back opening.
  EXPECT_TRUE(graph.node(0).ReadyForOpen());
  ASSERT_TRUE(graph.Run(20).ok());
  graph.Cleanup(absl::OkStatus());

  // Reset so stop_after = 0 matches again on the second run.
  script_.source_calls = 0;
  // The packet is keyed by the side-packet name "opt", not by the tag "OPT".
  ASSERT_TRUE(graph.Prepare({{"opt", MakePacket<int>(3)}}).ok());
  ASSERT_TRUE(graph.Run(20).ok());
  graph.Cleanup(absl::OkStatus());
  // One entry per run: the first run had no packet, and the second had one.
  EXPECT_EQ(script_.side_packet_present, (std::vector<bool>{false, true}));
}

TEST_F(CalculatorNodeTest, RequiredServiceMustBeProvided) {
  NodeGraph graph(R"pb(input_stream: "a"
                       node { calculator: "NeedsService" input_stream: "a"
                              output_stream: "b" })pb");
  ASSERT_TRUE(graph.status().ok()) << graph.status();
  absl::Status missing = graph.Prepare();
  EXPECT_TRUE(absl::StrContains(
      missing.message(), "required service 'kNeededService' was not provided"))
      << missing;
  // The packet's type matches GraphService<int>, and its key matches the service's id string.
  EXPECT_TRUE(graph.Prepare({}, {{"kNeededService", MakePacket<int>(1)}}).ok());
  graph.Cleanup(absl::OkStatus());
}

TEST_F(CalculatorNodeTest, LegacySourceRunsAndClosesThroughTheAdapter) {
  NodeGraph graph(R"pb(node { calculator: "LegacySource"
                              output_stream: "a" output_stream: "b" })pb");
  ASSERT_TRUE(graph.status().ok()) << graph.status();
  ASSERT_TRUE(graph.Prepare().ok());
  // One scheduled call stops the source, and the adapter then closes it.
  ASSERT_TRUE(graph.Run(20).ok());
  EXPECT_TRUE(graph.node(0).Closed());
  EXPECT_EQ(script_.closes, 1);
  EXPECT_TRUE(graph.errors_.empty());
  graph.Cleanup(absl::OkStatus());
}

// EndScheduling and CheckIfBecameReady racing from two threads run one
// scheduling loop at a time and lose no readiness.
TEST_F(CalculatorNodeTest, ConcurrentReadinessRunsOneSchedulingLoop) {
  NodeGraph graph(kSourceAndPass);
  ASSERT_TRUE(graph.Prepare().ok());
  // Opens the nodes and queues the source. The scheduled queue is never drained.
  ASSERT_TRUE(graph.Run(/*max_steps=*/0).ok());  // opened, nothing run
  CalculatorNode& node = graph.node(1);
  constexpr int kRounds = 200;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each taken slot is released at once, so this thread never holds more than one.
      if (node.TryToBeginScheduling()) node.EndScheduling();
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) node.CheckIfBecameReady();
  });
  a.join();
  b.join();
  // Nothing is in flight once both are done.
  EXPECT_TRUE(node.TryToBeginScheduling());
  EXPECT_FALSE(node.TryToBeginScheduling());
  // Released so Cleanup sees nothing in flight.
  node.EndScheduling();
  graph.Cleanup(absl::OkStatus());
}

}  // namespace
}  // namespace orvanta
