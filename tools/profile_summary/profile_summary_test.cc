#include "tools/profile_summary/profile_summary.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace orvanta::profile_summary {
namespace {

using ::kavemi::GraphTrace;

kavemi::CalculatorGraphConfig Config(
    const std::vector<std::pair<std::string, std::string>>& nodes) {
  kavemi::CalculatorGraphConfig config;
  for (const auto& [name, calculator] : nodes) {
    auto* node = config.add_node();
    node->set_name(name);
    node->set_calculator(calculator);
  }
  return config;
}

// One side of a Process call (start or finish) in `trace`, as the trace
// builder writes a call the capture window cut.
void AddCall(GraphTrace* trace, int node, int64_t timestamp, int64_t start,
             int64_t finish, GraphTrace::EventType type = GraphTrace::PROCESS) {
  auto* event = trace->add_calculator_trace();
  event->set_node_id(node);
  event->set_event_type(type);
  event->set_input_timestamp(timestamp - trace->base_timestamp());
  if (start >= 0) event->set_start_time(start - trace->base_time());
  if (finish >= 0) event->set_finish_time(finish - trace->base_time());
}

const NodeSummary* Find(const ProfileSummary& summary,
                        const std::string& name) {
  for (const NodeSummary& node : summary.nodes) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

// Two writes of one graph, as the profiler appends them to a file: the
// first with the configuration, the second cutting into a call the first
// began. Times are microseconds from the traces' common base.
std::string TwoWrites() {
  kavemi::GraphProfile first;
  *first.mutable_config() =
      Config({{"convert", "TensorConverterCalculator"},
              {"infer", "InferenceCalculatorCpu"},
              {"mask", "TensorsToSegmentationCalculator"}});
  GraphTrace* trace = first.add_graph_trace();
  trace->set_base_time(1'000'000);
  trace->set_base_timestamp(33'333);
  // Frame 33333: convert 2 ms, infer starts in this window.
  AddCall(trace, 0, 33'333, 1'000'000, 1'002'000);
  AddCall(trace, 1, 33'333, 1'002'000, -1);
  // Not frame work: an Open, a packet added from outside, a side packet
  // consumer at the pre-stream timestamp.
  AddCall(trace, 1, 33'333, 999'000, 999'500, GraphTrace::OPEN);
  AddCall(trace, -1, 33'333, -1, 1'000'000);
  AddCall(trace, 2, std::numeric_limits<int64_t>::min() + 2, 999'000, 999'900);
  // The profiler's records: infer's Open, and no Process call ended yet.
  auto* infer = first.add_calculator_profiles();
  infer->set_name("infer");
  infer->set_open_runtime(25'000);
  infer->mutable_process_runtime()->add_count(0);

  kavemi::GraphProfile second;
  trace = second.add_graph_trace();
  trace->set_base_time(1'000'000);
  trace->set_base_timestamp(33'333);
  // Frame 33333 ends: infer 6 ms, mask 2 ms; span 10 ms, inference 60 %.
  AddCall(trace, 1, 33'333, -1, 1'008'000);
  AddCall(trace, 2, 33'333, 1'008'000, 1'010'000);
  // Frame 66666: convert 1, infer 4, mask 1; span 6 ms, inference 67 %.
  AddCall(trace, 0, 66'666, 1'010'000, 1'011'000);
  AddCall(trace, 1, 66'666, 1'011'000, 1'015'000);
  AddCall(trace, 2, 66'666, 1'015'000, 1'016'000);
  // Frame 99999: infer 3 of a 4 ms span, 75 %.
  AddCall(trace, 1, 99'999, 1'020'000, 1'023'000);
  AddCall(trace, 2, 99'999, 1'023'000, 1'024'000);
  // A call whose start fell out of the tracer's buffer counts for nothing.
  AddCall(trace, 0, 99'999, -1, 1'019'000);
  // The three calls of each, in two histogram buckets for mask.
  infer = second.add_calculator_profiles();
  infer->set_name("infer");
  infer->set_open_runtime(25'000);
  infer->mutable_process_runtime()->set_total(13'000);
  infer->mutable_process_runtime()->add_count(3);
  auto* mask = second.add_calculator_profiles();
  mask->set_name("mask");
  mask->mutable_process_runtime()->set_total(4'500);
  mask->mutable_process_runtime()->add_count(2);
  mask->mutable_process_runtime()->add_count(1);
  return first.SerializeAsString() + second.SerializeAsString();
}

TEST(ProfileSummaryTest, JoinsCallsAcrossWritesAndMeasuresInference) {
  absl::StatusOr<kavemi::GraphProfile> profile = ReadProfile(TwoWrites());
  ASSERT_TRUE(profile.ok()) << profile.status();
  absl::StatusOr<ProfileSummary> summary = Summarize(*profile);
  ASSERT_TRUE(summary.ok()) << summary.status();

  struct Expected {
    const char* name;
    bool inference;
    double open_ms;
    int64_t calls;
    double process_ms;
    int frames;
    double median_ms;
  };
  for (const Expected& e : std::vector<Expected>{
           {"infer", true, 25, 3, 13, 3, 4},
           {"mask", false, 0, 3, 4.5, 3, 1},
           {"convert", false, 0, 0, 0, 2, 2},
       }) {
    SCOPED_TRACE(e.name);
    const NodeSummary* node = Find(*summary, e.name);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->inference, e.inference);
    EXPECT_DOUBLE_EQ(node->open_ms, e.open_ms);
    EXPECT_EQ(node->calls, e.calls);
    EXPECT_DOUBLE_EQ(node->process_ms, e.process_ms);
    EXPECT_EQ(node->frames, e.frames);
    EXPECT_DOUBLE_EQ(node->median_ms, e.median_ms);
  }
  // The most Process time first.
  EXPECT_EQ(summary->nodes[0].name, "infer");
  EXPECT_EQ(summary->nodes[1].name, "mask");
  EXPECT_EQ(summary->frames, 3);
  EXPECT_DOUBLE_EQ(summary->frame_ms, 6);
  EXPECT_DOUBLE_EQ(summary->inference_ms, 4);
  EXPECT_DOUBLE_EQ(summary->inference_share, 4.0 / 6);

  const std::string text = FormatSummary(*summary);
  EXPECT_NE(text.find("3 frames; per frame (median): 6.00 ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("4.00 ms in inference nodes (67 %)"), std::string::npos)
      << text;
}

// A graph that replaced another in the same caching directory starts its
// file anew; a write of the old graph that lands before it is not its own.
TEST(ProfileSummaryTest, ANewConfigurationStartsANewGraph) {
  kavemi::GraphProfile old_graph;
  *old_graph.mutable_config() = Config({{"old", "InferenceCalculatorCpu"}});
  AddCall(old_graph.add_graph_trace(), 0, 100, 0, 50'000);
  absl::StatusOr<kavemi::GraphProfile> profile =
      ReadProfile(old_graph.SerializeAsString() + TwoWrites());
  ASSERT_TRUE(profile.ok()) << profile.status();
  absl::StatusOr<ProfileSummary> summary = Summarize(*profile);
  ASSERT_TRUE(summary.ok()) << summary.status();
  EXPECT_EQ(summary->nodes.size(), 3u);
  EXPECT_EQ(Find(*summary, "old"), nullptr);
  EXPECT_EQ(summary->frames, 3);
}

TEST(ProfileSummaryTest, RefusesWhatIsNotAProfile) {
  const std::string file = TwoWrites();
  kavemi::GraphProfile no_config;
  no_config.add_calculator_profiles()->set_name("infer");
  struct Case {
    const char* what;
    std::string bytes;
    absl::StatusCode code;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", absl::StatusCode::kFailedPrecondition},
           {"no configuration", no_config.SerializeAsString(),
            absl::StatusCode::kFailedPrecondition},
           {"cut short", file.substr(0, file.size() - 3),
            absl::StatusCode::kInvalidArgument},
           {"text", "not a profile\n", absl::StatusCode::kInvalidArgument},
           {"a field tag of zero", std::string("\0\0", 2),
            absl::StatusCode::kInvalidArgument},
       }) {
    SCOPED_TRACE(c.what);
    absl::StatusOr<kavemi::GraphProfile> profile = ReadProfile(c.bytes);
    absl::Status status = profile.status();
    if (profile.ok()) status = Summarize(*profile).status();
    EXPECT_EQ(status.code(), c.code) << status;
  }
}

}  // namespace
}  // namespace orvanta::profile_summary
