#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/test_models_for_test.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/c_api.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TfLiteTensors = std::vector<TfLiteTensor>;

// Float [1, 4] records over storage the test keeps.
struct Records {
  explicit Records(std::vector<std::vector<float>> values)
      : data(std::move(values)) {
    for (auto& v : data) {
      dims.push_back(TfLiteIntArrayCreate(2));
      dims.back()->data[0] = 1;
      dims.back()->data[1] = static_cast<int>(v.size());
    }
  }
  ~Records() {
    for (TfLiteIntArray* d : dims) TfLiteIntArrayFree(d);
  }
  Packet MakePacket(int64_t timestamp, TfLiteType type = kTfLiteFloat32) {
    auto tensors = std::make_unique<TfLiteTensors>();
    for (size_t i = 0; i < data.size(); ++i) {
      TfLiteTensor t{};
      t.type = type;
      t.data.f = data[i].data();
      t.bytes = data[i].size() * sizeof(float);
      t.dims = dims[i];
      tensors->push_back(t);
    }
    return Adopt(tensors.release()).At(Timestamp(timestamp));
  }
  std::vector<std::vector<float>> data;
  std::vector<TfLiteIntArray*> dims;
};

std::vector<float> FloatsOf(const TfLiteTensor& t) {
  return std::vector<float>(t.data.f, t.data.f + t.bytes / sizeof(float));
}

std::string ModelPath() {
  static const std::string path =
      test_models::WriteModel("legacy_add.tflite", test_models::FloatAdd());
  return path;
}

std::string Graph(const std::string& options,
                  const std::string& ports = R"(input_stream: "TENSORS:in"
                                                output_stream: "TENSORS:out")") {
  return absl::StrCat(R"pb(input_stream: "in" output_stream: "out"
                         node { calculator: "TfLiteInferenceCalculator" )pb",
                      ports, " options { [kavemi.TfLiteInferenceCalculatorOptions.ext] { model_path: \"",
                      ModelPath(), "\" ", options, " } } }");
}

// A graph around one calculator, fed one packet at a time.
class LegacyGraph {
 public:
  absl::Status Start(const std::string& text) {
    kavemi::CalculatorGraphConfig config;
    if (!google::protobuf::TextFormat::ParseFromString(text, &config)) {
      return absl::InvalidArgumentError("bad config");
    }
    absl::Status status = graph_.Initialize(config);
    if (!status.ok()) return status;
    status = graph_.ObserveOutputStream("out", [this](const Packet& p) {
      out_.push_back(p);
      return absl::OkStatus();
    });
    if (!status.ok()) return status;
    return graph_.StartRun({});
  }
  // One packet at a time: the fixed-size handler keeps only the newest.
  absl::Status Feed(Packet packet) {
    absl::Status status = graph_.AddPacketToInputStream("in", packet);
    if (!status.ok()) return status;
    return graph_.WaitUntilIdle();
  }
  absl::Status Finish() {
    absl::Status closed = graph_.CloseAllPacketSources();
    absl::Status done = graph_.WaitUntilDone();
    return closed.ok() ? done : closed;
  }
  const std::vector<Packet>& out() const { return out_; }

 private:
  CalculatorGraph graph_;
  std::vector<Packet> out_;
};

TEST(TfLiteInferenceCalculatorTest, EveryCpuRoadGivesEachPacketItsOwnData) {
  for (const char* options :
       {"", "delegate { tflite {} }", "delegate { nnapi {} }",
        "delegate { xnnpack {} }", "delegate { xnnpack { num_threads: 4 } }",
        "use_gpu: true", "delegate { gpu {} }"}) {
    SCOPED_TRACE(options);
    LegacyGraph graph;
    ASSERT_TRUE(graph.Start(Graph(options)).ok());
    Records first({{1, 2, 3, 4}, {10, 20, 30, 40}});
    Records second({{0, 0, 0, 1}, {5, 5, 5, 5}});
    ASSERT_TRUE(graph.Feed(first.MakePacket(1)).ok());
    ASSERT_TRUE(graph.Feed(second.MakePacket(2)).ok());
    ASSERT_TRUE(graph.Finish().ok());
    ASSERT_EQ(graph.out().size(), 2u);
    // The first packet still holds its own result after the second run.
    const TfLiteTensors& a = graph.out()[0].Get<TfLiteTensors>();
    const TfLiteTensors& b = graph.out()[1].Get<TfLiteTensors>();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_THAT(FloatsOf(a[0]), ElementsAre(11, 22, 33, 44));
    EXPECT_THAT(FloatsOf(b[0]), ElementsAre(5, 5, 5, 6));
    EXPECT_NE(a[0].data.raw, b[0].data.raw);
    EXPECT_EQ(a[0].dims->size, 2);
    EXPECT_EQ(a[0].dims->data[1], 4);
    EXPECT_EQ(graph.out()[1].Timestamp(), Timestamp(2));
  }
}

TEST(TfLiteInferenceCalculatorTest, GpuRequestRunsOnTheCpuAndSaysSoOnce) {
  std::string file = __FILE__;
  file.replace(file.rfind("_test.cc"), 8, ".cc");
  ::util::LogLineSink sink(file);
  absl::AddLogSink(&sink);
  LegacyGraph graph;
  ASSERT_TRUE(graph.Start(Graph("use_gpu: true")).ok());
  Records records({{1, 1, 1, 1}, {2, 2, 2, 2}});
  ASSERT_TRUE(graph.Feed(records.MakePacket(1)).ok());
  ASSERT_TRUE(graph.Feed(records.MakePacket(2)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  absl::RemoveLogSink(&sink);
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text, HasSubstr("GPU inference is not available"));
  EXPECT_EQ(graph.out().size(), 2u);
}

TEST(TfLiteInferenceCalculatorTest, RefusesRecordsThatDoNotMatchTheModel) {
  struct Case {
    std::vector<std::vector<float>> values;
    TfLiteType type;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{{1, 2, 3, 4}}, kTfLiteFloat32, "1 input tensors for a model with 2"},
           {{{1, 2, 3, 4}, {1, 2, 3}}, kTfLiteFloat32, "of 12 bytes"},
           {{{1, 2, 3, 4}, {1, 2, 3, 4}}, kTfLiteInt32, "input 0 is INT32"},
           {{}, kTfLiteFloat32, "input_tensors.size() > 0"},
       }) {
    SCOPED_TRACE(c.error);
    LegacyGraph graph;
    ASSERT_TRUE(graph.Start(Graph("")).ok());
    Records records(c.values);
    (void)graph.Feed(records.MakePacket(1, c.type));
    EXPECT_THAT(graph.Finish().message(), HasSubstr(c.error));
  }
}

TEST(TfLiteInferenceCalculatorTest, ContractRefusals) {
  struct Case {
    std::string text;
    absl::StatusCode code;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {Graph("", R"(input_stream: "TENSORS_GPU:in"
                         output_stream: "TENSORS:out")"),
            absl::StatusCode::kUnimplemented, "TENSORS_GPU"},
           {Graph("", R"(input_stream: "TENSORS:in"
                         output_stream: "TENSORS_GPU:out")"),
            absl::StatusCode::kUnimplemented, "TENSORS_GPU"},
           {Graph("", R"(input_stream: "TENSORS:in"
                         output_stream: "TENSORS:out"
                         input_side_packet: "MODEL:model")"),
            absl::StatusCode::kInternal,
            "Either model as side packet or model path in options is "
            "required."},
           {Graph("", R"(output_stream: "TENSORS:out")"),
            absl::StatusCode::kInternal,
            "cc->Inputs().HasTag(kTensorsTag) ^ "
            "cc->Inputs().HasTag(kTensorsGpuTag)"},
       }) {
    SCOPED_TRACE(c.error);
    kavemi::CalculatorGraphConfig config;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &config));
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(config);
    EXPECT_THAT(status.message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace orvanta
