// "PeriodicAutoLightPositionCalculator": the period it thins to and the
// graph it expands to.

#include "relighting/periodic_auto_light_position_calculator.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/strings/substitute.h"
#include "calculators/core/packet_thinner_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"

namespace lumora {
namespace {

using ::orvanta::tool::EqualsProto;
using ::testing::HasSubstr;

TEST(EvaluationPeriodUsTest, WholeMicrosecondsOfTheReciprocal) {
  struct Case {
    float rate;
    int64_t period;
  };
  for (const Case& c : {Case{0.2f, 5000000}, Case{0.3f, 3333333},
                        Case{0.5f, 2000000}, Case{7.0f, 142857}}) {
    // Labels any failure with its rate, since all cases share one loop.
    SCOPED_TRACE(c.rate);
    auto period = EvaluationPeriodUs(c.rate);
    // ASSERT returns from the whole test before an error status could be dereferenced.
    ASSERT_TRUE(period.ok()) << period.status();
    EXPECT_EQ(*period, c.period);
  }
}

TEST(EvaluationPeriodUsTest, RefusesRatesWithoutAPeriod) {
  // Each rate fails one of the checks: 0, -0.2, -inf and NaN are not above zero; 1e-14 gives a
  // 1e20 us period, past 2^63; 2e6 gives 0.5 us, under 1; +inf gives a zero reciprocal;
  // denorm_min's reciprocal overflows float to infinity.
  for (float rate : {0.0f, -0.2f, -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN(), 1e-14f, 2e6f,
                     std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::denorm_min()}) {
    SCOPED_TRACE(rate);
    auto period = EvaluationPeriodUs(rate);
    EXPECT_EQ(period.status().code(), absl::StatusCode::kInvalidArgument);
    // Both refusal messages in EvaluationPeriodUs contain the option name, so this holds whichever
    // check fails.
    EXPECT_THAT(period.status().message(), HasSubstr("evaluations_per_second"));
  }
}

// Builds a node of the subgraph with the given text spliced into its options, then expands it
// through the global registry, which calls GetConfig with a context for that node.
absl::StatusOr<kavemi::CalculatorGraphConfig> Expand(
    const std::string& options) {
  kavemi::CalculatorGraphConfig::Node node;
  // A parse failure is reported, but the expansion still runs on whatever part of the node was
  // parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::Substitute(R"pb(
                         calculator: "PeriodicAutoLightPositionCalculator"
                         input_stream: "INPUT_IMAGE:frames"
                         input_stream: "DETECTIONS:faces"
                         output_stream: "X_COORDINATE:x"
                         options { $0 }
                       )pb",
                       options),
      &node));
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "PeriodicAutoLightPositionCalculator", &context);
}

// As with Expand's parse, a failure is recorded and the partly filled config is still returned.
kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// The twelve nodes for the given period, origin, model path and delegate.
std::string PeriodicGraph(int64_t period, const std::string& origin,
                          const std::string& model_path,
                          const std::string& delegate) {
  // Nodes, streams and side packets appear in the order the builder functions add them: the
  // thinner first, then the face crop, model loading, inference and light chain, with the cloner
  // last; __stream_1, the input frames, feeds both the thinner and the cloner's second input.
  return absl::Substitute(
      R"pb(
        input_stream: "DETECTIONS:__stream_0"
        input_stream: "INPUT_IMAGE:__stream_1"
        output_stream: "X_COORDINATE:__stream_11"
        node {
          calculator: "PacketThinnerCalculator"
          input_stream: "__stream_1"
          output_stream: "__stream_2"
          options {
            [kavemi.PacketThinnerCalculatorOptions.ext] { period: $0 }
          }
        }
        node {
          calculator: "DetectionsToRectsCalculator"
          input_stream: "DETECTIONS:__stream_0"
          output_stream: "NORM_RECT:__stream_3"
        }
        node {
          calculator: "ImageToTensorCalculator"
          input_stream: "IMAGE_GPU:__stream_2"
          input_stream: "NORM_RECT:__stream_3"
          output_stream: "MATRIX:__stream_4"
          output_stream: "TENSORS:__stream_5"
          options {
            [kavemi.ImageToTensorCalculatorOptions.ext] {
              output_tensor_width: 256
              output_tensor_height: 256
              keep_aspect_ratio: true
              output_tensor_float_range { min: -0.5 max: 0.5 }
              border_mode: BORDER_ZERO
              gpu_origin: $1
            }
          }
        }
        node {
          calculator: "kavemi.nubrix.ContentProviderCalculator"
          output_side_packet: "CONTENT:__side_packet_0"
          options {
            [kavemi.nubrix.ContentProviderCalculatorOptions.ext] {
              content_id: "$2"
            }
          }
        }
        node {
          calculator: "kavemi.nubrix.TfLiteModelCalculator"
          input_side_packet: "MODEL_BLOB:__side_packet_0"
          output_side_packet: "MODEL:__side_packet_1"
        }
        node {
          calculator: "kavemi.nubrix.OpResolverCalculator"
          output_side_packet: "OP_RESOLVER:__side_packet_2"
        }
        node {
          calculator: "InferenceCalculator"
          input_stream: "TENSORS:__stream_5"
          output_stream: "TENSORS:__stream_6"
          input_side_packet: "MODEL:__side_packet_1"
          input_side_packet: "OP_RESOLVER:__side_packet_2"
          options {
            [kavemi.InferenceCalculatorOptions.ext] { delegate { $3 } }
          }
        }
        node {
          calculator: "TensorsToFloatsCalculator"
          input_stream: "TENSORS:__stream_6"
          output_stream: "FLOATS:__stream_7"
          options {
            [kavemi.TensorsToFloatsCalculatorOptions.ext] { activation: NONE }
          }
        }
        node {
          calculator: "EnvironmentLightTensorCalculator"
          input_stream: "FLOATS:__stream_7"
          output_stream: "HDR_PROBE_IMAGE:__stream_8"
        }
        node {
          calculator: "DominantLightSideCalculator"
          input_stream: "HDR_PROBE_IMAGE:__stream_8"
          output_stream: "DOMINANT_LIGHT_SIDE:__stream_9"
        }
        node {
          calculator: "AutoLightPositionCalculator"
          input_stream: "DOMINANT_LIGHT_SIDE:__stream_9"
          output_stream: "X:__stream_10"
        }
        node {
          calculator: "PacketClonerCalculator"
          input_stream: "__stream_10"
          input_stream: "__stream_1"
          output_stream: "__stream_11"
        }
      )pb",
      period, origin, model_path, delegate);
}

// With no options, the expansion must use a period of 5000000 (the one the first test gives for
// 0.2) with an empty model path and delegate; the inference node still gets an empty delegate
// message.
TEST(PeriodicAutoLightPositionCalculatorTest, DefaultOptions) {
  auto config = Expand("");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(
      *config,
      EqualsProto(ParseConfig(PeriodicGraph(5000000, "DEFAULT", "", ""))));
}

// Each option lands on a different node: the GPU origin on the crop, the path as the content id,
// the rate as the thinner period, and the delegate inside the inference options.
TEST(PeriodicAutoLightPositionCalculatorTest, OptionsReachTheirNodes) {
  auto config = Expand(R"pb(
    [kavemi.PeriodicAutoLightPositionCalculatorOptions.ext] {
      gpu_origin: TOP_LEFT
      model_path: "/tavorodata/face_light.obf"
      evaluations_per_second: 7
      inference_delegate { gpu { api: OPENGL } }
    }
  )pb");
  ASSERT_TRUE(config.ok()) << config.status();
  // 7 evaluations per second becomes 142857 us, as in the first test.
  EXPECT_THAT(*config, EqualsProto(ParseConfig(PeriodicGraph(
                           142857, "TOP_LEFT", "/tavorodata/face_light.obf",
                           "gpu { api: OPENGL }"))));
}

// GL context options given on the outer node must reach each expanded node, the model-loading
// nodes included.
TEST(PeriodicAutoLightPositionCalculatorTest, GlContextOnEveryNode) {
  auto config = Expand(R"pb(
    [kavemi.GlContextOptions.ext] { gl_context_name: "lightpos" }
  )pb");
  ASSERT_TRUE(config.ok()) << config.status();
  // Checking the count first makes a graph with missing or extra nodes fail here rather than pass
  // the per-node loop.
  ASSERT_EQ(config->node_size(), 12);
  for (const auto& node : config->node()) {
    EXPECT_EQ(node.options()
                  .GetExtension(kavemi::GlContextOptions::ext)
                  .gl_context_name(),
              "lightpos")
        << node.calculator();
  }
}

TEST(PeriodicAutoLightPositionCalculatorTest, RefusesRatesNotAboveZero) {
  // 0 and -0.2 fail the first check; 1e-30 is above zero, but its period of about 1e36 us does not
  // fit in 64 bits.
  for (const char* rate : {"0", "-0.2", "1e-30"}) {
    SCOPED_TRACE(rate);
    auto config = Expand(absl::Substitute(
        "[kavemi.PeriodicAutoLightPositionCalculatorOptions.ext] { "
        "evaluations_per_second: $0 }",
        rate));
    // The error from EvaluationPeriodUs comes out of the registry with its InvalidArgument code
    // intact.
    EXPECT_EQ(config.status().code(), absl::StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace lumora
