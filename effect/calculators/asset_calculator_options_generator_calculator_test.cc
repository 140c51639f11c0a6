/*
 * Drives the generator through a gated graph and records each output, message or bare timestamp
 * bound, as text with its timestamp. It checks the precedence rule when several inputs share a
 * timestamp. It also checks that an empty string still counts as present, and that a timestamp
 * whose packets are all dropped upstream yields only a bound.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "effect/processing_test_util.h"
#include "framework/asset_calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;

// Each input passes a gate first, so that a swallowed timestamp reaches the
// generator as a bound with no packet on any input.
constexpr char kGraph[] = R"pb(
  input_stream: "raw_name"
  input_stream: "raw_path"
  input_stream: "raw_id"
  node {
    calculator: "GateCalculator"
    input_stream: "raw_name"
    output_stream: "name"
  }
  node {
    calculator: "GateCalculator"
    input_stream: "raw_path"
    output_stream: "path"
  }
  node {
    calculator: "GateCalculator"
    input_stream: "raw_id"
    output_stream: "id"
  }
  node {
    calculator: "AssetCalculatorOptionsGeneratorCalculator"
    input_stream: "ASSET_NAME:name"
    input_stream: "IMAGE_FILE_PATH:path"
    input_stream: "ASSET_REGISTRY_ID:id"
    output_stream: "ANIMATED_OPTIONS:options"
  }
)pb";

TEST(AssetCalculatorOptionsGeneratorCalculatorTest, PrecedenceAndBounds) {
  ombrix::effect::testing::ResetGate();
  ombrix::effect::testing::SwallowFrameAt(30);
  CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kGraph, &config));
  orvanta::CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(graph
                  .ObserveOutputStream(
                      "options",
                      [&](const Packet& p) {
                        // Bound notifications arrive as empty packets and are recorded as (bound)
                        // to tell them apart from messages.
                        std::string text = "(bound)";
                        if (!p.IsEmpty()) {
                          google::protobuf::TextFormat::PrintToString(
                              p.Get<AssetCalculatorOptions>(), &text);
                        }
                        seen.push_back(
                            absl::StrCat(p.Timestamp().Value(), " ", text));
                        return absl::OkStatus();
                      },
                      /*observe_timestamp_bounds=*/true)
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // An ASSERT inside this lambda returns only from the lambda, so a failed add does not stop the
  // test body.
  const auto add = [&](const char* stream, int64_t t, const char* value) {
    ASSERT_TRUE(graph
                    .AddPacketToInputStream(
                        stream, MakePacket<std::string>(value).At(Timestamp(t)))
                    .ok());
  };
  // At 10 both a name and an id arrive; the id wins, giving the first expected entry.
  add("raw_name", 10, "n10");
  add("raw_id", 10, "i10");
  // At 20 the empty path beats the name, so the message holds an empty image_file_path.
  add("raw_name", 20, "n20");
  add("raw_path", 20, "");  // present, though empty
  for (const char* stream : {"raw_name", "raw_path", "raw_id"}) {
    add(stream, 30, "swallowed");
  }
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  add("raw_name", 40, "n40");
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // Entries come in timestamp order because each output carries its input's timestamp.
  EXPECT_THAT(seen, ElementsAre("10 asset_registry_id: \"i10\"\n",
                                "20 image_file_path: \"\"\n", "30 (bound)",
                                "40 asset_name: \"n40\"\n"));
}

}  // namespace
}  // namespace kavemi
