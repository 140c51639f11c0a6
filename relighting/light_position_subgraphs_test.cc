// "AutoLightPositionSubgraph" and "FixedLightPositionSubgraph": the graphs
// their templates expand to, for the arguments the effect library passes.

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::orvanta::tool::EqualsProto;
using ::testing::HasSubstr;

// Parses graph text; a parse failure is only a non-fatal test failure, and the config returned is
// then partly filled or empty, so any comparison made against it fails too.
CalculatorGraphConfig ParseConfig(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// The node's TemplateSubgraphOptions dictionary entries, as text.
std::string Node(const std::string& subgraph, const std::string& args) {
  // The node binds `input_image` while the expanded graph names its own input `gpu_frame`, so the
  // tests check the template's internal naming, not this node's stream names.
  return absl::Substitute(
      R"pb(
        calculator: "$0"
        input_stream: "input_image"
        output_stream: "mouse_x"
        output_stream: "mouse_y"
        options {
          [kavemi.TemplateSubgraphOptions.ext] { dict { $1 } }
        }
      )pb",
      subgraph, args);
}

// Expands one level only: the registry builds the named subgraph from the node and its options,
// and nested subgraphs such as PeriodicAutoLightPositionCalculator stay as nodes. A failing
// template comes back as the error status.
absl::StatusOr<CalculatorGraphConfig> Expand(const std::string& subgraph,
                                             const std::string& args) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      Node(subgraph, args), &node));
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", subgraph, &context);
}

// Adds a dictionary entry with a string value. The value is pasted in without escaping, so it must
// not contain a quote.
std::string Str(const std::string& key, const std::string& value) {
  return absl::StrCat("arg { key: \"", key, "\" value { str: \"", value,
                      "\" } } ");
}

// Adds a dictionary entry with a numeric value, formatted by StrCat: 0.5 becomes "0.5", 1e-20
// becomes "1e-20" and the API 2 becomes "2".
std::string Num(const std::string& key, double value) {
  return absl::StrCat("arg { key: \"", key, "\" value { num: ", value, " } } ");
}

// A ConstantSidePacketCalculator and a SidePacketToStreamCalculator that
// write `value` on `stream` at every frame.
std::string ConstantStream(const std::string& stream, float value) {
  // The constant goes into the side packet `<stream>_side_packet`. It is written out at each
  // `gpu_frame` tick, so the stream has one packet per frame with that frame's timestamp.
  return absl::Substitute(
      R"pb(
        node {
          calculator: "ConstantSidePacketCalculator"
          output_side_packet: "PACKET:$0_side_packet"
          options {
            [kavemi.ConstantSidePacketCalculatorOptions.ext] {
              packet { float_value: $1 }
            }
          }
        }
        node {
          calculator: "SidePacketToStreamCalculator"
          input_stream: "TICK:gpu_frame"
          input_side_packet: "$0_side_packet"
          output_stream: "AT_TICK:$0"
        }
      )pb",
      stream, value);
}

// With no arguments the fixed template puts the light at x 0.25 and y 0.5 on every frame.
TEST(FixedLightPositionSubgraphTest, ExpandsToConstantPositions) {
  auto config = Expand("FixedLightPositionSubgraph", "");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(*config, EqualsProto(ParseConfig(absl::StrCat(
                           R"pb(
                             type: "FixedLightPositionSubgraph"
                             input_stream: "gpu_frame"
                             output_stream: "mouse_x"
                             output_stream: "mouse_y"
                           )pb",
                           ConstantStream("mouse_x", 0.25f),
                           ConstantStream("mouse_y", 0.5f)))));
}

// The automatic graph with `period`, the node 5 rate `fps` and the two GPU
// delegates given as text.
std::string AutoGraph(const std::string& period, const std::string& fps,
                      const std::string& detector_path,
                      const std::string& detector_gpu,
                      const std::string& light_path,
                      const std::string& light_gpu) {
  // $6 splices the constant mouse_y nodes in right after the output streams. Frames are thinned to
  // one per `period` microseconds, and the detector and the periodic calculator share the
  // "lightpos" GL context. The cloner repeats the latest x at every full-rate frame, and the tween
  // eases each change over 1 s of packet time.
  return absl::Substitute(
      R"pb(
        type: "AutoLightPositionSubgraph"
        input_stream: "gpu_frame"
        output_stream: "mouse_x"
        output_stream: "mouse_y" $6
        node {
          calculator: "PacketThinnerCalculator"
          input_stream: "gpu_frame"
          output_stream: "gpu_frame_low_fps"
          options {
            [kavemi.PacketThinnerCalculatorOptions.ext] {
              thinner_type: ASYNC
              period: $0
              sync_output_timestamps: false
              update_frame_rate: false
            }
          }
        }
        node {
          calculator: "kavemi.nubrix.SingleShotDetectorGpu"
          input_stream: "IMAGE:gpu_frame_low_fps"
          output_stream: "DETECTIONS:detections"
          options {
            [kavemi.GlContextOptions.ext] { gl_context_name: "lightpos" }
            [kavemi.nubrix.SingleShotDetectorOptions.ext] {
              model_path: "$2"
              gpu_origin: TOP_LEFT
              inference_delegate { gpu { $3 } }
            }
          }
        }
        node {
          calculator: "PeriodicAutoLightPositionCalculator"
          input_stream: "INPUT_IMAGE:gpu_frame_low_fps"
          input_stream: "DETECTIONS:detections"
          output_stream: "X_COORDINATE:auto_x_coord"
          options {
            [kavemi.GlContextOptions.ext] { gl_context_name: "lightpos" }
            [kavemi.PeriodicAutoLightPositionCalculatorOptions.ext] {
              gpu_origin: TOP_LEFT
              model_path: "$4"
              evaluations_per_second: $1
              inference_delegate { gpu { $5 } }
            }
          }
        }
        node {
          calculator: "PacketClonerCalculator"
          input_stream: "auto_x_coord"
          input_stream: "TICK:gpu_frame"
          output_stream: "auto_x_coord_cloned"
        }
        node {
          calculator: "TweenCalculator"
          input_stream: "INPUT:auto_x_coord_cloned"
          output_stream: "OUTPUT:mouse_x"
          options {
            [kavemi.TweenCalculatorOptions.ext] {
              animation_time { seconds: 1 }
              use_packet_timestamp: true
            }
          }
        }
      )pb",
      period, fps, detector_path, detector_gpu, light_path, light_gpu,
      ConstantStream("mouse_y", 0.5f));
}

// The delegate text for GPU API number `api` when no caching arguments are used.
std::string SustainedSpeed(int api) {
  return absl::StrCat("use_advanced_gpu_api: true api: ", api,
                      " usage: SUSTAINED_SPEED");
}

// With no arguments the model paths are empty and the API is 1. The rate is 0.2 evaluations per
// second, so the period is 1 / 0.2 = 5 s, written as 5000000 microseconds.
TEST(AutoLightPositionSubgraphTest, DefaultsWithoutArguments) {
  auto config = Expand("AutoLightPositionSubgraph", "");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(*config, EqualsProto(ParseConfig(AutoGraph("5000000", "0.2", "",
                                                         SustainedSpeed(1), "",
                                                         SustainedSpeed(1)))));
}

// What the effect library passes, for each GPU API.
TEST(AutoLightPositionSubgraphTest, DelegateFollowsTheGpuApi) {
  // The arguments include keys that do not show up in the expanded graph for APIs 0 and 1.
  // `relighting_delegate` shows up in none of the cases.
  const std::string paths =
      Str("caching_dir", "/cache") +
      Str("face_detector_model_path", "/tavorodata/facedetector_front.obf") +
      Str("face_detector_model_token", "face-token") +
      Str("light_position_model_path", "/tavorodata/face_light.obf") +
      Str("light_position_model_token", "light-token") +
      Str("relighting_delegate", "ignored");
  // For API 2 the caching directory is used both as the kernel cache and as the serialized-model
  // directory, and each model gets its own token.
  const auto opencl = [](const std::string& token) {
    return absl::StrCat(
        "use_advanced_gpu_api: true api: OPENCL cached_kernel_path: "
        "\"/cache\" serialized_model_dir: \"/cache\" model_token: \"",
        token,
        "\" usage: FAST_SINGLE_ANSWER cache_writing_behavior: TRY_WRITE");
  };
  struct Case {
    int api;
    std::string detector_gpu;
    std::string light_gpu;
  };
  // APIs 0 and 1 only change the api number of the sustained-speed delegate. API 2 switches both
  // models to the OpenCL form, with different tokens for the detector and the light model.
  for (const Case& c : {Case{0, SustainedSpeed(0), SustainedSpeed(0)},
                        Case{1, SustainedSpeed(1), SustainedSpeed(1)},
                        Case{2, opencl("face-token"), opencl("light-token")}}) {
    SCOPED_TRACE(c.api);
    auto config = Expand("AutoLightPositionSubgraph",
                         paths + Num("relighting_gpu_api", c.api));
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_THAT(
        *config,
        EqualsProto(ParseConfig(AutoGraph(
            "5000000", "0.2", "/tavorodata/facedetector_front.obf",
            c.detector_gpu, "/tavorodata/face_light.obf", c.light_gpu))));
  }
}

// A rate of 0.5 gives a period of 1 / 0.5 = 2 s = 2000000 microseconds and 0.5 evaluations per
// second.
TEST(AutoLightPositionSubgraphTest, RateSetsPeriodAndEvaluations) {
  auto config =
      Expand("AutoLightPositionSubgraph", Num("auto_light_pos_calc_fps", 0.5));
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(*config, EqualsProto(ParseConfig(AutoGraph("2000000", "0.5", "",
                                                         SustainedSpeed(1), "",
                                                         SustainedSpeed(1)))));
}

// A rate of zero gives an infinite period, and one too small a period
// beyond 64 bits: neither is written.
TEST(AutoLightPositionSubgraphTest, RefusesRatesWithoutAPeriod) {
  // 1e-20 gives 1e20 s = 1e26 microseconds, well above the int64 maximum of about 9.2e18. The
  // template expander fails, and the test sees this as kInternal.
  for (double fps : {0.0, 1e-20}) {
    SCOPED_TRACE(fps);
    auto config = Expand("AutoLightPositionSubgraph",
                         Num("auto_light_pos_calc_fps", fps));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(config.status().message(),
                HasSubstr("expander.ExpandTemplates(arguments, templ, "
                          "&config) returned "));
  }
}

// A negative rate expands here (a negative period) and is refused by the
// periodic subgraph when the whole graph is expanded; so is zero.
TEST(AutoLightPositionSubgraphTest, WholeGraphRefusesRatesNotAboveZero) {
  // The whole-graph expansion is given the test detector model path, unlike the one-level
  // expansions above.
  const std::string detector =
      Str("face_detector_model_path", ORV_FACE_DETECTOR_MODEL);
  for (double fps : {0.2, 0.0, -1.0}) {
    SCOPED_TRACE(fps);
    CalculatorGraphConfig config = ParseConfig(
        absl::StrCat("input_stream: \"input_image\" node { ",
                     Node("AutoLightPositionSubgraph",
                          detector + Num("auto_light_pos_calc_fps", fps)),
                     " }"));
    // ExpandSubgraphs expands nested subgraphs recursively, so the periodic subgraph checks its
    // own options here. A rate of -1 passes the template stage (period -1000000) and is then
    // refused, with a message naming evaluations_per_second. A rate of 0 already fails at the
    // template stage, so only the failure is checked.
    absl::Status status = orvanta::tool::ExpandSubgraphs(&config);
    if (fps > 0) {
      EXPECT_TRUE(status.ok()) << status;
    } else if (fps < 0) {
      EXPECT_THAT(status.message(), HasSubstr("evaluations_per_second"));
    } else {
      EXPECT_FALSE(status.ok());
    }
  }
}

}  // namespace
}  // namespace kavemi
