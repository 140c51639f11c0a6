/*
 * Tests TfLiteConverterCalculator on both of its roads. Frame builds images with predictable
 * values, and Converter and RunConverter wrap a one-node graph around the calculator. The CPU
 * tests check float normalisation, quantized bytes, refusal of a second input, matrices, and the
 * packets fed into the inference node. The GPU tests use BothRoads to run the CPU and GPU
 * converters on the same frames and compare them element by element. They also check buffer
 * ownership across size changes, refusals, the storage-block limit and deletion of a dropped
 * packet's buffers.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "calculators/tflite/tflite_gl_graph_for_test.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/schema/schema_generated.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TfLiteTensors = std::vector<TfLiteTensor>;

// A frame whose values are `first`, then 1, 2, 3, ... in memory order of
// each row (row y starting at 10 * y).
Packet Frame(kavemi::ImageFormat::Format format, int width, int height,
             float first, int64_t timestamp = 0) {
  auto frame = std::make_unique<ImageFrame>(format, width, height);
  // Counts channel values per row, not bytes. Any row padding past them stays unwritten, which is
  // why each row starts at WidthStep.
  const int values = width * frame->NumberOfChannels();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
    for (int i = 0; i < values; ++i) {
      // For example, a 3x2 SRGB frame with first = 255 holds 255,1,...,8 in row 0 and 10,...,18 in
      // row 1.
      const float v = y == 0 && i == 0 ? first : static_cast<float>(10 * y + i);
      // Four-byte depth means a float frame such as VEC32F1. Other frames take the value truncated
      // to uint8, so 10 * y + i must stay below 256.
      if (frame->ByteDepth() == 4) {
        reinterpret_cast<float*>(row)[i] = v;
      } else {
        row[i] = static_cast<uint8_t>(v);
      }
    }
  }
  // The packet takes ownership of the frame.
  return Adopt(frame.release()).At(Timestamp(timestamp));
}

// The default output "TENSORS:tensors" is the stream that RunConverter collects.
std::string Converter(const std::string& input, const std::string& options,
                      const std::string& output = "TENSORS:tensors") {
  return absl::StrCat(
      "node { calculator: \"TfLiteConverterCalculator\" input_stream: \"",
      input, "\" output_stream: \"", output,
      "\" options { [kavemi.TfLiteConverterCalculatorOptions.ext] { ", options,
      " } } }");
}

// Any graph error comes back as the status; otherwise the result is every packet that arrived on
// "tensors".
absl::StatusOr<std::vector<Packet>> RunConverter(const std::string& options,
                                                 std::vector<Packet> frames) {
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      absl::StrCat("input_stream: \"in\" ", Converter("IMAGE:in", options)),
      {{"in", frames}}, {"tensors"});
  if (!out.ok()) return out.status();
  return (*out)["tensors"];
}

// Copies the tensor's dims into a vector so whole shapes can be compared with EXPECT_EQ.
std::vector<int> Dims(const TfLiteTensor& t) {
  return std::vector<int>(t.dims->data, t.dims->data + t.dims->size);
}

TEST(TfLiteConverterCalculatorTest, FloatRecordsOfImages) {
  struct Case {
    std::string options;
    kavemi::ImageFormat::Format format;
    float first_in;
    float first_out;
  };
  // With default options, 0 becomes -1 and 255 becomes the next float above 1.0, not exactly 1.
  // With zero_center false, 255 becomes exactly 1.0 and a float frame's 1.0 becomes about 1/255.
  for (const Case& c : std::vector<Case>{
           {"", kavemi::ImageFormat::SRGB, 255, std::nextafter(1.0f, 2.0f)},
           {"", kavemi::ImageFormat::SRGB, 0, -1.0f},
           {"zero_center: false", kavemi::ImageFormat::SRGB, 255, 1.0f},
           {"zero_center: false", kavemi::ImageFormat::VEC32F1, 1.0f,
            0.003921569f},
       }) {
    SCOPED_TRACE(absl::StrCat(c.options, " ", c.first_in));
    absl::StatusOr<std::vector<Packet>> out =
        RunConverter(c.options, {Frame(c.format, 3, 2, c.first_in)});
    ASSERT_TRUE(out.ok()) << out.status();
    const TfLiteTensor& t = (*out)[0].Get<TfLiteTensors>()[0];
    EXPECT_EQ(t.type, kTfLiteFloat32);
    // Dims are height, width, channels: {2, 3, 3} for SRGB and {2, 3, 1} for VEC32F1.
    EXPECT_EQ(Dims(t),
              (std::vector<int>{
                  2, 3, c.format == kavemi::ImageFormat::SRGB ? 3 : 1}));
    EXPECT_EQ(t.data.f[0], c.first_out);
  }
}

TEST(TfLiteConverterCalculatorTest, QuantizedRecordsHoldRawUnflippedBytes) {
  // Worked example: the 2x2 SRGBA frame holds 9,1,2,3,4,5,6,7 in row 0 and 10,...,17 in row 1.
  // Each pixel keeps its first three channels, giving 9,1,2 and 4,5,6, then 10,11,12 and 14,15,16.
  // The top row stays first even though flip_vertically is set.
  absl::StatusOr<std::vector<Packet>> out =
      RunConverter("use_quantized_tensors: true flip_vertically: true",
                   {Frame(kavemi::ImageFormat::SRGBA, 2, 2, 9)});
  ASSERT_TRUE(out.ok()) << out.status();
  const TfLiteTensor& t = (*out)[0].Get<TfLiteTensors>()[0];
  EXPECT_EQ(t.type, kTfLiteUInt8);
  EXPECT_EQ(Dims(t), (std::vector<int>{2, 2, 3}));
  EXPECT_THAT(std::vector<uint8_t>(t.data.uint8, t.data.uint8 + t.bytes),
              ElementsAre(9, 1, 2, 4, 5, 6, 10, 11, 12, 14, 15, 16));

  // A float frame, first or later, cannot become a quantized tensor.
  out = RunConverter("use_quantized_tensors: true",
                     {Frame(kavemi::ImageFormat::SRGB, 2, 2, 0, 0),
                      Frame(kavemi::ImageFormat::VEC32F1, 2, 2, 0, 1)});
  EXPECT_THAT(out.status().message(),
              HasSubstr("Only 8-bit input images are supported for "
                        "quantization."));
}

// Refused while the contract is checked, so the graph needs no packets to fail.
TEST(TfLiteConverterCalculatorTest, RefusesExtraInputs) {
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      "input_stream: \"a\" input_stream: \"b\" node { calculator: "
      "\"TfLiteConverterCalculator\" input_stream: \"IMAGE:a\" input_stream: "
      "\"MATRIX:b\" output_stream: \"TENSORS:t\" }",
      {}, {});
  EXPECT_THAT(out.status().message(), HasSubstr("Only one input tag"));
}

// With row_major_matrix set, the record lists the values in the order they were given, with dims
// {rows, cols, 1}.
TEST(TfLiteConverterCalculatorTest, MatrixRecords) {
  Matrix matrix(2, 2);
  matrix << 1, 2, 3, 4;
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      absl::StrCat("input_stream: \"m\" ",
                   Converter("MATRIX:m", "row_major_matrix: true")),
      {{"m", {MakePacket<Matrix>(matrix).At(Timestamp(0))}}}, {"tensors"});
  ASSERT_TRUE(out.ok()) << out.status();
  const TfLiteTensor& t = (*out)["tensors"][0].Get<TfLiteTensors>()[0];
  EXPECT_EQ(Dims(t), (std::vector<int>{2, 2, 1}));
  EXPECT_THAT(std::vector<float>(t.data.f, t.data.f + 4),
              ElementsAre(1, 2, 3, 4));
}

// Into the older inference node on the CPU: every packet keeps its own
// data, however many came after it.
TEST(TfLiteConverterCalculatorTest, FeedsTfLiteInferenceWithDistinctData) {
  // A float [4] RELU model. The 2x2 gray frame converts to four floats, as many values as the
  // model's input holds.
  const std::string model = test_models::WriteModel(
      "relu4.tflite",
      test_models::Unary(tflite::TensorType_FLOAT32, tflite::TensorType_FLOAT32,
                         tflite::BuiltinOperator_RELU));
  const std::string config = absl::StrCat(
      "input_stream: \"in\" ", Converter("IMAGE:in", ""),
      " node { calculator: \"TfLiteInferenceCalculator\" input_stream: "
      "\"TENSORS:tensors\" output_stream: \"TENSORS:out\" options { "
      "[kavemi.TfLiteInferenceCalculatorOptions.ext] { model_path: \"",
      model, "\" } } }");
  // The fixed-size handlers drop queued surplus: one frame at a time.
  kavemi::CalculatorGraphConfig graph_config;
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(config, &graph_config));
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(graph_config).ok());
  PacketsByStream received;
  // Observing both streams keeps each converter packet alive in `received` while later frames are
  // converted and inferred.
  for (const std::string name : {"tensors", "out"}) {
    std::vector<Packet>* sink = &received[name];
    ASSERT_TRUE(graph
                    .ObserveOutputStream(name,
                                         [sink](const Packet& packet) {
                                           sink->push_back(packet);
                                           return absl::OkStatus();
                                         })
                    .ok());
  }
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph
                  .AddPacketToInputStream(
                      "in", Frame(kavemi::ImageFormat::GRAY8, 2, 2, 255, 0))
                  .ok());
  // The first frame must pass through both nodes before the second is queued, or the fixed-size
  // handler could drop one of them.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph
                  .AddPacketToInputStream(
                      "in", Frame(kavemi::ImageFormat::GRAY8, 2, 2, 0, 1))
                  .ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  PacketsByStream* out = &received;
  ASSERT_EQ((*out)["tensors"].size(), 2u);
  ASSERT_EQ((*out)["out"].size(), 2u);
  const TfLiteTensor& first_in = (*out)["tensors"][0].Get<TfLiteTensors>()[0];
  const TfLiteTensor& second_in = (*out)["tensors"][1].Get<TfLiteTensors>()[0];
  // The first record is still held when the second is made, so different data pointers show the
  // second did not reuse the first's storage.
  EXPECT_NE(first_in.data.raw, second_in.data.raw);
  // 255 and 0 under default normalisation give the next float above 1.0 and -1.0.
  EXPECT_EQ(first_in.data.f[0], std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(second_in.data.f[0], -1.0f);
  const TfLiteTensor& first_out = (*out)["out"][0].Get<TfLiteTensors>()[0];
  const TfLiteTensor& second_out = (*out)["out"][1].Get<TfLiteTensors>()[0];
  // RELU passes the positive value unchanged and clamps -1 to 0.
  EXPECT_EQ(first_out.data.f[0], std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(second_out.data.f[0], 0.0f);  // relu(-1)
}

// The CPU road ("cpu", records) and the GPU road ("gpu", buffers) of the
// same options, side by side on the same frames.
std::string BothRoads(const std::string& options) {
  // ImageFrameToGpuBufferCalculator uploads the same frames, so both converters see identical
  // pixels. Their outputs go to "cpu" and "gpu".
  return absl::StrCat(
      "input_stream: \"in\" "
      "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
      "input_stream: \"in\" output_stream: \"gpu_in\" } ",
      Converter("IMAGE:in", options, "TENSORS:cpu"),
      Converter("IMAGE_GPU:gpu_in", options, "TENSORS_GPU:gpu"));
}

class TfLiteConverterGpuTest : public TfLiteGlGraphTest {
 protected:
  // Every GPU packet's buffer equals the CPU packet's record at its index.
  void ExpectRoadsEqual(const PacketsByStream& out) {
    const std::vector<Packet>& cpu = out.at("cpu");
    const std::vector<Packet>& gpu = out.at("gpu");
    ASSERT_EQ(cpu.size(), gpu.size());
    for (size_t p = 0; p < cpu.size(); ++p) {
      SCOPED_TRACE(p);
      // `want` holds the CPU record's floats. `got` holds the GPU packet's buffers read back, one
      // vector per buffer, and there must be exactly one.
      const std::vector<float> want =
          RecordFloats(cpu[p].Get<TfLiteTensors>()[0]);
      absl::StatusOr<std::vector<std::vector<float>>> got = ReadBuffers(gpu[p]);
      ASSERT_TRUE(got.ok()) << got.status();
      ASSERT_EQ(got->size(), 1u);
      ASSERT_EQ((*got)[0].size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // Compared with an absolute tolerance of 1e-6, not exact equality, between the two roads'
        // floats.
        ASSERT_NEAR((*got)[0][i], want[i], 1e-6) << i;
      }
      // Both roads stamp their packets with the input timestamp.
      EXPECT_EQ(gpu[p].Timestamp(), cpu[p].Timestamp());
    }
  }
};

// 3 normalisations × 3 channel limits × 2 flips make 18 runs. A 9x5 frame is not a multiple of the
// shader's 8x8 workgroup, so the dispatch is 2x1 groups, 16x8 invocations for 45 pixels.
TEST_F(TfLiteConverterGpuTest, GpuRoadEqualsCpuRoad) {
  for (const char* normalisation :
       {"", "output_tensor_float_range { min: -0.5 max: 2 }",
        "use_custom_normalization: true custom_div: 255 custom_sub: 0.5"}) {
    for (int channels : {1, 3, 4}) {
      for (bool flip : {false, true}) {
        const std::string options =
            absl::StrCat(normalisation, " max_num_channels: ", channels,
                         " flip_vertically: ", flip);
        SCOPED_TRACE(options);
        // Four channels come from SRGBA only (the refusal is tested below).
        std::vector<Packet> frames = {
            Frame(kavemi::ImageFormat::SRGBA, 9, 5, 255)};
        if (channels != 4) {
          // Same size but a different format, so the GPU road rebuilds its shader and buffer for
          // each of the three frames. A GRAY8 frame yields one channel even under a limit of 3, as
          // on the CPU road.
          frames.push_back(Frame(kavemi::ImageFormat::SRGB, 9, 5, 0));
          frames.push_back(Frame(kavemi::ImageFormat::GRAY8, 9, 5, 200));
        }
        absl::StatusOr<PacketsByStream> out =
            RunFed(BothRoads(options), frames, {"cpu", "gpu"});
        ASSERT_TRUE(out.ok()) << out.status();
        ASSERT_EQ((*out)["gpu"].size(), frames.size());
        ExpectRoadsEqual(*out);
      }
    }
  }
}

// Frames 1 and 2 share a size and format, so they reuse one program and working buffer, yet each
// packet must get a copy with its own id.
TEST_F(TfLiteConverterGpuTest, PacketsOwnDistinctBuffersThroughSizeChanges) {
  // The second frame has the first's size, the third another size and
  // format: each gets its own right tensor and its own buffer.
  absl::StatusOr<PacketsByStream> out =
      RunFed(BothRoads(""),
             {Frame(kavemi::ImageFormat::SRGB, 5, 3, 255),
              Frame(kavemi::ImageFormat::SRGB, 5, 3, 0),
              Frame(kavemi::ImageFormat::SRGBA, 2, 4, 7)},
             {"cpu", "gpu"});
  ASSERT_TRUE(out.ok()) << out.status();
  ExpectRoadsEqual(*out);
  const std::vector<Packet>& gpu = (*out)["gpu"];
  ASSERT_EQ(gpu.size(), 3u);
  EXPECT_NE(gpu[0].Get<TfLiteGlBuffers>()[0].id(),
            gpu[1].Get<TfLiteGlBuffers>()[0].id());
  // The 2x4 SRGBA frame is cut to three channels here: 2 * 4 * 3 floats, or 96 bytes.
  EXPECT_EQ(gpu[2].Get<TfLiteGlBuffers>()[0].bytes_size(),
            2 * 4 * 3 * sizeof(float));
}

TEST_F(TfLiteConverterGpuTest, Refusals) {
  struct Case {
    std::string config;
    Packet frame;
    const char* error;
  };
  // The first two cases fail in the GPU road's setup for the frame. The last two mix an image road
  // with the other road's output, which Open refuses, and the error text is the checked
  // expression.
  for (const Case& c : std::vector<Case>{
           {BothRoads("max_num_channels: 4"),
            Frame(kavemi::ImageFormat::SRGB, 4, 4, 0),
            "Num input channels is less than desired output."},
           {BothRoads(""), Frame(kavemi::ImageFormat::VEC32F1, 4, 4, 0),
            "Unsupported GPU input format."},
           {absl::StrCat("input_stream: \"in\" ",
                         Converter("IMAGE_GPU:in", "", "TENSORS:t")),
            Frame(kavemi::ImageFormat::SRGB, 4, 4, 0),
            "cc->Inputs().HasTag(kGpuBufferTag) && "
            "cc->Outputs().HasTag(kTensorsGpuTag)"},
           {absl::StrCat("input_stream: \"in\" ",
                         Converter("IMAGE:in", "", "TENSORS_GPU:t")),
            Frame(kavemi::ImageFormat::SRGB, 4, 4, 0),
            "cc->Inputs().HasTag(kGpuBufferTag) && "
            "cc->Outputs().HasTag(kTensorsGpuTag)"},
       }) {
    SCOPED_TRACE(c.error);
    // No output stream is collected, because only the run's status matters.
    absl::StatusOr<PacketsByStream> out = RunFed(c.config, {c.frame}, {});
    EXPECT_THAT(out.status().message(), HasSubstr(c.error));
  }
}

TEST_F(TfLiteConverterGpuTest, FrameBeyondTheLargestStorageBlockIsRefused) {
  GLint64 max_block = 0;
  ASSERT_TRUE(context()
                  ->Run([&]() -> absl::Status {
                    glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE,
                                    &max_block);
                    return absl::OkStatus();
                  })
                  .ok());
  // One row more than the block holds at three floats per pixel.
  const int width = 4096;
  // Three floats per pixel are 12 bytes, so a 4096-wide row needs 49152 bytes. For example, a
  // block limit of 134217728 gives 2730 + 1 = 2731 rows, and 2731 × 49152 = 134234112 bytes, just
  // over the limit.
  const int height = static_cast<int>(max_block / (width * 12)) + 1;
  // The GPU road alone: the frame is refused before anything is written.
  auto frame =
      std::make_unique<ImageFrame>(kavemi::ImageFormat::SRGB, width, height);
  // The pixel values do not matter, since the frame is refused before the shader runs; zeroing
  // covers the padded rows as well.
  std::memset(frame->MutablePixelData(), 0,
              static_cast<size_t>(frame->WidthStep()) * height);
  absl::StatusOr<PacketsByStream> out = RunFed(
      absl::StrCat("input_stream: \"in\" "
                   "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
                   "input_stream: \"in\" output_stream: \"gpu_in\" } ",
                   Converter("IMAGE_GPU:gpu_in", "", "TENSORS_GPU:gpu")),
      {Adopt(frame.release())}, {"gpu"});
  // The size check in the GPU setup returns InvalidArgument before any buffer is created.
  EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(out.status().message(),
              HasSubstr("beyond the largest storage block"));
}

TEST_F(TfLiteConverterGpuTest, DroppedPacketFreesItsBuffersOnTheirContext) {
  absl::StatusOr<Packet> packet = MakeBuffers({{1, 2, 3}, {4}});
  ASSERT_TRUE(packet.ok()) << packet.status();
  std::vector<GLuint> ids;
  // The ids are recorded while the buffers still live, so they can be checked after the packet is
  // gone.
  for (const auto& b : packet->Get<TfLiteGlBuffers>()) ids.push_back(b.id());
  // The packet is moved into a thread with no GL context, and its value is reset there, so the
  // buffers are dropped off their context's thread.
  std::thread([p = *std::move(packet)]() mutable { p = Packet(); }).join();
  // The deletion was queued on the context: it has run by the next job.
  ASSERT_TRUE(context()
                  ->Run([&]() -> absl::Status {
                    // A deleted buffer name is no longer a buffer, so glIsBuffer returns false for
                    // each recorded id.
                    for (GLuint id : ids) EXPECT_FALSE(glIsBuffer(id)) << id;
                    return absl::OkStatus();
                  })
                  .ok());
}

}  // namespace
}  // namespace orvanta
