/*
 * Tests the GL context profiler against a real GL context and a graph profiler whose config
 * enables tracing. GlContextProfilerTestPeer uses its friend access to reach the private
 * CalibrateTimer. Each test reads the logged events back through GraphProfilerTestPeer. The checks
 * cover four things: paired GPU_TASK start and finish events for node-tagged runs, only the paired
 * events plus one error for unbalanced marks, two calibration events around a forced
 * recalibration, and the shared ownership that a helper holds on its profiler.
 */
#include "framework/profiler/gl_context_profiler.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "base/captured_log.h"
#include "framework/calculator.pb.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/profiler/graph_profiler_test_peer.h"
#include "framework/profiler/graph_tracer.h"
#include "framework/validated_graph_config.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {

class GlContextProfilerTestPeer {
 public:
  static void CalibrateTimer(GlContextProfiler* profiler) {
    // With log_start true, CalibrateTimer logs an inactive event at the time before calibrating,
    // and then an event whose activity is the calibration's result.
    profiler->CalibrateTimer(/*log_start=*/true);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTimerExtension[] = "GL_EXT_disjoint_timer_query";

// Whether this process runs with the timer extension hidden from GL.
bool TimerExtensionHidden() {
  // An entry of the form "-NAME" in this variable removes that extension from the driver. A
  // substring match on "-GL_EXT_disjoint_timer_query" is taken to mean timing is off for the whole
  // run.
  const char* overrides = std::getenv("MESA_EXTENSION_OVERRIDE");
  return overrides != nullptr &&
         absl::StrContains(overrides, std::string("-") + kTimerExtension);
}

class GlContextProfilerTest : public GlContextTestBase {
 protected:
  void SetUp() override {
    GlContextTestBase::SetUp();
    kavemi::CalculatorGraphConfig config;
    // Only trace_enabled is set, so Initialize builds a tracer and CreateGlProfilingHelper returns
    // a helper instead of null.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "profiler_config { trace_enabled: true }", &config));
    ASSERT_TRUE(validated_.Initialize(config).ok());
    // The profiler must be owned by a shared_ptr: CreateGlProfilingHelper passes
    // weak_from_this().lock() to the helper, and that is null for an object without shared
    // ownership.
    profiler_ = std::make_shared<GraphProfiler>();
    ASSERT_TRUE(profiler_->Initialize(validated_).ok());
  }

  std::vector<TraceEvent> Events(TraceEvent::EventType type) {
    return GraphProfilerTestPeer::Events(profiler_.get(), type);
  }

  ValidatedGraphConfig validated_;
  std::shared_ptr<GraphProfiler> profiler_;
};

// Also registered with the extension hidden: then nothing is timed.
TEST_F(GlContextProfilerTest, TimedTasksLogAStartAndAFinishEach) {
  auto created = GlContext::Create(*context_, /*create_thread=*/true);
  ASSERT_TRUE(created.ok()) << created.status();
  std::shared_ptr<GlContext> context = *std::move(created);
  const bool supported = !TimerExtensionHidden();
  // Ties the expectations below to the environment, so the same test passes both with and without
  // the extension.
  EXPECT_EQ(context->HasGlExtension(kTimerExtension), supported);
  context->SetProfilingContext(profiler_);
  constexpr int kTasks = 3;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(context
                    ->Run(
                        [] {
                          glClear(GL_COLOR_BUFFER_BIT);
                          return absl::OkStatus();
                        },
                        /*node_id=*/4, Timestamp(i))
                    .ok());
    // Work of no node is not timed.
    ASSERT_TRUE(context->Run([] { return absl::OkStatus(); }).ok());
  }
  context.reset();  // the last reference: logs what is pending

  std::vector<int64_t> starts;
  std::vector<int64_t> finishes;
  // An event_time of InfinitePast would come from GetTimeFromQuery after the timer reported an
  // internal error.
  for (const TraceEvent& event : Events(TraceEvent::GPU_TASK)) {
    EXPECT_EQ(event.node_id, 4);
    EXPECT_NE(event.event_time, absl::InfinitePast());
    (event.is_finish_event ? finishes : starts)
        .push_back(event.input_timestamp.Value());
  }
  if (supported) {
    // Starts are logged by each finish mark, and finishes are retired from the deque in order, so
    // each list is in task order.
    EXPECT_THAT(starts, ElementsAre(0, 1, 2));
    EXPECT_THAT(finishes, ElementsAre(0, 1, 2));
  } else {
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(finishes.empty());
  }
}

TEST_F(GlContextProfilerTest, UnpairedMarksLogOnlyWhatIsPaired) {
  ASSERT_TRUE(context_->HasGlExtension(kTimerExtension));
  base::CapturedLog log;
  context_->Run([&] {
    std::unique_ptr<GlContextProfiler> gl_profiler =
        profiler_->CreateGlProfilingHelper();
    ASSERT_NE(gl_profiler, nullptr);
    // The first start is replaced unlogged; the second pairs with the finish.
    gl_profiler->MarkTimestamp(1, Timestamp(10), /*is_finish=*/false);
    // Replacing gl_start_query_ destroys the start at 10, which deletes its query before that
    // start is ever read.
    gl_profiler->MarkTimestamp(1, Timestamp(11), /*is_finish=*/false);
    gl_profiler->MarkTimestamp(1, Timestamp(11), /*is_finish=*/true);
    // gl_start_query_ was cleared by the previous finish, so this mark logs the error and drops
    // its own timing.
    gl_profiler->MarkTimestamp(1, Timestamp(12), /*is_finish=*/true);
    gl_profiler->LogAllTimestamps();
  });
  std::vector<std::pair<int64_t, bool>> events;
  for (const TraceEvent& event : Events(TraceEvent::GPU_TASK)) {
    events.emplace_back(event.input_timestamp.Value(), event.is_finish_event);
  }
  // The start at 11 is logged inside the finish mark, and the finish at 11 is logged only by
  // LogAllTimestamps, which gives this order.
  EXPECT_THAT(events,
              ElementsAre(std::make_pair(11, false), std::make_pair(11, true)));
  int missing = 0;
  for (const std::string& line : log.lines()) {
    missing += absl::StrContains(
        line, "E Missing gl_start_query_ for is_finish in MarkTimestamp.");
  }
  EXPECT_EQ(missing, 1);
}

TEST_F(GlContextProfilerTest, RecalibrationIsBracketedByCalibrationEvents) {
  ASSERT_TRUE(context_->HasGlExtension(kTimerExtension));
  context_->Run([&] {
    std::unique_ptr<GlContextProfiler> gl_profiler =
        profiler_->CreateGlProfilingHelper();
    // Support is tested at the first mark.
    gl_profiler->MarkTimestamp(-1, Timestamp(0), /*is_finish=*/false);
    // The mark at node -1 returns before any retirement, so this is the only calibration and no
    // GPU_TASK event exists.
    GlContextProfilerTestPeer::CalibrateTimer(gl_profiler.get());
  });
  const std::vector<TraceEvent> events = Events(TraceEvent::GPU_CALIBRATION);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is_finish_event);   // inactive while calibrating
  EXPECT_FALSE(events[1].is_finish_event);  // active again: it succeeded
  // Both times come from TimeNow, read before and after the calibration.
  EXPECT_LE(events[0].event_time, events[1].event_time);
  for (const TraceEvent& event : events) EXPECT_EQ(event.node_id, -1);
  EXPECT_TRUE(Events(TraceEvent::GPU_TASK).empty());
}

TEST_F(GlContextProfilerTest, OnlyTracingProfilersTimeGlWork) {
  GraphProfiler untraced;
  // A default-constructed profiler has an empty config with tracing off, so it returns null even
  // though it was never initialized.
  EXPECT_EQ(untraced.CreateGlProfilingHelper(), nullptr);
  // The helper keeps the profiler alive after the graph lets it go.
  std::unique_ptr<GlContextProfiler> gl_profiler =
      profiler_->CreateGlProfilingHelper();
  ASSERT_NE(gl_profiler, nullptr);
  std::weak_ptr<GraphProfiler> weak = profiler_;
  profiler_.reset();
  EXPECT_FALSE(weak.expired());
  // The helper is destroyed on the context thread, since destroying a GL profiler can delete GL
  // queries. Only then does the last reference go, and the weak pointer expires.
  context_->Run([&] { gl_profiler.reset(); });
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvanta
