/*
 * Tests the graph profiler in two ways. The fixture tests build a validated two-node chain whose
 * node contexts live outside any graph and whose clock the test sets, so histogram buckets,
 * latency sums and logged errors can be checked against exact microsecond values. Those tests
 * drive GraphProfiler::Scope, LogEvent and the sample methods, then read results back through
 * GetCalculatorProfiles. Writes are forced through GraphProfilerTestPeer::WriteProfile or come
 * from a run's Stop, and the written files are parsed back as concatenated GraphProfile messages.
 * The graph tests run real pass-through chains to check file rotation, file modes, untouched link
 * targets, and the JSON track-event file's slices and flows.
 */
#include "framework/profiler/graph_profiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tracing/json_trace_for_test.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_graph.h"
#include "framework/calculator_state.h"
#include "framework/deps/clock.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"
#include "framework/profiler/graph_profiler_test_peer.h"
#include "framework/profiler/track_event_categories.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"
#include "framework/validated_graph_config.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// CHECK-fails and prints the text when it does not parse, so a malformed test configuration stops
// the test instead of yielding an empty configuration.
kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// Accepts any number of inputs of any type but forwards only input 0. Extra inputs, such as the
// fixture's back edge "loop", are accepted and then ignored.
class ProfiledPassThrough : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (int i = 0; i < cc->Inputs().NumEntries(); ++i) {
      cc->Inputs().Get("", i).SetAny();
    }
    // The single output takes the type of input 0.
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ProfiledPassThrough);

// A clock that reads what the test set.
class ManualClock : public Clock {
 public:
  // Returns the time last given to SetMicros, or the Unix epoch before the first call.
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  // Neither sleep waits, so code that sleeps on this clock returns at once.
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  // Takes microseconds since the Unix epoch, the unit in which the profiler's start and end times
  // are passed.
  void SetMicros(int64_t micros) {
    absl::MutexLock lock(&mu_);
    now_ = absl::FromUnixMicros(micros);
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ = absl::UnixEpoch();
};

// Collects the log lines that contain `needle`.
class LogCollector : public absl::LogSink {
 public:
  // Registers at construction and unregisters at destruction, so it sees only lines logged while
  // it exists.
  explicit LogCollector(std::string needle) : needle_(std::move(needle)) {
    absl::AddLogSink(this);
  }
  ~LogCollector() override { absl::RemoveLogSink(this); }
  // Logging can reach Send from any thread, so the mutex guards the vector. Lines without the
  // needle are dropped before the lock is taken.
  void Send(const absl::LogEntry& entry) override {
    if (!absl::StrContains(entry.text_message(), needle_)) return;
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(entry.text_message());
  }
  // Returns a copy, so the caller can read it while other threads keep logging.
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  const std::string needle_;
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

// A profiler over a validated two-node chain s1 -> A -> s2 -> B -> s3, with
// node contexts outside any graph and a clock the test sets.
class ProfilerChainTest : public ::testing::Test {
 protected:
  // Everything one node context needs outside a graph. The output shards hold pointers to `specs`,
  // so a Node must outlive the contexts taken from its manager.
  struct Node {
    explicit Node(const std::string& name, int id)
        : state(name, id, "ProfiledPassThrough",
                kavemi::CalculatorGraphConfig::Node(), nullptr) {}
    CalculatorState state;
    CalculatorContextManager manager;
    std::vector<OutputStreamSpec> specs;
  };

  // Builds the chain config with the given profiler settings inside profiler_config. The graph
  // input "loop" feeds A's second input, which is marked as a back edge. The profiler receives
  // clock_ before Initialize, so every time it reads comes from the test.
  absl::Status Init(const std::string& profiler_config) {
    const std::string text =
        absl::StrCat(R"pb(
                       input_stream: "s1"
                       input_stream: "loop"
                       node {
                         name: "A"
                         calculator: "ProfiledPassThrough"
                         input_stream: "s1"
                         input_stream: "loop"
                         output_stream: "s2"
                         input_stream_info { tag_index: ":1" back_edge: true }
                       }
                       node {
                         name: "B"
                         calculator: "ProfiledPassThrough"
                         input_stream: "s2"
                         output_stream: "s3"
                       }
                       profiler_config {)pb",
                     profiler_config, "}");
    // A profiler of an earlier Init keeps a pointer to its configuration.
    profiler_.reset();
    validated_ = std::make_unique<ValidatedGraphConfig>();
    RETURN_IF_ERROR(validated_->Initialize(ParseConfig(text)));
    profiler_ = std::make_shared<GraphProfiler>();
    GraphProfilerTestPeer::SetClock(profiler_.get(), clock_);
    return profiler_->Initialize(*validated_);
  }

  // Sets the manager up for the given input and output names. It then gives each output shard its
  // spec, in order, through the callback that PrepareForRun calls for the context.
  CalculatorContext* Prepare(Node* node, std::vector<std::string> inputs,
                             std::vector<std::string> outputs) {
    node->manager.Initialize(&node->state, *tool::TagMap::Create(inputs),
                             *tool::TagMap::Create(outputs), false);
    node->specs.resize(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      node->specs[i].name = outputs[i];
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(node->manager
                    .PrepareForRun([node](CalculatorContext* context) {
                      int i = 0;
                      // Assumes one shard per name in `outputs`; `i` indexes `specs` in the same
                      // order.
                      for (OutputStreamShard& shard : context->Outputs()) {
                        shard.SetSpec(&node->specs[i++]);
                      }
                      return absl::OkStatus();
                    })
                    .ok());
    return node->manager.GetDefaultCalculatorContext();
  }

  // One Process call of a fresh context of node `name` at `timestamp` from
  // `start` to `end`, with packets on the given inputs and one output packet.
  // Shards outside a graph have empty stream names.
  void Process(const std::string& name, int id, int64_t timestamp,
               const std::vector<int>& input_indices, int64_t start,
               int64_t end) {
    // A new Node on every call, kept in nodes_ so that its context outlives the Scope. No context
    // state carries over from one call to the next.
    nodes_.push_back(std::make_unique<Node>(name, id));
    Node* node = nodes_.back().get();
    // Each call uses inputs s1 and loop and output s2, even for node B. The profile is picked by
    // the context's node name and id, not by these stream names.
    CalculatorContext* context = Prepare(node, {"s1", "loop"}, {"s2"});
    // The input timestamp is set before the input packets are added.
    node->manager.PushInputTimestampToContext(context, Timestamp(timestamp));
    for (int i : input_indices) {
      context->Inputs().Get("", i).AddPacket(
          MakePacket<int>(1).At(Timestamp(timestamp)), false);
    }
    // The clock reads `start` when the Scope is built and `end` when it is destroyed. The recorded
    // run time is therefore end - start; for example, 1500 and 1700 give 200.
    clock_->SetMicros(start);
    {
      GraphProfiler::Scope scope(TraceEvent::PROCESS, context, profiler_.get());
      context->Outputs().Get("", 0).AddPacket(
          MakePacket<int>(2).At(Timestamp(timestamp)));
      clock_->SetMicros(end);
    }
  }

  // Logs a PROCESS event with node id -1, as a graph input would, at time `now`. The capping test
  // below shows that such events leave packet info, which a later Process on the same stream and
  // timestamp finds.
  void AddGraphInput(const std::string* stream, int64_t timestamp,
                     int64_t now) {
    clock_->SetMicros(now);
    TraceEvent event(TraceEvent::PROCESS);
    event.node_id = -1;
    event.input_timestamp = Timestamp(timestamp);
    event.stream = stream;
    profiler_->LogEvent(event);
  }

  // Returns a default profile after adding a failure when no profile has this name, so the
  // caller's checks see zero values instead of crashing.
  kavemi::CalculatorProfile Profile(const std::string& name) {
    std::vector<kavemi::CalculatorProfile> profiles;
    EXPECT_TRUE(profiler_->GetCalculatorProfiles(&profiles).ok());
    for (const kavemi::CalculatorProfile& profile : profiles) {
      if (profile.name() == name) return profile;
    }
    ADD_FAILURE() << "no profile " << name;
    return {};
  }

  // The stream name for events made by the test. An event keeps only a pointer to its stream name,
  // so the name must live as long as the fixture. It matches the empty names of shards outside a
  // graph.
  const std::string unnamed_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<ValidatedGraphConfig> validated_;
  std::shared_ptr<GraphProfiler> profiler_;
};

// Copies the repeated count field into a vector, so EXPECT_EQ can compare the whole thing.
std::vector<int64_t> Counts(const kavemi::TimeHistogram& histogram) {
  return {histogram.count().begin(), histogram.count().end()};
}

// With width 10 and 3 buckets, a sample goes to bucket elapsed / 10 and the last bucket takes
// anything larger. So 0 and 9 go to bucket 0, 10 to bucket 1, and 29 and 1000 to bucket 2. The
// total keeps the sum: 0 + 9 + 10 + 29 + 1000 = 1048.
TEST_F(ProfilerChainTest, HistogramBucketsForWidth10AndThreeBuckets) {
  ASSERT_TRUE(Init(R"pb(enable_profiler: true
                        histogram_interval_size_usec: 10
                        num_histogram_intervals: 3)pb")
                  .ok());
  // Samples are recorded only while a run is started. nullptr stands for the executor, which this
  // fixture does not need.
  ASSERT_TRUE(profiler_->Start(nullptr).ok());
  Node b("B", 1);
  CalculatorContext* context = Prepare(&b, {"s2"}, {"s3"});
  struct Case {
    int64_t elapsed;
    std::vector<int64_t> counts;
    int64_t total;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 0, 0}, 0},
                                         {9, {2, 0, 0}, 9},
                                         {10, {2, 1, 0}, 19},
                                         {29, {2, 1, 1}, 48},
                                         {1000, {2, 1, 2}, 1048}}) {
    SCOPED_TRACE(c.elapsed);
    profiler_->AddProcessSample(*context, 100, 100 + c.elapsed);
    const kavemi::CalculatorProfile profile = Profile("B");
    EXPECT_EQ(Counts(profile.process_runtime()), c.counts);
    EXPECT_EQ(profile.process_runtime().total(), c.total);
  }

  // A sample that ends before it starts is logged and dropped, leaving both the counts and the
  // total unchanged.
  LogCollector errors("is < start_time_usec");
  profiler_->AddProcessSample(*context, 500, 400);
  EXPECT_EQ(Counts(Profile("B").process_runtime()),
            (std::vector<int64_t>{2, 1, 2}));
  EXPECT_EQ(Profile("B").process_runtime().total(), 1048);
  EXPECT_THAT(errors.lines(),
              ElementsAre("end_time_usec (400) is < start_time_usec (500)"));

  // The open run time is replaced, not added to. After calls lasting 5 and then 30 it reads 30.
  profiler_->SetOpenRuntime(*context, 10, 15);
  profiler_->SetOpenRuntime(*context, 10, 40);
  EXPECT_EQ(Profile("B").open_runtime(), 30);
}

// Zero histogram settings give one bucket of 1000000 us. The latency fields stay unset without
// enable_stream_latency, and open_runtime stays unset until an Open call is recorded.
TEST_F(ProfilerChainTest, ZeroHistogramSettingsTakeDefaults) {
  ASSERT_TRUE(Init("enable_profiler: true").ok());
  const kavemi::CalculatorProfile profile = Profile("A");
  EXPECT_EQ(profile.process_runtime().interval_size_usec(), 1000000);
  EXPECT_EQ(profile.process_runtime().num_intervals(), 1);
  EXPECT_EQ(Counts(profile.process_runtime()), (std::vector<int64_t>{0}));
  EXPECT_FALSE(profile.has_process_input_latency());
  EXPECT_FALSE(profile.has_open_runtime());
}

// Each setting on its own must make Initialize fail. The cases are a negative width, a negative
// count, a count of 10001 and a count far beyond it, an unclosed regular expression, and a
// negative trace log capacity.
TEST_F(ProfilerChainTest, InvalidSettingsFailInitialize) {
  for (const char* settings :
       {"histogram_interval_size_usec: -1", "num_histogram_intervals: -2",
        "num_histogram_intervals: 10001",
        "num_histogram_intervals: 1099511627776",
        "calculator_filter: \"(unclosed\"",
        "trace_enabled: true trace_log_capacity: -1"}) {
    SCOPED_TRACE(settings);
    // Each case gets its own ValidatedGraphConfig and profiler, so the failures do not affect one
    // another.
    ValidatedGraphConfig validated;
    ASSERT_TRUE(validated
                    .Initialize(ParseConfig(absl::StrCat(
                        "input_stream: \"in\" node { calculator: "
                        "\"ProfiledPassThrough\" input_stream: \"in\" "
                        "output_stream: \"out\" } profiler_config { ",
                        settings, " }")))
                    .ok());
    auto profiler = std::make_shared<GraphProfiler>();
    EXPECT_EQ(profiler->Initialize(validated).code(),
              absl::StatusCode::kInvalidArgument);
    // After a failed Initialize the profiler still counts as uninitialized and refuses to report
    // profiles.
    std::vector<kavemi::CalculatorProfile> profiles;
    EXPECT_EQ(profiler->GetCalculatorProfiles(&profiles).code(),
              absl::StatusCode::kInternal);
  }
}

// A's Process gets a packet only on input 1, the back edge. No "missing" line is logged, so packet
// info is never looked up for a back-edge input, and that input's latency histogram keeps its one
// empty bucket.
TEST_F(ProfilerChainTest, BackEdgeInputsAreLeftOut) {
  ASSERT_TRUE(Init("enable_profiler: true enable_stream_latency: true").ok());
  ASSERT_TRUE(profiler_->Start(nullptr).ok());
  LogCollector missing("Expected packet info is missing");
  Process("A", 0, 5, {1}, 1500, 1700);
  EXPECT_THAT(missing.lines(), ::testing::IsEmpty());
  const kavemi::CalculatorProfile profile = Profile("A");
  ASSERT_EQ(profile.input_stream_profiles_size(), 2);
  EXPECT_EQ(profile.input_stream_profiles(0).name(), "s1");
  EXPECT_FALSE(profile.input_stream_profiles(0).back_edge());
  EXPECT_EQ(profile.input_stream_profiles(1).name(), "loop");
  EXPECT_TRUE(profile.input_stream_profiles(1).back_edge());
  EXPECT_THAT(Counts(profile.input_stream_profiles(1).latency()),
              ElementsAre(0));
  // No source start before Process: both latencies count from its start.
  EXPECT_EQ(profile.process_input_latency().total(), 0);
  // The output latency is the Process end minus its start: 1700 - 1500 = 200.
  EXPECT_EQ(profile.process_output_latency().total(), 200);
}

// Logs 401 graph inputs at timestamps 0..400, at times 1000..1400 on the unnamed stream. A stream
// keeps at most 400 records, so the one for timestamp 0 is dropped.
TEST_F(ProfilerChainTest, RecordsAreCappedAndSpecialTimestampsSkipped) {
  ASSERT_TRUE(Init("enable_profiler: true enable_stream_latency: true").ok());
  ASSERT_TRUE(profiler_->Start(nullptr).ok());
  for (int64_t t = 0; t <= 400; ++t) AddGraphInput(&unnamed_, t, 1000 + t);

  {
    LogCollector missing("Expected packet info is missing");
    Process("A", 0, 0, {0}, 5000, 5000);  // the dropped oldest
    EXPECT_THAT(missing.lines(),
                ElementsAre("Expected packet info is missing for: "
                            "stream_name: , timestamp_usec: 0"));
  }
  // A missing record adds no latency sample, so the total stays 0.
  EXPECT_EQ(Profile("A").input_stream_profiles(0).latency().total(), 0);
  Process("A", 0, 1, {0}, 5000, 5000);
  // Timestamp 1 was logged at 1001, so Process at 5000 adds 5000 - 1001 = 3999.
  EXPECT_EQ(Profile("A").input_stream_profiles(0).latency().total(), 3999);

  LogCollector skipped("Skipped adding packet info");
  // PreStream is not a timestamp for which packet info is kept; the event is logged as skipped
  // instead.
  TraceEvent event(TraceEvent::PROCESS);
  event.input_timestamp = Timestamp::PreStream();
  event.stream = &unnamed_;
  profiler_->LogEvent(event);
  ASSERT_EQ(skipped.lines().size(), 1u);
  EXPECT_THAT(skipped.lines()[0], HasSubstr("for stream \"\" is not valid."));

  // Profiling off: nothing is recorded or logged.
  ASSERT_TRUE(profiler_->Stop().ok());
  // After Stop, neither LogEvent nor Process logs or records anything. The earlier Process calls
  // lasted 0 us (5000 to 5000), so only this 500 us call could have made the total nonzero.
  profiler_->LogEvent(event);
  Process("A", 0, 1, {0}, 6000, 6500);
  EXPECT_EQ(skipped.lines().size(), 1u);
  EXPECT_EQ(Profile("A").process_runtime().total(), 0);
}

// A profiler that was never initialized reports an internal error and leaves the caller's vector
// as it was (one element). It gives no GL helper, because tracing is not configured.
TEST_F(ProfilerChainTest, ProfilesOnlyAfterInitialize) {
  GraphProfiler profiler;
  std::vector<kavemi::CalculatorProfile> profiles(1);
  const absl::Status status = profiler.GetCalculatorProfiles(&profiles);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("GetCalculatorProfiles can only be called after "
                        "Initialize()"));
  EXPECT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiler.CreateGlProfilingHelper(), nullptr);
}

// A fresh directory under the test's temporary directory.
std::string MakeTempDir(const std::string& name) {
  // Falls back to /tmp when the test runner sets no TEST_TMPDIR.
  const char* base = std::getenv("TEST_TMPDIR");
  // The process id plus the random suffix from mkdtemp gives each call a new directory, so cases
  // never see one another's files.
  std::string dir = absl::StrCat(base != nullptr ? base : "/tmp", "/", name,
                                 "_", getpid(), "_XXXXXX");
  // mkdtemp overwrites the XXXXXX in place in dir's buffer, so `dir` ends up holding the created
  // path.
  CHECK(mkdtemp(dir.data()) != nullptr);
  return dir;
}

// False when the file cannot be opened or its bytes do not parse. Parsing concatenated binary
// messages merges them, so repeated fields collect the entries of every write in the file.
bool ReadProfileFile(const std::string& path, kavemi::GraphProfile* profile) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  return profile->ParseFromString(content.str());
}

// Each write goes to the current file. After trace_log_interval_count writes, the next file is
// truncated and used, cycling over trace_log_count files. With the defaults, 25 writes leave file
// 1 with writes 10-19 and file 0 with writes 20-24, which is 10 writes per file over two files.
// With 3 files of 2 writes, 7 writes give {1, 2, 2}.
TEST_F(ProfilerChainTest, WritesRotateAndTruncate) {
  struct Case {
    const char* name;
    const char* settings;
    const char* prefix;  // appended to the directory
    int writes;
    // Writes found in files 0, 1, 2 (0: no file).
    std::vector<int> writes_per_file;
  };
  for (const Case& c : std::vector<Case>{
           {"defaults", "", "/", 25, {5, 10, 0}},
           {"one file", "trace_log_count: 1", "/", 25, {5, 0, 0}},
           {"one write per file",
            "trace_log_interval_count: 1",
            "/",
            5,
            {1, 1, 0}},
           {"three files of two",
            "trace_log_count: 3 "
            "trace_log_interval_count: 2",
            "/run_",
            7,
            {1, 2, 2}},
           {"no trailing separator", "", "/logs", 3, {3, 0, 0}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("rotation");
    const std::string prefix = dir + c.prefix;
    ValidatedGraphConfig validated;
    ASSERT_TRUE(validated
                    .Initialize(ParseConfig(absl::StrCat(
                        "input_stream: \"in\" node { calculator: "
                        "\"ProfiledPassThrough\" input_stream: \"in\" "
                        "output_stream: \"out\" } profiler_config { "
                        "trace_enabled: true trace_log_interval_usec: -1 "
                        "trace_log_path: \"",
                        prefix, "\" ", c.settings, " }")))
                    .ok());
    auto profiler = std::make_shared<GraphProfiler>();
    ASSERT_TRUE(profiler->Initialize(validated).ok());
    for (int i = 0; i < c.writes; ++i) {
      ASSERT_TRUE(GraphProfilerTestPeer::WriteProfile(profiler.get()).ok());
    }
    for (int file = 0; file < 3; ++file) {
      SCOPED_TRACE(file);
      kavemi::GraphProfile profile;
      const std::string path = absl::StrCat(prefix, file, ".binarypb");
      if (c.writes_per_file[file] == 0) {
        // A file that no write reached must not exist at all.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        continue;
      }
      ASSERT_TRUE(ReadProfileFile(path, &profile));
      // The merged message holds one graph trace per write into this file since it was last
      // truncated.
      EXPECT_EQ(profile.graph_trace_size(), c.writes_per_file[file]);
      // Only the first write of the file carries the configuration.
      EXPECT_EQ(profile.config().node_size(), 1);
      // A lone unnamed node is named after its calculator; with three nodes, the periodic test
      // below expects numbered suffixes.
      EXPECT_EQ(profile.config().node(0).name(), "ProfiledPassThrough");
      EXPECT_THAT(profile.graph_trace(0).calculator_name(),
                  ElementsAre("ProfiledPassThrough"));
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      // Profile files are created readable and writable by the owner only.
      EXPECT_EQ(info.st_mode & 0777, 0600);
    }
  }
}

// The profile-writing settings over two writes, at 2000 and 5000 us, of A's
// call at 100-150 us and B's at 1500-1600 us.
TEST_F(ProfilerChainTest, ProfileWritingSettings) {
  // Collects the node ids seen in a trace's calls, ignoring order and repeats.
  auto node_ids = [](const kavemi::GraphTrace& trace) {
    std::set<int> ids;
    for (const auto& entry : trace.calculator_trace()) {
      ids.insert(entry.node_id());
    }
    return ids;
  };
  struct Case {
    const char* settings;
    // Called with the profile file read back; not called when none is made.
    std::function<void(const kavemi::GraphProfile&)> check;
  };
  // With no extra settings, the write at 2000 takes both calls. The window of the write at 5000
  // holds no event, so nothing more is appended.
  for (const Case& c : std::vector<Case>{
           {"",
            [&](const kavemi::GraphProfile& profile) {
              // Both calls in the first write; the second has no event and
              // is not written.
              ASSERT_EQ(profile.graph_trace_size(), 1);
              EXPECT_EQ(node_ids(profile.graph_trace(0)),
                        (std::set<int>{0, 1}));
              // A trace: a call's start and finish on one entry.
              const auto& first = profile.graph_trace(0).calculator_trace(0);
              EXPECT_TRUE(first.has_start_time() && first.has_finish_time());
              EXPECT_EQ(profile.calculator_profiles_size(), 2);
            }},
           {"trace_log_margin_usec: 1000",
            [&](const kavemi::GraphProfile& profile) {
              // The last 1000 us before a write wait for the next one.
              ASSERT_EQ(profile.graph_trace_size(), 2);
              EXPECT_EQ(node_ids(profile.graph_trace(0)), std::set<int>{0});
              EXPECT_EQ(node_ids(profile.graph_trace(1)), std::set<int>{1});
            }},
           {"trace_log_instant_events: true",
            [&](const kavemi::GraphProfile& profile) {
              // A log: one entry per event, each a start or a finish.
              ASSERT_EQ(profile.graph_trace_size(), 1);
              // Two calls, each with a start entry and a finish entry, give 4 entries.
              EXPECT_EQ(profile.graph_trace(0).calculator_trace_size(), 4);
              for (const auto& entry :
                   profile.graph_trace(0).calculator_trace()) {
                EXPECT_NE(entry.has_start_time(), entry.has_finish_time());
              }
            }},
           {"calculator_filter: \"B\"",
            [&](const kavemi::GraphProfile& profile) {
              // The filter keeps only B's profile. Its single 100 us call lands in bucket 0 of the
              // default 1000000 us width.
              ASSERT_EQ(profile.calculator_profiles_size(), 1);
              EXPECT_EQ(profile.calculator_profiles(0).name(), "B");
              EXPECT_EQ(profile.calculator_profiles(0)
                            .process_runtime()
                            .count(0),
                        1);
            }},
           {"trace_log_disabled: true", nullptr},
       }) {
    SCOPED_TRACE(c.settings);
    // Each case writes into a fresh directory, so files from one case do not affect the next.
    const std::string prefix = MakeTempDir("settings") + "/p_";
    ASSERT_TRUE(Init(absl::StrCat("trace_enabled: true enable_profiler: true "
                                  "trace_log_interval_usec: -1 "
                                  "trace_log_path: \"",
                                  prefix, "\" ", c.settings))
                    .ok());
    ASSERT_TRUE(profiler_->Start(nullptr).ok());
    // The ids 0 and 1 match A and B in node order.
    Process("A", 0, 1, {0}, 100, 150);
    Process("B", 1, 1, {0}, 1500, 1600);
    for (int64_t now : {2000, 5000}) {
      // The time of each write is the end of the window it captures.
      clock_->SetMicros(now);
      ASSERT_TRUE(GraphProfilerTestPeer::WriteProfile(profiler_.get()).ok());
    }
    kavemi::GraphProfile profile;
    const bool written = ReadProfileFile(prefix + "0.binarypb", &profile);
    if (c.check == nullptr) {
      EXPECT_FALSE(written);
      // Stop is checked too, since it makes the final write and writes the track-event file.
      ASSERT_TRUE(profiler_->Stop().ok());
      EXPECT_NE(access((prefix + "0.binarypb").c_str(), F_OK), 0);
      EXPECT_NE(access((prefix + "track_events.json").c_str(), F_OK), 0);
      continue;
    }
    ASSERT_TRUE(written);
    c.check(profile);
    ASSERT_TRUE(profiler_->Stop().ok());
  }
}

// Builds the chain in -> s1 -> ... -> s<nodes> of unnamed pass-through nodes, followed by `extra`.
kavemi::CalculatorGraphConfig ChainConfig(int nodes, const std::string& extra) {
  std::string text = "input_stream: \"in\"\n";
  for (int i = 0; i < nodes; ++i) {
    absl::StrAppend(&text, "node { calculator: \"ProfiledPassThrough\" ",
                    "input_stream: \"", i == 0 ? "in" : absl::StrCat("s", i),
                    "\" output_stream: \"s", i + 1, "\" }\n");
  }
  return ParseConfig(text + extra);
}

// A whole run with no side packets. An optional pause between packets spreads the run over time,
// so a periodic writer gets windows that contain calls.
absl::Status RunGraph(CalculatorGraph* graph, int packets,
                      absl::Duration pause = absl::ZeroDuration()) {
  RETURN_IF_ERROR(graph->StartRun({}));
  for (int i = 0; i < packets; ++i) {
    RETURN_IF_ERROR(graph->AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
    if (pause > absl::ZeroDuration()) absl::SleepFor(pause);
  }
  RETURN_IF_ERROR(graph->CloseAllPacketSources());
  return graph->WaitUntilDone();
}

// Without profiler settings, every node still has a profile, but nothing is recorded in it and no
// trace-log path exists.
TEST(GraphProfilerGraphTest, GraphWithoutSettingsRecordsNothing) {
  CalculatorGraph graph;
  const absl::Status init = graph.Initialize(ChainConfig(3, ""));
  ASSERT_TRUE(init.ok()) << init;
  ASSERT_TRUE(RunGraph(&graph, 20).ok());
  std::vector<kavemi::CalculatorProfile> profiles;
  ASSERT_TRUE(graph.profiler()->GetCalculatorProfiles(&profiles).ok());
  ASSERT_EQ(profiles.size(), 3u);
  for (const kavemi::CalculatorProfile& profile : profiles) {
    EXPECT_EQ(profile.process_runtime().total(), 0);
    EXPECT_EQ(Counts(profile.process_runtime()), (std::vector<int64_t>{0}));
    EXPECT_FALSE(profile.has_open_runtime());
  }
  EXPECT_FALSE(graph.profiler()->GetTraceLogPath().ok());
}

// Hands out the queued readings in order, then repeats the last one.
class ScriptedClock : public Clock {
 public:
  // Each reading is consumed by one call, in call order, and the last one repeats after that,
  // starting from 0. A test using this clock therefore depends on the exact number and order of
  // clock reads.
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    if (!readings_.empty()) {
      last_ = readings_.front();
      readings_.pop_front();
    }
    return absl::FromUnixMicros(last_);
  }
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  void Queue(std::vector<int64_t> readings) {
    absl::MutexLock lock(&mu_);
    readings_.insert(readings_.end(), readings.begin(), readings.end());
  }

 private:
  absl::Mutex mu_;
  std::deque<int64_t> readings_;
  int64_t last_ = 0;
};

// The readings are 1000 for the graph input, 1500 and 1700 for A's Process, and 1800 and 1900 for
// B's. The source start of 1000 travels through A's output to B, so B's input latency is 1800 -
// 1000 = 800 and its output latency 1900 - 1000 = 900. B's stream latency starts from A's output
// time: 1800 - 1700 = 100.
TEST(GraphProfilerGraphTest, LatencyChainThroughGraphInputAndScopes) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "s1"
                    node {
                      name: "A"
                      calculator: "ProfiledPassThrough"
                      input_stream: "s1"
                      output_stream: "s2"
                    }
                    node {
                      name: "B"
                      calculator: "ProfiledPassThrough"
                      input_stream: "s2"
                      output_stream: "s3"
                    }
                    profiler_config {
                      enable_profiler: true
                      enable_stream_latency: true
                    })pb"))
                  .ok());
  auto clock = std::make_shared<ScriptedClock>();
  GraphProfilerTestPeer::SetClock(graph.profiler(), clock);
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The readings are queued only after this wait, so the clock reads of the Open calls do not
  // consume them.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());  // both nodes opened
  // The readings, in causal order: the graph input, A's Process, B's.
  clock->Queue({1000, 1500, 1700, 1800, 1900});
  ASSERT_TRUE(
      graph.AddPacketToInputStream("s1", MakePacket<int>(1).At(Timestamp(5)))
          .ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  std::vector<kavemi::CalculatorProfile> profiles;
  ASSERT_TRUE(graph.profiler()->GetCalculatorProfiles(&profiles).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());

  ASSERT_EQ(profiles.size(), 2u);
  // The order of the profiles is not fixed, so A is moved to the front.
  if (profiles[0].name() != "A") std::swap(profiles[0], profiles[1]);
  const kavemi::CalculatorProfile& a = profiles[0];
  const kavemi::CalculatorProfile& b = profiles[1];
  EXPECT_EQ(a.process_runtime().total(), 200);
  EXPECT_EQ(a.input_stream_profiles(0).latency().total(), 500);
  EXPECT_EQ(a.process_input_latency().total(), 500);
  EXPECT_EQ(a.process_output_latency().total(), 700);
  EXPECT_EQ(b.name(), "B");
  EXPECT_EQ(b.process_runtime().total(), 100);
  EXPECT_EQ(b.input_stream_profiles(0).latency().total(), 100);
  EXPECT_EQ(b.process_input_latency().total(), 800);
  EXPECT_EQ(b.process_output_latency().total(), 900);
}

// 20 packets give 20 Process samples per node, all in the single default bucket. Open and Close
// are recorded once each.
TEST(GraphProfilerGraphTest, ProfilingRecordsEveryProcessCall) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ChainConfig(
                      2, "profiler_config { enable_profiler: true }"))
                  .ok());
  ASSERT_TRUE(RunGraph(&graph, 20).ok());
  std::vector<kavemi::CalculatorProfile> profiles;
  ASSERT_TRUE(graph.profiler()->GetCalculatorProfiles(&profiles).ok());
  ASSERT_EQ(profiles.size(), 2u);
  for (const kavemi::CalculatorProfile& profile : profiles) {
    EXPECT_THAT(Counts(profile.process_runtime()), ElementsAre(20));
    EXPECT_TRUE(profile.has_open_runtime());
    EXPECT_TRUE(profile.has_close_runtime());
  }
}

// Turns on both profiling and tracing, with trace logs under `prefix`.
std::string TraceSettings(const std::string& prefix, const std::string& more) {
  return absl::StrCat(
      "profiler_config { trace_enabled: true "
      "enable_profiler: true trace_log_path: \"",
      prefix, "\" ", more, " }");
}

// The writer runs every 50000 us, and 100 writes per file keeps every write in file 0.
TEST(GraphProfilerGraphTest, PeriodicTraceLogsParseWithCanonicalNames) {
  const std::string prefix = MakeTempDir("periodic") + "/";
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ChainConfig(
                      3, TraceSettings(prefix,
                                       "trace_log_interval_usec: 50000 "
                                       "trace_log_interval_count: 100")))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
            .ok());
  }
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  // The periodic writer writes once a window holds calls, whenever that is.
  GraphProfilerTestPeer::AwaitWrites(graph.profiler(), 1);
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  kavemi::GraphProfile profile;
  ASSERT_TRUE(ReadProfileFile(prefix + "0.binarypb", &profile));
  // At least one periodic write, then Stop's final one.
  EXPECT_GE(profile.graph_trace_size(), 2);
  // Unnamed nodes of the same calculator get numbered canonical names in node order.
  const std::vector<std::string> names = {"ProfiledPassThrough_1",
                                          "ProfiledPassThrough_2",
                                          "ProfiledPassThrough_3"};
  ASSERT_EQ(profile.config().node_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(profile.config().node(i).name(), names[i]);
  }
  EXPECT_THAT(profile.graph_trace(0).calculator_name(),
              ElementsAre(names[0], names[1], names[2]));
  int64_t process_calls = 0;
  for (const kavemi::CalculatorProfile& calculator :
       profile.calculator_profiles()) {
    EXPECT_THAT(names, ::testing::Contains(calculator.name()));
    // Histogram settings equal to the message defaults are left unset in the written profiles.
    EXPECT_FALSE(calculator.process_runtime().has_num_intervals());
    for (int64_t count : calculator.process_runtime().count()) {
      process_calls += count;
    }
  }
  // Every sample lands in exactly one write: a skipped window keeps its own.
  EXPECT_EQ(process_calls, 3 * 12);
  // The writer leaves this file when it starts; without a writer it does not exist.
  std::ifstream probe(prefix + "trace_writing_check");
  std::string probe_text;
  std::getline(probe, probe_text);
  EXPECT_EQ(probe_text, "can write trace logs to this location");
}

// With no periodic writer, only Stop writes, and one write per file moves the next run to the next
// file. The second run on the same graph therefore writes file 1, whose first write carries the
// configuration again.
TEST(GraphProfilerGraphTest, OnlyStopWritesWithoutIntervalAndRunsContinue) {
  const std::string prefix = MakeTempDir("stop_only") + "/";
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ChainConfig(
                      1, TraceSettings(prefix,
                                       "trace_log_interval_usec: -1 "
                                       "trace_log_interval_count: 1 "
                                       "trace_log_count: 3")))
                  .ok());
  ASSERT_TRUE(RunGraph(&graph, 5, absl::Milliseconds(5)).ok());
  // No writer, so no probe file either.
  EXPECT_NE(access((prefix + "trace_writing_check").c_str(), F_OK), 0);
  kavemi::GraphProfile first;
  ASSERT_TRUE(ReadProfileFile(prefix + "0.binarypb", &first));
  EXPECT_EQ(first.graph_trace_size(), 1);
  EXPECT_NE(access((prefix + "1.binarypb").c_str(), F_OK), 0);

  ASSERT_TRUE(RunGraph(&graph, 5).ok());
  kavemi::GraphProfile second;
  ASSERT_TRUE(ReadProfileFile(prefix + "1.binarypb", &second));
  EXPECT_EQ(second.graph_trace_size(), 1);
  EXPECT_EQ(second.config().node(0).name(), "ProfiledPassThrough");
}

// The "missing" directory does not exist. The check made when the writer starts logs one line, and
// the failed profile write comes back as the run's internal error.
TEST(GraphProfilerGraphTest, UnwritablePathFailsTheRun) {
  const std::string prefix = MakeTempDir("unwritable") + "/missing/run_";
  LogCollector probe_errors("cannot write to trace_log_path: ");
  CalculatorGraph graph;
  ASSERT_TRUE(
      graph
          .Initialize(ChainConfig(
              1, TraceSettings(prefix, "trace_log_interval_usec: 50000")))
          .ok());
  const absl::Status status = RunGraph(&graph, 3);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("Could not write binary GraphProfile to: " + prefix +
                        "0.binarypb"));
  ASSERT_EQ(probe_errors.lines().size(), 1u);
  EXPECT_THAT(probe_errors.lines()[0],
              HasSubstr("cannot write to trace_log_path: " + prefix));
}

// Symbolic links already sit at the names of both output files. The run fails, and the linked-to
// file keeps its content, so neither write went through a link.
TEST(GraphProfilerGraphTest, LinkIsNotFollowed) {
  const std::string dir = MakeTempDir("link");
  const std::string target = dir + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), (dir + "/p_0.binarypb").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir + "/p_track_events.json").c_str()), 0);
  CalculatorGraph graph;
  ASSERT_TRUE(
      graph
          .Initialize(ChainConfig(
              1, TraceSettings(dir + "/p_", "trace_log_interval_usec: -1")))
          .ok());
  EXPECT_EQ(RunGraph(&graph, 2).code(), absl::StatusCode::kInternal);
  std::ifstream file(target);
  std::string content;
  std::getline(file, content);
  EXPECT_EQ(content, "keep");
}

// With a single executor thread, the run still finishes and gets a periodic write. The writer has
// its own thread, and the ten 15 ms pauses span several 50000 us intervals.
TEST(GraphProfilerGraphTest, OneThreadExecutorWithTraceLogsCompletes) {
  const std::string prefix = MakeTempDir("one_thread") + "/";
  CalculatorGraph graph;
  ASSERT_TRUE(
      graph
          .Initialize(ChainConfig(
              3, TraceSettings(prefix, "trace_log_interval_usec: 50000") +
                     R"pb(
                executor {
                  options {
                    [kavemi.ThreadPoolExecutorOptions.ext] { num_threads: 1 }
                  }
                })pb"))
          .ok());
  ASSERT_TRUE(RunGraph(&graph, 10, absl::Milliseconds(15)).ok());
  kavemi::GraphProfile profile;
  ASSERT_TRUE(ReadProfileFile(prefix + "0.binarypb", &profile));
  EXPECT_GE(profile.graph_trace_size(), 1);
}

// Counts this process's open sockets from the Linux /proc/self/fd links. Errors are skipped, since
// a descriptor can close while the directory is being listed.
int OpenSockets() {
  int sockets = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(entry.path(), error);
    if (!error && absl::StartsWith(target.string(), "socket:")) ++sockets;
  }
  return sockets;
}

// Each graph's Initialize sets up tracing once, but the category is registered only once. No
// socket is opened, and track events stay disabled while no recording runs.
TEST(GraphProfilerGraphTest, EveryInitializationSetsUpTracingOnceRegistered) {
  const int sockets = OpenSockets();
  const int64_t initializations = perfetto::Tracing::InitializeCount();
  CalculatorGraph first;
  CalculatorGraph second;
  ASSERT_TRUE(first.Initialize(ChainConfig(1, "")).ok());
  ASSERT_TRUE(second.Initialize(ChainConfig(1, "")).ok());
  EXPECT_EQ(perfetto::Tracing::InitializeCount() - initializations, 2);
  const std::vector<std::string> categories =
      perfetto::Tracing::RegisteredCategories();
  EXPECT_EQ(std::count(categories.begin(), categories.end(), "Orvanta"), 1);
  EXPECT_EQ(OpenSockets(), sockets);
  EXPECT_FALSE(perfetto::orvanta::TrackEvent::IsEnabled());
}

// An interval of -1 means the track-event file is written only at the run's Stop. lstat shows a
// regular owner-only file rather than a link.
TEST(GraphProfilerGraphTest, TrackEventFileShowsEveryCallAndItsFlows) {
  const std::string prefix = MakeTempDir("track_events") + "/run_";
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ChainConfig(
                      3, TraceSettings(prefix, "trace_log_interval_usec: -1")))
                  .ok());
  constexpr int kPackets = 10;
  ASSERT_TRUE(RunGraph(&graph, kPackets).ok());
  EXPECT_FALSE(perfetto::orvanta::TrackEvent::IsEnabled());

  const std::string path = prefix + "track_events.json";
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const tracing_test::JsonTrace trace =
      tracing_test::ParseJsonTrace(text.str());
  ASSERT_GT(trace.traceevents_size(), 0);

  std::map<int64_t, std::vector<std::string>> open_slices;  // per thread
  std::map<int64_t, double> last_time;
  std::map<std::string, std::set<std::string>> timestamps;  // per slice name
  std::map<std::string, int> slices;
  std::map<int64_t, std::string> flow_from;
  std::map<int64_t, std::string> flow_to;
  // Replays the events thread by thread. Each thread's times must never decrease, each B opens a
  // slice, and each E closes the innermost one. Every other event on a track is a flow start ("s")
  // or end, tied by id to the innermost open slice. After the loop, every stack must be empty.
  for (const tracing_test::JsonTraceEvent& event : trace.traceevents()) {
    const std::string& phase = event.ph();
    if (phase == "M" || phase == "C") continue;  // not on a thread's track
    std::vector<std::string>& stack = open_slices[event.tid()];
    EXPECT_GE(event.ts(), last_time[event.tid()]);
    last_time[event.tid()] = event.ts();
    if (phase == "B") {
      stack.push_back(event.name());
      ++slices[event.name()];
      timestamps[event.name()].insert(event.args().timestamp());
    } else if (phase == "E") {
      ASSERT_FALSE(stack.empty());
      stack.pop_back();
    } else {
      ASSERT_FALSE(stack.empty()) << "flow outside a slice";
      (phase == "s" ? flow_from : flow_to)[event.id()] = stack.back();
    }
  }
  for (const auto& [tid, stack] : open_slices) EXPECT_TRUE(stack.empty());

  std::set<std::string> all_timestamps;
  for (int i = 0; i < kPackets; ++i) all_timestamps.insert(absl::StrCat(i));
  // Each node has one PROCESS slice per packet, labelled with timestamps "0" to "9", plus one OPEN
  // slice and one CLOSE slice.
  for (int node = 1; node <= 3; ++node) {
    const std::string name = absl::StrCat("ProfiledPassThrough_", node);
    EXPECT_EQ(slices["PROCESS::" + name], kPackets) << name;
    EXPECT_EQ(timestamps["PROCESS::" + name], all_timestamps);
    EXPECT_EQ(slices["OPEN::" + name], 1);
    EXPECT_EQ(slices["CLOSE::" + name], 1);
  }
  // Node 1 feeds node 2 and node 2 feeds node 3, one flow per packet.
  ASSERT_EQ(flow_from.size(), 2u * kPackets);
  ASSERT_EQ(flow_to.size(), 2u * kPackets);
  for (const auto& [id, producer] : flow_from) {
    const std::string& consumer = flow_to[id];
    EXPECT_TRUE((producer == "PROCESS::ProfiledPassThrough_1" &&
                 consumer == "PROCESS::ProfiledPassThrough_2") ||
                (producer == "PROCESS::ProfiledPassThrough_2" &&
                 consumer == "PROCESS::ProfiledPassThrough_3"))
        << producer << " -> " << consumer;
  }
}

}  // namespace
}  // namespace orvanta
