// The normalization and the pointwise block run on the Vulkan device
// against values worked out on the CPU, on the device as it is and with
// vendors faked.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/special/conv_pointwise.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::fusion_run {
namespace {

using Runner = pelkar::SingleOpRunner;
using S = TensorStorageType;

// Builds a BHWC descriptor for `shape`. Tests pass `storage` so the same values run through both
// the buffer and the 2D texture paths.
TensorDescriptor Desc(const BHWC& shape, S storage = S::BUFFER,
                      DataType type = DataType::FLOAT32) {
  TensorDescriptor desc(type, storage, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Gives the flat index with channels varying fastest, then x, then y, then batch; the CPU
// references and the inputs use this order. Example: in shape 1x4x5x8, the element at (b 0, y 1, x
// 2, c 3) is ((0*4+1)*5+2)*8+3 = 59.
int At(const BHWC& s, int b, int y, int x, int c) {
  return ((b * s.h + y) * s.w + x) * s.c + c;
}

// Deterministic values in about [-1, 1] around `center`.
std::vector<float> Values(const BHWC& shape, float center, int seed) {
  std::vector<float> v(shape.DimensionsProduct());
  for (size_t i = 0; i < v.size(); ++i) {
    // k steps by 37 modulo 101 and lands in -50..50, so every value stays within center ± 1, and
    // the seed shifts the cycle. Example: i 0 with seed 3 gives 33 - 50 = -17, so the value is
    // center - 0.34.
    const int k = static_cast<int>((i * 37 + seed * 11) % 101) - 50;
    v[i] = center + 0.02f * static_cast<float>(k);
  }
  return v;
}

// Normalized per pixel in double.
std::vector<float> NormalizedOnCpu(const BHWC& s, const std::vector<float>& in,
                                   double bias) {
  // The output has the input's layout and is filled one pixel at a time.
  std::vector<float> out(in.size());
  for (int b = 0; b < s.b; ++b) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        // Takes the mean over one pixel's channels, accumulated in double.
        double sum = 0.0;
        for (int c = 0; c < s.c; ++c) sum += in[At(s, b, y, x, c)];
        const double mean = sum / s.c;
        // The variance is the mean of squared differences from that mean (the two-pass form), so
        // the reference stays accurate even for large means.
        double squares = 0.0;
        for (int c = 0; c < s.c; ++c) {
          const double d = in[At(s, b, y, x, c)] - mean;
          squares += d * d;
        }
        // The bias is added to the variance before the root. Example: channels {1, 3} give mean 2,
        // squares 2, variance 1 and inv 1/sqrt(1 + bias) ≈ 1, so the outputs are about -1 and 1.
        const double inv = 1.0 / std::sqrt(squares / s.c + bias);
        for (int c = 0; c < s.c; ++c) {
          out[At(s, b, y, x, c)] =
              static_cast<float>((in[At(s, b, y, x, c)] - mean) * inv);
        }
      }
    }
  }
  return out;
}

float MaxError(const std::vector<float>& got, const std::vector<float>& want) {
  // A length mismatch yields infinity, so any EXPECT_LT against a tolerance fails. This includes
  // the empty vector that Run returns on failure.
  if (got.size() != want.size()) return INFINITY;
  float worst = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) {
    const float e = std::fabs(got[i] - want[i]);
    // NaN needs the explicit check: std::max(worst, NaN) returns worst because the comparison is
    // false, which would hide the NaN. Once worst is infinity it stays infinity.
    worst = std::isnan(e) ? INFINITY : std::max(worst, e);
  }
  return worst;
}

class FusionRunTest : public ::testing::Test {
 protected:
  // Deletes every cached runner once, after the suite ends. A nullptr entry left by a failed
  // creation is deleted as a no-op.
  static void TearDownTestSuite() {
    for (auto& [name, runner] : *runners_) delete runner;
    delete runners_;
    runners_ = nullptr;
  }

  // One runner per faked device name ("" the device as it is).
  static Runner* GetRunner(const std::string& device) {
    // The map is created on first use.
    if (runners_ == nullptr) runners_ = new std::map<std::string, Runner*>;
    auto it = runners_->find(device);
    // A device name reuses its runner across all tests of the suite.
    if (it != runners_->end()) return it->second;
    Runner::Options options;
    // The empty name leaves the device as it is; other names fake a vendor.
    options.device_name_override = device;
    absl::StatusOr<std::unique_ptr<Runner>> runner = Runner::Create(options);
    EXPECT_TRUE(runner.ok()) << runner.status();
    // Ownership moves from the unique_ptr into the map. A failure is cached as nullptr, so later
    // calls with that name return nullptr without retrying, and callers ASSERT_NE on it.
    Runner* made = runner.ok() ? runner->release() : nullptr;
    (*runners_)[device] = made;
    return made;
  }

  static std::vector<float> Run(Runner* runner,
                                std::unique_ptr<GPUOperation> op,
                                const std::vector<Runner::Input>& in,
                                const TensorDescriptor& out) {
    // Only one output descriptor is requested, so the first result is the only tensor.
    absl::StatusOr<std::vector<std::vector<float>>> result =
        runner->Run(std::move(op), in, {out});
    EXPECT_TRUE(result.ok()) << result.status();
    // Returns an empty vector on failure, which MaxError turns into infinity.
    return result.ok() ? (*result)[0] : std::vector<float>();
  }

  // Owning raw pointers keyed by device name; they are freed in TearDownTestSuite.
  static std::map<std::string, Runner*>* runners_;
};

std::map<std::string, Runner*>* FusionRunTest::runners_ = nullptr;

TEST_F(FusionRunTest, NormalizationMatchesTheCpu) {
  struct Case {
    const char* device;
    BHWC shape;
    S storage;
    bool reduction;
  };
  // Each case gives the faked device, the shape, the storage, and whether the operation should
  // choose the work-group reduction on that device.
  for (const Case& c : std::vector<Case>{
           {"", BHWC(1, 1, 1, 256), S::BUFFER, true},        // tree of 64
           {"", BHWC(2, 1, 1, 20), S::TEXTURE_2D, true},     // z 8, batch
           {"", BHWC(1, 16, 16, 64), S::TEXTURE_2D, true},
           {"", BHWC(2, 5, 7, 6), S::BUFFER, true},          // C 6
           {"adreno 640", BHWC(1, 16, 16, 64), S::BUFFER, false},
           {"adreno 640", BHWC(1, 1, 1, 256), S::TEXTURE_2D, true},
           {"adreno 640", BHWC(1, 12, 11, 13), S::BUFFER, false},
           {"mali-g76", BHWC(1, 9, 7, 37), S::BUFFER, true},
       }) {
    Runner* runner = GetRunner(c.device);
    ASSERT_NE(runner, nullptr);
    // Seeding with the channel count gives each shape different inputs.
    const std::vector<float> in = Values(c.shape, 0.5f, c.shape.c);
    // Both variance forms must match the reference in every case.
    for (bool two_step : {true, false}) {
      SCOPED_TRACE(absl::StrCat(c.device, " ", c.shape.b, "x", c.shape.h, "x",
                                c.shape.w, "x", c.shape.c,
                                two_step ? " two-step" : " one pass"));
      OperationDef def;
      def.src_tensors = {Desc(c.shape, c.storage)};
      def.dst_tensors = {Desc(c.shape, c.storage)};
      auto op = std::make_unique<MeanStdDevNormalization>(
          CreateMeanStdDevNormalization(def, runner->gpu_info(), c.shape,
                                        1e-8f, two_step));
      // Checks which path was chosen from the runner's GPU info, so passing the tolerance on the
      // wrong path is still caught.
      EXPECT_EQ(op->use_wg_reduction(), c.reduction);
      const std::vector<float> got =
          Run(runner, std::move(op), {{def.src_tensors[0], in}},
              def.dst_tensors[0]);
      // The same bias, 1e-8, is used on both sides.
      EXPECT_LT(MaxError(got, NormalizedOnCpu(c.shape, in, 1e-8)), 2e-4f);
    }
  }
}

// Mean 1e4 and spread about 1: mean(x^2) - mean^2 loses every digit of the
// variance in float, the two-pass form keeps it.
TEST_F(FusionRunTest, LargeMeanNeedsTwoPasses) {
  Runner* runner = GetRunner("");
  ASSERT_NE(runner, nullptr);
  const BHWC shape(1, 4, 4, 64);
  // The values lie within 1e4 ± 1, so the variance is below 1, while floats near 1e8, the size of
  // the squares, are spaced 8 apart. That spacing is far coarser than the variance itself.
  const std::vector<float> in = Values(shape, 1.0e4f, 3);
  const std::vector<float> want = NormalizedOnCpu(shape, in, 1e-8);
  // Indexed by the bool: errors[1] holds the two-step result and errors[0] the one-pass result.
  float errors[2];
  for (bool two_step : {true, false}) {
    OperationDef def;
    def.src_tensors = {Desc(shape)};
    def.dst_tensors = {Desc(shape)};
    auto op = std::make_unique<MeanStdDevNormalization>(
        CreateMeanStdDevNormalization(def, runner->gpu_info(), shape, 1e-8f,
                                      two_step));
    errors[two_step] = MaxError(
        Run(runner, std::move(op), {{def.src_tensors[0], in}},
            def.dst_tensors[0]),
        want);
  }
  // The two-pass form must stay close to the reference and the one-pass form must visibly miss it.
  // Both bounds together show the two modes really differ.
  EXPECT_LT(errors[1], 5e-3f);
  EXPECT_GT(errors[0], 0.1f);
}

// out[k] = sum over c of src * w shifted by offset k, divided by C for means.
std::vector<float> PointwiseOnCpu(const BHWC& s, const std::vector<float>& src,
                                  const BHWC& ws, const std::vector<float>& w,
                                  const std::vector<Vec2<int32_t>>& offsets,
                                  bool mean) {
  // One output channel per offset.
  const BHWC os(s.b, s.h, s.w, static_cast<int>(offsets.size()));
  std::vector<float> out(os.DimensionsProduct());
  for (int b = 0; b < s.b; ++b) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int k = 0; k < os.c; ++k) {
          double sum = 0.0;
          for (int c = 0; c < s.c; ++c) {
            // Reads the weight at the pixel shifted by offset k. The weight shape must be large
            // enough that y + offset.y and x + offset.x stay inside it.
            sum += src[At(s, b, y, x, c)] *
                   w[At(ws, b, y + offsets[k].y, x + offsets[k].x, c)];
          }
          // In means mode the sum is divided by the source channel count.
          out[At(os, b, y, x, k)] =
              static_cast<float>(mean ? sum / s.c : sum);
        }
      }
    }
  }
  return out;
}

TEST_F(FusionRunTest, PointwiseBlockMatchesTheCpu) {
  Runner* runner = GetRunner("");
  ASSERT_NE(runner, nullptr);
  struct Case {
    std::vector<Vec2<int32_t>> offsets;
    bool mean;
    BHWC src;
    S storage;
  };
  // Nine offsets covering a 3x3 window, with x varying fastest within each row y.
  std::vector<Vec2<int32_t>> nine;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) nine.push_back(Vec2<int32_t>(x, y));
  }
  // Channel counts 6 and 13 leave partial source slices, three and nine branches leave partial
  // output slices, and batch 2 checks that b is carried into the weight index.
  for (const Case& c : std::vector<Case>{
           {{{0, 0}, {1, 0}, {0, 1}}, false, BHWC(1, 5, 4, 6), S::BUFFER},
           {{{0, 0}, {1, 0}, {0, 1}}, true, BHWC(2, 5, 4, 6), S::TEXTURE_2D},
           {nine, false, BHWC(1, 6, 7, 13), S::TEXTURE_2D},
           {nine, true, BHWC(1, 3, 3, 4), S::BUFFER},
       }) {
    SCOPED_TRACE(absl::StrCat(c.offsets.size(), " branches, C ", c.src.c,
                              c.mean ? ", means" : ", sums"));
    // Weights are padded by 2 in height and width, so the largest offset, 2, stays in bounds.
    const BHWC ws(c.src.b, c.src.h + 2, c.src.w + 2, c.src.c);
    const BHWC os(c.src.b, c.src.h, c.src.w,
                  static_cast<int>(c.offsets.size()));
    // Different centers and seeds keep the source and the weights distinct.
    const std::vector<float> src = Values(c.src, 0.0f, 1);
    const std::vector<float> w = Values(ws, 0.25f, 2);
    OperationDef def;
    def.src_tensors = {Desc(c.src, c.storage), Desc(ws, c.storage)};
    def.dst_tensors = {Desc(os, c.storage)};
    ConvPointwiseAttributes attr;
    attr.offsets = c.offsets;
    attr.mean = c.mean;
    const std::vector<float> got = Run(
        runner, std::make_unique<GPUOperation>(CreateConvPointwise(def, attr)),
        {{def.src_tensors[0], src}, {def.src_tensors[1], w}},
        def.dst_tensors[0]);
    EXPECT_LT(MaxError(got, PointwiseOnCpu(c.src, src, ws, w, c.offsets,
                                           c.mean)),
              1e-4f);
    // Lanes past the branches hold zero, not the last branch again.
    absl::StatusOr<std::vector<float>> tail =
        pelkar::PaddingLanes(runner->last_outputs().at(0));
    ASSERT_TRUE(tail.ok()) << tail.status();
    // With four-lane slices, three branches leave one padding lane and nine branches leave three.
    EXPECT_THAT(*tail, ::testing::Each(0.0f));
  }
}

}  // namespace
}  // namespace sorvane::fusion_run
