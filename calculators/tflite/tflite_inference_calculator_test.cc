/*
 * Tests TfLiteInferenceCalculator by building small graphs around it and checking its outputs, its
 * error messages and its log lines. LegacyGraph runs the node on CPU records fed one packet at a
 * time and collects every packet on "out". Records owns the float storage and dims that the input
 * TfLiteTensors point into. TfLiteInferenceGpuTest, built on the GL graph fixture, also serves as
 * an oracle road: Run takes output shapes from the reference road and fills them with the values
 * the node produced under row_. For that reason row_ must be set before each CheckModel or RunRow
 * call.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/test_models_for_test.h"
#include "calculators/tflite/tflite_gl_graph_for_test.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_base.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/oracle.h"
#include "util/task/log_lines_for_test.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TfLiteTensors = std::vector<TfLiteTensor>;

// Float [1, 4] records over storage the test keeps.
struct Records {
  // Gives each record one [1, n] dims array, where n is that vector's length; {1, 2, 3, 4} gets
  // dims {1, 4}.
  explicit Records(std::vector<std::vector<float>> values)
      : data(std::move(values)) {
    // dims is filled in the same order as data, so dims[i] always describes data[i] when
    // MakePacket pairs them.
    for (auto& v : data) {
      dims.push_back(TfLiteIntArrayCreate(2));
      dims.back()->data[0] = 1;
      dims.back()->data[1] = static_cast<int>(v.size());
    }
  }
  // The dims arrays are freed here, so every packet built from this object must be finished with
  // before the Records goes out of scope.
  ~Records() {
    for (TfLiteIntArray* d : dims) TfLiteIntArrayFree(d);
  }
  // Each call builds new TfLiteTensor headers, but their data and dims point into this object's
  // storage, so two packets from one Records share their input buffers.
  Packet MakePacket(int64_t timestamp, TfLiteType type = kTfLiteFloat32) {
    auto tensors = std::make_unique<TfLiteTensors>();
    for (size_t i = 0; i < data.size(); ++i) {
      TfLiteTensor t{};
      t.type = type;
      t.data.f = data[i].data();
      // The byte count is always the float count times sizeof(float), even when `type` says
      // otherwise; the refusal test relies on this to pass a float buffer labelled INT32.
      t.bytes = data[i].size() * sizeof(float);
      t.dims = dims[i];
      tensors->push_back(t);
    }
    // The vector is handed to the packet, which owns it from here on; the float data it points to
    // stays owned by this Records.
    return Adopt(tensors.release()).At(Timestamp(timestamp));
  }
  std::vector<std::vector<float>> data;
  std::vector<TfLiteIntArray*> dims;
};

// Reads bytes / sizeof(float) floats, so 16 bytes give 4 values; the tensor is assumed to hold
// float32 data.
std::vector<float> FloatsOf(const TfLiteTensor& t) {
  return std::vector<float>(t.data.f, t.data.f + t.bytes / sizeof(float));
}

// The function-local static writes the model once and returns the same path on every later call.
std::string ModelPath() {
  static const std::string path =
      test_models::WriteModel("legacy_add.tflite", test_models::FloatAdd());
  return path;
}

// The default ports wire the node's TENSORS input and output to the graph streams "in" and "out",
// which LegacyGraph feeds and observes.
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
  // Parses, initializes, registers the observer and starts the run, in that order; the observer
  // has to be attached before StartRun, or no output is collected.
  absl::Status Start(const std::string& text) {
    kavemi::CalculatorGraphConfig config;
    if (!google::protobuf::TextFormat::ParseFromString(text, &config)) {
      return absl::InvalidArgumentError("bad config");
    }
    absl::Status status = graph_.Initialize(config);
    if (!status.ok()) return status;
    // Captures this, so the LegacyGraph must outlive the graph run; it does, because graph_ is its
    // own member.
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
  // Waits for the run to end even when closing the sources fails. A close error is reported ahead
  // of the run's own status.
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

// Each option set runs two packets through a fresh graph and checks that each output has its own
// storage and values. With input pairs {1,2,3,4}+{10,20,30,40} and {0,0,0,1}+{5,5,5,5}, the model
// adds them to give 11,22,33,44 and 5,5,5,6.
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
    // Distinct data pointers show the second run did not reuse the first output's buffer.
    EXPECT_NE(a[0].data.raw, b[0].data.raw);
    EXPECT_EQ(a[0].dims->size, 2);
    EXPECT_EQ(a[0].dims->data[1], 4);
    EXPECT_EQ(graph.out()[1].Timestamp(), Timestamp(2));
  }
}

// The advanced API takes GPU buffers only: with records it says so, exactly,
// once, and runs on the GL delegate.
TEST(TfLiteInferenceCalculatorTest,
     AdvancedApiOnRecordsWarnsAndUsesTheDelegate) {
  // Removing the 8-character "_test.cc" suffix and adding ".cc" turns this test's path into the
  // calculator source's path, and the sink is built on that path.
  std::string file = __FILE__;
  file.replace(file.rfind("_test.cc"), 8, ".cc");
  ::util::LogLineSink sink(file);
  absl::AddLogSink(&sink);
  LegacyGraph graph;
  ASSERT_TRUE(
      graph.Start(Graph("delegate { gpu { use_advanced_gpu_api: true } }"))
          .ok());
  Records records({{1, 1, 1, 1}, {2, 2, 2, 2}});
  ASSERT_TRUE(graph.Feed(records.MakePacket(1)).ok());
  ASSERT_TRUE(graph.Feed(records.MakePacket(2)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  absl::RemoveLogSink(&sink);
  auto lines = sink.Take();
  // Two packets are fed but exactly one line is expected, so the warning must be logged once per
  // run, not once per packet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "Cannot use advanced GPU APIs, input must be GPU buffers.Falling "
            "back to the default TFLite API.");
  ASSERT_EQ(graph.out().size(), 2u);
  EXPECT_THAT(FloatsOf(graph.out()[1].Get<TfLiteTensors>()[0]),
              ElementsAre(3, 3, 3, 3));
}

// Each case feeds one bad packet to a two-input float model and looks for the error in Finish's
// status. The cases are one tensor for two inputs, 3 floats (12 bytes) where 4 are expected, float
// data labelled INT32, and an empty tensor list.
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

// Both configs fail at Initialize. The first supplies a MODEL side packet alongside model_path,
// and the message checked is the one about needing a side packet or a path. The second has no
// input stream, so the check that exactly one of TENSORS and TENSORS_GPU is present fails.
TEST(TfLiteInferenceCalculatorTest, ContractRefusals) {
  struct Case {
    std::string text;
    absl::StatusCode code;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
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

namespace oracle = ::orvanta::engine_oracle;

// A node's options and ports.
struct Row {
  // Labels the row in oracle results and selects its precision in
  // TfLiteInferenceGpuTest::precision.
  std::string name;
  std::string options;
  // Together with gpu_out, chooses TENSORS_GPU over TENSORS for that port in NodeGraph, and
  // chooses buffers over records in RunRow.
  bool gpu_in = false;
  bool gpu_out = false;
};

// Unlike Graph, the ports come from the row and there is no graph output_stream; RunFed is given
// "out" to collect.
std::string NodeGraph(const std::string& model_path, const Row& row) {
  return absl::StrCat(
      "input_stream: \"in\" node { calculator: \"TfLiteInferenceCalculator\" "
      "input_stream: \"",
      row.gpu_in ? "TENSORS_GPU" : "TENSORS", ":in\" output_stream: \"",
      row.gpu_out ? "TENSORS_GPU" : "TENSORS",
      ":out\" options { [kavemi.TfLiteInferenceCalculatorOptions.ext] { "
      "model_path: \"",
      model_path, "\" ", row.options, " } } }");
}

// The calculator as an oracle road: one packet of the row's kind in, its
// outputs back as floats, in the reference's shapes.
class TfLiteInferenceGpuTest : public TfLiteGlGraphTest, public oracle::Road {
 public:
  std::string name() const override { return row_.name; }
  // Worked by name: "xnnpack" and "cpu" get kF32, while "gl_delegate_records" and
  // "advanced_any_records_out" get kF16.
  oracle::Precision precision() const override {
    // Precision loss is allowed by default on the GPU roads.
    return row_.name.find("gl") == std::string::npos &&
                   row_.name.find("advanced") == std::string::npos
               ? oracle::Precision::kF32
               : oracle::Precision::kF16;
  }
  // The reference road supplies the output count, types and shapes; only the bytes are replaced
  // with this row's floats, so every output is taken to be float32.
  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) override {
    ASSIGN_OR_RETURN(oracle::Tensors outputs,
                     oracle::MakeReferenceRoad()->Run(model, inputs));
    ASSIGN_OR_RETURN(std::vector<std::vector<float>> values,
                     RunRow(std::string(model), inputs));
    // A row that produces a different number of outputs than the reference is an error, not a
    // partial comparison.
    RET_CHECK_EQ(values.size(), outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      outputs[i].bytes.assign(reinterpret_cast<const char*>(values[i].data()),
                              values[i].size() * sizeof(float));
    }
    return outputs;
  }

 protected:
  // The outputs of one packet of `inputs` through `row_`'s node.
  absl::StatusOr<std::vector<std::vector<float>>> RunRow(
      const std::string& model, const oracle::Tensors& inputs) {
    // Every call rewrites the same file name, so rows must run one after another.
    const std::string path = test_models::WriteModel("road.tflite", model);
    Packet in;
    if (row_.gpu_in) {
      std::vector<std::vector<float>> values;
      for (const oracle::TensorData& t : inputs) {
        // Buffer inputs are read as floats: a 64-byte tensor becomes 16 values, copied byte for
        // byte.
        values.emplace_back(t.bytes.size() / sizeof(float));
        std::memcpy(values.back().data(), t.bytes.data(), t.bytes.size());
      }
      // MakeBuffers returns a status, so a failure to create a GL buffer ends the row with that
      // error.
      ASSIGN_OR_RETURN(in, MakeBuffers(values));
    } else {
      std::vector<OwnedTfLiteTensor> records;
      for (const oracle::TensorData& t : inputs) {
        OwnedTfLiteTensor record;
        record.type = t.type;
        record.dims = t.shape;
        record.data = t.bytes;
        records.push_back(std::move(record));
      }
      in = MakeTfLiteTensorsPacket(std::move(records), Timestamp(0));
    }
    ASSIGN_OR_RETURN(PacketsByStream out,
                     RunFed(NodeGraph(path, row_), {in}, {"out"}));
    // Exactly one packet was fed, so exactly one output packet is required.
    RET_CHECK_EQ(out["out"].size(), 1u);
    if (row_.gpu_out) return ReadBuffers(out["out"][0]);
    std::vector<std::vector<float>> values;
    for (const TfLiteTensor& t : out["out"][0].Get<TfLiteTensors>()) {
      values.push_back(RecordFloats(t));
    }
    return values;
  }

  Row row_;
};

// Runs every row against the same model and inputs through CheckModel, which calls back into Run.
// The rows cover records or GL buffers on each side, the default and XNNPACK CPU roads, the GL
// delegate and the advanced GPU API.
TEST_F(TfLiteInferenceGpuTest, EveryRoadIsWithinTheOracleBoundOfTheCpu) {
  const std::string model = tflite::gpu::testing::ConvAddModel(8, 8);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 7);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  for (const Row& row : std::vector<Row>{
           {"cpu", ""},
           {"xnnpack", "delegate { xnnpack {} }"},
           {"gl_delegate_records", "delegate { gpu {} }"},
           {"gl_delegate_buffers", "delegate { gpu {} }", true, true},
           {"gl_delegate_buffers_in", "", true, false},
           {"gl_delegate_buffers_out", "", false, true},
           {"advanced_opengl",
            "delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }", true,
            true},
           {"advanced_any_records_out",
            "delegate { gpu { use_advanced_gpu_api: true } }", true, false},
       }) {
    // row_ must be set before CheckModel, because Run and RunRow read it during the check.
    row_ = row;
    const oracle::RowResult result =
        oracle::CheckModel(*this, row.name, model, *inputs);
    EXPECT_TRUE(result.passed) << result.ToString();
  }
}

// out = 0.5 * (in - 10): uint8 [4], affine-quantized, to float [4].
std::string DequantizeModel() {
  test_models::ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_UINT8, {4});
  // A scale of 0.5 and a zero point of 10 give the formula above: a stored 20 reads as 0.5 * (20 -
  // 10) = 5.
  m.SetQuantization(in, {0.5f}, {10});
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {4});
  m.AddOperator(tflite::BuiltinOperator_DEQUANTIZE, {in}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  return m.Serialize();
}

TEST_F(TfLiteInferenceGpuTest, QuantizedModelOnRecordsRunsOnTheCpu) {
  // The name contains neither "gl" nor "advanced", but precision is unused here, because RunRow is
  // called directly rather than through CheckModel.
  row_ = {"quantized", "use_gpu: true"};
  oracle::TensorData in;
  in.type = kTfLiteUInt8;
  in.shape = {4};
  in.bytes = std::string("\x0a\x0c\x14\x1e", 4);
  absl::StatusOr<std::vector<std::vector<float>>> out =
      RunRow(DequantizeModel(), {in});
  ASSERT_TRUE(out.ok()) << out.status();
  // The expected values follow from the model's 0.5 scale and zero point of 10.
  EXPECT_THAT((*out)[0], ElementsAre(0, 1, 5, 10));
}

// Where no OpenCL exists, the advanced road asked for OpenCL runs on
// OpenGL, saying so once.
TEST_F(TfLiteInferenceGpuTest, OpenClRequestRunsOnOpenGlWithAWarning) {
  const std::string model = tflite::gpu::testing::ConvAddModel(4, 4);
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  row_ = {"advanced_opencl",
          "delegate { gpu { use_advanced_gpu_api: true api: OPENCL } }", true,
          true};
  ::util::LogLineSink sink("util/tflite/opencl_on_opengl.cc");
  absl::AddLogSink(&sink);
  const oracle::RowResult result =
      oracle::CheckModel(*this, row_.name, model, *inputs);
  absl::RemoveLogSink(&sink);
  EXPECT_TRUE(result.passed) << result.ToString();
  const std::vector<::util::LogLine> lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kWarning);
  EXPECT_THAT(lines[0].text,
              testing::MatchesRegex("OpenCL is not available; running model "
                                    ".*road.tflite on OpenGL \\(requested api "
                                    "OPENCL\\)"));
}

// Each case builds buffers, runs one packet and looks for the case's error in RunFed's status. An
// empty buffers list feeds a packet that holds no buffers.
TEST_F(TfLiteInferenceGpuTest, Refusals) {
  struct Case {
    Row row;
    std::string model;
    std::vector<std::vector<float>> buffers;
    const char* error;
  };
  const std::string add = test_models::FloatAdd();
  const std::string conv_add = tflite::gpu::testing::ConvAddModel(4, 4);
  // Left open so that each case can append its own fields before closing both braces.
  const std::string advanced = "delegate { gpu { use_advanced_gpu_api: true ";
  for (const Case& c : std::vector<Case>{
           {{"usage", advanced + "usage: UNSPECIFIED } }", true, true},
            conv_add,
            {},
            "inference usage need to be specified."},
           {{"size", "", true, true},
            add,
            {{1, 2, 3}, {1, 2, 3, 4}},
            "Read buffer does not match write buffer size."},
           {{"count", "", true, true},
            add,
            {{1, 2, 3, 4}},
            "1 GL buffers for a model with 2 inputs"},
           {{"advanced_count", advanced + "} }", true, false},
            add,
            {{1, 2, 3, 4}},
            "1 GL buffers for a model with 2 inputs"},
           {{"empty", "", true, true}, add, {}, "input_tensors.size() > 0"},
           {{"advanced_empty", advanced + "} }", true, true},
            add,
            {},
            "!input_tensors.empty()"},
           {{"tflite", "delegate { tflite {} }", true, true},
            add,
            {},
            "take and give no TENSORS_GPU"},
           {{"quantized", "", true, false},
            DequantizeModel(),
            {},
            "no road serves that combination"},
       }) {
    SCOPED_TRACE(c.row.name);
    absl::StatusOr<Packet> in = MakeBuffers(c.buffers);
    ASSERT_TRUE(in.ok()) << in.status();
    const std::string path = test_models::WriteModel("refused.tflite", c.model);
    absl::StatusOr<PacketsByStream> out =
        RunFed(NodeGraph(path, c.row), {*in}, {"out"});
    EXPECT_THAT(out.status().message(), HasSubstr(c.error));
  }
}

// A delegated run that fails (as a lost GPU makes it) fails the packet
// instead of sending the stale buffer on.
TEST_F(TfLiteInferenceGpuTest, FailedDelegatedRunFailsThePacket) {
  // Uses the two-input add model; each record pair yields one output record.
  const std::string path =
      test_models::WriteModel("broken.tflite", test_models::FloatAdd());
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(NodeGraph(
                      path, {"gl_delegate_buffers_out", "", false, true})))
                  .ok());
  std::vector<Packet> out;
  ASSERT_TRUE(graph
                  .ObserveOutputStream("out",
                                       [&](const Packet& p) {
                                         out.push_back(p);
                                         return absl::OkStatus();
                                       })
                  .ok());
  // GPU services are attached before StartRun, as the GPU output port needs them.
  ASSERT_TRUE(AddServices(graph).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  Records records({{1, 2, 3, 4}, {10, 20, 30, 40}});
  ASSERT_TRUE(graph.AddPacketToInputStream("in", records.MakePacket(0)).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  // The first packet must succeed before the failure is injected, so the later count of 1 means no
  // second output appeared.
  ASSERT_EQ(out.size(), 1u);
  // Set to 1 before the second packet and back to 0 right after, so the injected failure reaches
  // only the second packet's run.
  tflite::gpu::gl::FailGlDelegateRunsForTest(1);
  ASSERT_TRUE(graph.AddPacketToInputStream("in", records.MakePacket(1)).ok());
  (void)graph.WaitUntilIdle();
  tflite::gpu::gl::FailGlDelegateRunsForTest(0);
  (void)graph.CloseAllPacketSources();
  const absl::Status done = graph.WaitUntilDone();
  EXPECT_THAT(done.message(), HasSubstr("interpreter_->Invoke() == kTfLiteOk"));
  // Still one output: the failed run produced nothing rather than a copy of the earlier buffer.
  EXPECT_EQ(out.size(), 1u);
}

// A successful result returns the shapes unchanged. The refusals are a zero-sized dimension, a
// shape of 65536 x 65536 = 4294967296 elements (beyond a 32-bit int), and two outputs with only
// one shape given. All refusals are kInternal and name the output's index.
TEST(TfLiteInferenceCalculatorTest, StorageOfGpuOutputsIsSizedOrInternal) {
  struct Case {
    size_t outputs;
    std::vector<std::vector<int>> shapes;
    const char* error;  // null: sized
  };
  for (const Case& c : std::vector<Case>{
           {2, {{1, 4}, {1, 2, 2, 3}}, nullptr},
           {1, {{1, 0}}, "GPU output 0 cannot be sized"},
           {2, {{1, 4}, {65536, 65536}}, "GPU output 1 cannot be sized"},
           {2, {{1, 4}}, "GPU output 1 cannot be sized"},
       }) {
    absl::StatusOr<std::vector<std::vector<int>>> shapes =
        StorageShapesForGpuOutputs(c.outputs, c.shapes);
    if (c.error == nullptr) {
      ASSERT_TRUE(shapes.ok()) << shapes.status();
      EXPECT_EQ(*shapes, c.shapes);
    } else {
      EXPECT_EQ(shapes.status().code(), absl::StatusCode::kInternal);
      EXPECT_THAT(shapes.status().message(), HasSubstr(c.error));
    }
  }
}

// The centre 256 x 256 of the test portrait, SRGB.
Packet Portrait() {
  const cv::Mat bgr = cv::imread(testdata::DataPath("images/grace_hopper.bmp"),
                                 cv::IMREAD_COLOR);
  // The crop below reads out of range on an image smaller than 256 on either side; a failure here
  // points to that cause.
  EXPECT_GE(std::min(bgr.cols, bgr.rows), 256);
  auto frame =
      std::make_unique<ImageFrame>(kavemi::ImageFormat::SRGB, 256, 256);
  cv::Mat rgb = formats::MatView(frame.get());
  // The crop is centred: a 512 x 600 image gives the rectangle at (128, 172). cvtColor writes the
  // converted crop into rgb, which is the view of the frame.
  cv::cvtColor(
      bgr(cv::Rect((bgr.cols - 256) / 2, (bgr.rows - 256) / 2, 256, 256)), rgb,
      cv::COLOR_BGR2RGB);
  return Adopt(frame.release());
}

// Feeds one image to both chains and compares each of the two output tensors element by element.
// The GPU chain converts an uploaded texture to TENSORS_GPU and runs the GL delegate; the CPU
// chain converts the ImageFrame and runs the default road.
TEST_F(TfLiteInferenceGpuTest, GpuChainEqualsTheCpuChain) {
  const std::string path = test_models::WriteModel(
      "chain.tflite", tflite::gpu::testing::ConvAddModel(256, 256));
  // The same model after each converter: on the CPU, and on the GL
  // delegate from GL buffers.
  const std::string config = absl::Substitute(
      R"(
        input_stream: "in"
        node {
          calculator: "ImageFrameToGpuBufferCalculator"
          input_stream: "in"
          output_stream: "gpu_in"
        }
        node {
          calculator: "TfLiteConverterCalculator"
          input_stream: "IMAGE_GPU:gpu_in"
          output_stream: "TENSORS_GPU:gpu_tensors"
        }
        node {
          calculator: "TfLiteConverterCalculator"
          input_stream: "IMAGE:in"
          output_stream: "TENSORS:cpu_tensors"
        }
        node {
          calculator: "TfLiteInferenceCalculator"
          input_stream: "TENSORS:cpu_tensors"
          output_stream: "TENSORS:cpu"
          options {
            [kavemi.TfLiteInferenceCalculatorOptions.ext] { model_path: "$0" }
          }
        }
        node {
          calculator: "TfLiteInferenceCalculator"
          input_stream: "TENSORS_GPU:gpu_tensors"
          output_stream: "TENSORS:gpu"
          options {
            [kavemi.TfLiteInferenceCalculatorOptions.ext] {
              model_path: "$0"
              delegate { gpu {} }
            }
          }
        }
      )",
      path);
  absl::StatusOr<PacketsByStream> out =
      RunFed(config, {Portrait()}, {"cpu", "gpu"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["cpu"].size(), 1u);
  ASSERT_EQ((*out)["gpu"].size(), 1u);
  const TfLiteTensors& cpu = (*out)["cpu"][0].Get<TfLiteTensors>();
  const TfLiteTensors& gpu = (*out)["gpu"][0].Get<TfLiteTensors>();
  ASSERT_EQ(cpu.size(), 2u);
  ASSERT_EQ(gpu.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::vector<float> want = RecordFloats(cpu[i]);
    const std::vector<float> got = RecordFloats(gpu[i]);
    ASSERT_EQ(got.size(), want.size());
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    // The oracle's whole-model bound at float32: 1e-3 of the output's range.
    const double bound = 1e-3 * (*hi - *lo);
    for (size_t j = 0; j < want.size(); ++j) {
      ASSERT_NEAR(got[j], want[j], bound) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace orvanta
