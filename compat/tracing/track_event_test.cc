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
#include "gmock/gmock.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"

namespace perfetto {
namespace {

using ::google::protobuf::Struct;
using ::google::protobuf::Value;
using ::testing::ElementsAre;

constexpr Category kTestCategories[] = {{"alpha", "first"}, {"beta", "second"}};
std::atomic<uint8_t> test_state[2];
TrackEventCategorySet test_set(kTestCategories, 2, test_state);

Struct ParseTrace(const std::string& json) {
  Struct trace;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &trace);
  EXPECT_TRUE(status.ok()) << status << "\n" << json;
  return trace;
}

std::vector<Struct> Events(const Struct& trace) {
  std::vector<Struct> events;
  for (const Value& value :
       trace.fields().at("traceEvents").list_value().values()) {
    events.push_back(value.struct_value());
  }
  return events;
}

std::string Str(const Struct& event, const std::string& key) {
  auto it = event.fields().find(key);
  return it == event.fields().end() ? "" : it->second.string_value();
}
double Num(const Struct& event, const std::string& key) {
  auto it = event.fields().find(key);
  return it == event.fields().end() ? -1 : it->second.number_value();
}

class TrackEventTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_set.Register(); }
};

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
  ASSERT_TRUE(all->Stop().ok());
  EXPECT_FALSE(test_set.IsEnabled(0));
  EXPECT_TRUE(test_set.IsEnabled(1));
  ASSERT_TRUE(only_beta->Stop().ok());
  EXPECT_FALSE(test_set.IsEnabled(1));
  // Written while disabled: recorded nowhere.
  test_set.BeginSlice(0, "late");
  test_set.EndSlice(0);

  int all_slices = 0;
  for (const Struct& event : Events(ParseTrace(all->ReadTrace()))) {
    all_slices += Str(event, "ph") == "B";
  }
  EXPECT_EQ(all_slices, 1);
  for (const Struct& event : Events(ParseTrace(only_beta->ReadTrace()))) {
    EXPECT_NE(Str(event, "ph"), "B");
  }
}

TEST_F(TrackEventTest, RegistersACategorySetOnce) {
  EXPECT_FALSE(test_set.Register());
  int alphas = 0;
  for (const std::string& name : Tracing::RegisteredCategories()) {
    alphas += name == "alpha";
  }
  EXPECT_EQ(alphas, 1);
}

TEST_F(TrackEventTest, WritesSlicesFlowsAndCountersAsJson) {
  std::unique_ptr<TracingSession> session = Tracing::NewTrace();
  const std::string path =
      ::testing::TempDir() + "/track_event_test_trace.json";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  session->Setup(TraceConfig(), fd);
  session->Start();
  {
    EventArgs args;
    args.annotations = {{"timestamp", std::string("7")}, {"count", 3}};
    ScopedSlice producer(test_set, 0, "producer \"quoted\"", args);
    producer.end_args().flows = {Flow::ProcessScoped(42)};
  }
  // Two ends of one flow, and one end that nothing started.
  for (int i = 0; i < 2; ++i) {
    EventArgs args;
    args.terminating_flows = {TerminatingFlow::ProcessScoped(42),
                              TerminatingFlow::ProcessScoped(99)};
    ScopedSlice consumer(test_set, 0, "consumer", args);
  }
  test_set.Counter(1, CounterTrack("bytes"), GetTraceTimeNs(), 512);
  ASSERT_TRUE(session->Stop().ok());

  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), session->ReadTrace());
  const Struct trace = ParseTrace(text.str());
  EXPECT_EQ(
      Num(trace.fields().at("otherData").struct_value(), "dropped_events"), 0);
  std::vector<std::string> phases;
  std::map<double, std::string> flow_starts;  // id -> enclosing slice
  std::map<double, std::string> flow_ends;
  std::string open_slice;
  for (const Struct& event : Events(trace)) {
    const std::string ph = Str(event, "ph");
    if (ph == "M") {
      EXPECT_EQ(Str(event, "name"), "thread_name");
      continue;
    }
    phases.push_back(ph);
    if (ph == "B") {
      open_slice = Str(event, "name");
      EXPECT_EQ(Str(event, "cat"), "alpha");
    }
    if (ph == "s") flow_starts[Num(event, "id")] = open_slice;
    if (ph == "f") {
      EXPECT_EQ(Str(event, "bp"), "e");
      flow_ends[Num(event, "id")] = open_slice;
    }
    if (ph == "C") {
      EXPECT_EQ(Str(event, "name"), "bytes");
      EXPECT_EQ(Str(event, "cat"), "beta");
      EXPECT_EQ(Num(event.fields().at("args").struct_value(), "value"), 512);
    }
    if (ph == "B" && open_slice != "consumer") {
      const Struct& args = event.fields().at("args").struct_value();
      EXPECT_EQ(open_slice, "producer \"quoted\"");
      EXPECT_EQ(Str(args, "timestamp"), "7");
      EXPECT_EQ(Num(args, "count"), 3);
    }
  }
  // The flow fans out into two arrows; flow 99 has no start and is left out.
  EXPECT_THAT(phases, ElementsAre("B", "s", "s", "E", "B", "f", "E", "B", "f",
                                  "E", "C"));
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
  for (int i = 0; i < 4; ++i) ScopedSlice slice(test_set, 0, "s");
  ASSERT_TRUE(session->Stop().ok());
  EXPECT_EQ(session->dropped_events(), 3);
  const Struct trace = ParseTrace(session->ReadTrace());
  EXPECT_EQ(
      Num(trace.fields().at("otherData").struct_value(), "dropped_events"), 3);
  // Kept: E B E B E; the first end lost its begin.
  std::vector<std::string> phases;
  for (const Struct& event : Events(trace)) {
    if (Str(event, "ph") != "M") phases.push_back(Str(event, "ph"));
  }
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
      pthread_setname_np(pthread_self(),
                         ("writer_" + std::to_string(t)).c_str());
      barrier.Block();
      for (int i = 0; i < 50; ++i) {
        ScopedSlice slice(test_set, 0, "work");
        test_set.Counter(1, CounterTrack("n"), GetTraceTimeNs(), i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(session->Stop().ok());

  std::map<double, double> last_ts;
  std::map<double, int> slices;
  std::vector<std::string> names;
  for (const Struct& event : Events(ParseTrace(session->ReadTrace()))) {
    const std::string ph = Str(event, "ph");
    if (ph == "M") {
      names.push_back(Str(event.fields().at("args").struct_value(), "name"));
      continue;
    }
    if (ph == "C") continue;
    const double tid = Num(event, "tid");
    EXPECT_GT(Num(event, "ts"), last_ts[tid]);
    last_ts[tid] = Num(event, "ts");
    slices[tid] += ph == "B";
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("writer_0", "writer_1",
                                                     "writer_2", "writer_3"));
  ASSERT_EQ(slices.size(), 4u);
  for (const auto& [tid, count] : slices) EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace perfetto
