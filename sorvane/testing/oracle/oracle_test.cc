/*
 * Tests of the oracle itself. They check that the XNNPACK road passes every case table and refuses
 * the must-refuse rows, and that roads with planted faults fail exactly the rows their fault
 * touches, with the report locating the bad element. They also check that half-precision bounds
 * admit rounding to half storage but reject wrong functions, that infinity rows judge infinities
 * and NaNs as the header describes, and that capture and node extraction reproduce the CPU bit for
 * bit. Spoiled roads wrap the reference road and rewrite its float outputs before CheckCase
 * compares them.
 */
#include "sorvane/testing/oracle/oracle.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::engine_oracle {
namespace {

using ::testing::HasSubstr;

// Reads a model file under data/models as raw bytes; a missing file gives an empty string.
std::string ReadModel(const std::string& name) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/data/models/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Registers the fault roads before the lookup, so names such as "nan_fault" resolve through
// CreateRoad; on failure it records the status and returns null.
std::unique_ptr<Road> Road_(const std::string& name) {
  RegisterFaultRoads();
  absl::StatusOr<std::unique_ptr<Road>> road = CreateRoad(name);
  EXPECT_TRUE(road.ok()) << road.status();
  return road.ok() ? std::move(*road) : nullptr;
}

// Every row of every family, on the XNNPACK road at 1 and 4 threads: it
// passes what it computes and refuses what the engine refuses.
class FamilyTest
    : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// Every row must carry inputs and pass; the largest error/bound ratio of the family is printed
// alongside its row count.
TEST_P(FamilyTest, XnnpackPassesEveryRow) {
  const auto& [family, road_name] = GetParam();
  absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
  ASSERT_TRUE(cases.ok()) << cases.status();
  ASSERT_FALSE(cases->empty());
  std::unique_ptr<Road> road = Road_(road_name);
  ASSERT_NE(road, nullptr);
  double worst = 0;
  for (const Case& c : *cases) {
    ASSERT_FALSE(c.inputs.empty()) << c.name;
    RowResult r = CheckCase(*road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    if (const OutputReport* w = r.worst()) worst = std::max(worst, w->ratio);
  }
  std::printf("%s on %s: %zu rows, largest error/bound %.3g\n", family.c_str(),
              road_name.c_str(), cases->size(), worst);
}

// Names each instance "family_road", for example "conv_xnnpack4".
std::string FamilyRowName(
    const ::testing::TestParamInfo<FamilyTest::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest,
                         ::testing::Combine(::testing::ValuesIn(Families()),
                                            ::testing::Values("xnnpack")),
                         FamilyRowName);
// Threads split the accumulating kernels differently; every family at four
// threads is in the long tests.
INSTANTIATE_TEST_SUITE_P(
    Threaded, FamilyTest,
    ::testing::Combine(::testing::Values("conv", "depthwise", "fully_connected",
                                         "fusion"),
                       ::testing::Values("xnnpack4")),
    FamilyRowName);

// The CPU reference computes must-refuse rows instead of refusing them, so each such row must fail
// with a report saying the road returned numbers.
TEST(MustRefuseTest, NumbersForARefusedRowFail) {
  absl::StatusOr<std::vector<Case>> cases = CaseTable("must_refuse");
  ASSERT_TRUE(cases.ok());
  std::unique_ptr<Road> cpu = Road_("cpu");
  for (const Case& c : *cases) {
    RowResult r = CheckCase(*cpu, c);
    EXPECT_FALSE(r.passed) << c.name;
    EXPECT_THAT(r.ToString(), HasSubstr("returned numbers")) << c.name;
  }
}

// On XNNPACK every must-refuse row passes, which means it was refused, and the refusal message
// must contain the case's operator name.
TEST(MustRefuseTest, RefusalsNameTheOperator) {
  absl::StatusOr<std::vector<Case>> cases = CaseTable("must_refuse");
  ASSERT_TRUE(cases.ok());
  std::unique_ptr<Road> road = Road_("xnnpack");
  for (const Case& c : *cases) {
    RowResult r = CheckCase(*road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    EXPECT_THAT(std::string(r.status.message()), HasSubstr(c.op));
  }
}

// Turns a report location such as "(0, 0, 1, 1)" into {0, 0, 1, 1}. It drops the opening
// parenthesis, then reads an integer and one separator character at a time. The closing
// parenthesis is consumed as the last separator, so the next integer read fails and the loop ends.
std::vector<int> ParseWhere(const std::string& where) {
  std::vector<int> at;
  std::stringstream s(where.substr(1));
  int v;
  char sep;
  while (s >> v) {
    at.push_back(v);
    s >> sep;
  }
  return at;
}

// Shape of the first output as the reference computes it; empty when the reference run fails,
// which the callers assert against.
std::vector<int> OutputShape(const Case& c) {
  absl::StatusOr<Tensors> out = MakeReferenceRoad()->Run(c.model, c.inputs);
  return out.ok() ? (*out)[0].shape : std::vector<int>{};
}

// An output whose channel count is a multiple of four has no padding lanes, so its row must pass.
// Any other row must fail by a ratio over 100, and its worst element must lie in the last, partial
// slice. With 10 channels, for example, that means channel 8 or 9, since 10 / 4 * 4 = 8.
TEST(PlantedFaultTest, PaddingLaneFaultFailsExactlyThePartialSlices) {
  std::unique_ptr<Road> road = Road_("padding_lane_fault");
  int failed = 0, passed = 0;
  for (const std::string family : {"conv", "depthwise", "fully_connected",
                                   "elementwise", "pool", "mean"}) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    ASSERT_TRUE(cases.ok());
    for (const Case& c : *cases) {
      const std::vector<int> shape = OutputShape(c);
      ASSERT_FALSE(shape.empty()) << c.name;
      const int channels = shape.back();
      RowResult r = CheckCase(*road, c);
      if (channels % 4 == 0) {
        EXPECT_TRUE(r.passed) << r.ToString();
        ++passed;
        continue;
      }
      ++failed;
      EXPECT_FALSE(r.passed) << c.name;
      EXPECT_THAT(r.ToString(), HasSubstr(c.op));
      const OutputReport* w = r.worst();
      ASSERT_NE(w, nullptr) << r.ToString();
      EXPECT_GT(w->ratio, 100) << r.ToString();
      const std::vector<int> at = ParseWhere(w->where);
      ASSERT_EQ(at.size(), shape.size()) << w->where;
      EXPECT_GE(at.back(), channels / 4 * 4) << r.ToString();
    }
  }
  // The counts make sure the tables exercise both partial and full slices.
  EXPECT_GT(failed, 50);
  EXPECT_GT(passed, 10);
}

// VALID rows never read past the right edge and must pass. A SAME row that fails must have its
// worst element in the last output column, which is index 2 of the NHWC location. At least 20 such
// rows must fail.
TEST(PlantedFaultTest, RightBorderFaultIsFoundOnSameRowsAtTheLastColumn) {
  std::unique_ptr<Road> road = Road_("right_border_fault");
  int failed = 0;
  for (const std::string family : {"conv", "depthwise", "pool"}) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    ASSERT_TRUE(cases.ok());
    for (const Case& c : *cases) {
      RowResult r = CheckCase(*road, c);
      if (c.name.find("VALID") != std::string::npos) {
        EXPECT_TRUE(r.passed) << r.ToString();
        continue;
      }
      if (r.passed) continue;  // SAME windows that stay inside the image
      ++failed;
      const OutputReport* w = r.worst();
      ASSERT_NE(w, nullptr) << r.ToString();
      EXPECT_GT(w->ratio, 100) << r.ToString();
      EXPECT_EQ(ParseWhere(w->where)[2], OutputShape(c)[2] - 1) << r.ToString();
    }
  }
  EXPECT_GT(failed, 20);
}

// NaN in every output gives an infinite ratio on each elementwise row. The whole-model check on
// the face detector still finishes with an OK status, but it must fail and name the NaN element in
// its metrics.
TEST(PlantedFaultTest, NanRoadFailsEveryRowAndTheWholeModel) {
  std::unique_ptr<Road> road = Road_("nan_fault");
  absl::StatusOr<std::vector<Case>> cases = CaseTable("elementwise");
  ASSERT_TRUE(cases.ok());
  for (const Case& c : *cases) {
    RowResult r = CheckCase(*road, c);
    EXPECT_FALSE(r.passed) << c.name;
    const OutputReport* w = r.worst();
    ASSERT_NE(w, nullptr) << r.ToString();
    EXPECT_TRUE(std::isnan(w->got)) << r.ToString();
    EXPECT_EQ(w->ratio, INFINITY) << r.ToString();
  }
  const std::string model = ReadModel("face_detector_slim_320x240.tflite");
  absl::StatusOr<Tensors> inputs = RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  WholeModelResult whole = CheckWholeModel(*road, model, *inputs);
  EXPECT_TRUE(whole.status.ok()) << whole.status;
  EXPECT_FALSE(whole.passed) << whole.metrics;
  EXPECT_THAT(whole.metrics, HasSubstr("is nan, want"));
}

// EXP of a [1, 2, 2, 4] input, some of whose values overflow to +inf.
struct OverflowingModel {
  // A one-operator EXP model over 16 floats. Element 5 is 200, whose exponential overflows float
  // to +inf; the others are 0.25 * i, the largest being 3.75, so their exponentials stay finite.
  // In NHWC [1, 2, 2, 4], element 5 = 1 * 4 + 1 lies at (0, 0, 1, 1).
  OverflowingModel() {
    model_tools::ModelEditor editor;
    const int in =
        editor.AddTensor("in", tflite::TensorType_FLOAT32, {1, 2, 2, 4});
    const int out =
        editor.AddTensor("out", tflite::TensorType_FLOAT32, {1, 2, 2, 4});
    editor.AddOperator(tflite::BuiltinOperator_EXP, {in}, {out});
    editor.SetInputs({in});
    editor.SetOutputs({out});
    model = editor.Serialize();
    TensorData x;
    x.name = "in";
    x.shape = {1, 2, 2, 4};
    std::vector<float> values(16);
    for (int i = 0; i < 16; ++i) values[i] = i == 5 ? 200.0f : 0.25f * i;
    // The 16 floats are copied raw, 64 bytes in host byte order.
    x.bytes.assign(reinterpret_cast<const char*>(values.data()), 64);
    inputs = {x};
  }
  std::string model;
  Tensors inputs;
};

// The infinity_fault road writes 0 where the reference gives +inf. The worst element must
// therefore be got 0, want inf, at the location computed in OverflowingModel, both in the row
// check and in the whole-model metrics.
TEST(PlantedFaultTest, InfinityRoadFailsAtTheInfiniteElement) {
  const OverflowingModel m;
  // The reference itself passes: +inf against +inf.
  std::unique_ptr<Road> cpu = Road_("cpu");
  RowResult same = CheckModel(*cpu, "exp", m.model, m.inputs);
  EXPECT_TRUE(same.passed) << same.ToString();

  std::unique_ptr<Road> road = Road_("infinity_fault");
  RowResult r = CheckModel(*road, "exp", m.model, m.inputs);
  EXPECT_FALSE(r.passed) << r.ToString();
  const OutputReport* w = r.worst();
  ASSERT_NE(w, nullptr) << r.ToString();
  EXPECT_EQ(w->got, 0.0);
  EXPECT_EQ(w->want, INFINITY);
  EXPECT_EQ(ParseWhere(w->where), (std::vector<int>{0, 0, 1, 1}));

  WholeModelResult whole = CheckWholeModel(*road, m.model, m.inputs);
  EXPECT_FALSE(whole.passed) << whole.metrics;
  EXPECT_THAT(whole.metrics, HasSubstr("(0, 0, 1, 1) is 0, want inf"));
}

// The reference at half precision with its float outputs changed by
// `spoil`, as a faulty half-precision kernel would leave them.
class SpoiledHalfRoad : public Road {
 public:
  explicit SpoiledHalfRoad(std::function<float(float)> spoil)
      : spoil_(std::move(spoil)) {}
  std::string name() const override { return "spoiled_half"; }
  Precision precision() const override { return Precision::kF16; }
  // Each call runs a fresh reference road and returns its failure unchanged. Only float32 outputs
  // pass through spoil_; other types are left as computed. Because precision() reports F16, the
  // comparison applies half-precision bounds to numbers that come from the float reference.
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    absl::StatusOr<Tensors> out = MakeReferenceRoad()->Run(model, inputs);
    if (!out.ok()) return out;
    for (TensorData& t : *out) {
      if (t.type != kTfLiteFloat32) continue;
      auto* v = reinterpret_cast<float*>(t.bytes.data());
      for (int64_t i = 0; i < t.elements(); ++i) v[i] = spoil_(v[i]);
    }
    return out;
  }

 private:
  std::function<float(float)> spoil_;
};

// `v` rounded to half precision's 11 significant bits (no overflow or
// subnormals among the values here): what storing a result costs.
float ToHalfPrecision(float v) {
  // frexp writes v as m * 2^e with m in [0.5, 1), so 11 significant bits means a step of 2^(e -
  // 11). For v = 0.3, e = -1 and the step is 2^-12, so v becomes the nearest multiple of that
  // step. nearbyint rounds under the current rounding mode, which is round-to-nearest by default.
  // Zero and non-finite values are returned unchanged.
  if (v == 0 || !std::isfinite(v)) return v;
  int exponent;
  std::frexp(v, &exponent);
  const float step = std::ldexp(1.0f, exponent - 11);
  return std::nearbyint(v / step) * step;
}

// Rows of `family` whose name starts with one of `prefixes`.
std::vector<Case> Rows(const std::string& family,
                       const std::vector<std::string>& prefixes) {
  // A table that fails to load is recorded and yields no rows. The break stops a row that matches
  // two prefixes from being added twice.
  absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
  EXPECT_TRUE(cases.ok()) << cases.status();
  std::vector<Case> rows;
  for (const Case& c : cases.ok() ? *cases : std::vector<Case>{}) {
    for (const std::string& prefix : prefixes) {
      if (c.name.rfind(prefix, 0) == 0) {
        rows.push_back(c);
        break;
      }
    }
  }
  return rows;
}

// Each fault must match at least five rows. Every such row must pass when the only change is
// rounding to half precision, and must fail under the wrong function.
TEST(HalfBoundTest, RowsAdmitHalfStorageAndCatchWrongFunctions) {
  struct Fault {
    const char* name;
    std::string family;
    std::vector<std::string> rows;
    std::function<float(float)> spoil;
  };
  // Multiplying ln(x) by 1/ln 2 gives log2(x), the wrong logarithm a faulty kernel might use.
  const float inv_ln2 = static_cast<float>(1 / std::log(2.0));
  for (const Fault& f : std::vector<Fault>{
           // Chains of ABS and the function.
           {"log2 for ln", "elementwise", {"LOG 1x"},
            [&](float v) { return v * inv_ln2; }},
           // Chains of NEG or RELU, the comparison and a cast.
           {"comparisons always false", "elementwise",
            {"GREATER", "LESS", "EQUAL 1x", "NOT_EQUAL"},
            [](float) { return 0.0f; }},
           {"softmax all zero", "softmax", {"SOFTMAX"},
            [](float) { return 0.0f; }},
           {"products all zero", "mean", {"REDUCE_PROD"},
            [](float) { return 0.0f; }},
       }) {
    SCOPED_TRACE(f.name);
    const std::vector<Case> rows = Rows(f.family, f.rows);
    ASSERT_GE(rows.size(), 5u);
    SpoiledHalfRoad stored(ToHalfPrecision);
    SpoiledHalfRoad faulty(f.spoil);
    for (const Case& c : rows) {
      const RowResult fine = CheckCase(stored, c);
      EXPECT_TRUE(fine.passed) << fine.ToString();
      const RowResult r = CheckCase(faulty, c);
      EXPECT_FALSE(r.passed) << r.ToString();
    }
  }
}

// Every product must be at least 2^-14 in magnitude, the smallest normal half value, so the
// expected values stay clear of zero and of half's subnormal range.
TEST(HalfBoundTest, ProductRowsReduceToNormalNumbers) {
  // Zero products would compare equal whatever the kernel does.
  for (const Case& c : Rows("mean", {"REDUCE_PROD"})) {
    absl::StatusOr<Tensors> out = MakeReferenceRoad()->Run(c.model, c.inputs);
    ASSERT_TRUE(out.ok()) << out.status();
    for (int64_t i = 0; i < (*out)[0].elements(); ++i) {
      EXPECT_GE(std::abs((*out)[0].Value(i)), std::ldexp(1.0, -14))
          << c.name << " element " << i;
    }
  }
}

// The rows with an infinity planted compare like with like: the runtime's
// sum held at the largest float stands for an infinity, which a kernel may
// give as such or hold at its own storage's largest value; a NaN reference
// (0 * Inf in the runtime's own interpolation) asks for nothing there; anything
// else but the reference's number fails.
TEST(InfinityRowsTest, FiniteWhereTheReferenceIsAndTheSameInfinity) {
  // Exactly four infinity rows are expected per source row. The resize row's reference must
  // contain a NaN, so that the NaN-asks-for-nothing rule is actually exercised.
  const std::vector<Case> conv =
      Rows("inf_conv", {"CONV_2D 1x7x9x8 k3 s1 d2 SAME c8, "});
  const std::vector<Case> resize =
      Rows("inf_resize", {"RESIZE_BILINEAR 3x5x5 to 8x8 half_pixel, "});
  ASSERT_EQ(conv.size(), 4u);
  ASSERT_EQ(resize.size(), 4u);
  absl::StatusOr<Tensors> want =
      MakeReferenceRoad()->Run(resize[0].model, resize[0].inputs);
  ASSERT_TRUE(want.ok()) << want.status();
  bool nan = false;
  for (int64_t i = 0; i < (*want)[0].elements(); ++i) {
    nan = nan || std::isnan((*want)[0].Value(i));
  }
  ASSERT_TRUE(nan);
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Spoil {
    const char* name;
    std::function<float(float)> spoil;
    bool passes;
  };
  // The first three spoils are allowed and must pass; the last two must fail. kMax stands for the
  // reference's overflowed sum, and 65504 is half's largest finite value. The last spoil turns
  // values in (0.5, 1) into NaN.
  for (const Spoil& s : std::vector<Spoil>{
           {"an overflowed sum as an infinity",
            [](float v) {
              return std::abs(v) == kMax ? std::copysign(INFINITY, v) : v;
            },
            true},
           {"an overflowed sum held at half's largest finite value",
            [](float v) {
              return std::abs(v) == kMax ? std::copysign(65504.0f, v) : v;
            },
            true},
           {"a number where the reference is NaN",
            [](float v) { return std::isnan(v) ? 0.0f : v; }, true},
           {"an overflowed sum as zero",
            [](float v) { return std::abs(v) == kMax ? 0.0f : v; }, false},
           {"NaN where the reference is a number",
            [](float v) { return std::abs(v) < 1 && v > 0.5f ? NAN : v; },
            false}}) {
    SCOPED_TRACE(s.name);
    SpoiledHalfRoad road(s.spoil);
    for (const std::vector<Case>* rows : {&conv, &resize}) {
      for (const Case& c : *rows) {
        // Spoils that must fail are judged on the conv rows only; the resize rows are run just for
        // the spoils that must pass.
        if (rows == &resize && !s.passes) continue;
        const RowResult r = CheckCase(road, c);
        EXPECT_EQ(r.passed, s.passes) << r.ToString();
      }
    }
  }
}

// Outside the infinity rows a NaN reference, a NaN input carried through,
// asks for NaN: a kernel that gives a number there fails.
TEST(InfinityRowsTest, NanReferenceOfAnOrdinaryRowAsksForNan) {
  // The same resize row with infinity_planted cleared. Leaving the output unchanged passes, while
  // replacing the reference's NaN with 0 must fail, because an ordinary row asks for NaN there.
  std::vector<Case> resize =
      Rows("inf_resize", {"RESIZE_BILINEAR 3x5x5 to 8x8 half_pixel, "});
  ASSERT_FALSE(resize.empty());
  Case ordinary = resize[0];
  ordinary.infinity_planted = false;
  SpoiledHalfRoad same([](float v) { return v; });
  EXPECT_TRUE(CheckCase(same, ordinary).passed);
  SpoiledHalfRoad numbers([](float v) { return std::isnan(v) ? 0.0f : v; });
  const RowResult r = CheckCase(numbers, ordinary);
  EXPECT_FALSE(r.passed) << r.ToString();
}

// Bytes that do not parse as a model fail the row with a non-OK status. A first input cut to 4
// bytes fails the row with a report that mentions bytes.
TEST(RowTest, BrokenModelOrRoadFailsTheRowWithItsStatus) {
  std::unique_ptr<Road> cpu = Road_("cpu");
  RowResult r = CheckModel(*cpu, "garbage", "not a model at all", {});
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.status.ok());
  absl::StatusOr<std::vector<Case>> cases = CaseTable("conv");
  ASSERT_TRUE(cases.ok());
  Tensors wrong = (*cases)[0].inputs;
  wrong[0].bytes.resize(4);
  r = CheckModel(*cpu, "short input", (*cases)[0].model, wrong);
  EXPECT_FALSE(r.passed);
  EXPECT_THAT(r.ToString(), HasSubstr("bytes"));
}

// Capture and extraction reproduce the CPU exactly: the capture copy gives
// the original's outputs, and every extracted node fed the captured inputs
// gives the captured outputs bit for bit.
class RealModelTest : public ::testing::TestWithParam<std::string> {};

// With random inputs from seed 7, the capture copy must yield more outputs than the original, and
// its leading outputs must equal the original's byte for byte. Each node from CaptureNodes, rerun
// alone on its captured inputs, must give the captured shapes and bytes.
TEST_P(RealModelTest, CaptureAndExtractionReproduceTheCpu) {
  const std::string model = ReadModel(GetParam());
  ASSERT_FALSE(model.empty());
  absl::StatusOr<Tensors> inputs = RandomInputs(model, 7);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<Road> cpu = MakeReferenceRoad();
  absl::StatusOr<Tensors> original = cpu->Run(model, *inputs);
  ASSERT_TRUE(original.ok()) << original.status();
  absl::StatusOr<std::string> capture = CaptureModel(model);
  ASSERT_TRUE(capture.ok()) << capture.status();
  absl::StatusOr<Tensors> captured = cpu->Run(*capture, *inputs);
  ASSERT_TRUE(captured.ok()) << captured.status();
  ASSERT_GT(captured->size(), original->size());
  for (size_t i = 0; i < original->size(); ++i) {
    EXPECT_EQ((*captured)[i].bytes, (*original)[i].bytes) << i;
  }
  absl::StatusOr<std::vector<NodeRun>> nodes = CaptureNodes(model, *inputs);
  ASSERT_TRUE(nodes.ok()) << nodes.status();
  ASSERT_FALSE(nodes->empty());
  for (const NodeRun& node : *nodes) {
    absl::StatusOr<Tensors> out = cpu->Run(node.model, node.inputs);
    ASSERT_TRUE(out.ok()) << node.op << " #" << node.node << ": " << out.status();
    ASSERT_EQ(out->size(), node.outputs.size());
    for (size_t i = 0; i < out->size(); ++i) {
      EXPECT_EQ((*out)[i].shape, node.outputs[i].shape) << node.node;
      EXPECT_TRUE((*out)[i].bytes == node.outputs[i].bytes)
          << node.op << " #" << node.node << " output " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, RealModelTest,
                         ::testing::Values("deeplabv3_257_mv_gpu.tflite",
                                           "face_detector_slim_320x240.tflite",
                                           "mobilenet_v2_1.0_224_quant.tflite"),
                         [](const auto& info) {
                           // The test name is the file name up to its first dot, with each
                           // non-alphanumeric character replaced by '_', for example
                           // "deeplabv3_257_mv_gpu".
                           std::string n = info.param.substr(0, info.param.find('.'));
                           for (char& c : n) if (!std::isalnum(c)) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace orvanta::engine_oracle
