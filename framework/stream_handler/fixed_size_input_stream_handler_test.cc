/*
 * Tests the fixed-size handler through the input stream handler harness. A table of cases checks
 * every stream's queue after each added packet and the timestamp the node then runs at. Two
 * further tests cover a fill made without a readiness answer, and a pending answer stopping all
 * erasing.
 */
#include "framework/stream_handler/fixed_size_input_stream_handler.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "framework/calculator_context.h"
#include "framework/stream_handler/fixed_size_input_stream_handler.pb.h"
#include "framework/stream_handler/input_stream_handler_harness_for_test.h"
#include "framework/timestamp.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Queues = std::vector<std::vector<int64_t>>;

// A zero or false argument leaves the field unset, so the protobuf default applies.
kavemi::KavemiOptions Options(int trigger, int target, bool fixed_min_size) {
  kavemi::KavemiOptions options;
  auto* ext =
      options.MutableExtension(kavemi::FixedSizeInputStreamHandlerOptions::ext);
  if (trigger > 0) ext->set_trigger_queue_size(trigger);
  if (target > 0) ext->set_target_queue_size(target);
  if (fixed_min_size) ext->set_fixed_min_size(true);
  return options;
}

// The harness built the handler by this class name, so the downcast matches its type.
FixedSizeInputStreamHandler& FixedSize(InputStreamHandlerHarness& harness) {
  return static_cast<FixedSizeInputStreamHandler&>(harness.handler());
}

TEST(FixedSizeInputStreamHandlerTest, KeepsQueuesShort) {
  struct Step {
    int stream;
    int64_t t;
    Queues queues;  // every stream's queue after the packet
  };
  struct Case {
    const char* name;
    kavemi::KavemiOptions options;
    std::vector<std::string> streams;
    std::vector<Step> steps;
    int64_t processed;  // the timestamp the node then runs at
  };
  // In the defaults case each new packet pushes out the previous one, and the node runs at 3, the
  // only packet left. With trigger 4 and target 2, the fourth packet cuts the queue to 3, 4, and
  // the run is at 3, the oldest packet kept.
  const std::vector<Case> cases = {
      {"defaults",
       kavemi::KavemiOptions(),
       {"A:a"},
       {{0, 1, {{1}}}, {0, 2, {{2}}}, {0, 3, {{3}}}},
       3},
      {"fixed min size",
       Options(0, 0, /*fixed_min_size=*/true),
       {"A:a", "B:b"},
       {{0, 1, {{1}, {}}},
        {0, 2, {{1, 2}, {}}},
        {0, 3, {{1, 2, 3}, {}}},
        {1, 1, {{1, 2, 3}, {1}}},
        // Both at the trigger: all go below the older newest packet, 2.
        {1, 2, {{2, 3}, {2}}}},
       2},
      {"trigger 4, target 2",
       Options(4, 2, false),
       {"A:a"},
       {{0, 1, {{1}}}, {0, 2, {{1, 2}}}, {0, 3, {{1, 2, 3}}},
        {0, 4, {{3, 4}}}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputStreamHandlerHarness node("FixedSizeInputStreamHandler", c.streams,
                                   c.options);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.t);
      node.Add(step.stream, step.t);
      for (size_t i = 0; i < c.streams.size(); ++i) {
        EXPECT_THAT(node.Queue(i), ElementsAreArray(step.queues[i]));
      }
    }
    CalculatorContext* cc = node.Schedule();
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->InputTimestamp(), Timestamp(c.processed));
    EXPECT_EQ(cc->Inputs().Get("A", 0).Get<int>(), c.processed);
  }
}

// Replaces the 8-character suffix _test.cc with .cc, giving the handler's source file, whose log
// lines the sink is given to capture.
std::string HandlerSourceFile() {
  std::string file = __FILE__;
  file.replace(file.rfind("_test.cc"), 8, ".cc");
  return file;
}

// Exactly one error line is expected, and the fill still takes place.
TEST(FixedSizeInputStreamHandlerTest, FillWithoutReadinessIsLoggedAndServed) {
  InputStreamHandlerHarness node("FixedSizeInputStreamHandler",
                                 {"A:a", "B:b"});
  node.Add(0, 12);
  node.Bound(1, Timestamp(10));
  util::LogLineSink sink(HandlerSourceFile());
  absl::AddLogSink(&sink);
  CalculatorContext* cc = node.DefaultContext();
  // The timestamp given is not used: B can still deliver 9, so the fill is
  // at 9 or before and A's packet at 12 stays queued.
  FixedSize(node).FillInputSet(Timestamp(12), &cc->Inputs());
  absl::RemoveLogSink(&sink);
  std::vector<util::LogLine> lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(lines[0].text, "FillInputSet called without GetNodeReadiness.");
  EXPECT_TRUE(cc->Inputs().Get("A", 0).IsEmpty());
  EXPECT_LE(cc->Inputs().Get("B", 0).Value().Timestamp(), Timestamp(9));
  EXPECT_THAT(node.Queue(0), ElementsAre(12));
}

// The ready answer at 1 sets the pending flag, so adding 2 and 3 erases nothing. A second
// readiness call then reports not ready instead of erasing.
TEST(FixedSizeInputStreamHandlerTest, NothingIsErasedWhileAFillIsPending) {
  InputStreamHandlerHarness node("FixedSizeInputStreamHandler", {"A:a"});
  node.Add(0, 1);
  Timestamp ts;
  ASSERT_EQ(FixedSize(node).GetNodeReadiness(&ts),
            InputStreamHandler::NodeReadiness::kReadyForProcess);
  EXPECT_EQ(ts, Timestamp(1));
  node.Add(0, 2);
  node.Add(0, 3);
  EXPECT_THAT(node.Queue(0), ElementsAre(1, 2, 3));
  // Asked again before the fill: not ready, and still nothing erased.
  EXPECT_EQ(FixedSize(node).GetNodeReadiness(&ts),
            InputStreamHandler::NodeReadiness::kNotReady);
  EXPECT_THAT(node.Queue(0), ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace orvanta
