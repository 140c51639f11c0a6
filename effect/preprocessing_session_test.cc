/*
 * Tests RunPreprocessingSession against a small graph whose only provider yields a ConstantInput,
 * and whose gate node from the shared test helpers records the packets it sees. ResetGate and
 * FailFrameAt set the gate's state before a run, so each test resets it to avoid leaking failures
 * into the next one.
 */
#include "effect/preprocessing_session.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/processing_test_util.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes a = 1 and b = 2 at every tick.
class ConstantInput : public internal::GraphInput {
 public:
  // The presentation timestamps are ignored; both packets are stamped with the tick's timestamp
  // and keyed by stream name, so the order of the writes does not matter.
  absl::Status GetPackets(const Timestamp& timestamp,
                          const internal::PresentationTimestamps&,
                          internal::GraphInputPackets* output) override {
    (*output)["b"] = MakePacket<int32_t>(2).At(timestamp);
    (*output)["a"] = MakePacket<int32_t>(1).At(timestamp);
    return absl::OkStatus();
  }
};

// A config that fails to parse records a test failure rather than aborting; the single provider
// builds a new ConstantInput each time a graph input is requested.
class GraphForTest : public PreprocessingGraph {
 public:
  GraphForTest(const std::string& config, std::vector<std::string> outputs)
      : outputs_(std::move(outputs)) {
    EXPECT_TRUE(
        google::protobuf::TextFormat::ParseFromString(config, &config_));
    providers_.push_back(internal::MakeGraphInputProvider(
        [] { return std::make_unique<ConstantInput>(); }));
  }
  const kavemi::CalculatorGraphConfig& GetGraphConfig() const override {
    return config_;
  }
  const std::vector<std::unique_ptr<internal::GraphInputProvider>>&
  GetGraphInputProviders() const override {
    return providers_;
  }
  // A fresh registry with nothing registered, so the session skips the asset registry service.
  std::shared_ptr<const AssetRegistry> GetAssetRegistry() const override {
    return std::make_shared<AssetRegistry>();
  }
  const std::string& GetInputFrameStreamName() const override { return input_; }
  const std::vector<std::string>& GetOutputStreamNames() const override {
    return outputs_;
  }

 private:
  kavemi::CalculatorGraphConfig config_;
  std::vector<std::unique_ptr<internal::GraphInputProvider>> providers_;
  const std::string input_ = "in";
  const std::vector<std::string> outputs_;
};

// The stream "unused" is never fed by anything, so the pass-through node never emits on "never";
// the gate consumes "in" together with the constant streams "a" and "b".
constexpr char kGraph[] = R"pb(
  input_stream: "in"
  input_stream: "a"
  input_stream: "b"
  input_stream: "unused"
  node {
    calculator: "GateCalculator"
    input_stream: "in"
    input_stream: "a"
    input_stream: "b"
    output_stream: "out"
  }
  node {
    calculator: "PassThroughCalculator"
    input_stream: "unused"
    output_stream: "never"
  }
)pb";

// Feeds the string "image" at timestamp 5 with fresh interaction and event managers, no runtime
// values, no GPU resources and no services.
absl::StatusOr<std::map<std::string, Packet>> RunOnce(
    const PreprocessingGraph& graph) {
  return RunPreprocessingSession(
      MakePacket<std::string>("image").At(Timestamp(5)), graph,
      InputFrameSource(3), UserInteractionManager::Make(), EventManager::Make(),
      {}, nullptr, {});
}

TEST(RunPreprocessingSessionTest, ReturnsTheLastPacketOfEachOutput) {
  testing::ResetGate();
  auto result = RunOnce(GraphForTest(kGraph, {"out", "never"}));
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->size(), 1u);  // "never" produced nothing
  EXPECT_EQ(result->at("out").Get<std::string>(), "image");
  EXPECT_EQ(result->at("out").Timestamp(), Timestamp(5));
  // The graph input's packets entered at the input packet's timestamp.
  EXPECT_THAT(testing::GateRecord(), ElementsAre("5:1,2"));
  // With no observed outputs the run still succeeds and returns an empty map.
  result = RunOnce(GraphForTest(kGraph, {}));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(result->empty());
}

TEST(RunPreprocessingSessionTest, FailuresAreReturned) {
  // Observing an output stream the graph lacks fails before the run, and the message names that
  // stream.
  EXPECT_THAT(
      std::string(
          RunOnce(GraphForTest(kGraph, {"missing"})).status().message()),
      HasSubstr("missing"));
  testing::ResetGate();
  // Makes the gate fail on the input's timestamp, 5; the failure reaches the caller through the
  // session's final waits.
  testing::FailFrameAt(5);
  EXPECT_THAT(
      std::string(RunOnce(GraphForTest(kGraph, {"out"})).status().message()),
      HasSubstr("gate failure"));
  // Clears the failure so that later tests see a working gate.
  testing::ResetGate();
}

}  // namespace
}  // namespace ombrix::effect
