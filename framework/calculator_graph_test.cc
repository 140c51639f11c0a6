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
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// Forwards every input packet unchanged.
class PassThrough : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(PassThrough);

// Collects what an observer receives; thread-safe.
class Collector {
 public:
  std::function<absl::Status(const Packet&)> Callback() {
    return [this](const Packet& packet) {
      absl::MutexLock lock(&mu_);
      packets_.push_back(packet);
      return absl::OkStatus();
    };
  }
  std::vector<int64_t> Timestamps() {
    absl::MutexLock lock(&mu_);
    std::vector<int64_t> timestamps;
    for (const Packet& packet : packets_) {
      timestamps.push_back(packet.Timestamp().Value());
    }
    return timestamps;
  }
  std::vector<int> Values() {
    absl::MutexLock lock(&mu_);
    std::vector<int> values;
    for (const Packet& packet : packets_) values.push_back(packet.Get<int>());
    return values;
  }
  void Clear() {
    absl::MutexLock lock(&mu_);
    packets_.clear();
  }

 private:
  absl::Mutex mu_;
  std::vector<Packet> packets_ ABSL_GUARDED_BY(mu_);
};

constexpr char kPassThroughGraph[] = R"pb(
  input_stream: "in"
  output_stream: "out"
  node { calculator: "PassThrough" input_stream: "in" output_stream: "mid" }
  node { calculator: "PassThrough" input_stream: "mid" output_stream: "out" }
)pb";

TEST(CalculatorGraphTest, PassThroughIsFedAndObservedInOrderOverRuns) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  Collector collector;
  ASSERT_TRUE(graph.ObserveOutputStream("out", collector.Callback()).ok());
  // The same graph runs again after a run, with timestamps starting over.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    collector.Clear();
    ASSERT_TRUE(graph.StartRun({}).ok());
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(
          graph.AddPacketToInputStream("in", MakePacket<int>(i * 2).At(
                                                 Timestamp(i * 10)))
              .ok());
      if (i == 25) {
        ASSERT_TRUE(graph.WaitUntilIdle().ok());
        EXPECT_EQ(collector.Timestamps().size(), 25u);
      }
    }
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

TEST(CalculatorGraphTest, FeedingOutsideARunOrAnUnknownStreamFails) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  const Packet packet = MakePacket<int>(1).At(Timestamp(1));

  absl::Status status = graph.AddPacketToInputStream("in", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "CalculatorGraph::AddPacketToInputStream() is called before "
            "StartRun()");

  ASSERT_TRUE(graph.StartRun({}).ok());
  status = graph.AddPacketToInputStream("nope", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("AddPacketToInputStream called on input stream "
                        "\"nope\" which is not a graph input stream."));
  // A check of the caller's input does not end the run.
  EXPECT_TRUE(graph.AddPacketToInputStream("in", packet).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());

  status = graph.AddPacketToInputStream("in", packet);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
}

TEST(CalculatorGraphTest, RunRefusesAGraphWithInputStreams) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseConfig(kPassThroughGraph)).ok());
  const absl::Status status = graph.Run();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("When using graph input streams, call StartRun() "
                        "instead of Run() so that AddPacketToInputStream() and "
                        "CloseInputStream() can be called."));
  // The graph is left as it was and can start properly.
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

}  // namespace
}  // namespace orvanta
