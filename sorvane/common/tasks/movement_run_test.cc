// The data-movement kernels run on the Vulkan device against the positions
// worked out on the CPU; the lanes past a destination's channels are read
// back from the storage.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/concat.h"
#include "sorvane/common/tasks/cumsum.h"
#include "sorvane/common/tasks/gather.h"
#include "sorvane/common/tasks/one_hot.h"
#include "sorvane/common/tasks/padding.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/select_v2.h"
#include "sorvane/common/tasks/space_to_depth.h"
#include "sorvane/common/tasks/split.h"
#include "sorvane/common/tasks/strided_slice.h"
#include "sorvane/common/tasks/tile.h"
#include "sorvane/common/tasks/transpose.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

using Runner = pelkar::SingleOpRunner;
using S = TensorStorageType;

// Every tensor in these tests is float32 in BHWC layout, on buffer storage unless a storage type
// is passed in.
TensorDescriptor MovementDesc(const BHWC& shape, S storage = S::BUFFER) {
  TensorDescriptor desc(DataType::FLOAT32, storage, Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Dense BHWC offset. For shape (2, 2, 3, 5) and b 1, y 0, x 2, c 3: ((1*2 + 0)*3 + 2)*5 + 3 = 43.
int MovementIndex(const BHWC& s, int b, int y, int x, int c) {
  return ((b * s.h + y) * s.w + x) * s.c + c;
}

// Distinct values: element i is 1 + i / 8.
std::vector<float> MovementRamp(const BHWC& shape, float base = 1.0f) {
  // Steps of 0.125 are exact in float at these sizes, so the exact ASSERT_EQ comparisons below can
  // hold after pure data movement.
  std::vector<float> v(shape.DimensionsProduct());
  for (size_t i = 0; i < v.size(); ++i) v[i] = base + 0.125f * i;
  return v;
}

// Each destination element from its coordinates: a value, or nullopt for
// zero.
using MovementExpected = std::function<float(int b, int y, int x, int c)>;

// A NaN expectation only needs NaN back; any other value must match exactly. The first mismatch
// ends this call, so one broken kernel does not flood the log.
void ExpectEveryElement(const std::vector<float>& out, const BHWC& shape,
                        const MovementExpected& want) {
  for (int b = 0; b < shape.b; ++b) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int c = 0; c < shape.c; ++c) {
          const float w = want(b, y, x, c);
          const float got = out[MovementIndex(shape, b, y, x, c)];
          if (std::isnan(w)) {
            EXPECT_TRUE(std::isnan(got));
          } else {
            ASSERT_EQ(got, w)
                << "at b " << b << " y " << y << " x " << x << " c " << c;
          }
        }
      }
    }
  }
}

class MovementRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<Runner>> runner = Runner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  // Runs `op` on dense inputs; outputs dense.
  static std::vector<std::vector<float>> Run(
      std::unique_ptr<GPUOperation> op, const OperationDef& def,
      const std::vector<std::vector<float>>& values) {
    // Values pair with source descriptors by position, so `values` may not be longer than
    // def.src_tensors.
    std::vector<Runner::Input> inputs;
    for (size_t i = 0; i < values.size(); ++i) {
      inputs.push_back({def.src_tensors[i], values[i]});
    }
    absl::StatusOr<std::vector<std::vector<float>>> out =
        runner_->Run(std::move(op), inputs, def.dst_tensors);
    // EXPECT rather than ASSERT lets this return a value; on failure it returns an empty list,
    // which the callers' ASSERT_EQ on the output count then catches.
    EXPECT_TRUE(out.ok()) << out.status();
    return out.ok() ? *out : std::vector<std::vector<float>>();
  }

  // The lanes of output `i` past its channels, as stored.
  static std::vector<float> TailLanes(size_t i) {
    // Reads the runner's outputs from the latest run, so this must follow the Run whose tails are
    // being checked.
    absl::StatusOr<std::vector<float>> tail =
        pelkar::PaddingLanes(runner_->last_outputs().at(i));
    EXPECT_TRUE(tail.ok()) << tail.status();
    return tail.ok() ? *tail : std::vector<float>();
  }

  // Lanes past the real channels of each of the first `outputs` outputs must read back as 0.
  static void ExpectZeroTails(size_t outputs) {
    for (size_t i = 0; i < outputs; ++i) {
      EXPECT_THAT(TailLanes(i), ::testing::Each(0.0f)) << "output " << i;
    }
  }

  static Runner* runner_;
};

Runner* MovementRunTest::runner_ = nullptr;

// Moves a concrete operation onto the heap as the unique_ptr<GPUOperation> that Run takes
// ownership of.
template <typename T>
std::unique_ptr<GPUOperation> OwnKernel(T op) {
  return std::make_unique<T>(std::move(op));
}

TEST_F(MovementRunTest, ConcatAlongChannels) {
  // The channel lists cover aligned, ragged and equal splits and three sources; the trace names
  // only the first two counts.
  for (const std::vector<int>& channels :
       std::vector<std::vector<int>>{{4, 8}, {3, 5}, {3, 3}, {1, 13, 4}}) {
    for (int batch : {1, 2}) {
      SCOPED_TRACE(absl::StrCat("channels ", channels[0], ", ", channels[1],
                                " batch ", batch));
      OperationDef def;
      std::vector<std::vector<float>> values;
      int total = 0;
      for (size_t i = 0; i < channels.size(); ++i) {
        const BHWC s(batch, 2, 3, channels[i]);
        def.src_tensors.push_back(MovementDesc(s));
        // Source i starts at 100*(i+1), so each output value shows which source it came from.
        values.push_back(MovementRamp(s, 100.0f * (i + 1)));
        total += channels[i];
      }
      const BHWC dst(batch, 2, 3, total);
      def.dst_tensors = {MovementDesc(dst)};
      absl::StatusOr<GPUOperation> op =
          CreateConcatZ(def, channels, runner_->gpu_info());
      ASSERT_TRUE(op.ok()) << op.status();
      const auto out = Run(OwnKernel(std::move(*op)), def, values);
      ASSERT_EQ(out.size(), 1u);
      ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) {
        // Walks through the source channel counts to find the owning source: with {3, 5} and c =
        // 4, c drops to 1 at source 1.
        size_t i = 0;
        while (c >= channels[i]) c -= channels[i++];
        return values[i][MovementIndex(BHWC(batch, 2, 3, channels[i]), b, y, x,
                                       c)];
      });
      // Channels past the total must be written as zero, not left over from either source.
      ExpectZeroTails(1);
    }
  }
}

TEST_F(MovementRunTest, ConcatAlongWidthHeightAndBatch) {
  struct Case {
    Axis axis;
    std::vector<BHWC> sources;
    BHWC dst;
  };
  // In the second case the sources fill only columns 0 to 7 of 10, and columns 8 and 9 must come
  // out zero.
  const std::vector<Case> cases = {
      {Axis::WIDTH, {BHWC(1, 2, 3, 5), BHWC(1, 2, 5, 5)}, BHWC(1, 2, 8, 5)},
      // Longer than the sources: the rest is zero.
      {Axis::WIDTH, {BHWC(2, 2, 3, 3), BHWC(2, 2, 5, 3)}, BHWC(2, 2, 10, 3)},
      {Axis::HEIGHT, {BHWC(2, 1, 2, 4), BHWC(2, 3, 2, 4)}, BHWC(2, 4, 2, 4)},
      {Axis::BATCH, {BHWC(1, 2, 2, 5), BHWC(2, 2, 2, 5)}, BHWC(3, 2, 2, 5)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(
        absl::StrCat("axis ", ToString(k.axis), " to ", k.dst.w, " wide"));
    OperationDef def;
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < k.sources.size(); ++i) {
      def.src_tensors.push_back(MovementDesc(k.sources[i]));
      values.push_back(MovementRamp(k.sources[i], 100.0f * (i + 1)));
    }
    def.dst_tensors = {MovementDesc(k.dst)};
    ConcatAttributes attr;
    attr.axis = k.axis;
    const auto out = Run(OwnKernel(CreateConcatXY(def, attr)), def, values);
    ASSERT_EQ(out.size(), 1u);
    ExpectEveryElement(out[0], k.dst, [&](int b, int y, int x, int c) -> float {
      // Points at the lambda's own copy of the concat coordinate, so subtracting extents below
      // moves it into the source's range before indexing. With widths 3 and 5 and x = 4, source 0
      // is passed and x becomes 1 in source 1.
      int* coord = k.axis == Axis::WIDTH    ? &x
                   : k.axis == Axis::HEIGHT ? &y
                                            : &b;
      for (size_t i = 0; i < k.sources.size(); ++i) {
        const BHWC& s = k.sources[i];
        const int extent = k.axis == Axis::WIDTH    ? s.w
                           : k.axis == Axis::HEIGHT ? s.h
                                                    : s.b;
        if (*coord < extent) return values[i][MovementIndex(s, b, y, x, c)];
        *coord -= extent;
      }
      // Past the last source, as in the 10-wide case, the destination holds zero.
      return 0.0f;
    });
  }
}

// The reflection of x into [0, size) without repeating the edge, clamped.
int Reflected(int x, int size) {
  // Reflects about the last element: for size 3, x = -2 gives t = 0 and index 2, x = 3 gives t = 1
  // and index 1. For x = 5, t = 3 gives -1, clamped to 0; size 1 always gives 0.
  const int t = std::abs(x) - size + 1;
  return std::clamp(size - 1 - std::abs(t), 0, size - 1);
}

TEST_F(MovementRunTest, Padding) {
  struct Case {
    const char* name;
    PaddingContentType type;
    BHWC src, before, after;
  };
  const auto zeros = PaddingContentType::ZEROS;
  const auto mirror = PaddingContentType::REFLECT;
  const std::vector<Case> cases = {
      {"spatial", zeros, BHWC(1, 2, 2, 3), BHWC(0, 1, 1, 0), BHWC(0, 1, 1, 0)},
      {"batch", zeros, BHWC(2, 2, 2, 4), BHWC(1, 0, 0, 0), BHWC(2, 0, 0, 0)},
      {"channels 1 and 2 on 3", zeros, BHWC(1, 2, 2, 3), BHWC(0, 0, 0, 1),
       BHWC(0, 0, 0, 2)},
      {"4 before 3", zeros, BHWC(1, 2, 2, 3), BHWC(0, 0, 0, 4),
       BHWC(0, 0, 0, 0)},
      {"4 before 3, 2 after", zeros, BHWC(1, 2, 2, 3), BHWC(0, 0, 0, 4),
       BHWC(0, 0, 0, 2)},
      {"4 before 8", zeros, BHWC(2, 2, 2, 8), BHWC(0, 0, 0, 4),
       BHWC(0, 0, 0, 1)},
      {"reflect width", mirror, BHWC(1, 2, 3, 5), BHWC(0, 0, 2, 0),
       BHWC(0, 0, 2, 0)},
      {"reflect channels", mirror, BHWC(1, 2, 2, 5), BHWC(0, 0, 0, 2),
       BHWC(0, 0, 0, 3)},
      {"reflect batch", mirror, BHWC(3, 2, 2, 4), BHWC(1, 0, 0, 0),
       BHWC(1, 0, 0, 0)},
      // Paddings not below the size and an extent of 1 stay inside.
      {"reflect beyond the size", mirror, BHWC(1, 1, 2, 3), BHWC(0, 3, 4, 0),
       BHWC(0, 2, 3, 0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PadAttributes attr;
    attr.type = k.type;
    attr.prepended = k.before;
    attr.appended = k.after;
    // Each destination axis is the source's plus both paddings.
    const BHWC dst(
        k.src.b + k.before.b + k.after.b, k.src.h + k.before.h + k.after.h,
        k.src.w + k.before.w + k.after.w, k.src.c + k.before.c + k.after.c);
    OperationDef def;
    def.src_tensors = {MovementDesc(k.src)};
    def.dst_tensors = {MovementDesc(dst)};
    const std::vector<float> src = MovementRamp(k.src);
    const auto out = Run(OwnKernel(CreatePadding(def, attr)), def, {src});
    ASSERT_EQ(out.size(), 1u);
    ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) -> float {
      // Shifting by the prepended amounts gives the source coordinate, negative or past the end
      // inside the padding.
      int sb = b - k.before.b, sy = y - k.before.h, sx = x - k.before.w,
          sc = c - k.before.c;
      // Reflection maps every coordinate into the source, so mirror padding never produces a zero;
      // only the zeros type returns 0 out of range.
      if (k.type == mirror) {
        sb = Reflected(sb, k.src.b);
        sy = Reflected(sy, k.src.h);
        sx = Reflected(sx, k.src.w);
        sc = Reflected(sc, k.src.c);
      } else if (sb < 0 || sb >= k.src.b || sy < 0 || sy >= k.src.h || sx < 0 ||
                 sx >= k.src.w || sc < 0 || sc >= k.src.c) {
        return 0.0f;
      }
      return src[MovementIndex(k.src, sb, sy, sx, sc)];
    });
    ExpectZeroTails(1);
  }
}

// Destination element of the linear index in BHWC order.
TEST_F(MovementRunTest, ReshapeBothForms) {
  struct Case {
    BHWC src, dst;
  };
  // Each pair holds the same element count: 2*2*3*3 = 36 = 1*3*4*3.
  const std::vector<Case> cases = {{BHWC(1, 2, 3, 5), BHWC(1, 3, 2, 5)},
                                   {BHWC(2, 2, 3, 3), BHWC(1, 3, 4, 3)},
                                   {BHWC(1, 1, 1, 13), BHWC(1, 1, 13, 1)},
                                   {BHWC(1, 4, 4, 8), BHWC(1, 2, 8, 8)},
                                   {BHWC(2, 1, 4, 4), BHWC(1, 2, 2, 8)}};
  for (const Case& k : cases) {
    for (bool x4 : {false, true}) {
      // The x4 form runs only when both channel counts are multiples of 4, which holds for the
      // last two cases.
      if (x4 && (k.src.c % 4 != 0 || k.dst.c % 4 != 0)) continue;
      SCOPED_TRACE(absl::StrCat(k.src.c, " to ", k.dst.c, x4 ? " x4" : ""));
      OperationDef def;
      def.src_tensors = {MovementDesc(k.src)};
      def.dst_tensors = {MovementDesc(k.dst)};
      const std::vector<float> src = MovementRamp(k.src);
      std::unique_ptr<GPUOperation> op =
          x4 ? OwnKernel(CreateReshapex4(def)) : OwnKernel(CreateReshape(def));
      const auto out = Run(std::move(op), def, {src});
      ASSERT_EQ(out.size(), 1u);
      // Reshape keeps the dense BHWC order, so the output must equal the input element for
      // element.
      EXPECT_EQ(out[0], src);
      ExpectZeroTails(1);
    }
  }
}

TEST_F(MovementRunTest, TransposeByPermutation) {
  const BHWC src_shape(2, 3, 4, 5);
  // Entry j names the source axis that feeds destination axis j: (0, 3, 1, 2) turns (2, 3, 4, 5)
  // into (2, 5, 3, 4).
  const std::vector<BHWC> perms = {BHWC(0, 2, 1, 3), BHWC(0, 3, 1, 2),
                                   BHWC(0, 1, 3, 2), BHWC(3, 1, 2, 0),
                                   BHWC(2, 0, 1, 3), BHWC(1, 0, 2, 3)};
  const std::vector<float> src = MovementRamp(src_shape);
  for (const BHWC& perm : perms) {
    SCOPED_TRACE(absl::StrCat("perm ", perm.b, perm.h, perm.w, perm.c));
    const int in[4] = {src_shape.b, src_shape.h, src_shape.w, src_shape.c};
    const int p[4] = {perm.b, perm.h, perm.w, perm.c};
    const BHWC dst(in[p[0]], in[p[1]], in[p[2]], in[p[3]]);
    OperationDef def;
    def.src_tensors = {MovementDesc(src_shape)};
    def.dst_tensors = {MovementDesc(dst)};
    TransposeAttributes attr;
    attr.perm = perm;
    const auto out = Run(OwnKernel(CreateTranspose(def, attr)), def, {src});
    ASSERT_EQ(out.size(), 1u);
    ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) {
      const int d[4] = {b, y, x, c};
      int s[4];
      // Inverts the permutation: destination coordinate j is the source coordinate on axis p[j].
      for (int j = 0; j < 4; ++j) s[p[j]] = d[j];
      return src[MovementIndex(src_shape, s[0], s[1], s[2], s[3])];
    });
    ExpectZeroTails(1);
  }
}

TEST_F(MovementRunTest, Tile) {
  // Each destination extent is a multiple of the source's, so every source element repeats whole
  // times.
  for (const auto& shapes : std::vector<std::pair<BHWC, BHWC>>{
           {BHWC(1, 2, 3, 4), BHWC(2, 4, 9, 8)},
           {BHWC(1, 2, 3, 5), BHWC(1, 4, 9, 10)},
           {BHWC(2, 1, 2, 3), BHWC(2, 2, 2, 9)}}) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const BHWC& src_shape = shapes.first;
    const BHWC& dst = shapes.second;
    SCOPED_TRACE(absl::StrCat(src_shape.c, " channels to ", dst.c));
    OperationDef def;
    def.src_tensors = {MovementDesc(src_shape)};
    def.dst_tensors = {MovementDesc(dst)};
    const std::vector<float> src = MovementRamp(src_shape);
    // The third argument is true exactly when the source channels fill whole slices.
    const auto out =
        Run(OwnKernel(CreateTile(def.src_tensors[0], def.dst_tensors[0],
                                 src_shape.c % 4 == 0)),
            def, {src});
    ASSERT_EQ(out.size(), 1u);
    ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) {
      // Tiling repeats the source, so each coordinate wraps modulo the source extent.
      return src[MovementIndex(src_shape, b % src_shape.b, y % src_shape.h,
                               x % src_shape.w, c % src_shape.c)];
    });
    ExpectZeroTails(1);
  }
}

TEST_F(MovementRunTest, SpaceToDepthAndBack) {
  // Channel counts 1, 3 and 5 make the packed channels cross slice boundaries; 4 keeps them
  // aligned.
  for (int block : {2, 3}) {
    for (int channels : {1, 3, 4, 5}) {
      SCOPED_TRACE(absl::StrCat("block ", block, " C ", channels));
      const BHWC space(2, 2 * block, 3 * block, channels);
      const BHWC depth(2, 2, 3, channels * block * block);
      SpaceToDepthAttributes attr;
      attr.block_size = block;
      OperationDef to_depth;
      to_depth.src_tensors = {MovementDesc(space)};
      to_depth.dst_tensors = {MovementDesc(depth)};
      const std::vector<float> src = MovementRamp(space);
      const auto out =
          Run(OwnKernel(CreateSpaceToDepth(to_depth, attr)), to_depth, {src});
      ASSERT_EQ(out.size(), 1u);
      ExpectEveryElement(out[0], depth, [&](int b, int y, int x, int c) {
        // Output channel c takes block element c / channels, row-major in the block. With block 2,
        // channels 3 and c = 7: block_id 2 reads y*2 + 1, x*2 + 0, channel 1.
        const int block_id = c / channels;
        return src[MovementIndex(space, b, y * block + block_id / block,
                                 x * block + block_id % block, c % channels)];
      });
      ExpectZeroTails(1);
      OperationDef to_space;
      to_space.src_tensors = {MovementDesc(depth)};
      to_space.dst_tensors = {MovementDesc(space)};
      // The depth output goes straight back, so the round trip must give the ramp back exactly.
      const auto back = Run(OwnKernel(CreateDepthToSpace(to_space, attr)),
                            to_space, {out[0]});
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0], src);
      ExpectZeroTails(1);
    }
  }
}

TEST_F(MovementRunTest, StridedSlice) {
  struct Case {
    const char* name;
    BHWC src;
    SliceAttributes attr;
    BHWC dst;
  };
  const auto slice = [](BHWC starts, BHWC ends, BHWC strides) {
    SliceAttributes a;
    a.starts = starts;
    a.ends = ends;
    a.strides = strides;
    return a;
  };
  // For strides 2: batch 0 to 2 gives 1, rows 1 and 3, columns 0, 2 and 4, and channels 0, 2 and
  // 4. Strides 3 keep rows 0, 3 and 6, columns 1 and 4, and channels 1, 4, 7 and 10.
  const std::vector<Case> cases = {
      {"aligned", BHWC(1, 3, 4, 12),
       slice(BHWC(0, 1, 2, 4), BHWC(1, 3, 4, 12), BHWC(1, 1, 1, 1)),
       BHWC(1, 2, 2, 8)},
      // The last slice read whole holds two source channels past the end.
      {"aligned, ending inside a slice", BHWC(1, 3, 4, 12),
       slice(BHWC(0, 1, 2, 4), BHWC(1, 3, 4, 10), BHWC(1, 1, 1, 1)),
       BHWC(1, 2, 2, 6)},
      {"channel start 2", BHWC(2, 2, 3, 13),
       slice(BHWC(0, 0, 0, 2), BHWC(2, 2, 3, 13), BHWC(1, 1, 1, 1)),
       BHWC(2, 2, 3, 11)},
      {"strides 2", BHWC(2, 5, 6, 5),
       slice(BHWC(0, 1, 0, 0), BHWC(2, 5, 6, 5), BHWC(2, 2, 2, 2)),
       BHWC(1, 2, 3, 3)},
      {"strides 3", BHWC(3, 7, 7, 13),
       slice(BHWC(0, 0, 1, 1), BHWC(3, 7, 7, 13), BHWC(3, 3, 3, 3)),
       BHWC(1, 3, 2, 4)},
      {"backwards from end -1", BHWC(1, 1, 8, 3),
       slice(BHWC(0, 0, 0, 0), BHWC(1, 1, -1, 3), BHWC(1, 1, -1, 1)),
       BHWC(1, 1, 8, 3)},
      {"channels backwards", BHWC(1, 1, 2, 5),
       slice(BHWC(0, 0, 0, 0), BHWC(1, 1, 2, -1), BHWC(1, 1, 1, -1)),
       BHWC(1, 1, 2, 5)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OperationDef def;
    def.src_tensors = {MovementDesc(k.src)};
    def.dst_tensors = {MovementDesc(k.dst)};
    const std::vector<float> src = MovementRamp(k.src);
    const auto out =
        Run(OwnKernel(CreateStridedSlice(def, k.attr)), def, {src});
    ASSERT_EQ(out.size(), 1u);
    // Forward strides start at `start`; backward strides start at `end`, with a negative end
    // counted from the size: width 8 with end -1 starts at 7 and walks 7 down to 0.
    const auto offset = [](int start, int end, int stride, int size) {
      return stride > 0 ? start : (end > 0 ? end : size + end);
    };
    const SliceAttributes& a = k.attr;
    ExpectEveryElement(out[0], k.dst, [&](int b, int y, int x, int c) {
      return src[MovementIndex(
          k.src,
          offset(a.starts.b, a.ends.b, a.strides.b, k.src.b) + b * a.strides.b,
          offset(a.starts.h, a.ends.h, a.strides.h, k.src.h) + y * a.strides.h,
          offset(a.starts.w, a.ends.w, a.strides.w, k.src.w) + x * a.strides.w,
          offset(a.starts.c, a.ends.c, a.strides.c, k.src.c) +
              c * a.strides.c)];
    });
    ExpectZeroTails(1);
  }
}

TEST_F(MovementRunTest, StridedSliceRefusesAWindowOutsideTheSource) {
  // Five rows by 2 from row 1 end at row 9 of a source of 6.
  OperationDef def;
  def.src_tensors = {MovementDesc(BHWC(1, 6, 4, 4))};
  def.dst_tensors = {MovementDesc(BHWC(1, 5, 4, 4))};
  SliceAttributes attr;
  attr.starts = BHWC(0, 1, 0, 0);
  attr.ends = BHWC(1, 6, 4, 4);
  attr.strides = BHWC(1, 2, 1, 1);
  // Goes to the runner directly, not through Run, because a failing status is the expected result
  // here.
  absl::StatusOr<std::vector<std::vector<float>>> out = runner_->Run(
      OwnKernel(CreateStridedSlice(def, attr)),
      {{def.src_tensors[0], MovementRamp(BHWC(1, 6, 4, 4))}}, def.dst_tensors);
  EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(out.status().message(),
              ::testing::HasSubstr("slice: along height the window from 1 by "
                                   "2 over 5 positions leaves the source's 6"));
}

TEST_F(MovementRunTest, SplitAlongEachAxis) {
  struct Case {
    Axis axis;
    BHWC src;
    std::vector<BHWC> parts;
  };
  const std::vector<Case> cases = {
      {Axis::CHANNELS, BHWC(2, 2, 3, 8), {BHWC(2, 2, 3, 3), BHWC(2, 2, 3, 5)}},
      {Axis::CHANNELS,
       BHWC(1, 2, 2, 13),
       {BHWC(1, 2, 2, 1), BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 8)}},
      {Axis::HEIGHT, BHWC(2, 5, 2, 3), {BHWC(2, 2, 2, 3), BHWC(2, 3, 2, 3)}},
      {Axis::WIDTH,
       BHWC(1, 2, 16, 5),
       {BHWC(1, 2, 4, 5), BHWC(1, 2, 4, 5), BHWC(1, 2, 8, 5)}},
      {Axis::BATCH, BHWC(3, 2, 2, 4), {BHWC(1, 2, 2, 4), BHWC(2, 2, 2, 4)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(absl::StrCat("axis ", ToString(k.axis), " of ", k.src.c));
    OperationDef def;
    def.src_tensors = {MovementDesc(k.src)};
    // The destination channel counts go to CreateSplit whatever the axis.
    std::vector<int> channels;
    for (const BHWC& p : k.parts) {
      def.dst_tensors.push_back(MovementDesc(p));
      channels.push_back(p.c);
    }
    SplitAttributes attr;
    attr.axis = k.axis;
    absl::StatusOr<Split> op =
        CreateSplit(runner_->gpu_info(), def, attr, channels);
    ASSERT_TRUE(op.ok()) << op.status();
    const std::vector<float> src = MovementRamp(k.src);
    const auto out = Run(OwnKernel(std::move(*op)), def, {src});
    ASSERT_EQ(out.size(), k.parts.size());
    int start = 0;
    for (size_t i = 0; i < k.parts.size(); ++i) {
      ExpectEveryElement(out[i], k.parts[i], [&](int b, int y, int x, int c) {
        int at[4] = {b, y, x, c};
        // Index of the split axis in BHWC order, so the part's offset lands on the right
        // coordinate.
        const int axis = k.axis == Axis::BATCH    ? 0
                         : k.axis == Axis::HEIGHT ? 1
                         : k.axis == Axis::WIDTH  ? 2
                                                  : 3;
        // Part i reads the source from the sum of the extents of the earlier parts along the split
        // axis.
        at[axis] += start;
        return src[MovementIndex(k.src, at[0], at[1], at[2], at[3])];
      });
      const BHWC& p = k.parts[i];
      start += k.axis == Axis::BATCH    ? p.b
               : k.axis == Axis::HEIGHT ? p.h
               : k.axis == Axis::WIDTH  ? p.w
                                        : p.c;
    }
    ExpectZeroTails(k.parts.size());
  }
}

TEST_F(MovementRunTest, GatherAlongWidth) {
  const BHWC src_shape(2, 2, 3, 5);
  // Against a source 3 wide, -1 and 3 are out of range, and their columns must come out zero.
  const std::vector<float> indices = {2, 0, -1, 3, 1, 2};
  const BHWC dst(2, 2, 6, 5);
  OperationDef def;
  def.src_tensors = {MovementDesc(src_shape), MovementDesc(BHWC(1, 1, 1, 6))};
  def.dst_tensors = {MovementDesc(dst)};
  absl::StatusOr<GPUOperation> op = CreateGather(def, {Axis::WIDTH});
  ASSERT_TRUE(op.ok()) << op.status();
  const std::vector<float> src = MovementRamp(src_shape);
  const auto out = Run(OwnKernel(std::move(*op)), def, {src, indices});
  ASSERT_EQ(out.size(), 1u);
  ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) {
    const int i = static_cast<int>(indices[x]);
    // Out-of-range indices read as zero, in range they select a source column.
    return i < 0 || i >= src_shape.w
               ? 0.0f
               : src[MovementIndex(src_shape, b, y, i, c)];
  });
}

TEST_F(MovementRunTest, OneHotPerPosition) {
  // Indices one per pixel, and as a rank-2 tensor imports them: a row of
  // channels per batch.
  for (const BHWC& src_shape : {BHWC(2, 1, 3, 1), BHWC(2, 1, 1, 3)}) {
    for (int depth : {5, 8}) {
      SCOPED_TRACE(absl::StrCat("depth ", depth, " indices ", src_shape.w, "x",
                                src_shape.c));
      // Below 0, in range and not below the depth.
      const std::vector<float> src = {-1, 0, 4, 3, static_cast<float>(depth),
                                      7};
      const BHWC dst(2, 1, 3, depth);
      OperationDef def;
      def.src_tensors = {MovementDesc(src_shape)};
      def.dst_tensors = {MovementDesc(dst)};
      absl::StatusOr<GPUOperation> op = CreateOneHot(def, {2.5f, -0.5f});
      ASSERT_TRUE(op.ok()) << op.status();
      const auto out = Run(OwnKernel(std::move(*op)), def, {src});
      ASSERT_EQ(out.size(), 1u);
      ExpectEveryElement(out[0], dst, [&](int b, int, int x, int c) {
        // An index below 0 or not below the depth matches no channel, so its position gets the off
        // value in every channel. The 7 is in range for depth 8 only.
        return static_cast<int>(src[b * 3 + x]) == c ? 2.5f : -0.5f;
      });
      ExpectZeroTails(1);
    }
  }
}

TEST_F(MovementRunTest, SelectPerElement) {
  struct Case {
    const char* name;
    BHWC cond, on_true, on_else;
  };
  const BHWC dst(2, 2, 3, 5);
  const std::vector<Case> cases = {
      {"equal shapes", dst, dst, dst},
      {"scalar true", dst, BHWC(1, 1, 1, 1), dst},
      {"scalar else", dst, dst, BHWC(1, 1, 1, 1)},
      {"broadcast condition", BHWC(1, 2, 3, 1), dst, dst},
      {"row condition", BHWC(2, 1, 3, 5), dst, BHWC(1, 1, 1, 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OperationDef def;
    def.src_tensors = {MovementDesc(k.cond), MovementDesc(k.on_true),
                       MovementDesc(k.on_else)};
    def.dst_tensors = {MovementDesc(dst)};
    SelectV2Attributes attr;
    // A source of one element is declared broadcast; the others are indexed per element or per
    // axis below.
    attr.broadcast_true = k.on_true.DimensionsProduct() == 1;
    attr.broadcast_false = k.on_else.DimensionsProduct() == 1;
    absl::StatusOr<GPUOperation> op = CreateSelectV2(def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    std::vector<float> cond(k.cond.DimensionsProduct());
    // i*7 % 3 equals i % 3, so every third condition element, starting at 0, is true.
    for (size_t i = 0; i < cond.size(); ++i) cond[i] = (i * 7 % 3 == 0);
    // True values start at 10 and else values at -10, so the output shows which branch was taken.
    const std::vector<float> t = MovementRamp(k.on_true, 10.0f);
    const std::vector<float> e = MovementRamp(k.on_else, -10.0f);
    const auto out = Run(OwnKernel(std::move(*op)), def, {cond, t, e});
    ASSERT_EQ(out.size(), 1u);
    // An axis of extent 1 is always read at 0, which broadcasts the smaller condition, true and
    // else tensors.
    const auto at = [](const std::vector<float>& v, const BHWC& s, int b, int y,
                       int x, int c) {
      return v[MovementIndex(s, s.b == 1 ? 0 : b, s.h == 1 ? 0 : y,
                             s.w == 1 ? 0 : x, s.c == 1 ? 0 : c)];
    };
    ExpectEveryElement(out[0], dst, [&](int b, int y, int x, int c) {
      return at(cond, k.cond, b, y, x, c) != 0.0f
                 ? at(t, k.on_true, b, y, x, c)
                 : at(e, k.on_else, b, y, x, c);
    });
    ExpectZeroTails(1);
  }
}

TEST_F(MovementRunTest, CumsumAlongEachAxis) {
  const BHWC shape(3, 2, 5, 6);
  const std::vector<float> src = MovementRamp(shape);
  for (Axis axis : {Axis::BATCH, Axis::HEIGHT, Axis::WIDTH, Axis::CHANNELS}) {
    SCOPED_TRACE(ToString(axis));
    OperationDef def;
    def.src_tensors = {MovementDesc(shape)};
    def.dst_tensors = {MovementDesc(shape)};
    const auto out = Run(OwnKernel(CreateCumsum(def, {axis})), def, {src});
    ASSERT_EQ(out.size(), 1u);
    for (int b = 0; b < shape.b; ++b) {
      for (int y = 0; y < shape.h; ++y) {
        for (int x = 0; x < shape.w; ++x) {
          for (int c = 0; c < shape.c; ++c) {
            float sum = 0.0f;
            int at[4] = {b, y, x, c};
            const int a = axis == Axis::BATCH    ? 0
                          : axis == Axis::HEIGHT ? 1
                          : axis == Axis::WIDTH  ? 2
                                                 : 3;
            const int last = at[a];
            // Sums from index 0 up to the current one along the axis; the 1e-4 tolerance allows
            // for a different summation order on the device.
            for (int k = 0; k <= last; ++k) {
              at[a] = k;
              sum += src[MovementIndex(shape, at[0], at[1], at[2], at[3])];
            }
            ASSERT_NEAR(out[0][MovementIndex(shape, b, y, x, c)], sum, 1e-4f)
                << b << y << x << c;
          }
        }
      }
    }
    ExpectZeroTails(1);
  }
}

// A source whose lanes past its channels hold NaN, as a kernel writing
// whole slices may leave them.
Runner::Input PoisonedInput(const BHWC& shape,
                            const std::vector<float>& values) {
  // Channels rounded up to whole slices of four: 5 becomes 8.
  const int padded = (shape.c + 3) / 4 * 4;
  const BHWC wide(shape.b, shape.h, shape.w, padded);
  std::vector<float> all(wide.DimensionsProduct(),
                         std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < shape.DimensionsProduct(); ++i) {
    // i / c is the position and i % c the channel; with 5 channels, i = 7 goes to 1*8 + 2 = 10.
    all[i / shape.c * padded + i % shape.c] = values[i];
  }
  TensorDescriptor upload = MovementDesc(wide);
  // The data is uploaded with the padded shape and then attached to a descriptor of the real
  // shape, so the lanes past the channels hold NaN.
  EXPECT_TRUE(upload.UploadData(all).ok());
  TensorDescriptor desc = MovementDesc(shape);
  desc.SetData(upload.GetData());
  // The values are empty because the descriptor already carries its data.
  return {desc, {}};
}

TEST_F(MovementRunTest, NoPaddingLaneReachesARealChannel) {
  struct Case {
    const char* name;
    std::vector<BHWC> sources;
    std::vector<BHWC> destinations;
    std::function<std::unique_ptr<GPUOperation>(const GpuInfo&,
                                                const OperationDef&)>
        make;
    // Lanes assembled one by one: the destination's tails are zero.
    bool zero_tails;
  };
  const BHWC c3(2, 2, 3, 3), c5(2, 2, 3, 5);
  const auto slice = [](BHWC starts, BHWC ends, BHWC strides) {
    SliceAttributes a;
    a.starts = starts;
    a.ends = ends;
    a.strides = strides;
    return a;
  };
  const std::vector<Case> cases = {
      {"concat channels",
       {c3, c5},
       {BHWC(2, 2, 3, 8)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         // Dereferences the StatusOr without a check; a failed creation is not handled here.
         return OwnKernel(*CreateConcatZ(def, {3, 5}, gpu));
       },
       true},
      {"concat width",
       {c3, c3},
       {BHWC(2, 2, 6, 3)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateConcatXY(def, {Axis::WIDTH}));
       },
       false},
      {"pad channels",
       {c3},
       {BHWC(2, 2, 3, 9)},
       [](const GpuInfo&, const OperationDef& def) {
         PadAttributes attr;
         attr.prepended = BHWC(0, 0, 0, 4);
         attr.appended = BHWC(0, 0, 0, 2);
         return OwnKernel(CreatePadding(def, attr));
       },
       true},
      {"mirror channels",
       {c5},
       {BHWC(2, 2, 3, 7)},
       [](const GpuInfo&, const OperationDef& def) {
         PadAttributes attr;
         attr.type = PaddingContentType::REFLECT;
         attr.prepended = BHWC(0, 0, 0, 1);
         attr.appended = BHWC(0, 0, 0, 1);
         return OwnKernel(CreatePadding(def, attr));
       },
       true},
      {"pad spatial",
       {c3},
       {BHWC(2, 3, 5, 3)},
       [](const GpuInfo&, const OperationDef& def) {
         PadAttributes attr;
         attr.prepended = BHWC(0, 1, 1, 0);
         attr.appended = BHWC(0, 0, 1, 0);
         return OwnKernel(CreatePadding(def, attr));
       },
       false},
      {"reshape",
       {c5},
       {BHWC(2, 3, 2, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateReshape(def));
       },
       true},
      {"transpose channels",
       {c5},
       {BHWC(2, 5, 2, 3)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateTranspose(def, {BHWC(0, 3, 1, 2)}));
       },
       true},
      {"transpose spatial",
       {c5},
       {BHWC(2, 3, 2, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateTranspose(def, {BHWC(0, 2, 1, 3)}));
       },
       false},
      {"tile",
       {c3},
       {BHWC(2, 4, 3, 9)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(
             CreateTile(def.src_tensors[0], def.dst_tensors[0], false));
       },
       true},
      {"space to depth",
       {BHWC(2, 4, 6, 3)},
       {BHWC(2, 2, 3, 12)},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateSpaceToDepth(def, {2}));
       },
       true},
      {"depth to space",
       {BHWC(2, 2, 3, 13)},
       {BHWC(2, 2, 3, 13)},
       [](const GpuInfo&, const OperationDef& def) {
         // Block 1 leaves the shape alone, so 13 channels go through a ragged last slice.
         return OwnKernel(CreateDepthToSpace(def, {1}));
       },
       true},
      {"slice channel start 1",
       {c5},
       {BHWC(2, 2, 3, 4)},
       [&](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateStridedSlice(
             def, slice(BHWC(0, 0, 0, 1), BHWC(2, 2, 3, 5), BHWC(1, 1, 1, 1))));
       },
       true},
      {"split channels",
       {c5},
       {BHWC(2, 2, 3, 2), BHWC(2, 2, 3, 3)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return OwnKernel(*CreateSplit(gpu, def, {Axis::CHANNELS}, {2, 3}));
       },
       true},
      {"split width",
       {c3},
       {BHWC(2, 2, 1, 3), BHWC(2, 2, 2, 3)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return OwnKernel(*CreateSplit(gpu, def, {Axis::WIDTH}, {3, 3}));
       },
       false},
      {"select",
       {c5, c5, c5},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(*CreateSelectV2(def, {}));
       },
       true},
      {"cumsum channels",
       {c5},
       {c5},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateCumsum(def, {Axis::CHANNELS}));
       },
       true},
      {"cumsum width",
       {c3},
       {c3},
       [](const GpuInfo&, const OperationDef& def) {
         return OwnKernel(CreateCumsum(def, {Axis::WIDTH}));
       },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OperationDef def;
    std::vector<Runner::Input> clean, poisoned;
    for (size_t i = 0; i < k.sources.size(); ++i) {
      def.src_tensors.push_back(MovementDesc(k.sources[i]));
      // Source i starts at 1 + 50i, so the sources stay distinct.
      const std::vector<float> v = MovementRamp(k.sources[i], 1.0f + 50.0f * i);
      clean.push_back({def.src_tensors.back(), v});
      poisoned.push_back(PoisonedInput(k.sources[i], v));
    }
    for (const BHWC& d : k.destinations)
      def.dst_tensors.push_back(MovementDesc(d));
    // Each run consumes its operation, so `make` builds a fresh one for the clean inputs and
    // another for the poisoned ones.
    absl::StatusOr<std::vector<std::vector<float>>> want =
        runner_->Run(k.make(runner_->gpu_info(), def), clean, def.dst_tensors);
    ASSERT_TRUE(want.ok()) << want.status();
    absl::StatusOr<std::vector<std::vector<float>>> got = runner_->Run(
        k.make(runner_->gpu_info(), def), poisoned, def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    // NaN never compares equal, so any padding lane read into a real channel makes the two results
    // differ.
    EXPECT_EQ(*got, *want);
    // Only kernels that assemble lanes one by one are held to zero tails; the others may copy
    // whole slices.
    if (k.zero_tails) ExpectZeroTails(k.destinations.size());
  }
}

}  // namespace
}  // namespace sorvane
