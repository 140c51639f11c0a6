/*
 * Checks how the graph sets up the GPU. It covers nodes that ask for the GPU service and legacy
 * nodes that read the GPU_SHARED side packet, resources passed in through SetGpuResources or
 * created by the graph, graphs that share one set of resources, and the host's "gpu_shared" side
 * packet. Each probe calculator records what it saw into a global vector guarded by a mutex. The
 * fixture points that vector at its own member between SetUp and TearDown. RunOnce sends one
 * packet through a fresh run and returns the records keyed by node name.
 */
#include <pthread.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "base/captured_log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_graph.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gpu/gpu_resources.h"
#include "gpu/gpu_resources_for_test.h"
#include "gpu/gpu_service.h"
#include "gpu/gpu_shared_data.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// What a probe saw in one Process call.
struct Seen {
  std::string node;
  // True only when the GL context current on the calling thread is the one the service gives this
  // node.
  bool on_node_context = false;
  std::string thread_name;
  // Set only when the GPU service was bound to the node.
  GpuResources* service = nullptr;
  // The GpuSharedData pointer the node got as its GPU_SHARED side packet, if it declared one.
  GpuSharedData* legacy = nullptr;
};

absl::Mutex seen_mutex;
// It is null outside a test, and Process dereferences it without checking, so probes may only run
// between SetUp and TearDown.
std::vector<Seen>* seen ABSL_GUARDED_BY(seen_mutex) = nullptr;

// Passes its input through and records where it ran. With `kUsesService`
// it asks for the GPU service in its contract; without, it only reads the
// legacy "GPU_SHARED" side packet.
template <bool kUsesService>
class GpuProbe : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    if (kUsesService) cc->UseService(kGpuService);
    // The side packet is declared only when the node config names the tag, so the same probe also
    // works without it.
    if (cc->InputSidePackets().HasTag(kGpuSharedTagName)) {
      cc->InputSidePackets().Get(kGpuSharedTagName, 0).Set<GpuSharedData*>();
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    Seen record;
    record.node = cc->NodeName();
    ServiceBinding<GpuResources> gpu = cc->Service(kGpuService);
    if (gpu.IsAvailable()) {
      record.service = &gpu.GetObject();
      std::shared_ptr<GlContext> current = GlContext::GetCurrent();
      // A node on the wrong context would still see the service, so the test compares the contexts
      // themselves rather than only checking that one is current.
      record.on_node_context =
          current != nullptr && current == gpu.GetObject().gl_context(cc);
    }
    // Sixteen bytes hold the longest pthread name on Linux, including its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    record.thread_name = name;
    if (cc->InputSidePackets().HasTag(kGpuSharedTagName)) {
      record.legacy = cc->InputSidePackets()
                          .Get(kGpuSharedTagName, 0)
                          .Get<GpuSharedData*>();
    }
    {
      // Probes may run on executor threads other than the test's own, so each append takes the
      // lock.
      absl::MutexLock lock(&seen_mutex);
      seen->push_back(record);
    }
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
using GpuProbeCalculator = GpuProbe<true>;
// Both names come from one template, so the two nodes differ only in whether they ask for the
// service.
REGISTER_CALCULATOR(GpuProbeCalculator);
using LegacyGpuProbeCalculator = GpuProbe<false>;
REGISTER_CALCULATOR(LegacyGpuProbeCalculator);

// A GPU node and a legacy GPU node behind one graph input stream.
constexpr char kProbes[] = R"pb(
  input_stream: "in"
  node {
    name: "gpu"
    calculator: "GpuProbeCalculator"
    input_stream: "in"
    output_stream: "gpu_out"
  }
  node {
    name: "legacy"
    calculator: "LegacyGpuProbeCalculator"
    input_stream: "in"
    output_stream: "legacy_out"
    input_side_packet: "GPU_SHARED:gpu_shared"
  }
)pb";

class CalculatorGraphGpuTest : public GpuResourcesTestBase {
 protected:
  void SetUp() override {
    GpuResourcesTestBase::SetUp();
    absl::MutexLock lock(&seen_mutex);
    // The base SetUp runs first, so resources_ exists before any probe can run.
    seen = &seen_;
  }
  void TearDown() override {
    {
      absl::MutexLock lock(&seen_mutex);
      // The global is cleared before the base TearDown, so nothing can write into seen_ after this
      // point.
      seen = nullptr;
    }
    GpuResourcesTestBase::TearDown();
  }

  static absl::Status Initialize(CalculatorGraph& graph) {
    kavemi::CalculatorGraphConfig config;
    // kProbes is a constant, so a parse failure aborts the test instead of being reported as a
    // status.
    CHECK(google::protobuf::TextFormat::ParseFromString(kProbes, &config));
    return graph.Initialize(config);
  }

  // One packet through the graph; the records of the probes that ran.
  std::map<std::string, Seen> RunOnce(
      CalculatorGraph& graph,
      const std::map<std::string, Packet>& side_packets = {}) {
    {
      absl::MutexLock lock(&seen_mutex);
      // Clearing first keeps records from an earlier run on the same graph out of this run's
      // result.
      seen_.clear();
    }
    absl::Status status = graph.StartRun(side_packets);
    EXPECT_TRUE(status.ok()) << status;
    // An empty map makes the callers' size and pointer checks fail too.
    if (!status.ok()) return {};
    EXPECT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1)))
            .ok());
    EXPECT_TRUE(graph.CloseAllPacketSources().ok());
    status = graph.WaitUntilDone();
    EXPECT_TRUE(status.ok()) << status;
    std::map<std::string, Seen> by_node;
    absl::MutexLock lock(&seen_mutex);
    // One packet per run gives one record per node, so keying by node loses nothing.
    for (const Seen& record : seen_) by_node[record.node] = record;
    return by_node;
  }

  std::vector<Seen> seen_;
};

TEST_F(CalculatorGraphGpuTest, GpuNodesRunOnTheirContextsExecutorInEveryRun) {
  // Given resources, and resources the graph makes itself.
  for (bool given : {true, false}) {
    SCOPED_TRACE(given);
    CalculatorGraph graph;
    ASSERT_TRUE(Initialize(graph).ok());
    if (given) {
      // SetGpuResources comes after Initialize here; the other tests also call it before
      // Initialize.
      ASSERT_TRUE(graph.SetGpuResources(resources_).ok());
    }
    GpuResources* used = nullptr;
    // The second run on the same graph must find the same resources and contexts again.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      std::map<std::string, Seen> ran = RunOnce(graph);
      ASSERT_EQ(ran.size(), 2u);
      for (const auto& [node, record] : ran) {
        SCOPED_TRACE(node);
        // The legacy node counts as a GPU node too.
        EXPECT_TRUE(record.on_node_context);
        // Both nodes run on the GL executor's thread, whose name this checks.
        EXPECT_EQ(record.thread_name, "kavemi_gl");
        ASSERT_NE(record.service, nullptr);
        // The first record fixes the resources that every other node and the second run must
        // share.
        if (used == nullptr) used = record.service;
        EXPECT_EQ(record.service, used);
      }
      if (given) {
        EXPECT_EQ(used, resources_.get());
      }
      // Without a host packet the graph still hands out "gpu_shared".
      ASSERT_NE(ran["legacy"].legacy, nullptr);
      EXPECT_EQ(ran["legacy"].legacy->gpu_resources.get(), used);
    }
  }
}

TEST_F(CalculatorGraphGpuTest, GpuResourcesAreSetOnlyOnce) {
  CalculatorGraph graph;
  // A null pointer is rejected and does not count as the one allowed call.
  EXPECT_FALSE(graph.SetGpuResources(nullptr).ok());
  ASSERT_TRUE(graph.SetGpuResources(resources_).ok());
  auto other = GpuResources::Create();
  ASSERT_TRUE(other.ok());
  absl::Status again = graph.SetGpuResources(*other);
  EXPECT_FALSE(again.ok());
  EXPECT_THAT(again.message(),
              testing::HasSubstr("The GPU resources have already been "
                                 "configured."));

  // The first resources stay.
  ASSERT_TRUE(Initialize(graph).ok());
  std::map<std::string, Seen> ran = RunOnce(graph);
  EXPECT_EQ(ran["gpu"].service, resources_.get());
}

// The host hands one set of resources to several graphs. A graph whose node
// asks for a context of its own adds an executor to the shared resources;
// the other graph, which registers the resources' executors on every run,
// must still start again.
TEST_F(CalculatorGraphGpuTest, GraphsSharingResourcesRunAgainAfterAnotherAddsAContext) {
  CalculatorGraph first;
  ASSERT_TRUE(Initialize(first).ok());
  ASSERT_TRUE(first.SetGpuResources(resources_).ok());
  EXPECT_EQ(RunOnce(first).size(), 2u);

  // The node's own gl_context_name makes the shared resources create a further context, and an
  // executor for it, while the second graph prepares its nodes.
  kavemi::CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    input_stream: "in"
    node {
      name: "own"
      calculator: "GpuProbeCalculator"
      input_stream: "in"
      output_stream: "out"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "own" }
      }
    }
  )pb", &config));
  CalculatorGraph second;
  ASSERT_TRUE(second.Initialize(config).ok());
  ASSERT_TRUE(second.SetGpuResources(resources_).ok());
  std::map<std::string, Seen> ran = RunOnce(second);
  EXPECT_TRUE(ran["own"].on_node_context);

  // The first graph starts again after the shared resources gained the executor for "own", and its
  // nodes must still land on their own contexts.
  ran = RunOnce(first);
  ASSERT_EQ(ran.size(), 2u);
  for (const auto& [node, record] : ran) {
    SCOPED_TRACE(node);
    EXPECT_TRUE(record.on_node_context);
  }
}

TEST_F(CalculatorGraphGpuTest, LegacySidePacket) {
  auto other = GpuResources::Create();
  ASSERT_TRUE(other.ok());
  GpuSharedData other_shared(*other);
  GpuSharedData same_shared(resources_);
  const std::string kIgnored =
      "W ::kavemi::GpuSharedData provided as a side packet while the graph "
      "already had one; ignoring side packet";
  // Each case runs a fresh graph with the host packet under "gpu_shared" and checks which
  // resources the nodes got and what reached the legacy node.
  struct Case {
    const char* name;
    bool configured;  // SetGpuResources(resources_) first
    GpuSharedData* packet;
    GpuResources* expected_service;
    // The calculators get the host's packet unchanged.
    bool host_packet_passes;
    bool warns;
  };
  for (const Case& c : {
           // Traced through the graph code: resources are already configured, so the packet's
           // other resources are ignored with the warning. Because they differ from the service,
           // the graph makes its own GpuSharedData, and the legacy node sees that rather than the
           // host's pointer.
           Case{"other resources", true, &other_shared, resources_.get(), false,
                true},
           Case{"the same resources", true, &same_shared, resources_.get(),
                true, true},
           Case{"no configured resources", false, &other_shared, other->get(),
                true, false},
       }) {
    SCOPED_TRACE(c.name);
    CalculatorGraph graph;
    ASSERT_TRUE(Initialize(graph).ok());
    if (c.configured) {
      ASSERT_TRUE(graph.SetGpuResources(resources_).ok());
    }
    // It captures the log lines written during this case's run, so kIgnored is checked against
    // this case only.
    base::CapturedLog log;
    std::map<std::string, Seen> ran =
        RunOnce(graph, {{"gpu_shared", MakePacket<GpuSharedData*>(c.packet)}});
    EXPECT_EQ(ran["gpu"].service, c.expected_service);
    EXPECT_EQ(ran["legacy"].service, c.expected_service);
    ASSERT_NE(ran["legacy"].legacy, nullptr);
    EXPECT_EQ(ran["legacy"].legacy->gpu_resources.get(), c.expected_service);
    EXPECT_EQ(ran["legacy"].legacy == c.packet, c.host_packet_passes);
    // kIgnored must appear as a whole captured line.
    EXPECT_EQ(testing::Matches(testing::Contains(kIgnored))(log.lines()),
              c.warns);
  }
}

TEST_F(CalculatorGraphGpuTest, LegacySidePacketWithoutSharedDataFailsTheStart) {
  GpuSharedData* no_data = nullptr;
  // The first packet fails the type check and the second the null check; both messages name the
  // side packet in quotes.
  for (const Packet& packet :
       {MakePacket<int>(7), MakePacket<GpuSharedData*>(no_data)}) {
    SCOPED_TRACE(packet.DebugTypeName());
    // Validation runs before the check for configured resources, so a bad packet fails the start
    // either way.
    for (bool configured : {true, false}) {
      SCOPED_TRACE(configured);
      CalculatorGraph graph;
      ASSERT_TRUE(Initialize(graph).ok());
      if (configured) {
        ASSERT_TRUE(graph.SetGpuResources(resources_).ok());
      }
      absl::Status status = graph.StartRun({{"gpu_shared", packet}});
      EXPECT_FALSE(status.ok());
      EXPECT_THAT(status.message(), testing::HasSubstr("\"gpu_shared\""));
    }
  }
}

}  // namespace
}  // namespace orvanta
