/*
 * Exercises the track-event recorder end to end through one registered two-category set. The tests
 * cover which categories a running recording enables, single registration, the JSON each kind of
 * event becomes, how a full buffer drops its oldest events, and per-thread ordering and naming.
 * Every test writes through the global test_set, so the sessions each test starts and stops decide
 * what is recorded. Traces are read back with ParseJsonTrace and checked by their phase letters: B
 * and E for slice ends, s and f for flow arrows, C for counters, and M for thread-name metadata.
 */
#include "compat/tracing/track_event.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/barrier.h"
#include "compat/tracing/json_trace_for_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace perfetto {
namespace {

using ::orvanta::tracing_test::JsonTrace;
using ::orvanta::tracing_test::JsonTraceEvent;
using ::orvanta::tracing_test::ParseJsonTrace;
using ::testing::ElementsAre;

constexpr Category kTestCategories[] = {{"alpha", "first"}, {"beta", "second"}};
std::atomic<uint8_t> test_state[2];
// Constant-initialized globals, as the set's header asks; the zero-initialized state array starts
// every category disabled, which the first test checks before any session starts.
TrackEventCategorySet test_set(kTestCategories, 2, test_state);

class TrackEventTest : public ::testing::Test {
 protected:
  // Registered once for the whole suite; the return value is ignored here because
  // RegistersACategorySetOnce checks that a second call returns false.
  static void SetUpTestSuite() { test_set.Register(); }
};

// Two overlapping sessions: a category stays enabled while any running session asks for it, so
// alpha follows only the all-categories session and beta stays on until the beta-only session
// stops.
TEST_F(TrackEventTest, CategoriesAreEnabledOnlyWhileARecordingWantsThem) {
  EXPECT_FALSE(test_set.IsEnabled(0));
  EXPECT_FALSE(test_set.IsEnabled(1));
  std::unique_ptr<TracingSession> only_beta = Tracing::NewTrace();
  TraceConfig config;
  config.enabled_categories = {"beta"};
  only_beta->Setup(config);
  only_beta->Start();
  EXPECT_FALSE(test_set.IsEnabled(0));
  EXPECT_TRUE(test_set.IsEnabled(1));
  std::unique_ptr<TracingSession> all = Tracing::NewTrace();
  all->Setup(TraceConfig());
  all->Start();
  EXPECT_TRUE(test_set.IsEnabled(0));
  test_set.BeginSlice(0, "a");
  test_set.EndSlice(0);
  // The alpha slice began and ended while only `all` wanted alpha, so exactly one B lands in its
  // trace and none in the beta-only one.
  ASSERT_TRUE(all->Stop().ok());
  EXPECT_FALSE(test_set.IsEnabled(0));
  EXPECT_TRUE(test_set.IsEnabled(1));
  ASSERT_TRUE(only_beta->Stop().ok());
  EXPECT_FALSE(test_set.IsEnabled(1));
  // Written while disabled: recorded nowhere.
  test_set.BeginSlice(0, "late");
  test_set.EndSlice(0);

  int all_slices = 0;
  const JsonTrace all_trace = ParseJsonTrace(all->ReadTrace());
  for (const JsonTraceEvent& event : all_trace.traceevents()) {
    // Each slice is counted by its begin event; the bool adds 1 for every B.
    all_slices += event.ph() == "B";
  }
  EXPECT_EQ(all_slices, 1);
  const JsonTrace beta_trace = ParseJsonTrace(only_beta->ReadTrace());
  for (const JsonTraceEvent& event : beta_trace.traceevents()) {
    EXPECT_NE(event.ph(), "B");
  }
}

TEST_F(TrackEventTest, RegistersACategorySetOnce) {
  // SetUpTestSuite already registered the set, so this is a later call.
  EXPECT_FALSE(test_set.Register());
  int alphas = 0;
  for (const std::string& name : Tracing::RegisteredCategories()) {
    // A second registration would list alpha twice.
    alphas += name == "alpha";
  }
  EXPECT_EQ(alphas, 1);
}

TEST_F(TrackEventTest, WritesSlicesFlowsAndCountersAsJson) {
  std::unique_ptr<TracingSession> session = Tracing::NewTrace();
  const std::string path =
      ::testing::TempDir() + "/track_event_test_trace.json";
  // The session takes ownership of this descriptor and closes it, so the test never closes it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  session->Setup(TraceConfig(), fd);
  session->Start();
  {
    EventArgs args;
    // One string and one integer annotation, checked below as the producer's begin args.
    args.annotations = {{"timestamp", std::string("7")}, {"count", 3}};
    ScopedSlice producer(test_set, 0, "producer \"quoted\"", args);
    // Flows set on end_args are written when the scoped slice ends, between its B and its E.
    producer.end_args().flows = {Flow::ProcessScoped(42)};
  }
  // Two ends of one flow, and one end that nothing started.
  for (int i = 0; i < 2; ++i) {
    EventArgs args;
    args.terminating_flows = {TerminatingFlow::ProcessScoped(42),
                              TerminatingFlow::ProcessScoped(99)};
    // Each consumer ends flow 42 and the never-started flow 99; with two consumers, flow 42 gets
    // two arrows.
    ScopedSlice consumer(test_set, 0, "consumer", args);
  }
  // Category 1 is beta, which the checks below expect as the counter's cat.
  test_set.Counter(1, CounterTrack("bytes"), GetTraceTimeNs(), 512);
  ASSERT_TRUE(session->Stop().ok());

  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // Stop writes the same text that ReadTrace returns.
  EXPECT_EQ(text.str(), session->ReadTrace());
  const JsonTrace trace = ParseJsonTrace(text.str());
  EXPECT_EQ(trace.otherdata().dropped_events(), 0);
  std::vector<std::string> phases;
  std::map<int64_t, std::string> flow_starts;  // id -> enclosing slice
  std::map<int64_t, std::string> flow_ends;
  // Name of the most recent slice begin; flow events between a B and its E belong to that slice.
  std::string open_slice;
  for (const JsonTraceEvent& event : trace.traceevents()) {
    if (event.ph() == "M") {
      EXPECT_EQ(event.name(), "thread_name");
      continue;
    }
    phases.push_back(event.ph());
    if (event.ph() == "B") {
      open_slice = event.name();
      EXPECT_EQ(event.cat(), "alpha");
    }
    if (event.ph() == "s") flow_starts[event.id()] = open_slice;
    if (event.ph() == "f") {
      EXPECT_EQ(event.bp(), "e");
      flow_ends[event.id()] = open_slice;
    }
    if (event.ph() == "C") {
      EXPECT_EQ(event.name(), "bytes");
      EXPECT_EQ(event.cat(), "beta");
      EXPECT_EQ(event.args().value(), 512);
    }
    // Any begin that is not a consumer must be the producer, whose begin carries the two
    // annotations as args.
    if (event.ph() == "B" && open_slice != "consumer") {
      EXPECT_EQ(open_slice, "producer \"quoted\"");
      EXPECT_EQ(event.args().timestamp(), "7");
      EXPECT_EQ(event.args().count(), 3);
    }
  }
  // The flow fans out into two arrows; flow 99 has no start and is left out.
  EXPECT_THAT(phases, ElementsAre("B", "s", "s", "E", "B", "f", "E", "B", "f",
                                  "E", "C"));
  // Two distinct s ids: each arrow of the fan-out gets its own JSON id, and each is matched by one
  // f.
  ASSERT_EQ(flow_starts.size(), 2u);
  ASSERT_EQ(flow_ends.size(), 2u);
  for (const auto& [id, slice] : flow_starts) {
    EXPECT_EQ(slice, "producer \"quoted\"");
    EXPECT_EQ(flow_ends[id], "consumer");
  }
}

TEST_F(TrackEventTest, FullBufferDropsOldestAndKeepsSlicesBalanced) {
  std::unique_ptr<TracingSession> session = Tracing::NewTrace();
  TraceConfig config;
  config.buffer_events = 5;
  session->Setup(config);
  session->Start();
  // Four slices are eight events; with room for five, the three oldest are dropped.
  for (int i = 0; i < 4; ++i) ScopedSlice slice(test_set, 0, "s");
  ASSERT_TRUE(session->Stop().ok());
  EXPECT_EQ(session->dropped_events(), 3);
  const JsonTrace trace = ParseJsonTrace(session->ReadTrace());
  EXPECT_EQ(trace.otherdata().dropped_events(), 3);
  // Kept: E B E B E; the first end lost its begin.
  std::vector<std::string> phases;
  for (const JsonTraceEvent& event : trace.traceevents()) {
    if (event.ph() != "M") phases.push_back(event.ph());
  }
  // The orphan end is left out of the JSON, so begins and ends stay paired.
  EXPECT_THAT(phases, ElementsAre("B", "E", "B", "E"));
}

TEST_F(TrackEventTest, ThreadsKeepTheirOwnOrderAndNames) {
  std::unique_ptr<TracingSession> session = Tracing::NewTrace();
  session->Setup(TraceConfig());
  session->Start();
  constexpr int kThreads = 4;
  absl::Barrier barrier(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&barrier, t] {
      // Named before the barrier, so each thread carries its name before it writes any event.
      pthread_setname_np(pthread_self(),
                         ("writer_" + std::to_string(t)).c_str());
      // All four threads write at once, interleaving their events in the buffer.
      barrier.Block();
      for (int i = 0; i < 50; ++i) {
        ScopedSlice slice(test_set, 0, "work");
        test_set.Counter(1, CounterTrack("n"), GetTraceTimeNs(), i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(session->Stop().ok());

  std::map<int64_t, double> last_ts;
  std::map<int64_t, int> slices;
  std::vector<std::string> names;
  const JsonTrace trace = ParseJsonTrace(session->ReadTrace());
  for (const JsonTraceEvent& event : trace.traceevents()) {
    if (event.ph() == "M") {
      names.push_back(event.args().name());
      continue;
    }
    // Counters go on a process track, not the thread's, so only slice events are checked for
    // per-thread order.
    if (event.ph() == "C") continue;
    // last_ts starts at 0 for a new tid; because trace time strictly increases on a thread, two
    // equal stamps would fail this check.
    EXPECT_GT(event.ts(), last_ts[event.tid()]);
    last_ts[event.tid()] = event.ts();
    slices[event.tid()] += event.ph() == "B";
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("writer_0", "writer_1",
                                                     "writer_2", "writer_3"));
  ASSERT_EQ(slices.size(), 4u);
  for (const auto& [tid, count] : slices) EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace perfetto
