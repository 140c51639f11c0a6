// The window kernels run on the Vulkan device against values worked out on
// the CPU.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/softmax.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::window_run {
namespace {

using Runner = pelkar::SingleOpRunner;
using S = TensorStorageType;
// kInf and kNaN feed the pooling case that mixes negative infinity and NaN into the source.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Builds a FLOAT32 BHWC descriptor for a shape. Storage defaults to a buffer, and tests pass
// TEXTURE_2D for some tensors to mix storages within one kernel.
TensorDescriptor Desc(const BHWC& shape, S storage = S::BUFFER) {
  TensorDescriptor desc(DataType::FLOAT32, storage, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Row-major BHWC flat index, matching how the runner's values are laid out. Example: in 1x4x4x3,
// (0, 1, 2, 2) is ((0 * 4 + 1) * 4 + 2) * 3 + 2 = 20.
int At(const BHWC& s, int b, int y, int x, int c) {
  return ((b * s.h + y) * s.w + x) * s.c + c;
}

// Deterministic values in about [-2, 2].
std::vector<float> Ramp(const BHWC& shape, int seed = 0) {
  // The values repeat every 17 elements in steps of 0.25 from -2 to 2. Example: seed 0 gives -2.0
  // at i = 0 and -0.25 at i = 1. A different seed shifts the sequence.
  std::vector<float> v(shape.DimensionsProduct());
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.25f * static_cast<float>(static_cast<int>((i * 7 + seed) % 17) - 8);
  }
  return v;
}

// Shares one SingleOpRunner, and so one device, across every test in the suite.
class WindowRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<Runner>> runner = Runner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    // Ownership moves to the static pointer, which is deleted in TearDownTestSuite.
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  // Runs `op` over `inputs` (descriptor and values) into `outputs`.
  static std::vector<std::vector<float>> Run(
      std::unique_ptr<GPUOperation> op, const std::vector<Runner::Input>& in,
      const std::vector<TensorDescriptor>& out) {
    absl::StatusOr<std::vector<std::vector<float>>> result =
        runner_->Run(std::move(op), in, out);
    // A failed run records a non-fatal failure and returns no outputs. The callers' ASSERT_EQ on
    // the output count then stops that case.
    EXPECT_TRUE(result.ok()) << result.status();
    return result.ok() ? *result : std::vector<std::vector<float>>();
  }

  static Runner* runner_;
};

Runner* WindowRunTest::runner_ = nullptr;

// One pooling setup: the source shape, the window geometry with prepended (before) and appended
// (after) padding, and a function giving the source value at each flat index.
struct PoolCase {
  std::string name;
  BHWC src;
  HW kernel, strides, before, after;
  std::function<float(int i)> value;
};

// Floor division of the padded extent. Example: the 7x6 "borders cut" source with a 3x3 kernel,
// stride 2 and padding 1+1 gives (7 + 2 - 3) / 2 + 1 = 4 rows and (6 + 2 - 3) / 2 + 1 = 3 columns.
BHWC PooledShape(const PoolCase& c) {
  return BHWC(c.src.b,
              (c.src.h + c.before.h + c.after.h - c.kernel.h) / c.strides.h + 1,
              (c.src.w + c.before.w + c.after.w - c.kernel.w) / c.strides.w + 1,
              c.src.c);
}

// The cases cover windows that overhang every border, sources whose values are all -20000 or
// lower, sources that hold negative infinity and NaN, and a batch-2 source padded only after its
// data.
std::vector<PoolCase> PoolCases() {
  return {
      {"3x3 stride 2, borders cut", BHWC(1, 7, 6, 5), HW(3, 3), HW(2, 2),
       HW(1, 1), HW(1, 1), [](int i) { return 0.5f * ((i * 5) % 23) - 5.0f; }},
      {"below -10000", BHWC(1, 4, 4, 3), HW(2, 2), HW(2, 2), HW(0, 0),
       HW(0, 0), [](int i) { return -20000.0f - 3.0f * ((i * 7) % 11); }},
      {"-inf and NaN", BHWC(1, 4, 4, 4), HW(2, 2), HW(2, 2), HW(0, 0),
       HW(0, 0),
       [](int i) {
         // Indices divisible by 5 are negative infinity. The others divisible by 7 are NaN, for
         // example 7 and 14, while 35 is already negative infinity. All remaining values are 0.25
         // * (i % 9).
         return i % 5 == 0 ? -kInf : i % 7 == 0 ? kNaN : 0.25f * (i % 9);
       }},
      {"batch 2, asymmetric padding", BHWC(2, 5, 5, 6), HW(2, 2), HW(2, 2),
       HW(0, 0), HW(1, 1), [](int i) { return 0.125f * ((i * 3) % 29) - 1.0f; }},
  };
}

// Max pooling with indices writes the maxima to the first destination, a texture, and the window
// index of each maximum to the second, a buffer.
TEST_F(WindowRunTest, MaxPoolingWithIndicesMatchesTheCpu) {
  for (const PoolCase& c : PoolCases()) {
    SCOPED_TRACE(c.name);
    const BHWC dst = PooledShape(c);
    std::vector<float> src(c.src.DimensionsProduct());
    for (size_t i = 0; i < src.size(); ++i) src[i] = c.value(i);
    Pooling2DAttributes attr;
    attr.type = PoolingType::MAX;
    attr.kernel = c.kernel;
    attr.strides = c.strides;
    attr.padding.prepended = c.before;
    attr.padding.appended = c.after;
    attr.output_indices = true;
    OperationDef def;
    def.src_tensors = {Desc(c.src)};
    def.dst_tensors = {Desc(dst, S::TEXTURE_2D), Desc(dst)};
    absl::StatusOr<GPUOperation> op =
        CreatePooling(def, runner_->gpu_info(), attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const auto out = Run(std::make_unique<GPUOperation>(std::move(*op)),
                         {{def.src_tensors[0], src}}, def.dst_tensors);
    ASSERT_EQ(out.size(), 2u);
    for (int b = 0; b < dst.b; ++b) {
      for (int y = 0; y < dst.h; ++y) {
        for (int x = 0; x < dst.w; ++x) {
          for (int ch = 0; ch < dst.c; ++ch) {
            // The CPU reference skips window positions outside the source instead of treating them
            // as padding values. The strict comparison keeps the first maximum met in row-major
            // window order.
            float best = std::numeric_limits<float>::lowest();
            int index = 0;
            for (int ky = 0; ky < c.kernel.h; ++ky) {
              for (int kx = 0; kx < c.kernel.w; ++kx) {
                // The window's top-left corner is the output position times the stride, minus the
                // prepended padding.
                const int sy = y * c.strides.h - c.before.h + ky;
                const int sx = x * c.strides.w - c.before.w + kx;
                if (sy < 0 || sy >= c.src.h || sx < 0 || sx >= c.src.w) continue;
                const float v = src[At(c.src, b, sy, sx, ch)];
                if (v > best) {
                  best = v;
                  // The index counts positions within the window, row by row. Example: in a 2x2
                  // window, row 1 column 0 is index 2.
                  index = ky * c.kernel.w + kx;
                }
              }
            }
            const int i = At(dst, b, y, x, ch);
            // The maxima are compared exactly, because the kernel only selects values and never
            // computes new ones.
            ASSERT_EQ(out[0][i], best) << "at " << b << "," << y << "," << x
                                       << "," << ch;
            // Truncation reads the index back.
            ASSERT_EQ(static_cast<int>(out[1][i]), index);
          }
        }
      }
    }
  }
}

// Average pooling divides by the number of window positions inside the source. Only the two cases
// with padding run here.
TEST_F(WindowRunTest, AveragePoolingCountsOnlyInsidePositions) {
  for (const PoolCase& c : PoolCases()) {
    // In "borders cut", output (0, 0) has window rows and columns -1..1, of which only rows 0..1
    // and columns 0..1 are inside. So n is 4, not 9.
    if (c.name != "3x3 stride 2, borders cut" &&
        c.name != "batch 2, asymmetric padding") {
      continue;
    }
    SCOPED_TRACE(c.name);
    const BHWC dst = PooledShape(c);
    std::vector<float> src(c.src.DimensionsProduct());
    for (size_t i = 0; i < src.size(); ++i) src[i] = c.value(i);
    Pooling2DAttributes attr;
    attr.type = PoolingType::AVERAGE;
    attr.kernel = c.kernel;
    attr.strides = c.strides;
    attr.padding.prepended = c.before;
    attr.padding.appended = c.after;
    OperationDef def;
    // The source is a texture and the destination a buffer here, the opposite of the max-pooling
    // test.
    def.src_tensors = {Desc(c.src, S::TEXTURE_2D)};
    def.dst_tensors = {Desc(dst)};
    absl::StatusOr<GPUOperation> op =
        CreatePooling(def, runner_->gpu_info(), attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const auto out = Run(std::make_unique<GPUOperation>(std::move(*op)),
                         {{def.src_tensors[0], src}}, def.dst_tensors);
    ASSERT_EQ(out.size(), 1u);
    for (int b = 0; b < dst.b; ++b) {
      for (int y = 0; y < dst.h; ++y) {
        for (int x = 0; x < dst.w; ++x) {
          for (int ch = 0; ch < dst.c; ++ch) {
            float sum = 0.0f;
            int n = 0;
            for (int ky = 0; ky < c.kernel.h; ++ky) {
              for (int kx = 0; kx < c.kernel.w; ++kx) {
                const int sy = y * c.strides.h - c.before.h + ky;
                const int sx = x * c.strides.w - c.before.w + kx;
                if (sy < 0 || sy >= c.src.h || sx < 0 || sx >= c.src.w) continue;
                sum += src[At(c.src, b, sy, sx, ch)];
                ++n;
              }
            }
            ASSERT_NEAR(out[0][At(dst, b, y, x, ch)], sum / n, 1e-5f);
          }
        }
      }
    }
  }
  // A window with no position inside the source averages to zero.
  Pooling2DAttributes attr;
  attr.type = PoolingType::AVERAGE;
  // A 1x1 window with stride 1 and one appended row and column turns a 2x2 source into 3x3. The
  // last row and last column have no inside position.
  attr.kernel = HW(1, 1);
  attr.strides = HW(1, 1);
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(1, 1);
  OperationDef def;
  def.src_tensors = {Desc(BHWC(1, 2, 2, 1), S::TEXTURE_2D)};
  def.dst_tensors = {Desc(BHWC(1, 3, 3, 1), S::TEXTURE_2D)};
  absl::StatusOr<GPUOperation> op = CreatePooling(def, runner_->gpu_info(), attr);
  ASSERT_TRUE(op.ok()) << op.status();
  const auto out = Run(std::make_unique<GPUOperation>(std::move(*op)),
                       {{def.src_tensors[0], {1.0f, 2.0f, 3.0f, 4.0f}}},
                       def.dst_tensors);
  ASSERT_EQ(out.size(), 1u);
  // Each inside value passes through unchanged, and the five outside windows give 0.
  EXPECT_EQ(out[0], (std::vector<float>{1, 2, 0, 3, 4, 0, 0, 0, 0}));
}

// Max unpooling writes each pooled value at the position its index selects in its window. Every
// other position stays zero.
TEST_F(WindowRunTest, MaxUnpoolingScattersToTheIndexedPosition) {
  struct Case {
    std::string name;
    BHWC pooled, dst;
    HW kernel, strides, before;
  };
  // The cases cover stride equal to the kernel, prepended padding that pushes the first windows
  // above and left of the destination, and stride 3 over a 2x2 kernel, which leaves gaps no window
  // reaches.
  for (const Case& c : std::vector<Case>{
           {"2x2 stride 2", BHWC(2, 2, 3, 5), BHWC(2, 4, 6, 5), HW(2, 2),
            HW(2, 2), HW(0, 0)},
           {"2x2 stride 2, prepended padding", BHWC(1, 3, 3, 3),
            BHWC(1, 5, 5, 3), HW(2, 2), HW(2, 2), HW(1, 1)},
           {"kernel 2 stride 3", BHWC(1, 2, 2, 4), BHWC(1, 6, 6, 4), HW(2, 2),
            HW(3, 3), HW(0, 0)},
       }) {
    SCOPED_TRACE(c.name);
    const int n = c.pooled.DimensionsProduct();
    std::vector<float> values(n), indices(n);
    for (int i = 0; i < n; ++i) {
      // Distinct values 1, 2, 3 and so on show which pooled element landed where.
      values[i] = 1.0f + i;
      // The added 0.1 makes the kernel truncate the index. Example: with a 2x2 kernel, i = 1 gives
      // 3.1, which is index 3, the window's bottom-right.
      indices[i] = static_cast<float>((i * 3) % (c.kernel.h * c.kernel.w)) + 0.1f;
    }
    MaxUnpooling2DAttributes attr;
    attr.kernel = c.kernel;
    attr.strides = c.strides;
    attr.padding.prepended = c.before;
    attr.padding.appended = HW(0, 0);
    OperationDef def;
    // The values sit in a buffer and the indices in a texture.
    def.src_tensors = {Desc(c.pooled), Desc(c.pooled, S::TEXTURE_2D)};
    def.dst_tensors = {Desc(c.dst)};
    absl::StatusOr<GPUOperation> op =
        CreateMaxUnpooling(runner_->gpu_info(), def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const auto out = Run(std::make_unique<GPUOperation>(std::move(*op)),
                         {{def.src_tensors[0], values}, {def.src_tensors[1], indices}},
                         def.dst_tensors);
    ASSERT_EQ(out.size(), 1u);
    // The CPU's scatter.
    std::vector<float> want(c.dst.DimensionsProduct(), 0.0f);
    for (int b = 0; b < c.pooled.b; ++b) {
      for (int y = 0; y < c.pooled.h; ++y) {
        for (int x = 0; x < c.pooled.w; ++x) {
          for (int ch = 0; ch < c.pooled.c; ++ch) {
            const int i = At(c.pooled, b, y, x, ch);
            const int index = static_cast<int>(indices[i]);
            // The window origin is computed as in pooling. The index's row is index / kernel.w and
            // its column index % kernel.w.
            const int dy = y * c.strides.h - c.before.h + index / c.kernel.w;
            const int dx = x * c.strides.w - c.before.w + index % c.kernel.w;
            // With prepended padding 1, the first window starts at row and column -1, so indices
            // that point there are dropped.
            if (dy < 0 || dy >= c.dst.h || dx < 0 || dx >= c.dst.w) continue;
            want[At(c.dst, b, dy, dx, ch)] = values[i];
          }
        }
      }
    }
    // The comparison is exact, because scattering only copies values.
    EXPECT_EQ(out[0], want);
    // With no prepended padding, the appended padding, which is zero, equals it, and the
    // overwritten kernel would give the same output.
    if (c.before.h == 0 && c.before.w == 0) continue;
    // Planted fault: windows placed by the appended padding (none here)
    // scatter to the wrong positions.
    absl::StatusOr<GPUOperation> faulty =
        CreateMaxUnpooling(runner_->gpu_info(), def, attr);
    ASSERT_TRUE(faulty.ok()) << faulty.status();
    // The kernel's padding_x and padding_y arguments are replaced with the appended padding, 0.
    // The output must then differ from the reference, which shows that the comparison above
    // depends on the prepended padding.
    ASSERT_TRUE(faulty->args_.SetInt("padding_x", attr.padding.appended.w).ok());
    ASSERT_TRUE(faulty->args_.SetInt("padding_y", attr.padding.appended.h).ok());
    const auto wrong =
        Run(std::make_unique<GPUOperation>(std::move(*faulty)),
            {{def.src_tensors[0], values}, {def.src_tensors[1], indices}},
            def.dst_tensors);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_NE(wrong[0], want);
  }
}

// Resize is checked on 18 cases: two sampling types, three corner modes, and three shape pairs
// covering upscaling, 4-to-2 downscaling and a 1x1 source.
TEST_F(WindowRunTest, ResizeRows) {
  struct Case {
    std::string name;
    SamplingType type;
    bool align_corners, half_pixel_centers;
    BHWC src, dst;
  };
  std::vector<Case> cases;
  for (SamplingType type : {SamplingType::NEAREST, SamplingType::BILINEAR}) {
    for (const auto& [align, half] :
         {std::pair{false, false}, std::pair{true, false},
          std::pair{false, true}}) {
      const std::string name = absl::StrCat(
          type == SamplingType::NEAREST ? "nearest" : "bilinear",
          align ? " aligned" : "", half ? " half-pixel" : "");
      cases.push_back({name + " up", type, align, half, BHWC(2, 3, 2, 5),
                       BHWC(2, 5, 4, 5)});
      cases.push_back({name + " 4 to 2", type, align, half, BHWC(1, 4, 4, 3),
                       BHWC(1, 2, 2, 3)});
      cases.push_back({name + " from 1x1", type, align, half, BHWC(1, 1, 1, 6),
                       BHWC(1, 3, 2, 6)});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resize2DAttributes attr;
    attr.type = c.type;
    attr.align_corners = c.align_corners;
    attr.half_pixel_centers = c.half_pixel_centers;
    OperationDef def;
    def.src_tensors = {Desc(c.src)};
    def.dst_tensors = {Desc(c.dst)};
    const std::vector<float> src = Ramp(c.src);
    const auto out = Run(std::make_unique<Resize>(CreateResize(def, attr)),
                         {{def.src_tensors[0], src}}, def.dst_tensors);
    ASSERT_EQ(out.size(), 1u);
    // The scales come from the same CalculateResizeScale that the attributes configure, so the
    // reference follows the corner mode through them.
    const float sx = CalculateResizeScale(c.src.w, c.dst.w, attr);
    const float sy = CalculateResizeScale(c.src.h, c.dst.h, attr);
    const float offset = c.half_pixel_centers ? 0.5f : 0.0f;
    for (int b = 0; b < c.dst.b; ++b) {
      for (int y = 0; y < c.dst.h; ++y) {
        for (int x = 0; x < c.dst.w; ++x) {
          // fx and fy are the source coordinates that the destination pixel maps to, shifted by
          // half a pixel in half-pixel mode.
          const float fx = (x + offset) * sx;
          const float fy = (y + offset) * sy;
          for (int ch = 0; ch < c.dst.c; ++ch) {
            float want;
            if (c.type == SamplingType::NEAREST) {
              // Nearest sampling truncates the coordinate, which is never negative here, after
              // adding 0.5 in aligned mode. It then clamps to the last row or column.
              const float r = c.align_corners ? 0.5f : 0.0f;
              const int ix = std::min(static_cast<int>(fx + r), c.src.w - 1);
              const int iy = std::min(static_cast<int>(fy + r), c.src.h - 1);
              want = src[At(c.src, b, iy, ix, ch)];
            } else {
              // Bilinear sampling removes the half-pixel shift again before taking the floor. A
              // coordinate below zero then floors to -1 and is clamped to row or column 0.
              const float bx = fx - offset, by = fy - offset;
              const int x0 = static_cast<int>(std::floor(bx));
              const int y0 = static_cast<int>(std::floor(by));
              const float tx = bx - x0, ty = by - y0;
              // Neighbours are clamped to the edges. From a 1x1 source, all four neighbours are
              // the single pixel, so every output equals it.
              const auto v = [&](int yy, int xx) {
                return src[At(c.src, b, std::clamp(yy, 0, c.src.h - 1),
                              std::clamp(xx, 0, c.src.w - 1), ch)];
              };
              const float top = v(y0, x0) * (1 - tx) + v(y0, x0 + 1) * tx;
              const float bottom =
                  v(y0 + 1, x0) * (1 - tx) + v(y0 + 1, x0 + 1) * tx;
              want = top * (1 - ty) + bottom * ty;
            }
            ASSERT_NEAR(out[0][At(c.dst, b, y, x, ch)], want, 1e-5f)
                << "at " << b << "," << y << "," << x << "," << ch;
          }
        }
      }
    }
  }
}

// Softmax over the channels of each pixel. The pixel's maximum is subtracted before
// exponentiating, and the sum is kept in double.
std::vector<float> CpuSoftmax(const BHWC& shape, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (int p = 0; p < shape.b * shape.h * shape.w; ++p) {
    const float* x = &in[p * shape.c];
    const float m = *std::max_element(x, x + shape.c);
    double sum = 0.0;
    for (int c = 0; c < shape.c; ++c) sum += std::exp(x[c] - m);
    for (int c = 0; c < shape.c; ++c) {
      out[p * shape.c + c] = static_cast<float>(std::exp(x[c] - m) / sum);
    }
  }
  return out;
}

// Both softmax kernels run against the CPU. Channel counts from 1 to 1001 are tried on a single
// pixel and on a 3x11 batch-2 image, plus four larger shapes.
TEST_F(WindowRunTest, SoftmaxBothKernelsMatchTheCpu) {
  struct Case {
    BHWC shape;
    S storage;
  };
  std::vector<Case> cases;
  for (int c : {1, 3, 4, 5, 13, 1000, 1001}) {
    cases.push_back({BHWC(1, 1, 1, c), S::BUFFER});
    // The spatial cases with an odd channel count use textures, the others buffers.
    cases.push_back({BHWC(2, 3, 11, c), c % 2 ? S::TEXTURE_2D : S::BUFFER});
  }
  cases.push_back({BHWC(1, 2, 4, 8191), S::BUFFER});
  cases.push_back({BHWC(1, 2, 4, 8192), S::BUFFER});
  cases.push_back({BHWC(1, 4, 8, 1024), S::BUFFER});
  cases.push_back({BHWC(2, 3, 5, 300), S::TEXTURE_2D});
  for (const Case& c : cases) {
    // UseGeneralSoftmax picks the kernel, and the trace names the kernel that ran.
    const bool general = UseGeneralSoftmax(c.shape);
    SCOPED_TRACE(absl::StrCat(c.shape.b, "x", c.shape.h, "x", c.shape.w, "x",
                              c.shape.c, general ? " general" : " 1x1"));
    OperationDef def;
    def.src_tensors = {Desc(c.shape, c.storage)};
    def.dst_tensors = {Desc(c.shape, c.storage)};
    // Seeding with the channel count gives each case its own values.
    std::vector<float> in = Ramp(c.shape, c.shape.c);
    // A large channel value: every exponent stays at or below zero.
    in[in.size() / 2] = 80.0f;
    const GpuInfo& gpu = runner_->gpu_info();
    std::unique_ptr<GPUOperation> op;
    if (general) {
      op = std::make_unique<Softmax>(CreateSoftmax(def, gpu, c.shape, {}));
    } else {
      op = std::make_unique<Softmax1x1>(CreateSoftmax1x1(def, gpu, c.shape, {}));
    }
    const auto out = Run(std::move(op), {{def.src_tensors[0], in}},
                         def.dst_tensors);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> want = CpuSoftmax(c.shape, in);
    for (size_t i = 0; i < want.size(); ++i) {
      // The tolerance is 1e-6 absolute plus 1e-5 relative. Example: an expected 0.5 allows 1e-6 +
      // 5e-6 = 6e-6.
      ASSERT_NEAR(out[0][i], want[i], 1e-6f + 1e-5f * want[i]) << "at " << i;
    }
  }
}

// The CPU's reduction of `in` (plus `in2` when given) over `axes`.
std::vector<float> CpuReduce(const BHWC& s, const std::vector<float>& in,
                             const std::vector<float>& in2,
                             const std::set<Axis>& axes, OperationType type,
                             BHWC* out_shape) {
  // Each reduced axis collapses to 1. Example: {HEIGHT, WIDTH} on 2x3x5x6 gives 2x1x1x6.
  BHWC o = s;
  if (axes.count(Axis::BATCH)) o.b = 1;
  if (axes.count(Axis::HEIGHT)) o.h = 1;
  if (axes.count(Axis::WIDTH)) o.w = 1;
  if (axes.count(Axis::CHANNELS)) o.c = 1;
  *out_shape = o;
  // The accumulator starts at 1 for product, at -1e300 for maximum, at 1e300 for minimum, and at 0
  // for sum and mean.
  const double init = type == OperationType::REDUCE_PRODUCT ? 1.0
                      : type == OperationType::REDUCE_MAXIMUM ? -1e300
                      : type == OperationType::REDUCE_MINIMUM ? 1e300
                                                               : 0.0;
  std::vector<double> acc(o.DimensionsProduct(), init);
  for (int b = 0; b < s.b; ++b) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int c = 0; c < s.c; ++c) {
          double v = in[At(s, b, y, x, c)];
          // With two inputs, the sources are added element by element before reducing.
          if (!in2.empty()) v += in2[At(s, b, y, x, c)];
          // On a collapsed axis, min(..., 0) maps every source coordinate to 0. Other axes keep
          // their coordinate, so each source element lands in its output cell.
          double& a = acc[At(o, std::min(b, o.b - 1), std::min(y, o.h - 1),
                             std::min(x, o.w - 1), std::min(c, o.c - 1))];
          switch (type) {
            case OperationType::REDUCE_PRODUCT: a *= v; break;
            case OperationType::REDUCE_MAXIMUM: a = std::max(a, v); break;
            case OperationType::REDUCE_MINIMUM: a = std::min(a, v); break;
            default: a += v; break;
          }
        }
      }
    }
  }
  // per is the number of source elements behind each output. Example: 2x3x5x6 reduced over height
  // and width gives 180 / 12 = 15.
  const double per = static_cast<double>(s.DimensionsProduct()) /
                     o.DimensionsProduct();
  std::vector<float> out;
  for (double a : acc) {
    out.push_back(static_cast<float>(type == OperationType::MEAN ? a / per : a));
  }
  return out;
}

// Runs 100 reductions: five axis sets, five types, two shapes, and one or two inputs each.
TEST_F(WindowRunTest, ReductionsOverEveryAxisSet) {
  const std::vector<std::set<Axis>> axis_sets = {
      {Axis::CHANNELS},
      {Axis::HEIGHT, Axis::WIDTH},
      {Axis::HEIGHT},
      {Axis::WIDTH},
      {Axis::HEIGHT, Axis::WIDTH, Axis::CHANNELS}};
  const std::vector<OperationType> types = {
      OperationType::MEAN, OperationType::REDUCE_SUM,
      OperationType::REDUCE_PRODUCT, OperationType::REDUCE_MAXIMUM,
      OperationType::REDUCE_MINIMUM};
  // 6 channels: a slice with masked lanes; 48x40 reaches work-group
  // reduction over height and width.
  for (const BHWC& shape : {BHWC(2, 3, 5, 6), BHWC(1, 48, 40, 6)}) {
    for (const std::set<Axis>& axes : axis_sets) {
      for (OperationType type : types) {
        for (bool two_inputs : {false, true}) {
          SCOPED_TRACE(absl::StrCat(ToString(type), " over ", axes.size(),
                                    " axes (first ",
                                    static_cast<int>(*axes.begin()), ") of ",
                                    shape.h, "x", shape.w,
                                    two_inputs ? ", two inputs" : ""));
          std::vector<float> a = Ramp(shape, 3), b;
          // Product inputs stay between 1 and 1.006, so products over thousands of elements stay
          // finite.
          if (type == OperationType::REDUCE_PRODUCT) {
            for (size_t i = 0; i < a.size(); ++i) {
              a[i] = 1.0f + 0.001f * static_cast<float>(i % 7);
            }
          } else if (type == OperationType::REDUCE_MAXIMUM) {
            // Every value is negative, so a maximum that started at zero would not match.
            for (float& v : a) v -= 5.0f;  // negative everywhere
          }
          if (two_inputs) {
            b = Ramp(shape, 5);
            for (float& v : b) {
              // For product, the second input is scaled to about 0.001 in size, so the summed
              // factors stay close to 1. Otherwise it is shifted down by 3.
              v = type == OperationType::REDUCE_PRODUCT ? 0.0005f * v : v - 3.0f;
            }
          }
          BHWC out_shape;
          const std::vector<float> want =
              CpuReduce(shape, a, b, axes, type, &out_shape);
          OperationDef def;
          // The first source is a texture, the second a buffer, and the destination a buffer.
          def.src_tensors = {Desc(shape, S::TEXTURE_2D)};
          if (two_inputs) def.src_tensors.push_back(Desc(shape));
          def.dst_tensors = {Desc(out_shape)};
          const GpuInfo& gpu = runner_->gpu_info();
          Reduce op = two_inputs
                          ? Create2InputReduce(axes, shape, type, def, gpu)
                          : CreateReduce(axes, shape, type, def, gpu);
          std::vector<Runner::Input> in = {{def.src_tensors[0], a}};
          if (two_inputs) in.push_back({def.src_tensors[1], b});
          const auto out = Run(std::make_unique<Reduce>(std::move(op)), in,
                               def.dst_tensors);
          ASSERT_EQ(out.size(), 1u);
          ASSERT_EQ(out[0].size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            // The tolerance is relative, 1e-4 times (1 + |want|), because sums and products over
            // thousands of elements build up float rounding.
            ASSERT_NEAR(out[0][i], want[i], 1e-4f * (1.0f + std::fabs(want[i])))
                << "at " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::window_run
