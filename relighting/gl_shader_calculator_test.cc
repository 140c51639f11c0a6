/*
 * Exercises a GPU shader calculator inside small generated graphs. CPU image frames become GPU
 * buffers through a conversion node and pass through the shader node. When pixels must be
 * compared, they are converted back to CPU frames. RunNode writes the graph text from the input
 * stream names plus a node fragment and returns one stream's packets, and OneFrame uses it to
 * fetch a single read-back image. AddServices offers the asset registry to a graph only once
 * registry_ is set, so a test assigns registry_ before the run that resolves asset names.
 */
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "effect/asset_registry.h"
#include "effect/asset_registry_service.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "segmentation/image_test_util.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::kavemi::nubrix::FrameOf;
using ::kavemi::nubrix::MaxDifference;
using ::orvanta::GpuBuffer;
using ::orvanta::GpuBufferFormat;
using ::orvanta::ImageFrame;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;

// Produces a reproducible random four-channel image. Seeding OpenCV's global generator with `seed`
// gives the same pixels for the same seed, and randu's exclusive upper bound of 256 spans byte
// values 0 to 255. Every alpha is then forced to 255, so the pattern is fully opaque.
cv::Mat Pattern(int width, int height, int seed) {
  cv::Mat mat(height, width, CV_8UC4);
  cv::theRNG().state = seed;
  cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(256));
  mat.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  return mat;
}

// Wraps the matrix as an SRGBA image frame packet stamped at `t`; release hands the frame to
// Adopt, so the packet owns it.
Packet Upload(const cv::Mat& mat, int64_t t) {
  return orvanta::Adopt(FrameOf(mat, ImageFormat::SRGBA).release())
      .At(Timestamp(t));
}

class GlShaderCalculatorTest : public orvanta::GlGraphTest {
 protected:
  // Runs a "GlShaderCalculator" node with `node` (its ports besides
  // OUTPUT:out and its options); streams "image0" and "image1" are uploaded
  // to "buffer0" and "buffer1". Returns the packets of `out`: "out", the
  // node's output, "frame", it read back, or "" for a node without OUTPUT.
  absl::StatusOr<std::vector<Packet>> RunNode(const std::string& node,
                                              const PacketsByStream& inputs,
                                              const std::string& out = "out") {
    // The graph text is one string: declared inputs and their converters first, then the optional
    // read-back node, then the shader node.
    std::string config;
    // Every input stream is declared. A stream named "imageN" also gets a converter writing
    // "bufferN" (e.g. "image1" yields "buffer1" through substr(5)), which the node fragment can
    // reference as an INPUT_BUFFER.
    for (const auto& [name, packets] : inputs) {
      absl::StrAppend(&config, "input_stream: \"", name, "\" ");
      if (name.rfind("image", 0) == 0) {
        absl::StrAppend(
            &config,
            "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
            "input_stream: \"",
            name, "\" output_stream: \"buffer", name.substr(5), "\" } ");
      }
    }
    // Reading pixels back needs a second converter from the node's "out" buffer stream to a CPU
    // "frame" stream; the shader node itself still writes "out".
    if (out == "frame") {
      absl::StrAppend(&config, R"(
        node { calculator: "GpuBufferToImageFrameCalculator"
               input_stream: "out" output_stream: "frame" })");
    }
    // With an empty `out` the shader node gets no OUTPUT port, which the render-to-screen case
    // relies on.
    absl::StrAppend(&config, R"(node { calculator: "GlShaderCalculator" )",
                    out.empty() ? "" : R"(output_stream: "OUTPUT:out" )", node,
                    "}");
    std::vector<std::string> outputs;
    if (!out.empty()) outputs.push_back(out);
    ASSIGN_OR_RETURN(PacketsByStream received,
                     RunGraph(config, inputs, outputs));
    return received[out];
  }

  absl::Status AddServices(orvanta::CalculatorGraph& graph) override {
    // The base class's services are registered first and any failure is returned. The registry is
    // added only when a test has created one, so the other tests run without it.
    RETURN_IF_ERROR(GlGraphTest::AddServices(graph));
    if (registry_ == nullptr) return absl::OkStatus();
    // The registry travels as a shared pointer to const, so every graph shares the fixture's one
    // instance.
    return graph.SetServicePacket(
        ombrix::effect::kEffectAssetRegistryService,
        orvanta::MakePacket<
            std::shared_ptr<const ombrix::effect::AssetRegistry>>(registry_));
  }

  // Null by default; LoadsShadersFromResourcesAndAssets fills it before the run that looks up a
  // shader by asset name.
  std::shared_ptr<ombrix::effect::AssetRegistry> registry_;

  // The single output frame of a run as pixels.
  cv::Mat OneFrame(const std::string& node, const PacketsByStream& inputs) {
    absl::StatusOr<std::vector<Packet>> frames = RunNode(node, inputs, "frame");
    EXPECT_TRUE(frames.ok()) << frames.status();
    // A failed run or a packet count other than one yields an empty matrix, which callers check
    // with ASSERT_FALSE(empty()).
    if (!frames.ok() || frames->size() != 1) return cv::Mat();
    // MatView only views the frame held inside the packet; clone copies the pixels so the result
    // outlives the packet vector.
    return orvanta::formats::MatView(&(*frames)[0].Get<ImageFrame>()).clone();
  }
};

// Builds node options that enable the shader preambles and set `body` as the fragment source. The
// body sits inside a quoted text-proto string, so it must not contain unescaped double quotes.
std::string Fragment(const std::string& body) {
  return absl::StrCat(
      "options { [kavemi.GlShaderCalculatorOptions.ext] { "
      "append_orvanta_shader_preambles: true fragment_source: \"",
      body, "\" } }");
}

TEST_F(GlShaderCalculatorTest, DefaultProgramCopiesBufferZero) {
  const cv::Mat image = Pattern(9, 5, 1);
  // The first run inspects the GpuBuffer packet itself for timestamp, size and format; the second
  // run reads the same copy back through OneFrame to compare pixels.
  absl::StatusOr<std::vector<Packet>> out =
      RunNode(R"(input_stream: "INPUT_BUFFER:0:buffer0")",
              {{"image0", {Upload(image, 7)}}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  const GpuBuffer& buffer = (*out)[0].Get<GpuBuffer>();
  EXPECT_EQ((*out)[0].Timestamp(), Timestamp(7));
  EXPECT_EQ(buffer.width(), 9);
  EXPECT_EQ(buffer.height(), 5);
  // An SRGBA upload with no output_format yields kBGRA32, as in the DEFAULT case of OutputFormats.
  EXPECT_EQ(buffer.format(), GpuBufferFormat::kBGRA32);
  const cv::Mat copy = OneFrame(R"(input_stream: "INPUT_BUFFER:0:buffer0")",
                                {{"image0", {Upload(image, 7)}}});
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(MaxDifference(copy, image), 0);

  // Profiling repeats the draw; the output is the same copy.
  const cv::Mat profiled = OneFrame(
      R"(input_stream: "INPUT_BUFFER:0:buffer0"
         options { [kavemi.GlShaderCalculatorOptions.ext] {
           profiling_options { enable: true repetitions: 3
                               skip_starting_frames: 2 } } })",
      {{"image0", {Upload(image, 7)}}});
  ASSERT_FALSE(profiled.empty());
  EXPECT_EQ(MaxDifference(profiled, image), 0);
}

TEST_F(GlShaderCalculatorTest, OutputSizes) {
  // One case per graph; `sizes` lists the expected width and height of each output packet, in
  // order.
  struct Case {
    const char* name;
    std::string node;
    PacketsByStream inputs;
    std::vector<std::pair<int, int>> sizes;
  };
  const std::string buffer = R"(input_stream: "INPUT_BUFFER:0:buffer0" )";
  auto width = [](int w) {
    return absl::StrCat(
        "options { [kavemi.GlShaderCalculatorOptions.ext] { output_width: ", w,
        " } }");
  };
  const Packet image = Upload(Pattern(16, 8, 2), 0);
  // A trigger-only node with no buffer draws at 640 x 480. On the 16 x 8 image, width 5 gives 5 x
  // 8, keeping the input height, while 0 and -5 fall back to width 16. At timestamp 0, SIZE 800 x
  // 600 and WIDTH 400 combine into 400 x 600, and timestamp 1, with only a trigger, keeps 400 x
  // 600.
  for (const Case& c : std::vector<Case>{
           {"no buffer",
            R"(input_stream: "TRIGGER:t")",
            {{"t", {orvanta::MakePacket<int>(0).At(Timestamp(0))}}},
            {{640, 480}}},
           {"width 5", buffer + width(5), {{"image0", {image}}}, {{5, 8}}},
           {"width 0", buffer + width(0), {{"image0", {image}}}, {{16, 8}}},
           {"width -5", buffer + width(-5), {{"image0", {image}}}, {{16, 8}}},
           {"SIZE then WIDTH",
            R"(input_stream: "TRIGGER:t" input_stream: "SIZE:size"
               input_stream: "WIDTH:width")",
            {{"t",
              {orvanta::MakePacket<int>(0).At(Timestamp(0)),
               orvanta::MakePacket<int>(0).At(Timestamp(1))}},
             {"size",
              {orvanta::MakePacket<std::pair<int, int>>(800, 600).At(
                  Timestamp(0))}},
             {"width", {orvanta::MakePacket<int>(400).At(Timestamp(0))}}},
            {{400, 600}, {400, 600}}},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<Packet>> out = RunNode(c.node, c.inputs);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ((*out)[i].Get<GpuBuffer>().width(), c.sizes[i].first);
      EXPECT_EQ((*out)[i].Get<GpuBuffer>().height(), c.sizes[i].second);
    }
  }
}

TEST_F(GlShaderCalculatorTest, SetsUniformsFromTheInputs) {
  // Each output channel encodes uniforms. Red comes from texel width, green from texel height plus
  // time, and blue sums the float, the vec3's z and in_mat0[0][1]. Alpha comes from the bool.
  const std::string shader =
      "DEFAULT_PRECISION(highp, float) "
      "uniform vec2 texel_size0; uniform float time; uniform float in_float0; "
      "uniform vec3 in_vec0; uniform mat2 in_mat0; uniform bool in_bool0; "
      "void main() { gl_FragColor = vec4(texel_size0.x * 4.0, "
      "texel_size0.y * 2.0 + time / 10.0, in_float0 + in_vec0.z + "
      "in_mat0[0][1], in_bool0 ? 1.0 : 0.5); }";
  const std::string node = absl::StrCat(
      R"(input_stream: "INPUT_BUFFER:0:buffer0"
         input_stream: "INPUT_FLOAT:0:f" input_stream: "INPUT_FLOAT_VEC:0:v"
         input_stream: "INPUT_FLOAT_MAT:0:m" input_stream: "INPUT_BOOL:0:b" )",
      Fragment(shader));
  const int64_t t = 2500000;  // 2.5 s
  struct Case {
    const char* name;
    std::vector<float> vec;
    std::vector<float> mat;
    bool flag;
    cv::Vec4b expected;
  };
  // For the 16 x 8 input, red 0.25 becomes 64 (63.75 rounded), green 0.5 becomes 128, and blue 0.6
  // becomes 153, with the 0.3 at index 1 of the mat list read as in_mat0[0][1]. In the second case
  // the vec and mat stay 0, so blue 0.1 gives 26 and the false bool's 0.5 gives alpha 128.
  for (const Case& c : std::vector<Case>{
           // texel (1/16, 1/8): 0.25 and 0.25 + 0.25; 0.1 + 0.2 + 0.3.
           {"vec3, mat2, true",
            {0, 0, 0.2f},
            {0, 0.3f, 0, 0},
            true,
            cv::Vec4b(64, 128, 153, 255)},
           // Lengths that fit no uniform leave it unset (0); still drawn.
           {"vec of 5, mat of 6",
            {1, 1, 1, 1, 1},
            {1, 1, 1, 1, 1, 1},
            false,
            cv::Vec4b(64, 128, 26, 128)},
       }) {
    SCOPED_TRACE(c.name);
    // All packets share timestamp t, so time is 2.5 and time / 10.0 adds 0.25 to green.
    const cv::Mat out = OneFrame(
        node,
        {{"image0", {Upload(Pattern(16, 8, 3), t)}},
         {"f", {orvanta::MakePacket<float>(0.1f).At(Timestamp(t))}},
         {"v",
          {orvanta::MakePacket<std::vector<float>>(c.vec).At(Timestamp(t))}},
         {"m",
          {orvanta::MakePacket<std::vector<float>>(c.mat).At(Timestamp(t))}},
         {"b", {orvanta::MakePacket<bool>(c.flag).At(Timestamp(t))}}});
    ASSERT_FALSE(out.empty());
    // Compares against a solid 16 x 8 image of the expected colour; the tolerance of 1 absorbs
    // float-to-byte rounding.
    EXPECT_LE(MaxDifference(out, cv::Mat(8, 16, CV_8UC4, c.expected)), 1);
  }
}

TEST_F(GlShaderCalculatorTest, EmptyInputsPassThroughOrSkip) {
  const cv::Mat first = Pattern(6, 4, 4);
  const cv::Mat second = Pattern(6, 4, 5);
  const std::string node =
      R"(input_stream: "INPUT_BUFFER:0:buffer0"
         input_stream: "INPUT_BUFFER:1:buffer1"
         input_stream: "INPUT_BOOL:0:b"
         options { [kavemi.GlShaderCalculatorOptions.ext] {
           passthrough_first_buffer_on_empty_packets: true } })";
  // t 0: buffer 1 empty; t 1: the bool empty; t 2: buffer 0 empty.
  absl::StatusOr<std::vector<Packet>> out =
      RunNode(node, {{"image0", {Upload(first, 0), Upload(first, 1)}},
                     {"image1", {Upload(second, 1), Upload(second, 2)}},
                     {"b",
                      {orvanta::MakePacket<bool>(true).At(Timestamp(0)),
                       orvanta::MakePacket<bool>(true).At(Timestamp(2))}}});
  // Only timestamps 0 and 1 produce output: a missing second buffer or bool is covered by passing
  // buffer 0 through, but at 2 buffer 0 itself is missing and nothing is sent.
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Timestamp(), Timestamp(0));
  EXPECT_EQ((*out)[1].Timestamp(), Timestamp(1));

  // Without passthrough nothing comes out.
  out = RunNode(R"(input_stream: "INPUT_BUFFER:0:buffer0"
                   input_stream: "INPUT_BUFFER:1:buffer1")",
                {{"image0", {Upload(first, 0)}}, {"image1", {}}});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE(out->empty());
}

TEST_F(GlShaderCalculatorTest, OutputFormats) {
  struct Case {
    std::string options;
    GpuBufferFormat expected;
  };
  // DEFAULT and RGBA32 both give kBGRA32 and F16C4 gives kRGBAHalf64. In the last case the
  // explicit F32C1 takes effect even though use_input_format_for_output is set and the input
  // buffer is kBGRA32.
  for (const Case& c : std::vector<Case>{
           {"output_format: DEFAULT", GpuBufferFormat::kBGRA32},
           {"output_format: RGBA32", GpuBufferFormat::kBGRA32},
           {"output_format: F16C4", GpuBufferFormat::kRGBAHalf64},
           {"output_format: F32C1 use_input_format_for_output: true",
            GpuBufferFormat::kGrayFloat32},
       }) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<std::vector<Packet>> out =
        RunNode(absl::StrCat(R"(input_stream: "INPUT_BUFFER:0:buffer0"
                        options { [kavemi.GlShaderCalculatorOptions.ext] { )",
                             c.options, "} }"),
                {{"image0", {Upload(Pattern(4, 4, 6), 0)}}});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].Get<GpuBuffer>().format(), c.expected);
  }
}

// The output takes the format of input buffer 0: a half-float input, not
// the default format, shows it.
TEST_F(GlShaderCalculatorTest, UseInputFormatForOutputFollowsBufferZero) {
  // Both the half-float stream and the final output are requested, so each node's format can be
  // checked.
  absl::StatusOr<PacketsByStream> out = RunGraph(
      R"pb(
        input_stream: "image0"
        node {
          calculator: "ImageFrameToGpuBufferCalculator"
          input_stream: "image0"
          output_stream: "buffer0"
        }
        node {
          calculator: "GlShaderCalculator"
          input_stream: "INPUT_BUFFER:0:buffer0"
          output_stream: "OUTPUT:half"
          options {
            [kavemi.GlShaderCalculatorOptions.ext] { output_format: F16C4 }
          }
        }
        node {
          calculator: "GlShaderCalculator"
          input_stream: "INPUT_BUFFER:0:half"
          output_stream: "OUTPUT:out"
          options {
            [kavemi.GlShaderCalculatorOptions.ext] {
              use_input_format_for_output: true
            }
          }
        })pb",
      {{"image0", {Upload(Pattern(4, 4, 6), 0)}}}, {"half", "out"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["half"].size(), 1u);
  ASSERT_EQ((*out)["out"].size(), 1u);
  EXPECT_EQ((*out)["half"][0].Get<GpuBuffer>().format(),
            GpuBufferFormat::kRGBAHalf64);
  EXPECT_EQ((*out)["out"][0].Get<GpuBuffer>().format(),
            GpuBufferFormat::kRGBAHalf64);
}

TEST_F(GlShaderCalculatorTest, LoadsShadersFromResourcesAndAssets) {
  // The shader is written to the test's temporary directory, so the same file can be loaded by
  // path and then through the registry.
  const std::string path = absl::StrCat(::testing::TempDir(), "/red.fs");
  {
    std::ofstream file(path);
    file << "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }";
  }
  // Solid red with red in the first channel, the channel order of the read-back frames.
  const cv::Mat red(4, 4, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  const PacketsByStream inputs = {{"image0", {Upload(Pattern(4, 4, 9), 0)}}};
  auto node = [](const std::string& shader) {
    return absl::StrCat(R"(input_stream: "INPUT_BUFFER:0:buffer0"
                           options { [kavemi.GlShaderCalculatorOptions.ext] {
                             append_orvanta_shader_preambles: true
                             fragment_path: ")",
                        shader, "\" } }");
  };
  const cv::Mat by_path = OneFrame(node(path), inputs);
  ASSERT_FALSE(by_path.empty());
  EXPECT_EQ(MaxDifference(by_path, red), 0);

  // Setting registry_ here makes AddServices offer it to the next graph, where fragment_path
  // "red_shader" is looked up as an asset registered to the same file.
  registry_ = std::make_shared<ombrix::effect::AssetRegistry>();
  registry_->RegisterAsset("red_shader", path);
  const cv::Mat by_asset = OneFrame(node("red_shader"), inputs);
  ASSERT_FALSE(by_asset.empty());
  EXPECT_EQ(MaxDifference(by_asset, red), 0);
}

TEST_F(GlShaderCalculatorTest, RefusesBadConfigurations) {
  const std::string buffers = R"(input_stream: "INPUT_BUFFER:0:buffer0"
                                 input_stream: "INPUT_BUFFER:1:buffer1" )";
  auto options = [](const std::string& fields) {
    return absl::StrCat("options { [kavemi.GlShaderCalculatorOptions.ext] { ",
                        fields, " } }");
  };
  // Render-to-screen with passthrough fails at setup; the empty output name leaves the node
  // without an OUTPUT port.
  absl::StatusOr<std::vector<Packet>> on_screen =
      RunNode(buffers + options(R"(render_to_screen: true
                passthrough_first_buffer_on_empty_packets: true)"),
              {{"image0", {Upload(Pattern(4, 4, 7), 0)}},
               {"image1", {Upload(Pattern(4, 4, 8), 0)}}},
              "");
  ASSERT_FALSE(on_screen.ok());
  EXPECT_THAT(on_screen.status().message(),
              HasSubstr("Render-to-screen mode does not allow passthrough "
                        "frames."));
  // Each pair holds a node fragment and a substring of its expected error. The fragments are: one
  // texture name for two buffers, a missing shader file, a source that does not compile, a
  // negative repetition count, and use_input_format_for_output with no INPUT_BUFFER stream.
  for (const auto& [node, message] :
       std::vector<std::pair<std::string, std::string>>{
           {buffers + options(R"(texture_name: "fg")"),
            "texture_name fields must be same in number as input buffer "
            "streams"},
           {buffers + options(R"(fragment_path: "/nonexistent/shader.fs")"),
            "Failed to load shader /nonexistent/shader.fs"},
           {buffers + options(R"(fragment_source: "not a shader")"),
            "Problem initializing the program."},
           {buffers + options("profiling_options { repetitions: -1 }"),
            "Profiling draw counts must not be negative."},
           {options("use_input_format_for_output: true"),
            "inputs.NumEntries(kInputBufferTag) > 0"},
       }) {
    SCOPED_TRACE(message);
    absl::StatusOr<std::vector<Packet>> out =
        RunNode(node, {{"image0", {Upload(Pattern(4, 4, 7), 0)}},
                       {"image1", {Upload(Pattern(4, 4, 8), 0)}}});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(message));
  }
}

}  // namespace
}  // namespace kavemi
