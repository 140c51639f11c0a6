// The project's models imported strictly, node by node as the rewrite
// passes leave them; and rewritten graphs, written back, against the CPU.

#include <string>
#include <vector>

#include "compat/tflite/schema/schema_generated.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "relighting/stand_in_models.h"

namespace sorvane::testing {
namespace {

using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;
using Types = std::vector<std::string>;
namespace oracle = ::orvanta::engine_oracle;
namespace tfl = ::tflite;
namespace tools = ::orvanta::model_tools;

std::string ModelBytes(const std::string& name) {
  return ReadFileOrEmpty(DataPath("models/" + name));
}

std::unique_ptr<oracle::Road> Reexport(const char* name = "reexport") {
  RegisterReexportRoad();
  auto road = oracle::CreateRoad(name);
  EXPECT_TRUE(road.ok()) << road.status();
  return road.ok() ? std::move(*road) : nullptr;
}

Types operator+(Types a, const Types& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The inverted residual blocks: "e" expands, "r" also adds the shortcut.
Types Blocks(const std::string& pattern, const Types& expand,
             const Types& shortcut) {
  Types types;
  for (char c : pattern) types = types + (c == 'r' ? shortcut : expand);
  return types;
}

// The segmentation model's nodes as the passes leave them.
Types DeeplabNodes() {
  const Types expand = {"convolution_2d", "relu", "depthwise_convolution",
                        "relu", "convolution_2d"};
  return Types{"convolution_2d", "relu", "depthwise_convolution", "relu",
               "convolution_2d"} +
         Blocks("ererrerrrerrerre", expand, expand + Types{"add"}) +
         // The image pooling branch: its 1x1 convolution on a 1x1 value
         // became a fully connected layer.
         Types{"pooling_2d",     "fully_connected", "relu",
               "resize",         "convolution_2d",  "relu",
               "concat",         "convolution_2d",  "relu",
               "convolution_2d", "resize"};
}

// The adapted face detector's nodes: separable blocks, heads at 1/8, 1/16,
// 1/32 and 1/64 of the input, and per head the decoding into boxes and
// face-minus-background logits.
Types FaceDetectorNodes() {
  const Types block = {"depthwise_convolution", "relu", "convolution_2d",
                       "relu"};
  const Types head = {"depthwise_convolution", "relu", "convolution_2d"};
  // Centres by a 1x1 convolution selecting and scaling the offsets, plus the
  // anchors; sizes by exp; then the face logit.
  const Types decode = {
      "convolution_2d", "add",    "convolution_2d", "exp",    "reshape",
      "reshape",        "concat", "convolution_2d", "reshape"};
  // A padding that three depthwise convolutions read (the next stride-2
  // block and both heads) stays a node of its own.
  return Types{"convolution_2d", "relu"} + Blocks("eeeeeee", block, block) +
         // 1/8: the heads between the halves of the next block.
         Types{"pad"} + block + Types{"depthwise_convolution", "relu"} + head +
         head + Types{"convolution_2d", "relu"} + block +
         // 1/16 and 1/32, the classification head at 1/32.
         Types{"pad"} + block + block + Types{"pad"} + head +
         // The extra layer to 1/64 and its plain convolution heads.
         Types{"convolution_2d", "relu"} + block +
         Types{"convolution_2d", "convolution_2d"} +
         // Regression at 1/32, both heads at 1/16.
         head + head + head + decode + decode + decode + decode +
         Types{"concat", "concat"};
}

TEST(ModelImportsTest, DeeplabImportsEveryNode) {
  for (bool allow_quant_ops : {false, true}) {
    auto graph = TestModel::ImportBytes(
        ModelBytes("deeplabv3_257_mv_gpu.tflite"), allow_quant_ops);
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_EQ(NodeTypes(*graph), DeeplabNodes());
  }
}

// The models our build writes: the class cut selects its channels by a 1x1
// convolution; the person segmenter also takes [0, 1] and ends in the
// log-softmax pair; the face detector decodes its boxes against constant
// anchors; the relighting stand-ins are one convolution each. The built
// normals and albedo are constant, so their forms that follow the input are
// checked too.
TEST(ModelImportsTest, BuiltModelsImportEveryNode) {
  const Types log_sum_exp = {"reduce_maximum", "subtract", "exp", "reduce_sum",
                             "log"};
  struct Case {
    std::string name;
    std::string bytes;
    Types expected;
    float mean, scale;  // of the input range
  } cases[] = {
      {"class cut", ReadFileOrEmpty(ORV_DEEPLAB_PERSON_MODEL),
       DeeplabNodes() + Types{"convolution_2d"}, 127.5f, 127.5f},
      {"person segmenter", ReadFileOrEmpty(ORV_PERSON_SEGMENTER_MODEL),
       Types{"mul", "add"} + DeeplabNodes() + log_sum_exp +
           Types{"subtract", "convolution_2d", "add"} + log_sum_exp +
           Types{"add", "concat"},
       0.0f, 255.0f},
      {"face detector", ReadFileOrEmpty(ORV_FACE_DETECTOR_MODEL),
       FaceDetectorNodes(), 127.0f, 128.0f},
      {"normals", ReadFileOrEmpty(ORV_NORMALS_STAND_IN_MODEL),
       Types{"convolution_2d"}, 0.0f, 255.0f},
      {"albedo", ReadFileOrEmpty(ORV_ALBEDO_STAND_IN_MODEL),
       Types{"convolution_2d"}, 0.0f, 255.0f},
      // A face crop in [-0.5, 0.5].
      {"light", ReadFileOrEmpty(ORV_LIGHT_STAND_IN_MODEL),
       Types{"convolution_2d"}, 127.5f, 255.0f},
      {"normals following the input",
       tools::MakeNormalsStandIn(tools::StandInOutput::kFollowsInput)
           .Serialize(),
       Types{"convolution_2d"}, 0.0f, 255.0f},
      {"albedo following the input",
       tools::MakeAlbedoStandIn(tools::StandInOutput::kFollowsInput)
           .Serialize(),
       Types{"convolution_2d"}, 0.0f, 255.0f},
  };
  auto road = Reexport();
  ASSERT_NE(road, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    auto graph = TestModel::ImportBytes(c.bytes, /*allow_quant_ops=*/false);
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_EQ(NodeTypes(*graph), c.expected);
    // Written back, the graph computes what the model computes.
    auto inputs = oracle::ImageInputs(
        c.bytes, DataPath("images/grace_hopper.bmp"), c.mean, c.scale);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    const oracle::WholeModelResult r =
        oracle::CheckWholeModel(*road, c.bytes, *inputs);
    EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
    std::printf("rewritten %s: %s\n", c.name.c_str(), r.metrics.c_str());
  }
}

TEST(ModelImportsTest, QuantizedMobilenetReadsThroughAdjustments) {
  const std::string q = "quantize_and_dequantize";
  const Types expand = {"convolution_2d",        "relu", q,
                        "depthwise_convolution", "relu", q,
                        "convolution_2d",        q};
  const Types expected =
      Types{"convolution_2d", "relu", q, "depthwise_convolution", "relu", q,
            "convolution_2d", q} +
      Blocks("ererrerrrerrerre", expand, expand + Types{"add", q}) +
      Types{"convolution_2d",  "relu", q, "pooling_2d", q,
            "fully_connected", q,      q, "softmax"};
  const std::string bytes = ModelBytes("mobilenet_v2_1.0_224_quant.tflite");
  auto graph = TestModel::ImportBytes(bytes, /*allow_quant_ops=*/true);
  ASSERT_TRUE(graph.ok()) << graph.status();
  EXPECT_EQ(NodeTypes(*graph), expected);
  // Every quantized intermediate is read through its adjustment.
  for (const Value* v : graph->values()) {
    if (graph->FindProducer(v->id) == nullptr) continue;
    EXPECT_FALSE(v->quant_params && !graph->FindConsumers(v->id).empty())
        << "value " << v->id << " is read without its adjustment";
  }
  // Without quantized operations nothing of it is taken.
  EXPECT_EQ(TestModel::ImportBytes(bytes, false).status().code(),
            absl::StatusCode::kUnimplemented);
}

// Written back through its adjustments, the quantized classifier ranks a
// photograph as the runtime's integer kernels do.
TEST(ModelImportsTest, RewrittenQuantizedMobilenetClassifiesLikeTheCpu) {
  const std::string model = ModelBytes("mobilenet_v2_1.0_224_quant.tflite");
  auto inputs = oracle::ImageInputs(model, DataPath("images/grace_hopper.bmp"),
                                    0.0f, 1.0f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  auto road = Reexport();
  ASSERT_NE(road, nullptr);
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(*road, model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  std::printf("rewritten classifier: %s\n", r.metrics.c_str());
}

TEST(ModelImportsTest, RawFaceDetectorIsRefusedNamingShape) {
  auto graph = TestModel::ImportBytes(
      ModelBytes("face_detector_slim_320x240.tflite"), false);
  EXPECT_EQ(graph.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(std::string(graph.status().message()),
              ::testing::HasSubstr("SHAPE: "));
}

TEST(ModelImportsTest, RewrittenDeeplabSegmentsLikeTheCpu) {
  const std::string model = ModelBytes("deeplabv3_257_mv_gpu.tflite");
  auto inputs = oracle::ImageInputs(model, DataPath("images/grace_hopper.bmp"),
                                    127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  // Fused and unfused, the graph segments as the model does.
  for (const char* name : {"reexport", "reexport_unfused"}) {
    auto road = Reexport(name);
    ASSERT_NE(road, nullptr);
    const oracle::WholeModelResult r =
        oracle::CheckWholeModel(*road, model, *inputs);
    EXPECT_TRUE(r.passed) << name << ": " << r.status << " " << r.metrics;
    std::printf("%s deeplab: %s\n", name, r.metrics.c_str());
  }
}

// Small models whose nodes the fusion passes fold away: imported with and
// without the fusions, both against the model on the CPU.
TEST(ModelImportsTest, FusedChainsMatchTheCpu) {
  auto road = Reexport();
  auto unfused_road = Reexport("reexport_unfused");
  ASSERT_NE(road, nullptr);
  ASSERT_NE(unfused_road, nullptr);
  auto conv_options = [](tfl::Padding padding) {
    tfl::Conv2DOptionsT o;
    o.padding = padding;
    o.stride_w = o.stride_h = 1;
    return Options(o);
  };
  auto values = [](int n, float scale) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = scale * ((i * 7) % 11 - 5);
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(TestModel&)> build;
    Types fused;
    Types unfused;
  };
  for (const Case& c : std::vector<Case>{
           {"conv, mul, add",
            [&](TestModel& m) {
              const int x = m.Input({1, 6, 6, 3});
              const int a = m.Tensor({1, 6, 6, 4});
              m.Op(tfl::BuiltinOperator_CONV_2D,
                   {x, m.Const({4, 3, 3, 3}, values(108, 0.1f)),
                    m.Const({4}, values(4, 0.2f))},
                   {a}, conv_options(tfl::Padding_SAME));
              const int b = m.Tensor({1, 6, 6, 4});
              m.Op(tfl::BuiltinOperator_MUL,
                   {a, m.Const({4}, {0.5f, -2.0f, 1.5f, 3.0f})}, {b},
                   Options(tfl::MulOptionsT()));
              m.Op(tfl::BuiltinOperator_ADD,
                   {b, m.Const({4}, {1.0f, -1.0f, 0.25f, 2.0f})},
                   {m.Output({1, 6, 6, 4})}, Options(tfl::AddOptionsT()));
            },
            {"convolution_2d"},
            {"convolution_2d", "mul", "add"}},
           {"mul, add, conv",
            [&](TestModel& m) {
              const int x = m.Input({1, 5, 5, 2});
              const int a = m.Tensor({1, 5, 5, 2});
              m.Op(tfl::BuiltinOperator_MUL, {x, m.Const({2}, {2.0f, -0.5f})},
                   {a}, Options(tfl::MulOptionsT()));
              const int b = m.Tensor({1, 5, 5, 2});
              m.Op(tfl::BuiltinOperator_ADD, {a, m.Const({1}, {0.75f})}, {b},
                   Options(tfl::AddOptionsT()));
              m.Op(tfl::BuiltinOperator_CONV_2D,
                   {b, m.Const({3, 3, 3, 2}, values(54, 0.1f)),
                    m.Const({3}, values(3, 0.3f))},
                   {m.Output({1, 3, 3, 3})}, conv_options(tfl::Padding_VALID));
            },
            {"convolution_2d"},
            {"mul", "add", "convolution_2d"}},
           {"pad, depthwise, mul",
            [&](TestModel& m) {
              const int x = m.Input({1, 4, 4, 3});
              const int a = m.Tensor({1, 6, 6, 3});
              m.Op(tfl::BuiltinOperator_PAD,
                   {x, m.Const<int32_t>({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0},
                                        tfl::TensorType_INT32)},
                   {a});
              const int b = m.Tensor({1, 4, 4, 6});
              tfl::DepthwiseConv2DOptionsT o;
              o.padding = tfl::Padding_VALID;
              o.stride_w = o.stride_h = 1;
              o.depth_multiplier = 2;
              m.Op(tfl::BuiltinOperator_DEPTHWISE_CONV_2D,
                   {a, m.Const({1, 3, 3, 6}, values(54, 0.2f)),
                    m.Const({6}, values(6, 0.1f))},
                   {b}, Options(o));
              m.Op(tfl::BuiltinOperator_MUL,
                   {b, m.Const({6}, {1, 2, 3, -1, -2, -3})},
                   {m.Output({1, 4, 4, 6})}, Options(tfl::MulOptionsT()));
            },
            {"depthwise_convolution"},
            {"pad", "depthwise_convolution", "mul"}},
       }) {
    SCOPED_TRACE(c.name);
    TestModel m;
    c.build(m);
    const std::string bytes = m.Serialize();
    auto graph = TestModel::ImportBytes(bytes, false);
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_EQ(NodeTypes(*graph), c.fused);
    auto flatbuffer =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    ASSERT_NE(flatbuffer, nullptr);
    GraphFloat32 unfused;
    ASSERT_TRUE(
        BuildFromFlatBufferWithoutFusions(
            *flatbuffer, tflite::ops::builtin::BuiltinOpResolver(), &unfused)
            .ok());
    EXPECT_EQ(NodeTypes(unfused), c.unfused);
    auto inputs = oracle::RandomInputs(bytes, 7);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    for (oracle::Road* r : {road.get(), unfused_road.get()}) {
      const oracle::RowResult result =
          oracle::CheckModel(*r, c.name, bytes, *inputs);
      EXPECT_TRUE(result.passed) << r->name() << ": " << result.ToString();
    }
  }
}

}  // namespace
}  // namespace sorvane::testing
