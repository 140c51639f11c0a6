// The custom operations' kernels run on the Vulkan device against the
// project's CPU kernels, run in the interpreter on the same inputs and
// options.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "operations/cpu/registrations.h"
#include "operations/cpu/test_model.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"
#include "sorvane/common/tavoro/flex_map_for_test.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

namespace cpu = ::orvanta::tflite_operations;
namespace toolkit = ::research::nubrix::tflite_operations;
using Runner = pelkar::SingleOpRunner;
using Options = std::vector<uint8_t>;
using ::sorvane::testing::FlexMap;
using ::sorvane::testing::IntVector;

// Reference CPU kernels keyed by custom name and version. The two tensor transform versions are
// registered under different names, so callers pick the name from the version.
tflite::MutableOpResolver CpuKernels() {
  tflite::MutableOpResolver r;
  r.AddCustom("RoIToTransformMatrix",
              toolkit::regular_tflite::RegisterRoIToTransformMatrixV1(), 1);
  r.AddCustom("RoIToTransformMatrix",
              toolkit::regular_tflite::RegisterRoIToTransformMatrixV2(), 2);
  r.AddCustom("Landmarks2TransformMatrix",
              cpu::RegisterLandmarksToTransformMatrixV1(), 1);
  r.AddCustom("Landmarks2TransformMatrix",
              cpu::RegisterLandmarksToTransformMatrixV2(), 2);
  r.AddCustom("TransformLandmarks", cpu::RegisterTransformLandmarksV1(), 1);
  r.AddCustom("TransformLandmarks", cpu::RegisterTransformLandmarksV2(), 2);
  r.AddCustom("TransformTensor", cpu::RegisterTransformTensorBilinearV1(), 1);
  r.AddCustom("TransformTensorBilinear",
              cpu::RegisterTransformTensorBilinearV2(), 2);
  r.AddCustom("KeepIfMax2D", toolkit::RegisterKeepIfMax2D(), 1);
  return r;
}

struct Form {
  CalculationsPrecision precision;
  const char* name;
  // Of a result of magnitude m: tolerance * max(1, m).
  float tolerance;
};

// F16 stores every tensor in half; the inputs below are exact in half.
const Form kForms[] = {{CalculationsPrecision::F32, "F32", 2e-5f},
                       {CalculationsPrecision::F16, "F16", 2e-3f}};

// Every test tensor uses BUFFER storage and BHWC layout; F32 stores FLOAT32 and any other
// precision stores FLOAT16.
TensorDescriptor Desc(const Form& form, const BHWC& shape) {
  TensorDescriptor desc(form.precision == CalculationsPrecision::F32
                            ? DataType::FLOAT32
                            : DataType::FLOAT16,
                        TensorStorageType::BUFFER, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// A wanted NaN needs a NaN result. Otherwise the allowed error scales with the result: at
// tolerance 2e-5, want 50 allows 1e-3 and want 0.3 allows 2e-5. A size mismatch stops the
// comparison before any element is checked.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
      continue;
    }
    EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i])))
        << "at " << i;
  }
}

class CustomRunTest : public ::testing::Test {
 protected:
  // One runner serves every test in the suite; it is released to a raw pointer and deleted after
  // the last test.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<Runner>> runner = Runner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  // `op` on the inputs, at `form`; the outputs have `outputs` shapes.
  static std::vector<float> Gpu(
      const Form& form,
      const std::function<absl::StatusOr<GPUOperation>(const OperationDef&)>&
          make,
      const std::vector<std::pair<BHWC, std::vector<float>>>& inputs,
      const BHWC& output) {
    // Sources join the definition in the order given, so each input's position is its source index
    // in the kernel, and every tensor, the destination included, gets the form's data type.
    OperationDef def;
    def.precision = form.precision;
    std::vector<Runner::Input> runner_inputs;
    for (const auto& [shape, values] : inputs) {
      def.src_tensors.push_back(Desc(form, shape));
      runner_inputs.push_back({def.src_tensors.back(), values});
    }
    def.dst_tensors.push_back(Desc(form, output));
    absl::StatusOr<GPUOperation> op = make(def);
    EXPECT_TRUE(op.ok()) << op.status();
    // A failed build is recorded as a test failure and yields an empty result.
    if (!op.ok()) return {};
    absl::StatusOr<std::vector<std::vector<float>>> out =
        runner_->Run(std::move(*op), runner_inputs, def.dst_tensors);
    EXPECT_TRUE(out.ok()) << out.status();
    return out.ok() ? (*out)[0] : std::vector<float>();
  }

  static std::vector<float> Cpu(const std::string& name, int version,
                                const Options& options,
                                const std::vector<cpu::TestTensor>& inputs,
                                const std::vector<int>& output) {
    // The CPU shapes are plain int vectors, so its inputs may have ranks other than 4, such as [1,
    // 4] or [1, 6, 3].
    const cpu::OpRun run =
        cpu::RunOp(CpuKernels(), name, version, options, inputs, {output});
    EXPECT_EQ(run.invoke, kTfLiteOk) << run.report;
    // An invoke failure is recorded, and a run without outputs yields an empty vector.
    return run.outputs.empty() ? std::vector<float>() : run.outputs[0];
  }

  static Runner* runner_;
};

Runner* CustomRunTest::runner_ = nullptr;

TEST_F(CustomRunTest, RoIToTransformMatrixMatchesTheCpu) {
  struct Case {
    std::vector<float> box;
    int height, width;
  };
  // Each case is a box of four values with an output height and width; the last box holds negative
  // values.
  const Case cases[] = {{{10, 20, 110, 220}, 200, 100},
                        {{0, 0, 50, 50}, 100, 100},
                        {{-8, 4, 24, -12}, 16, 64}};
  for (const Case& k : cases) {
    for (int version : {1, 2}) {
      // Version 1 carries the size as one vector and version 2 as two ints, and both parse into
      // the same attribute struct that the GPU kernel is built from.
      const Options options =
          version == 1 ? FlexMap([&](auto& fbb) {
            IntVector(fbb, "output_size", {k.height, k.width});
          })
                       : FlexMap([&](auto& fbb) {
                           fbb.Int("output_height", k.height);
                           fbb.Int("output_width", k.width);
                         });
      RoIToTransformMatrixAttributes attr;
      BHWC shape;
      ASSERT_TRUE((version == 1 ? ParseRoiToTransformMatrixV1Attributes
                                : ParseRoiToTransformMatrixV2Attributes)(
                      options.data(), options.size(), &attr, &shape)
                      .ok());
      // Whichever version was parsed, the GPU operation is built from version-1 attributes.
      attr.version = 1;
      // The CPU sees the box at rank 2 and at rank 4, while the GPU always gets [1, 1, 1, 4], so
      // both CPU ranks must give the same matrix.
      for (const std::vector<int>& rank :
           {std::vector<int>{1, 4}, std::vector<int>{1, 1, 1, 4}}) {
        const std::vector<float> want =
            Cpu("RoIToTransformMatrix", version, options, {{rank, k.box}},
                {1, 4, 4});
        for (const Form& form : kForms) {
          SCOPED_TRACE(absl::StrCat("box ", k.box[0], " version ", version,
                                    " rank ", rank.size(), " ", form.name));
          ExpectNear(Gpu(
                         form,
                         [&](const OperationDef& def) {
                           return CreateRoIToTransformMatrix(def, attr);
                         },
                         {{BHWC(1, 1, 1, 4), k.box}}, BHWC(1, 1, 4, 4)),
                     want, form.tolerance);
        }
      }
    }
  }
}

// 6 landmarks of (x, y, z), exact in half.
std::vector<float> Landmarks(std::vector<std::pair<float, float>> points) {
  // z counts up from 1, one value per landmark, so six points give 18 floats, each with its own z.
  std::vector<float> v;
  float z = 1.0f;
  for (const auto& [x, y] : points) {
    v.insert(v.end(), {x, y, z});
    z += 1.0f;
  }
  return v;
}

// Sizes, range and multiplier are fixed; only dimensions, the two rotation landmarks and the
// subset vary.
Options LandmarksV1Options(int dimensions, int left, int right,
                           const std::vector<int>& subset) {
  return FlexMap([&](auto& fbb) {
    IntVector(fbb, "input_hw", {96, 128});
    IntVector(fbb, "output_hw", {32, 48});
    fbb.Int("dimensions", dimensions);
    fbb.Int("landmarks_range", 64);
    fbb.Double("bbox_size_multiplier", 1.5);
    fbb.Int("left_rotation_idx", left);
    fbb.Int("right_rotation_idx", right);
    IntVector(fbb, "subset", subset);
  });
}

TEST_F(CustomRunTest, LandmarksToTransformMatrixV1MatchesTheCpu) {
  // Landmark 0 sits at (20, 30); landmark 1 (start channel 3: its y in the
  // next slice) is the other rotation landmark, placed around it.
  struct Case {
    const char* name;
    std::pair<float, float> right;
  };
  // Relative to landmark 0 at (20, 30), the first case lies 16 further in x and 8 further in y.
  // The vertical case keeps x at 20, the horizontal case keeps y at 30, and the coincident case
  // repeats the point.
  const Case cases[] = {
      {"first quadrant", {36, 38}}, {"second quadrant", {8, 40}},
      {"third quadrant", {4, 22}},  {"fourth quadrant", {44, 12}},
      {"vertical", {20, 50}},       {"horizontal", {6, 30}},
      {"coincident", {20, 30}},
  };
  for (const Case& k : cases) {
    const std::vector<float> points =
        Landmarks({{20, 30}, k.right, {12, 18}, {40, 44}, {28, 8}, {16, 52}});
    // The full subset, and one that leaves out both rotation landmarks 0 and 1.
    for (const std::vector<int>& subset :
         {std::vector<int>{0, 1, 2, 3, 4, 5}, std::vector<int>{2, 4, 5}}) {
      const Options options = LandmarksV1Options(3, 0, 1, subset);
      LandmarksToTransformMatrixV1Attributes attr;
      BHWC shape;
      ASSERT_TRUE(ParseLandmarksToTransformMatrixV1Attributes(
                      options.data(), options.size(), &attr, &shape)
                      .ok());
      // The CPU reads the 18 values as [1, 1, 1, 18].
      const std::vector<float> want =
          Cpu("Landmarks2TransformMatrix", 1, options,
              {{{1, 1, 1, 18}, points}}, {1, 4, 4});
      // The same landmarks two to a row of x y z x y z ... ; and with two
      // values each (z dropped), against the CPU's three.
      std::vector<float> flat;
      // Positions 2, 5, 8 and so on are z, so flat keeps 12 values: x and y of six landmarks.
      for (size_t i = 0; i < points.size(); ++i) {
        if (i % 3 != 2) flat.push_back(points[i]);
      }
      LandmarksToTransformMatrixV1Attributes attr_2d = attr;
      attr_2d.dimensions = 2;
      for (const Form& form : kForms) {
        SCOPED_TRACE(
            absl::StrCat(k.name, " subset of ", subset.size(), " ", form.name));
        // The inner lambda holds a reference to the attributes, which outlive each Gpu call as
        // locals of this iteration.
        auto make = [&](const LandmarksToTransformMatrixV1Attributes& a) {
          return [&a](const OperationDef& def) {
            return CreateLandmarksToTransformMatrixV1(def, a);
          };
        };
        ExpectNear(Gpu(form, make(attr), {{BHWC(1, 1, 1, 18), points}},
                       BHWC(1, 1, 4, 4)),
                   want, form.tolerance * 8);
        // The same 18 values as six rows of three; the flat element read maps both shapes to the
        // same landmarks.
        ExpectNear(Gpu(form, make(attr), {{BHWC(1, 1, 6, 3), points}},
                       BHWC(1, 1, 4, 4)),
                   want, form.tolerance * 8);
        // Twelve values in two dimensions are checked against the CPU's three-dimension result, so
        // z must leave the matrix unchanged.
        ExpectNear(Gpu(form, make(attr_2d), {{BHWC(1, 1, 1, 12), flat}},
                       BHWC(1, 1, 4, 4)),
                   want, form.tolerance * 8);
      }
    }
  }
}

TEST_F(CustomRunTest, LandmarksToTransformMatrixV2MatchesTheCpu) {
  struct Case {
    const char* name;
    std::pair<float, float> right;
    float target;
  };
  // Each case moves landmark 1 and sets a target rotation in radians.
  const Case cases[] = {{"oblique", {36, 38}, 0.0f},
                        {"x_R < x_L", {8, 40}, 0.5f},
                        {"vertical", {20, 50}, 0.25f},
                        {"horizontal", {6, 30}, 0.0f}};
  for (const Case& k : cases) {
    const std::vector<float> points =
        Landmarks({{20, 30}, k.right, {12, 18}, {40, 44}, {28, 8}, {16, 52}});
    const Options options = FlexMap([&](auto& fbb) {
      // Five subset indices that take landmark 1 but not landmark 0.
      IntVector(fbb, "subset_idxs", {2, 3, 4, 5, 1});
      fbb.Int("left_rotation_idx", 0);
      fbb.Int("right_rotation_idx", 1);
      fbb.Double("target_rotation_radians", k.target);
      fbb.Int("output_height", 24);
      fbb.Int("output_width", 40);
      fbb.Double("scale_x", 1.25);
      fbb.Double("scale_y", 1.5);
    });
    LandmarksToTransformMatrixV2Attributes attr;
    BHWC shape;
    ASSERT_TRUE(ParseLandmarksToTransformMatrixV2Attributes(
                    options.data(), options.size(), &attr, &shape)
                    .ok());
    // The CPU gets rank 3 [1, 6, 3], while the GPU gets [1, 1, 6, 3] and, below, [1, 1, 1, 18].
    const std::vector<float> want = Cpu("Landmarks2TransformMatrix", 2, options,
                                        {{{1, 6, 3}, points}}, {1, 4, 4});
    // Halved landmarks with a multiplier of 2 (the folded multiplication).
    std::vector<float> halves = points;
    // Halving keeps every value exact in half, since the x and y values are integers and z runs
    // from 1 to 6.
    for (float& v : halves) v *= 0.5f;
    LandmarksToTransformMatrixV2Attributes doubled = attr;
    doubled.multiplier = 2.0f;
    for (const Form& form : kForms) {
      SCOPED_TRACE(absl::StrCat(k.name, " ", form.name));
      ExpectNear(Gpu(
                     form,
                     [&](const OperationDef& def) {
                       return CreateLandmarksToTransformMatrixV2(def, attr);
                     },
                     {{BHWC(1, 1, 6, 3), points}}, BHWC(1, 1, 4, 4)),
                 want, form.tolerance * 8);
      ExpectNear(Gpu(
                     form,
                     [&](const OperationDef& def) {
                       return CreateLandmarksToTransformMatrixV2(def, doubled);
                     },
                     {{BHWC(1, 1, 1, 18), halves}}, BHWC(1, 1, 4, 4)),
                 want, form.tolerance * 8);
    }
  }
}

// Row-major 4x4 matrices.
std::vector<float> Affine(float a, float b, float tx, float c, float d,
                          float ty) {
  // The first two rows carry the 2D affine map x' = a x + b y + tx and y' = c x + d y + ty; the
  // last two are those of the identity.
  return {a, b, 0, tx, c, d, 0, ty, 0, 0, 1, 0, 0, 0, 0, 1};
}

TEST_F(CustomRunTest, TransformTensorBilinearMatchesTheCpu) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> matrix;
  };
  const Case cases[] = {
      {"identity", Affine(1, 0, 0, 0, 1, 0)},
      {"twice", Affine(2, 0, 0, 0, 2, 0)},
      {"rotation", Affine(0.5f, -0.875f, 4.5f, 0.875f, 0.5f, -1.25f)},
      // x of the last output column lands on W - 1 = 6 exactly.
      {"onto the last column", Affine(1, 0, 1, 0, 1, 0.5f)},
      {"just left of the first column", Affine(1, 0, -0.001f, 0, 1, 0)},
      {"NaN", Affine(nan, 0, 0, 0, 1, 0)},
  };
  // A source of 5x7x3 holds 105 values. 0.25 * (i % 37) - 2 runs from -2 to 7 in steps of 0.25,
  // all exact in half; i = 40 gives -1.25.
  const BHWC src(1, 5, 7, 3);
  std::vector<float> image(src.DimensionsProduct());
  for (size_t i = 0; i < image.size(); ++i) image[i] = 0.25f * (i % 37) - 2.0f;
  for (const Case& k : cases) {
    for (int version : {1, 2}) {
      // Both versions ask for a 4x6 output.
      const Options options = version == 1 ? FlexMap([](auto& fbb) {
        IntVector(fbb, "output_size", {4, 6});
      })
                                           : FlexMap([](auto& fbb) {
                                               fbb.Int("output_height", 4);
                                               fbb.Int("output_width", 6);
                                             });
      TransformTensorBilinearAttributes attr;
      BHWC shape;
      ASSERT_TRUE((version == 1 ? ParseTransformTensorBilinearV1Attributes
                                : ParseTransformTensorBilinearV2Attributes)(
                      options.data(), options.size(), &attr, &shape)
                      .ok());
      // Version 1 is registered as TransformTensor and version 2 as TransformTensorBilinear.
      const std::vector<float> want =
          Cpu(version == 1 ? "TransformTensor" : "TransformTensorBilinear",
              version, options,
              {{{1, 5, 7, 3}, image}, {{1, 1, 4, 4}, k.matrix}}, {1, 4, 6, 3});
      for (const Form& form : kForms) {
        SCOPED_TRACE(
            absl::StrCat(k.name, " version ", version, " ", form.name));
        ExpectNear(
            Gpu(
                form,
                [&](const OperationDef& def) {
                  return CreateTransformTensorBilinear(def, attr);
                },
                {{src, image}, {BHWC(1, 1, 4, 4), k.matrix}}, BHWC(1, 4, 6, 3)),
            want, form.tolerance * 4);
      }
    }
  }
}

// Each batch element of the GPU run against a CPU run of that element.
TEST_F(CustomRunTest, TransformTensorBilinearTakesEachBatchsMatrix) {
  // Only version-1 options are used; the CPU runs one batch element at a time.
  const Options options = FlexMap([](auto& fbb) {
    IntVector(fbb, "output_size", {3, 4});
  });
  TransformTensorBilinearAttributes attr;
  BHWC shape;
  ASSERT_TRUE(ParseTransformTensorBilinearV1Attributes(
                  options.data(), options.size(), &attr, &shape)
                  .ok());
  const std::vector<float> matrices[] = {Affine(1, 0, 0.5f, 0, 1, 0),
                                         Affine(0.5f, 0.25f, 1, -0.25f, 1, 1)};
  std::vector<float> images[2], both_images, both_matrices, want;
  for (int b = 0; b < 2; ++b) {
    // 150 values per batch element: 0.5 * ((7i + 11b) % 23) runs from 0 to 11 in halves, so i = 0
    // gives 0 for b = 0 and 5.5 for b = 1.
    for (int i = 0; i < 5 * 6 * 5; ++i) {
      images[b].push_back(0.5f * ((i * 7 + b * 11) % 23));
    }
    // Appending batch 0 and then batch 1 gives the BHWC order of a batch-2 tensor, for the images,
    // the matrices and the expected results alike.
    both_images.insert(both_images.end(), images[b].begin(), images[b].end());
    both_matrices.insert(both_matrices.end(), matrices[b].begin(),
                         matrices[b].end());
    const std::vector<float> one = Cpu(
        "TransformTensor", 1, options,
        {{{1, 5, 6, 5}, images[b]}, {{1, 1, 4, 4}, matrices[b]}}, {1, 3, 4, 5});
    want.insert(want.end(), one.begin(), one.end());
  }
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    // With matrices of batch 2, each output batch element must use its own matrix to match the CPU
    // run of that element.
    ExpectNear(Gpu(
                   form,
                   [&](const OperationDef& def) {
                     return CreateTransformTensorBilinear(def, attr);
                   },
                   {{BHWC(2, 5, 6, 5), both_images},
                    {BHWC(2, 1, 4, 4), both_matrices}},
                   BHWC(2, 3, 4, 5)),
               want, form.tolerance * 4);
  }
}

// The matrix writers and the landmarks transform on batch 2 against a CPU
// run of each batch element.
TEST_F(CustomRunTest, BatchTwoMatchesPerBatchCpuRuns) {
  // A box test with output size 40x20, and the version-1 landmark options with the full subset.
  const Options roi =
      FlexMap([](auto& fbb) { IntVector(fbb, "output_size", {40, 20}); });
  RoIToTransformMatrixAttributes roi_attr;
  BHWC shape;
  ASSERT_TRUE(ParseRoiToTransformMatrixV1Attributes(roi.data(), roi.size(),
                                                    &roi_attr, &shape)
                  .ok());
  const Options landmarks = LandmarksV1Options(3, 0, 1, {0, 1, 2, 3, 4, 5});
  LandmarksToTransformMatrixV1Attributes landmarks_attr;
  ASSERT_TRUE(ParseLandmarksToTransformMatrixV1Attributes(
                  landmarks.data(), landmarks.size(), &landmarks_attr, &shape)
                  .ok());
  const std::vector<float> boxes[] = {{10, 20, 110, 220}, {-4, 8, 12, 40}};
  // The two landmark sets differ only in landmark 1, the right rotation landmark, so the two
  // expected matrices differ.
  const std::vector<float> points[] = {
      Landmarks({{20, 30}, {36, 38}, {12, 18}, {40, 44}, {28, 8}, {16, 52}}),
      Landmarks({{20, 30}, {8, 40}, {12, 18}, {40, 44}, {28, 8}, {16, 52}})};
  std::vector<float> both_boxes, both_points, want_roi, want_landmarks;
  for (int b = 0; b < 2; ++b) {
    both_boxes.insert(both_boxes.end(), boxes[b].begin(), boxes[b].end());
    both_points.insert(both_points.end(), points[b].begin(), points[b].end());
    const std::vector<float> r = Cpu("RoIToTransformMatrix", 1, roi,
                                     {{{1, 4}, boxes[b]}}, {1, 4, 4});
    want_roi.insert(want_roi.end(), r.begin(), r.end());
    const std::vector<float> l =
        Cpu("Landmarks2TransformMatrix", 1, landmarks,
            {{{1, 1, 1, 18}, points[b]}}, {1, 4, 4});
    want_landmarks.insert(want_landmarks.end(), l.begin(), l.end());
  }
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    // The destinations have batch 2, so the writer head runs one work item per batch element.
    ExpectNear(Gpu(form,
                   [&](const OperationDef& def) {
                     return CreateRoIToTransformMatrix(def, roi_attr);
                   },
                   {{BHWC(2, 1, 1, 4), both_boxes}}, BHWC(2, 1, 4, 4)),
               want_roi, form.tolerance);
    ExpectNear(Gpu(form,
                   [&](const OperationDef& def) {
                     return CreateLandmarksToTransformMatrixV1(def,
                                                               landmarks_attr);
                   },
                   {{BHWC(2, 1, 1, 18), both_points}}, BHWC(2, 1, 4, 4)),
               want_landmarks, form.tolerance * 8);
  }
}

TEST_F(CustomRunTest, TransformLandmarksMatchesTheCpu) {
  const std::vector<float> matrix =
      Affine(0.5f, -0.75f, 12.5f, 0.75f, 0.5f, -6.0f);
  std::vector<float> values;
  // The values 0.5 i - 3 run from -3 to 5.5, all exact in half.
  for (int i = 0; i < 18; ++i) values.push_back(0.5f * i - 3.0f);
  struct Case {
    int dimensions;
    float scale;
  };
  // Two and three dimensions, each with and without a scale of 0.5.
  for (const Case& k :
       {Case{3, 1.0f}, Case{2, 1.0f}, Case{3, 0.5f}, Case{2, 0.5f}}) {
    const Options options = FlexMap([&](auto& fbb) {
      fbb.Int("dimensions", k.dimensions);
      fbb.Double("scale", k.scale);
    });
    TransformLandmarksAttributes attr;
    BHWC shape;
    ASSERT_TRUE(ParseTransformLandmarksV1Attributes(
                    options.data(), options.size(), &attr, &shape)
                    .ok());
    // Over 18 values this is nine landmarks of two coordinates or six of three.
    const std::vector<float> want =
        Cpu("TransformLandmarks", 1, options,
            {{{1, 1, 1, 18}, values}, {{1, 1, 4, 4}, matrix}}, {1, 1, 1, 18});
    for (const Form& form : kForms) {
      SCOPED_TRACE(absl::StrCat("dimensions ", k.dimensions, " scale ", k.scale,
                                " ", form.name));
      ExpectNear(Gpu(
                     form,
                     [&](const OperationDef& def) {
                       return CreateTransformLandmarks(def, attr);
                     },
                     {{BHWC(1, 1, 1, 18), values}, {BHWC(1, 1, 4, 4), matrix}},
                     BHWC(1, 1, 1, 18)),
                 want, form.tolerance * 4);
    }
  }
  // Version 2 on [1, 6, 3], as the GPU graph holds it once its reshapes are
  // gone: one landmark per element.
  TransformLandmarksAttributes v2;
  // Version-1 GPU attributes face a version-2 CPU run, which gets no options; the CPU's [1, 6, 3]
  // matches the GPU's [1, 1, 6, 3].
  v2.dimensions = 3;
  v2.version = 1;
  const std::vector<float> want =
      Cpu("TransformLandmarks", 2, {},
          {{{1, 6, 3}, values}, {{1, 1, 4, 4}, matrix}}, {1, 6, 3});
  for (const Form& form : kForms) {
    SCOPED_TRACE(absl::StrCat("version 2 ", form.name));
    ExpectNear(Gpu(
                   form,
                   [&](const OperationDef& def) {
                     return CreateTransformLandmarks(def, v2);
                   },
                   {{BHWC(1, 1, 6, 3), values}, {BHWC(1, 1, 4, 4), matrix}},
                   BHWC(1, 1, 6, 3)),
               want, form.tolerance * 4);
  }
}

// The window maximum as the CPU kernel takes it: the window's part inside
// the image, NaN never larger.
std::vector<float> WindowMax(const std::vector<float>& in, const BHWC& s,
                             int kh, int kw) {
  // Window rows run from y - kh/2 to y + (kh+1)/2 - 1, clipped to the image: y - 1 to y + 1 for kh
  // = 3, y - 2 to y + 1 for kh = 4, and y - 1 to y for kh = 2. Columns follow the same rule with
  // kw.
  std::vector<float> out(in.size());
  for (int b = 0; b < s.b; ++b) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int c = 0; c < s.c; ++c) {
          // m starts at -FLT_MAX, and std::max(m, NaN) keeps m, so a window holding only NaN gives
          // -FLT_MAX. With a 2x1 window at y = 0, element 17's window is that element alone.
          float m = -FLT_MAX;
          for (int yy = std::max(0, y - kh / 2);
               yy <= std::min(s.h - 1, y + (kh + 1) / 2 - 1); ++yy) {
            for (int xx = std::max(0, x - kw / 2);
                 xx <= std::min(s.w - 1, x + (kw + 1) / 2 - 1); ++xx) {
              m = std::max(m, in[((b * s.h + yy) * s.w + xx) * s.c + c]);
            }
          }
          out[((b * s.h + y) * s.w + x) * s.c + c] = m;
        }
      }
    }
  }
  return out;
}

TEST_F(CustomRunTest, KeepIfMax2dMatchesTheCpu) {
  const BHWC s(1, 5, 6, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Plateaus of equal values, a NaN, and distinct values elsewhere.
  std::vector<float> heat(s.DimensionsProduct());
  for (size_t i = 0; i < heat.size(); ++i) {
    // Every fourth element from index 1 is 3.0, forming plateaus. The rest are 0.125 * ((13i) %
    // 29), from 0 to 3.5, all exact in half.
    heat[i] = i % 4 == 1 ? 3.0f : 0.125f * ((i * 13) % 29);
  }
  // Element 17 is x 3, y 0, channel 2 of [1, 5, 6, 5].
  heat[17] = nan;
  // Near-ties beside the element 40's maximum: 2^-20 apart is kept, 2^-16
  // apart is replaced (F32 only: half can not tell them apart).
  std::vector<float> near = heat;
  // Elements 35, 40 and 45 are channel 0 at y 1 and x 1, 2 and 3, so a 3x3 window around element
  // 40 holds both near-ties.
  near[40] = 8.0f;
  near[45] = 8.0f - std::ldexp(8.0f, -20);
  near[35] = 8.0f - std::ldexp(8.0f, -16);
  struct Case {
    int kh, kw;
    float replace;
    const std::vector<float>* values;
    bool f32_only;
  };
  // Windows of 3x3, 4x4 and 2x1 run on the plateaus, and a 3x3 window runs on the near-ties at F32
  // only.
  const Case cases[] = {{3, 3, 0.0f, &heat, false},
                        {4, 4, -1.0f, &heat, false},
                        {2, 1, 0.0f, &heat, false},
                        {3, 3, -1.0f, &near, true}};
  for (const Case& k : cases) {
    const Options options = FlexMap([&](auto& fbb) {
      fbb.Int("kernel_height", k.kh);
      fbb.Int("kernel_width", k.kw);
      fbb.Double("replace_value", k.replace);
    });
    KeepIfMax2dPt2Attributes attr;
    ASSERT_TRUE(
        ParseKeepIfMax2dOptions(options.data(), options.size(), &attr).ok());
    const std::vector<float> want = Cpu(
        "KeepIfMax2D", 1, options, {{{1, 5, 6, 5}, *k.values}}, {1, 5, 6, 5});
    // The window maximum is computed here and given to the GPU as the second source, beside the
    // values.
    const std::vector<float> pooled = WindowMax(*k.values, s, k.kh, k.kw);
    for (const Form& form : kForms) {
      if (k.f32_only && form.precision != CalculationsPrecision::F32) continue;
      SCOPED_TRACE(absl::StrCat(k.kh, "x", k.kw, " ", form.name));
      // With a tolerance of zero, every element must equal the CPU's exactly, or be NaN where the
      // CPU's is NaN.
      ExpectNear(Gpu(
                     form,
                     [&](const OperationDef& def) {
                       return CreateKeepIfMax2dPt2(def, attr);
                     },
                     {{s, *k.values}, {s, pooled}}, s),
                 want, 0.0f);
    }
  }
}

}  // namespace
}  // namespace sorvane
