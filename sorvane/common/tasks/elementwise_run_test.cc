// The elementwise kernels run on the Vulkan device against values worked
// out on the CPU.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/lstm.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/resampler.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

using Runner = pelkar::SingleOpRunner;

// Every tensor in these run tests is a buffer in BHWC layout, float32 unless a type is passed.
TensorDescriptor Desc(const BHWC& shape, DataType type = DataType::FLOAT32) {
  TensorDescriptor desc(type, TensorStorageType::BUFFER, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

class ElementwiseRunTest : public ::testing::Test {
 protected:
  // One runner serves the whole suite: it is created once, released from its unique_ptr into the
  // static pointer, and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<Runner>> runner = Runner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static Runner* runner_;
};

Runner* ElementwiseRunTest::runner_ = nullptr;

TEST_F(ElementwiseRunTest, AddMasksLanesPastEachSourcesChannels) {
  // Source 0 is declared with 3 channels; its fourth lane holds Inf, which
  // must not reach destination channel 3.
  const BHWC shape(1, 2, 3, 4);
  OperationDef def;
  def.src_tensors = {Desc(shape), Desc(shape)};
  def.dst_tensors = {Desc(shape)};
  absl::StatusOr<GPUOperation> op = CreateAdd(def, {3, 4}, 4);
  ASSERT_TRUE(op.ok()) << op.status();
  // n is 1 × 2 × 3 × 4 = 24, and in BHWC order i % 4 is the channel. For i = 3, a is Inf and the
  // expected value is b[3] = 1 − 0.75 = 0.25; for i = 5 it is 2.5 + (−0.25) = 2.25. All values are
  // exact in binary, so EXPECT_EQ can compare exactly.
  const int n = shape.DimensionsProduct();
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = i % 4 == 3 ? std::numeric_limits<float>::infinity() : 0.5f * i;
    b[i] = 1.0f - 0.25f * i;
  }
  absl::StatusOr<std::vector<std::vector<float>>> out = runner_->Run(
      std::move(*op), {{def.src_tensors[0], a}, {def.src_tensors[1], b}},
      def.dst_tensors);
  ASSERT_TRUE(out.ok()) << out.status();
  for (int i = 0; i < n; ++i) {
    const float want = i % 4 == 3 ? b[i] : a[i] + b[i];
    EXPECT_EQ((*out)[0][i], want) << "element " << i;
  }
}

TEST_F(ElementwiseRunTest, QuantizeRowsAndATie) {
  struct Case {
    QuantizeAndDequantizeAttributes attr;
    float in, want;
  };
  // Each case holds {min, max, scale}, the input and the expected value. The expected values fit
  // floor((x − min) / scale + 0.5) steps after clamping. For 0.26 in [0, 1] by 0.1: 2.6 + 0.5 =
  // 3.1, floored to 3, giving 0.3. For 0.25 in [0, 2] by 0.5: 0.5 + 0.5 = 1, so the tie rounds up
  // to 0.5. Inputs −5 and 7 are clamped to the bounds.
  const std::vector<Case> cases = {
      {{0.0f, 1.0f, 0.1f}, 0.26f, 0.3f},  {{0.0f, 1.0f, 0.1f}, -5.0f, 0.0f},
      {{0.0f, 1.0f, 0.1f}, 7.0f, 1.0f},   {{0.0f, 2.0f, 0.5f}, 0.25f, 0.5f},
      {{-1.0f, 1.0f, 0.5f}, -0.75f, -0.5f}, {{0.0f, 2.0f, 0.5f}, 1.25f, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.in, " in [", c.attr.min, ", ", c.attr.max,
                              "] by ", c.attr.scale));
    OperationDef def;
    def.src_tensors = {Desc(BHWC(1, 1, 1, 1))};
    def.dst_tensors = {Desc(BHWC(1, 1, 1, 1))};
    absl::StatusOr<GPUOperation> op = CreateQuantizeAndDequantize(def, c.attr);
    ASSERT_TRUE(op.ok()) << op.status();
    absl::StatusOr<std::vector<std::vector<float>>> out = runner_->Run(
        std::move(*op), {{def.src_tensors[0], {c.in}}}, def.dst_tensors);
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_NEAR((*out)[0][0], c.want, 1e-6f);
  }
}

// The CPU reference for the gate activations.
float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST_F(ElementwiseRunTest, LstmMatchesTheCpuGatesForAnyStateWidth) {
  // C = 6 and 13 put the gate blocks inside slices; reads by slice would
  // take the wrong channels.
  for (int channels : {4, 6, 13}) {
    for (int batch : {1, 2}) {
      SCOPED_TRACE(absl::StrCat("C ", channels, " batch ", batch));
      OperationDef def;
      def.src_tensors = {Desc(BHWC(batch, 1, 1, 4 * channels)),
                         Desc(BHWC(batch, 1, 1, channels))};
      def.dst_tensors = {Desc(BHWC(batch, 1, 1, channels)),
                         Desc(BHWC(batch, 1, 1, channels))};
      absl::StatusOr<GPUOperation> op = CreateLSTM(def, runner_->gpu_info());
      ASSERT_TRUE(op.ok()) << op.status();
      // The gates run from −1.1 to 1.1 and the previous state from −0.8 to 0.8, so the sigmoids
      // and tanhs stay off their flat tails.
      std::vector<float> gates(batch * 4 * channels), prev(batch * channels);
      for (size_t i = 0; i < gates.size(); ++i) {
        gates[i] = 0.1f * static_cast<float>(static_cast<int>(i * 7 % 23) - 11);
      }
      for (size_t i = 0; i < prev.size(); ++i) {
        prev[i] = 0.2f * static_cast<float>(static_cast<int>(i % 9) - 4);
      }
      absl::StatusOr<std::vector<std::vector<float>>> out = runner_->Run(
          std::move(*op),
          {{def.src_tensors[0], gates}, {def.src_tensors[1], prev}},
          def.dst_tensors);
      ASSERT_TRUE(out.ok()) << out.status();
      for (int b = 0; b < batch; ++b) {
        for (int c = 0; c < channels; ++c) {
          // Each batch row holds four blocks of C gate channels. The state is sigmoid(block 0) ×
          // tanh(block 1) + sigmoid(block 2) × previous, and the activation is sigmoid(block 3) ×
          // tanh(state). Output 0 is compared with the state and output 1 with the activation.
          const float* g = &gates[b * 4 * channels];
          const float state = Sigmoid(g[c]) * std::tanh(g[channels + c]) +
                              Sigmoid(g[2 * channels + c]) *
                                  prev[b * channels + c];
          const float activation =
              Sigmoid(g[3 * channels + c]) * std::tanh(state);
          EXPECT_NEAR((*out)[0][b * channels + c], state, 1e-5f) << c;
          EXPECT_NEAR((*out)[1][b * channels + c], activation, 1e-5f) << c;
        }
      }
    }
  }
}

// Bilinear sampling with zero outside the source and for non-finite
// coordinates, as the CPU kernel computes it.
float Sample(const std::vector<float>& src, const BHWC& s, int b, float x,
             float y, int c) {
  // NaN and Inf coordinates give 0 before floor can produce a non-integral corner.
  if (!std::isfinite(x) || !std::isfinite(y)) return 0.0f;
  const float fx = std::floor(x), fy = std::floor(y);
  const auto at = [&](float px, float py) -> float {
    // Corners outside the source count as 0. For x = −0.5: fx = −1 and tx = 0.5, so only the x = 0
    // column contributes, at half weight. The 1e30 warps land every corner at px ≥ w.
    if (px < 0 || py < 0 || px >= s.w || py >= s.h) return 0.0f;
    const int ix = static_cast<int>(px), iy = static_cast<int>(py);
    return src[((b * s.h + iy) * s.w + ix) * s.c + c];
  };
  const float tx = x - fx, ty = y - fy;
  const float top = at(fx, fy) * (1 - tx) + at(fx + 1, fy) * tx;
  const float bottom = at(fx, fy + 1) * (1 - tx) + at(fx + 1, fy + 1) * tx;
  return top * (1 - ty) + bottom * ty;
}

TEST_F(ElementwiseRunTest, ResamplerWarps) {
  const BHWC src_shape(2, 3, 4, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // (x, y) per output pixel: inside, half a pixel outside, the -1 border,
  // W - 0.5, NaN, Inf and huge values.
  const std::vector<std::pair<float, float>> warps = {
      {1.5f, 0.5f}, {-0.5f, 0.0f}, {-1.0f, 1.0f}, {3.5f, 2.0f},
      {nan, 1.0f},  {1.0f, inf},   {1e30f, 1.0f}, {-1e30f, -1e30f}};
  // One row of eight warp points per batch. The destination keeps the warp's batch, height and
  // width and takes the source's five channels.
  const BHWC warp_shape(2, 1, static_cast<int>(warps.size()), 2);
  const BHWC dst_shape(2, 1, static_cast<int>(warps.size()), 5);
  OperationDef def;
  def.src_tensors = {Desc(src_shape), Desc(warp_shape)};
  def.dst_tensors = {Desc(dst_shape)};
  absl::StatusOr<GPUOperation> op = CreateResampler(runner_->gpu_info(), def);
  ASSERT_TRUE(op.ok()) << op.status();
  std::vector<float> src(src_shape.DimensionsProduct());
  // Each source value is distinct and exactly representable (0.5 + 0.125i), so a wrong corner or
  // channel shows up as a mismatch.
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0.5f + 0.125f * i;
  std::vector<float> warp;
  for (int b = 0; b < 2; ++b) {
    for (const auto& [x, y] : warps) {
      // The second batch samples a little further right.
      warp.push_back(b == 0 ? x : x + 0.25f);
      warp.push_back(y);
    }
  }
  absl::StatusOr<std::vector<std::vector<float>>> out = runner_->Run(
      std::move(*op), {{def.src_tensors[0], src}, {def.src_tensors[1], warp}},
      def.dst_tensors);
  ASSERT_TRUE(out.ok()) << out.status();
  for (int b = 0; b < 2; ++b) {
    for (size_t p = 0; p < warps.size(); ++p) {
      for (int c = 0; c < 5; ++c) {
        // The coordinates are read back from the warp buffer, so the reference sees the +0.25
        // shift of batch 1.
        const float x = warp[(b * warps.size() + p) * 2];
        const float y = warp[(b * warps.size() + p) * 2 + 1];
        SCOPED_TRACE(absl::StrCat("batch ", b, " warp (", x, ", ", y, ") c ", c));
        EXPECT_NEAR((*out)[0][(b * warps.size() + p) * 5 + c],
                    Sample(src, src_shape, b, x, y, c), 1e-4f);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
