#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::orvanta::VulkanImage;
using ::sorvane::testing::TestModel;

constexpr int kWidth = 12, kHeight = 7;
constexpr float kOffset[3] = {0.125f, -0.25f, 0.5f};

// y = x * 0.5 + offset over a kHeight x kWidth RGB input; with `two_outputs`
// also x * 0.5 on a second output of its own.
std::string ModelBytes(bool two_outputs) {
  TestModel m;
  const int x = m.Input({1, kHeight, kWidth, 3});
  const int half = m.Const<float>({1}, {0.5f});
  const int offset =
      m.Const<float>({3}, {kOffset[0], kOffset[1], kOffset[2]});
  const int scaled = m.Tensor({1, kHeight, kWidth, 3});
  const int y = m.Output({1, kHeight, kWidth, 3});
  m.Op(tflite::BuiltinOperator_MUL, {x, half}, {scaled});
  m.Op(tflite::BuiltinOperator_ADD, {scaled, offset}, {y});
  if (two_outputs) {
    const int second = m.Output({1, kHeight, kWidth, 3});
    m.Op(tflite::BuiltinOperator_MUL, {x, half}, {second});
  }
  return m.Serialize();
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = absl::StrCat(::testing::TempDir(), "/", name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Collects the lines that mention the precision mode.
class PrecisionLines : public absl::LogSink {
 public:
  void Send(const absl::LogEntry& entry) override {
    if (!absl::StrContains(entry.text_message(), "precision mode")) return;
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(entry.text_message());
  }
  std::vector<std::string> Take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(lines_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

class PelkarInferenceCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BuildService(nullptr));
    model_path_ =
        WriteFile("pelkar_calculator_model.tflite", ModelBytes(false));
    two_output_path_ =
        WriteFile("pelkar_calculator_two_outputs.tflite", ModelBytes(true));
  }

  // The RGBA pixels of frame `frame`: every frame another image, so that a
  // frame given another's tensors shows.
  static std::vector<uint8_t> Rgba(int frame) {
    std::vector<uint8_t> rgba(kWidth * kHeight * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
      rgba[i] = static_cast<uint8_t>((i * 29 + 3 + frame * 41) % 256);
    }
    return rgba;
  }

  // The graph's device; with `validation`, under the validation layer's
  // synchronisation checks where the layer is installed.
  void BuildService(ValidationMessages* validation) {
    service_.reset();
    context_.reset();
    orvanta::VulkanContextBuilder builder;
    if (validation != nullptr) {
      RequestSynchronizationValidation(&builder, validation);
    }
    ASSERT_OK(PelkarModel::EnablePelkarSupportInBuilder(&builder));
    absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
        builder.Build();
    ASSERT_OK(context.status());
    context_ = *std::move(context);
    absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
        orvanta::VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    service_ = *std::move(service);
  }

  // Open and run a graph of one node (`node` is its text, `$MODEL` standing
  // for the model's path) over `frames` images, frame f at timestamp f with
  // the pixels Rgba(f); the node's outputs on "out" (and "out1").
  struct Run {
    absl::Status status;
    std::vector<Packet> out, out1;
  };
  Run RunGraph(const std::string& node_text, int frames = 1,
               int image_streams = 1, bool wait_each = true,
               int missing_stream = -1) {
    std::string text;
    for (int i = 0; i < image_streams; ++i) {
      absl::StrAppend(&text, "input_stream: \"image", i, "\"\n");
    }
    absl::StrAppend(&text, "node {\n calculator: \"PelkarInferenceCalculator\"\n");
    for (int i = 0; i < image_streams; ++i) {
      absl::StrAppend(&text, " input_stream: \"IN_IMAGES:", i, ":image", i,
                      "\"\n");
    }
    absl::StrAppend(&text, node_text, "}\n");
    kavemi::CalculatorGraphConfig config;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
        << text;
    Run run;
    orvanta::CalculatorGraph graph;
    run.status = graph.Initialize(config);
    if (!run.status.ok()) return run;
    for (const char* name : {"out", "out1"}) {
      bool present = false;
      for (const auto& node : config.node()) {
        for (const auto& stream : node.output_stream()) {
          present |= absl::EndsWith(stream, absl::StrCat(":", name));
        }
      }
      if (!present) continue;
      std::vector<Packet>* sink = std::string(name) == "out" ? &run.out : &run.out1;
      EXPECT_OK(graph.ObserveOutputStream(name, [sink](const Packet& p) {
        sink->push_back(p);
        return absl::OkStatus();
      }));
    }
    EXPECT_OK(graph.SetServicePacket(
        orvanta::kVulkanService,
        orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(service_)));
    run.status = graph.StartRun({});
    if (!run.status.ok()) return run;
    for (int f = 0; f < frames && run.status.ok(); ++f) {
      absl::StatusOr<std::shared_ptr<VulkanImage>> image =
          orvanta::UploadImageForTest(*service_, vk::Format::eR8G8B8A8Unorm,
                                      kWidth, kHeight, Rgba(f));
      EXPECT_OK(image.status());
      if (!image.ok()) break;
      for (int i = 0; i < image_streams; ++i) {
        if (i == missing_stream) continue;
        run.status = graph.AddPacketToInputStream(
            absl::StrCat("image", i),
            orvanta::MakePacket<std::shared_ptr<VulkanImage>>(*image).At(
                Timestamp(f)));
      }
      if (wait_each && run.status.ok()) run.status = graph.WaitUntilIdle();
    }
    // Closing leaves a missing stream's packet absent at the last timestamp.
    graph.CloseAllPacketSources().IgnoreError();
    const absl::Status done = graph.WaitUntilDone();
    if (run.status.ok()) run.status = done;
    return run;
  }

  std::string TfLiteNode(const std::string& outputs,
                         const std::string& precision = "") {
    return absl::StrCat(outputs,
                        " options { [sorvane.pelkar.PelkarInferenceCalculatorOptions.ext] {"
                        " tflite_model { model_path: \"",
                        model_path_, "\" ", precision, "} } }\n");
  }

  // What the model gives for frame `frame` (sampled at texel centres).
  static std::vector<float> Expected(int frame = 0) {
    const std::vector<uint8_t> rgba = Rgba(frame);
    std::vector<float> values;
    for (int cell = 0; cell < kWidth * kHeight; ++cell) {
      for (int c = 0; c < 3; ++c) {
        values.push_back(rgba[cell * 4 + c] / 255.0f * 0.5f + kOffset[c]);
      }
    }
    return values;
  }

  // `out` holds one packet per frame, in order, each the model's result for
  // its own frame: in images mode as RGBA pixels (given in `pixels`, frame
  // by frame, when set), in tensors mode as floats.
  void ExpectEachFramesOwnResult(
      const std::vector<Packet>& out, int frames, bool images,
      std::vector<std::vector<uint8_t>>* pixels = nullptr) {
    ASSERT_EQ(out.size(), static_cast<size_t>(frames));
    for (size_t f = 0; f < out.size(); ++f) {
      SCOPED_TRACE(absl::StrCat("frame ", f));
      EXPECT_EQ(out[f].Timestamp(), Timestamp(f));
      const std::vector<float> expected = Expected(static_cast<int>(f));
      if (!images) {
        const auto& tensors = out[f].Get<std::vector<orvanta::Tensor>>();
        ASSERT_EQ(tensors.size(), 1u);
        const auto view = tensors[0].GetCpuReadView();
        for (size_t i = 0; i < expected.size(); ++i) {
          ASSERT_NEAR(view.buffer<float>()[i], expected[i], 1e-6f) << i;
        }
        continue;
      }
      const std::vector<uint8_t> p = ReadImage(out[f]);
      if (pixels != nullptr) pixels->push_back(p);
      ASSERT_EQ(p.size(), static_cast<size_t>(kWidth * kHeight * 4));
      for (int cell = 0; cell < kWidth * kHeight; ++cell) {
        for (int c = 0; c < 3; ++c) {
          const float value = std::clamp(expected[cell * 3 + c], 0.0f, 1.0f);
          ASSERT_NEAR(p[cell * 4 + c] / 255.0f, value, 1.0f / 255.0f)
              << "cell " << cell;
        }
        ASSERT_EQ(p[cell * 4 + 3], 255);
      }
    }
  }

  std::vector<uint8_t> ReadImage(const Packet& packet) {
    absl::StatusOr<std::vector<uint8_t>> bytes = orvanta::ReadImageForTest(
        *service_, packet.Get<std::shared_ptr<VulkanImage>>());
    EXPECT_OK(bytes.status());
    return bytes.ok() ? *bytes : std::vector<uint8_t>();
  }

  // Outlives the context, whose messenger reports into it.
  ValidationMessages validation_;
  std::unique_ptr<orvanta::VulkanContext> context_;
  std::shared_ptr<orvanta::VulkanService> service_;
  std::string model_path_, two_output_path_;
};

TEST_F(PelkarInferenceCalculatorTest, OpenRefusesBadSettings) {
  const std::string no_model =
      " output_stream: \"TENSORS:out\"\n"
      " options { [sorvane.pelkar.PelkarInferenceCalculatorOptions.ext] {} }\n";
  const struct {
    std::string node;
    absl::Status expected;
  } cases[] = {
      {TfLiteNode(" output_stream: \"TENSORS:out\"\n"
                  " output_stream: \"OUT_IMAGES:out1\"\n"),
       absl::FailedPreconditionError(
           "Expected either an \"OUT_IMAGES\" or an \"TENSORS\" tag, but both "
           "were provided.")},
      {TfLiteNode(""),
       absl::FailedPreconditionError(
           "Expected either an \"OUT_IMAGES\" or an \"TENSORS\" tag, but "
           "neither was provided.")},
      {no_model, absl::InvalidArgumentError("A model must be specified.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const absl::Status status = RunGraph(c.node).status;
    EXPECT_EQ(status.code(), c.expected.code()) << status;
    EXPECT_TRUE(absl::StrContains(status.message(), c.expected.message()))
        << status;
  }
}

// Tensors mode: one float32 [b, h, w, c] tensor per output, the model's
// values; an unset precision is F32 without a line, UNSPECIFIED logs one.
// No OP_RESOLVER side packet: the built-in operators.
TEST_F(PelkarInferenceCalculatorTest, TensorsModeSendsTheModelsOutputs) {
  PrecisionLines lines;
  absl::AddLogSink(&lines);
  for (const std::string precision : {"", "precision_mode: UNSPECIFIED "}) {
    SCOPED_TRACE(precision);
    const Run run = RunGraph(
        TfLiteNode(" output_stream: \"TENSORS:out\"\n", precision));
    ASSERT_OK(run.status);
    ASSERT_EQ(run.out.size(), 1u);
    const auto& tensors = run.out[0].Get<std::vector<orvanta::Tensor>>();
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors[0].element_type(),
              orvanta::Tensor::ElementType::kFloat32);
    EXPECT_EQ(tensors[0].shape().dims,
              (std::vector<int>{1, kHeight, kWidth, 3}));
    ExpectEachFramesOwnResult(run.out, 1, /*images=*/false);
    const std::vector<std::string> logged = lines.Take();
    if (precision.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{
                            "Unknown precision mode: 0, defaulting to F32."});
    }
  }
  absl::RemoveLogSink(&lines);
}

TEST_F(PelkarInferenceCalculatorTest, ProcessRefusesMismatchedStreams) {
  const std::string two_outputs = absl::StrReplaceAll(
      TfLiteNode(" output_stream: \"OUT_IMAGES:out\"\n"),
      {{model_path_, two_output_path_}});
  const struct {
    const char* name;
    std::string node;
    int image_streams;
    int missing_stream;
    absl::Status expected;
  } cases[] = {
      {"two outputs, one stream", two_outputs, 1, -1,
       absl::FailedPreconditionError("Output streams connected does not match "
                                     "the number of model outputs.")},
      {"two images, one input",
       TfLiteNode(" output_stream: \"OUT_IMAGES:out\"\n"), 2, -1,
       absl::FailedPreconditionError("Incorrect number of inputs 2, expected 1")},
      {"a missing packet", TfLiteNode(" output_stream: \"OUT_IMAGES:out\"\n"),
       2, 1, absl::InvalidArgumentError("No packet on input stream IN_IMAGES:1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = RunGraph(c.node, 1, c.image_streams, true, c.missing_stream);
    EXPECT_EQ(run.status.code(), c.expected.code()) << run.status;
    EXPECT_TRUE(absl::StrContains(run.status.message(), c.expected.message()))
        << run.status;
    EXPECT_TRUE(run.out.empty());
  }
}

// Images mode on both roads: the stored model gives the built model's
// pixels, and eight distinct frames sent without waiting give each frame's
// own result, as sent one at a time.
TEST_F(PelkarInferenceCalculatorTest, ImagesModeOnBothRoads) {
  std::vector<uint8_t> stored;
  {
    const std::string bytes = ModelBytes(false);
    auto flatbuffer =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    ASSERT_NE(flatbuffer, nullptr);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    PelkarModel model(*service_);
    ASSERT_OK(model.InitializeInferenceContext(
        *flatbuffer, resolver, CalculationsPrecision::F32, &stored));
  }
  const std::string stored_path = WriteFile(
      "pelkar_calculator_model.bin", std::string(stored.begin(), stored.end()));
  const std::string built = TfLiteNode(" output_stream: \"OUT_IMAGES:out\"\n");
  const std::string restored = absl::StrCat(
      " output_stream: \"OUT_IMAGES:out\"\n"
      " options { [sorvane.pelkar.PelkarInferenceCalculatorOptions.ext] {"
      " serialized_model { model_path: \"",
      stored_path, "\" } } }\n");

  const Run one = RunGraph(built, 1);
  ASSERT_OK(one.status);
  std::vector<std::vector<uint8_t>> pixels;
  ASSERT_NO_FATAL_FAILURE(
      ExpectEachFramesOwnResult(one.out, 1, /*images=*/true, &pixels));

  const Run from_store = RunGraph(restored, 1);
  ASSERT_OK(from_store.status);
  ASSERT_EQ(from_store.out.size(), 1u);
  EXPECT_EQ(ReadImage(from_store.out[0]), pixels[0]);

  // Eight distinct frames, sent one at a time and then without waiting:
  // each frame's own result both times.
  std::vector<std::vector<uint8_t>> one_at_a_time;
  for (const bool wait_each : {true, false}) {
    SCOPED_TRACE(wait_each);
    const Run eight = RunGraph(built, 8, 1, wait_each);
    ASSERT_OK(eight.status);
    std::vector<std::vector<uint8_t>> frames;
    ExpectEachFramesOwnResult(eight.out, 8, /*images=*/true, &frames);
    if (wait_each) {
      one_at_a_time = frames;
    } else {
      EXPECT_EQ(frames, one_at_a_time);
    }
  }
}

// Eight distinct frames sent without waiting, in both modes, under the
// validation layer's synchronisation checks: no message, and each frame's
// result is its own.
TEST_F(PelkarInferenceCalculatorTest, FramesInFlightHaveNoHazard) {
#if defined(__SANITIZE_ADDRESS__)
  // The layer allocates on the Vulkan runner's thread and is unloaded with
  // the instance; the leak checker then reports its blocks from an unknown
  // module. Run it in a build without the leak checker.
  GTEST_SKIP() << "the validation layer's own blocks defeat the leak checker";
#endif
  ASSERT_NO_FATAL_FAILURE(BuildService(&validation_));
  if (!ValidationLayerActive(*context_)) {
    GTEST_SKIP() << "the Vulkan validation layer is not installed";
  }
  {
    const std::string images =
        TfLiteNode(" output_stream: \"OUT_IMAGES:out\"\n");
    const Run eight = RunGraph(images, 8, 1, /*wait_each=*/false);
    ASSERT_OK(eight.status);
    ExpectEachFramesOwnResult(eight.out, 8, /*images=*/true);

    const Run tensors =
        RunGraph(TfLiteNode(" output_stream: \"TENSORS:out\"\n"), 8, 1,
                 /*wait_each=*/false);
    ASSERT_OK(tensors.status);
    ExpectEachFramesOwnResult(tensors.out, 8, /*images=*/false);
  }
  // The device's end is checked too (objects left behind).
  service_.reset();
  context_.reset();
  for (const std::string& message : validation_.TakeHazards()) {
    ADD_FAILURE() << message;
  }
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
