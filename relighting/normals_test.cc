// "::kavemi::nubrix::NormalsGpu": its expansion, its build errors, and runs
// on llvmpipe with test models whose outputs follow their input, on the GL
// delegate and on the CPU.

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/formats/tensor.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "framework/tool/testdata/parse_text_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "relighting/read_back_test_util.h"
#include "segmentation/content_provider_calculator.pb.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"
#include "testing/data_dir.h"
#include "relighting/stand_in_models.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::model_tools::MakeAlbedoStandIn;
using ::orvanta::model_tools::MakeNormalsStandIn;
using ::orvanta::model_tools::ModelEditor;
using ::orvanta::model_tools::StandInOutput;
using ::orvanta::tool::ParseTextProto;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Node = kavemi::CalculatorGraphConfig::Node;

// Writes the model into the test's temporary directory; its path.
std::string WriteModel(const std::string& name, const ModelEditor& editor) {
  // ::testing::TempDir() ends with a path separator, so the name is appended directly. trunc
  // overwrites a file left by an earlier run. A failed write is only an EXPECT failure because the
  // function returns the path; a later load then fails on its own.
  const std::string path = absl::StrCat(::testing::TempDir(), name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = editor.Serialize();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

std::string FollowingNormalsModel() {
  // The function-local static writes the model once per test process and shares its path with
  // every test. The string is never freed.
  static const std::string* const path = new std::string(
      WriteModel("normals_following.tflite",
                 MakeNormalsStandIn(StandInOutput::kFollowsInput)));
  return *path;
}

std::string FollowingAlbedoModel() {
  // Built the same way as FollowingNormalsModel, from the albedo test model.
  static const std::string* const path = new std::string(
      WriteModel("albedo_following.tflite",
                 MakeAlbedoStandIn(StandInOutput::kFollowsInput)));
  return *path;
}

// Expands "kavemi.nubrix.NormalsGpu" for a node with `options` (text of
// the node's `options`).
absl::StatusOr<kavemi::CalculatorGraphConfig> Expand(
    const std::string& options) {
  // The node has one IMAGE input and one NORMALS output, with `options` spliced between the braces
  // of its options message.
  Node node = ParseTextProto<Node>(absl::StrCat(
      R"pb(calculator: "kavemi.nubrix.NormalsGpu"
           input_stream: "IMAGE:image"
           output_stream: "NORMALS:normals"
           options {)pb",
      options, "}"));
  orvanta::SubgraphContext context(&node);
  // CreateByName runs the subgraph's build with this node as its context, so option and model
  // errors come back as the returned status. ModelErrorsFailTheExpansion relies on this.
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "kavemi.nubrix.NormalsGpu", &context);
}

std::vector<std::string> Calculators(
    const kavemi::CalculatorGraphConfig& config) {
  // Names are kept in node order, so ElementsAre checks both which calculators appear and their
  // order.
  std::vector<std::string> names;
  for (const Node& node : config.node()) names.push_back(node.calculator());
  return names;
}

TEST(NormalsGpuTest, ExpandsToTheModelChain) {
  struct Case {
    const char* name;
    std::string options;
    const char* size_node;
    kavemi::GpuOrigin::Mode origin;
    bool flip;
    bool has_delegate;
  };
  // Two cases. The first sets the optimal output size, a GPU delegate and TOP_LEFT, and expects
  // TensorSizeCalculator, no flip and a delegate. The second uses defaults only and expects
  // ImagePropertiesCalculator, the DEFAULT origin, the flip and no delegate.
  const std::string path = FollowingNormalsModel();
  for (const Case&
           c : std::vector<Case>{
               {"optimal size, delegate, top left",
                absl::Substitute(
                    R"pb(
                      [kavemi.GlContextOptions.ext] { gl_context_name: "x" }
                      [kavemi.nubrix.NormalsOptions.ext] {
                        model_path: "$0"
                        use_optimal_output_size: true
                        inference_delegate { gpu { api: OPENGL } }
                      }
                      [kavemi.nubrix.NormalsGpuOptions.ext] {
                        gpu_origin: TOP_LEFT
                      })pb",
                    path),
                "kavemi.nubrix.TensorSizeCalculator",
                kavemi::GpuOrigin::TOP_LEFT, false, true},
               {"input size, defaults",
                absl::Substitute(R"pb([kavemi.nubrix.NormalsOptions.ext] {
                                        model_path: "$0"
                                      })pb",
                                 path),
                "ImagePropertiesCalculator", kavemi::GpuOrigin::DEFAULT, true,
                false},
           }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<kavemi::CalculatorGraphConfig> config = Expand(c.options);
    ASSERT_TRUE(config.ok()) << config.status();
    // The index lookups below rely on this order: node 0 is the content provider, 2 the tensor
    // conversion, 4 inference and 6 post-processing.
    EXPECT_THAT(
        Calculators(*config),
        ElementsAre("kavemi.nubrix.ContentProviderCalculator",
                    "kavemi.nubrix.TfLiteModelCalculator",
                    "ImageToTensorCalculator",
                    "kavemi.nubrix.OpResolverCalculator", "InferenceCalculator",
                    c.size_node, "kavemi.nubrix.NormalsPostProcessing"));
    EXPECT_THAT(config->input_stream(), ElementsAre(HasSubstr("IMAGE:")));
    EXPECT_THAT(config->output_stream(), ElementsAre(HasSubstr("NORMALS:")));
    // The model path travels as the content provider's content_id.
    EXPECT_EQ(config->node(0)
                  .options()
                  .GetExtension(ContentProviderCalculatorOptions::ext)
                  .content_id(),
              path);
    const auto& to_tensor = config->node(2).options().GetExtension(
        kavemi::ImageToTensorCalculatorOptions::ext);
    // Both cases expect a 256 x 144 tensor, stretched rather than letterboxed, with values in [0,
    // 1] and replicated borders.
    EXPECT_EQ(to_tensor.output_tensor_width(), 256);
    EXPECT_EQ(to_tensor.output_tensor_height(), 144);
    EXPECT_FALSE(to_tensor.keep_aspect_ratio());
    EXPECT_EQ(to_tensor.output_tensor_float_range().min(), 0.0f);
    EXPECT_EQ(to_tensor.output_tensor_float_range().max(), 1.0f);
    EXPECT_EQ(to_tensor.border_mode(),
              kavemi::ImageToTensorCalculatorOptions::BORDER_REPLICATE);
    // The origin is written explicitly even when it is DEFAULT, so its presence is checked apart
    // from its value.
    EXPECT_TRUE(to_tensor.has_gpu_origin());
    EXPECT_EQ(to_tensor.gpu_origin(), c.origin);
    const auto& inference = config->node(4).options().GetExtension(
        kavemi::InferenceCalculatorOptions::ext);
    EXPECT_EQ(inference.has_delegate(), c.has_delegate);
    if (c.has_delegate) {
      EXPECT_EQ(inference.delegate().gpu().api(),
                kavemi::InferenceCalculatorOptions::Delegate::Gpu::OPENGL);
    }
    const Node& post = config->node(6);
    // In these cases the post-processing flip is off for TOP_LEFT and on for the default origin,
    // which keeps the output orientation matched to the tensor conversion.
    EXPECT_EQ(post.options()
                  .GetExtension(NormalsPostProcessingCalculatorOptions::ext)
                  .flip_tensors_vertically(),
              c.flip);
    // OUTPUT_SIZE comes before TENSORS in the post-processing node's inputs.
    EXPECT_THAT(post.input_stream(),
                ElementsAre(HasSubstr("OUTPUT_SIZE:"), HasSubstr("TENSORS:")));
    // The node's GL context is not handed on.
    for (const Node& node : config->node()) {
      EXPECT_FALSE(node.options().HasExtension(kavemi::GlContextOptions::ext))
          << node.calculator();
    }
  }
}

TEST(NormalsGpuTest, ModelErrorsFailTheExpansion) {
  // The last dimension of the model's first tensor is changed to 4. The expansion is expected to
  // refuse this model with the 3-channel message.
  ModelEditor four_channels = MakeNormalsStandIn(StandInOutput::kConstant);
  four_channels.subgraph().tensors[0]->shape[3] = 4;
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", absl::StrCat(::testing::TempDir(), "no_such.tflite"),
            "no_such.tflite"},
           {"four channels", WriteModel("four_channels.tflite", four_channels),
            "Model input has to be 3 channels."},
       }) {
    SCOPED_TRACE(c.name);
    // Only NormalsOptions is given, so these failures arise during expansion, before any graph
    // runs.
    absl::StatusOr<kavemi::CalculatorGraphConfig> config = Expand(absl::StrCat(
        "[kavemi.nubrix.NormalsOptions.ext] { model_path: \"", c.path, "\" }"));
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.status().message(), HasSubstr(c.message));
  }
}

class NormalsGpuRunTest : public SegmentationGlTest {};

// Input pixel (x, y) of the 256 x 144 test frame: smooth ramps, a
// different one per channel.
orvanta::Rgba InputPixel(int x, int y) {
  // For the 256 x 144 frame, every channel fits a byte: r = x runs 0..255, g = 40 + y runs
  // 40..183, and b = 255 - x / 2 uses integer division. For example, pixel (10, 20) is (10, 60,
  // 250, 255).
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(40 + y),
          static_cast<uint8_t>(255 - x / 2), 255};
}

float InputValue(int x, int y, int channel) {
  const orvanta::Rgba p = InputPixel(x, y);
  const uint8_t bytes[] = {p.r, p.g, p.b};
  // Normalises a byte to [0, 1], matching the tensor float range checked in
  // ExpandsToTheModelChain. Only channels 0 to 2 are read.
  return bytes[channel] / 255.0f;
}

// Through the test models the image keeps its orientation for every origin
// convention: the tensor conversion and the post-processing flip together.
TEST_F(NormalsGpuRunTest, ImagesFollowTheInputInEveryOrigin) {
  struct Case {
    const char* name;
    std::string model;
    bool optimal;
    const char* origin;
    int channels;
  };
  const std::string normals = FollowingNormalsModel();
  const std::string albedo = FollowingAlbedoModel();
  for (const Case& c : std::vector<Case>{
           {"normals top left", normals, true, "TOP_LEFT", 3},
           {"normals conventional", normals, true, "CONVENTIONAL", 3},
           {"albedo default origin", albedo, true, "DEFAULT", 1},
           {"normals at input size", normals, false, "TOP_LEFT", 3},
       }) {
    SCOPED_TRACE(c.name);
    auto images = std::make_shared<std::vector<cv::Mat>>();
    // The CPU frame is uploaded to a GpuBuffer, passed through the subgraph, and NORMALS is read
    // back as RGBA floats.
    const std::string config = absl::StrCat(
        absl::Substitute(
            R"pb(
              input_stream: "frame"
              node {
                calculator: "ImageFrameToGpuBufferCalculator"
                input_stream: "frame"
                output_stream: "image"
              }
              node {
                calculator: "kavemi.nubrix.NormalsGpu"
                input_stream: "IMAGE:image"
                output_stream: "NORMALS:normals"
                options {
                  [kavemi.nubrix.NormalsOptions.ext] {
                    model_path: "$0"
                    use_optimal_output_size: $1
                  }
                  [kavemi.nubrix.NormalsGpuOptions.ext] { gpu_origin: $2 }
                }
              }
            )pb",
            c.model, c.optimal ? "true" : "false", c.origin),
        ReadBackNode("normals"));
    absl::StatusOr<PacketsByStream> out =
        RunGraph(config,
                 {{"frame",
                   {orvanta::Adopt(
                        orvanta::MakeRgbaFrame(256, 144, InputPixel).release())
                        .At(orvanta::Timestamp(0))}}},
                 {}, {{"read_back", ReadBackSidePacket(images)}});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(images->size(), 1u);
    const cv::Mat& image = (*images)[0];
    // The model's output is the 2 x 2 block mean; at the input size it is
    // scaled up again, which keeps the ramps away from the borders.
    const int scale = c.optimal ? 2 : 1;
    // At the optimal size the output is half the frame, 128 x 72; at the input size it is 256 x
    // 144.
    ASSERT_EQ(image.cols, 256 / scale);
    ASSERT_EQ(image.rows, 144 / scale);
    // At the input size, two pixels on each edge are skipped.
    const int border = c.optimal ? 0 : 2;
    for (int y = border; y < image.rows - border; ++y) {
      for (int x = border; x < image.cols - border; ++x) {
        const cv::Vec4f pixel = image.at<cv::Vec4f>(y, x);
        for (int k = 0; k < 3; ++k) {
          float expected = 0.0f;
          if (k < c.channels) {
            // Both the block mean and its bilinear enlargement of a linear
            // ramp give the ramp's value at the pixel centre.
            const float cx = c.optimal ? 2 * x + 0.5f : x;
            const float cy = c.optimal ? 2 * y + 0.5f : y;
            const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
            const float fx = cx - x0, fy = cy - y0;
            expected = (1 - fy) * ((1 - fx) * InputValue(x0, y0, k) +
                                   fx * InputValue(x0 + 1, y0, k)) +
                       fy * ((1 - fx) * InputValue(x0, y0 + 1, k) +
                             fx * InputValue(x0 + 1, y0 + 1, k));
          }
          // ASSERT stops the case at the first mismatching pixel instead of reporting every one.
          ASSERT_NEAR(pixel[k], expected, 3e-3)
              << x << "," << y << " channel " << k;
        }
        // Alpha is exactly 1 whatever the model outputs.
        ASSERT_EQ(pixel[3], 1.0f);
      }
    }
  }
}

// One run of the chain on the photograph: the model's output tensor, the
// NORMALS image, and the calculators of the expanded graph.
struct ChainRun {
  // The inference node's only output tensor, copied through a CPU read view in memory order.
  std::vector<float> tensor;
  cv::Mat normals;
  std::vector<std::string> calculators;
};

class NormalsGpuRoadTest : public SegmentationGlTest {
 protected:
  // Runs "NormalsGpu" with `model` on grace_hopper.bmp, its inference node
  // given `delegate` (text of the delegate message).
  void RunChain(const std::string& model, const std::string& delegate,
                ChainRun& run);
};

void NormalsGpuRoadTest::RunChain(const std::string& model,
                                  const std::string& delegate, ChainRun& run) {
  // imread gives BGR, so the frame is converted to RGBA before it is fed in. ASSERTs here end only
  // RunChain, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  const cv::Mat bgr =
      cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  auto images = std::make_shared<std::vector<cv::Mat>>();
  kavemi::CalculatorGraphConfig config =
      ParseTextProto<kavemi::CalculatorGraphConfig>(
          absl::StrCat(absl::Substitute(
                           R"pb(
                             input_stream: "frame"
                             node {
                               calculator: "ImageFrameToGpuBufferCalculator"
                               input_stream: "frame"
                               output_stream: "image"
                             }
                             node {
                               calculator: "kavemi.nubrix.NormalsGpu"
                               input_stream: "IMAGE:image"
                               output_stream: "NORMALS:normals"
                               options {
                                 [kavemi.nubrix.NormalsOptions.ext] {
                                   model_path: "$0"
                                   use_optimal_output_size: true
                                   inference_delegate { $1 }
                                 }
                                 [kavemi.nubrix.NormalsGpuOptions.ext] {
                                   gpu_origin: TOP_LEFT
                                 }
                               }
                             }
                           )pb",
                           model, delegate),
                       ReadBackNode("normals")));
  // Expanding first makes the inference node and its output stream visible in the config, so that
  // stream can be requested as a graph output. StartsWith matches the concrete inference variants,
  // such as InferenceCalculatorCpu.
  ASSERT_TRUE(orvanta::tool::ExpandSubgraphs(&config).ok());
  std::string tensors;
  for (const Node& node : config.node()) {
    run.calculators.push_back(node.calculator());
    if (absl::StartsWith(node.calculator(), "InferenceCalculator")) {
      ASSERT_EQ(node.output_stream_size(), 1);
      // The text after the last ':' drops the tag, so "TENSORS:t" becomes "t". Without a ':',
      // rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
      tensors =
          node.output_stream(0).substr(node.output_stream(0).rfind(':') + 1);
    }
  }
  ASSERT_FALSE(tensors.empty());
  std::string text;
  // RunGraph takes text, so the expanded config is printed back to text.
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(config, &text));
  absl::StatusOr<PacketsByStream> out =
      RunGraph(text, {{"frame", {FramePacket(rgba, 0)}}}, {tensors},
               {{"read_back", ReadBackSidePacket(images)}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)[tensors].size(), 1u);
  ASSERT_EQ(images->size(), 1u);
  const auto& output = (*out)[tensors][0].Get<std::vector<orvanta::Tensor>>();
  // Exactly one packet holding exactly one tensor is expected. Its element count sets the length
  // of run.tensor.
  ASSERT_EQ(output.size(), 1u);
  const orvanta::Tensor::CpuReadView view = output[0].GetCpuReadView();
  const float* values = view.buffer<float>();
  run.tensor.assign(values, values + output[0].shape().num_elements());
  run.normals = (*images)[0];
}

float LargestDifference(const std::vector<float>& a,
                        const std::vector<float>& b) {
  // Reads b at every index of a, so callers check the sizes first. Empty vectors give 0.
  float largest = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    largest = std::max(largest, std::abs(a[i] - b[i]));
  }
  return largest;
}

// The same graph with GPU and with CPU inference, so that only inference
// differs: the model outputs and the chain's images agree within 1e-5. The
// effect graph asks for OpenCL, which runs on OpenGL here.
TEST_F(NormalsGpuRoadTest, GlInferenceMatchesCpuInference) {
  struct Case {
    const char* name;
    std::string model;
    const char* gpu;
    size_t channels;
  };
  for (const Case& c : std::vector<Case>{
           {"normals, OpenCL requested", FollowingNormalsModel(),
            "gpu { use_advanced_gpu_api: true api: OPENCL }", 3},
           {"albedo, OpenGL", FollowingAlbedoModel(),
            "gpu { use_advanced_gpu_api: true api: OPENGL }", 1},
       }) {
    SCOPED_TRACE(c.name);
    ChainRun gl, cpu;
    ASSERT_NO_FATAL_FAILURE(RunChain(c.model, c.gpu, gl));
    ASSERT_NO_FATAL_FAILURE(RunChain(c.model, "xnnpack {}", cpu));
    // A GPU delegate, even one asking for OpenCL, must expand to InferenceCalculatorGlAdvanced,
    // and xnnpack must expand to InferenceCalculatorCpu.
    EXPECT_THAT(gl.calculators, Contains("InferenceCalculatorGlAdvanced"));
    EXPECT_THAT(gl.calculators, Not(Contains("InferenceCalculatorCpu")));
    EXPECT_THAT(cpu.calculators, Contains("InferenceCalculatorCpu"));
    ASSERT_EQ(gl.tensor.size(), cpu.tensor.size());
    // At the optimal size the model output is 128 x 72, half the 256 x 144 tensor, times the
    // model's channel count.
    ASSERT_EQ(gl.tensor.size(), 72 * 128 * c.channels);
    const float tensor_difference = LargestDifference(gl.tensor, cpu.tensor);
    EXPECT_LE(tensor_difference, 1e-5f);
    // Not a blank image: the photograph's detail came through.
    cv::Scalar mean, deviation;
    cv::meanStdDev(cpu.normals, mean, deviation);
    // The spread of channel 0 must exceed 0.05, which rules out a flat image.
    EXPECT_GT(deviation[0], 0.05);
    ASSERT_EQ(gl.normals.size(), cpu.normals.size());
    const double image_difference =
        cv::norm(gl.normals, cpu.normals, cv::NORM_INF);
    EXPECT_LE(image_difference, 1e-5);
    // The measured differences are printed even when the case passes, so they show in the log.
    std::cout << c.name << ": largest difference " << tensor_difference
              << " in the model output, " << image_difference
              << " in the image\n";
  }
}

}  // namespace
}  // namespace kavemi::nubrix
