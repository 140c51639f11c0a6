/*
 * Checks the weight re-layout against a reference built independently in this file.
 * ExpectedAddresses lists, for each destination element in a layout's order, the OHWI index it
 * should hold or -1 for padding. RunRelayout fills weights whose value at each index is a known
 * function of that index and calls the matching re-layout entry point. AppendExpected turns each
 * listed address back into bytes of the chosen type. The sweep then compares whole buffers,
 * including a guard tail, while the other tests pin down hand-worked blocks, sizes, rounding and
 * every refusal path.
 */
#include "sorvane/common/task/weights_conversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {
namespace {

using L = WeightsLayout;

// Ceiling division for positive operands, e.g. Up(5, 4) = 2 and Up(8, 4) = 2.
int Up(int n, int d) { return (n + d - 1) / d; }

// The OHWI index each destination element holds (-1: padding), written
// from the order table of the layouts, outermost first.
std::vector<int64_t> ExpectedAddresses(L layout, const OHWI& s, int g,
                                       const std::vector<int>& remap) {
  // Appended in nesting order, so out[n] names the source of destination element n; its length
  // must equal the layout's element count.
  std::vector<int64_t> out;
  // Slices of four channels and groups of g output slices, e.g. O = 13, g = 3 gives os = 4 and og
  // = 2, where the last group holds two padding slices.
  const int os = Up(s.o, 4), is = Up(s.i, 4), og = Up(os, g);
  const auto put = [&](int o, int y, int x, int i) {
    out.push_back(o < s.o && i < s.i ? ((int64_t{o} * s.h + y) * s.w + x) * s.i + i
                                     : -1);
  };
  switch (layout) {
    // Group outermost, then position and input slice; the two innermost loops are the 4x4 block.
    case L::kOSpatialIOGroupI4O4:
    case L::kOSpatialIOGroupO4I4:
      for (int G = 0; G < og; ++G)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            for (int si = 0; si < is; ++si)
              for (int q = 0; q < g; ++q)
                for (int a = 0; a < 4; ++a)
                  for (int b = 0; b < 4; ++b) {
                    // I4O4 lets b pick the output lane, so output channels vary fastest; O4I4
                    // swaps the lanes.
                    const bool i4o4 = layout == L::kOSpatialIOGroupI4O4;
                    put(4 * (G * g + q) + (i4o4 ? b : a), y, x,
                        4 * si + (i4o4 ? a : b));
                  }
      break;
    // Same blocks, but position is outermost, ahead of the group.
    case L::kSpatialOIOGroupI4O4:
    case L::kSpatialOIOGroupO4I4:
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
          for (int G = 0; G < og; ++G)
            for (int si = 0; si < is; ++si)
              for (int q = 0; q < g; ++q)
                for (int a = 0; a < 4; ++a)
                  for (int b = 0; b < 4; ++b) {
                    const bool i4o4 = layout == L::kSpatialOIOGroupI4O4;
                    put(4 * (G * g + q) + (i4o4 ? b : a), y, x,
                        4 * si + (i4o4 ? a : b));
                  }
      break;
    // Eight-channel slices, so groups come from Up(O, 8) and the input slices from Up(I, 8); k,
    // the output lane, is innermost.
    case L::kOSpatialIOGroupI8O8:
      for (int G = 0; G < Up(Up(s.o, 8), g); ++G)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            for (int si = 0; si < Up(s.i, 8); ++si)
              for (int q = 0; q < g; ++q)
                for (int j = 0; j < 8; ++j)
                  for (int k = 0; k < 8; ++k)
                    put(8 * (G * g + q) + k, y, x, 8 * si + j);
      break;
    case L::kOICustomSpatialI4O4:
    case L::kOICustomSpatialO4I4:
      for (int d = 0; d < os; ++d)
        for (int si = 0; si < is; ++si)
          for (int p = 0; p < s.h * s.w; ++p)
            for (int a = 0; a < 4; ++a)
              for (int b = 0; b < 4; ++b) {
                const bool i4o4 = layout == L::kOICustomSpatialI4O4;
                // Position p reads kernel position remap[p], split into row and column by the
                // kernel width; g is not used here.
                const int r = remap[p];
                put(4 * d + (i4o4 ? b : a), r / s.w, r % s.w,
                    4 * si + (i4o4 ? a : b));
              }
      break;
    case L::k2DI4SpatialIOOGroupO4:
    case L::k2DO4SpatialIOOGroupI4:
      // Texture t, row (position, input slice), column (group, slice in
      // group), texel.
      for (int t = 0; t < 4; ++t)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            for (int si = 0; si < is; ++si)
              for (int G = 0; G < og; ++G)
                for (int q = 0; q < g; ++q)
                  for (int c = 0; c < 4; ++c) {
                    // Texture t fixes the input lane for the I4 variant and the output lane for
                    // the O4 variant; texel component c covers the other one.
                    const bool i4 = layout == L::k2DI4SpatialIOOGroupO4;
                    put(4 * (G * g + q) + (i4 ? c : t), y, x,
                        4 * si + (i4 ? t : c));
                  }
      break;
    // No group loop is needed: when g divides Os, d = G * g + q runs through groups and slices in
    // group in the same order.
    case L::k2DSpatialIOOGroupI4O4:
      // Rows (input slice, group), columns (slice in group, i4), texel o4;
      // 1x1 weights and g dividing Os only.
      for (int si = 0; si < is; ++si)
        for (int d = 0; d < os; ++d)
          for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) put(4 * d + k, 0, 0, 4 * si + j);
      break;
    // Any other layout yields an empty list, which the size check in the sweep then rejects.
    default:
      break;
  }
  return out;
}

// kInt8 runs through RearrangeWeightsInt8AsUint8, the rest through RearrangeWeights.
enum class Kind { kFloat32, kFloat16, kUint8, kInt8 };

const char* Name(Kind k) {
  switch (k) {
    case Kind::kFloat32: return "float32";
    case Kind::kFloat16: return "float16";
    case Kind::kUint8: return "uint8";
    case Kind::kInt8: return "int8";
  }
  return "";
}

// Bytes per destination element, used both to size buffers and by AppendExpected.
size_t ElementBytes(Kind k) {
  return k == Kind::kFloat32 ? 4 : k == Kind::kFloat16 ? 2 : 1;
}

// A distinct value per index, so a misplaced element shows up as a byte mismatch.
float FloatValue(int64_t index) { return 0.5f + 0.25f * index; }
// Seven is odd, so any 256 consecutive indexes give 256 different bytes.
uint8_t ByteValue(int64_t index) { return static_cast<uint8_t>(index * 7 + 3); }
// Wraps to a signed byte, e.g. index 0 gives 1 and index 51 gives 0 (256 wraps).
int8_t SignedValue(int64_t index) {
  return static_cast<int8_t>(static_cast<uint8_t>(index * 5 + 1));
}

// Runs the re-layout of `kind` for weights whose element at each index is
// the value functions above; `bytes` is its whole destination.
absl::Status RunRelayout(Kind kind, const OHWI& shape, const WeightsDescription& desc,
                 std::vector<uint8_t>* bytes) {
  const int64_t n = shape.DimensionsProduct();
  switch (kind) {
    case Kind::kFloat32:
    // Float16 output is selected by desc.type alone; the input stays float32.
    case Kind::kFloat16: {
      Tensor<OHWI, DataType::FLOAT32> w;
      w.shape = shape;
      for (int64_t i = 0; i < n; ++i) w.data.push_back(FloatValue(i));
      return RearrangeWeights(w, desc, absl::MakeSpan(*bytes));
    }
    case Kind::kUint8: {
      Tensor<OHWI, DataType::UINT8> w;
      w.shape = shape;
      for (int64_t i = 0; i < n; ++i) w.data.push_back(ByteValue(i));
      // 0xEE marks padding, which cannot be confused with the zero that the float paths pad with.
      return RearrangeWeights(w, desc, absl::MakeSpan(*bytes), 0xEE);
    }
    case Kind::kInt8: {
      Tensor<OHWI, DataType::INT8> w;
      w.shape = shape;
      for (int64_t i = 0; i < n; ++i) w.data.push_back(SignedValue(i));
      // Offset 128 with pad 128, so AppendExpected adds 128 to each value and writes 128 for
      // padding.
      return RearrangeWeightsInt8AsUint8(w, desc, absl::MakeSpan(*bytes), 128,
                                         128);
    }
  }
  // Reached only for a value outside the four enumerators.
  return absl::InternalError("kind");
}

// Appends the bytes one element of the reference takes.
void AppendExpected(Kind kind, int64_t address, std::vector<uint8_t>* out) {
  // Four bytes hold the widest element, and ElementBytes decides how many are appended.
  uint8_t b[4];
  switch (kind) {
    case Kind::kFloat32: {
      const float v = address < 0 ? 0.0f : FloatValue(address);
      std::memcpy(b, &v, 4);
      break;
    }
    case Kind::kFloat16: {
      // Goes through half just as the code under test should, so the reference carries the same
      // float16 rounding.
      const uint16_t v = half(address < 0 ? 0.0f : FloatValue(address)).bits;
      std::memcpy(b, &v, 2);
      break;
    }
    case Kind::kUint8:
      b[0] = address < 0 ? 0xEE : ByteValue(address);
      break;
    case Kind::kInt8:
      // The signed value is promoted to int before adding, e.g. -128 + 128 = 0 and 127 + 128 =
      // 255.
      b[0] = address < 0 ? 128 : static_cast<uint8_t>(SignedValue(address) + 128);
      break;
  }
  out->insert(out->end(), b, b + ElementBytes(kind));
}

DataType TypeFor(Kind kind) {
  switch (kind) {
    case Kind::kFloat32: return DataType::FLOAT32;
    case Kind::kFloat16: return DataType::FLOAT16;
    case Kind::kUint8: return DataType::UINT8;
    // Signed bytes are described as uint8, since they are stored shifted into unsigned bytes.
    case Kind::kInt8: return DataType::UINT8;
  }
  return DataType::UNKNOWN;
}

// Remap reading positions backwards, e.g. Reversed(4) = {3, 2, 1, 0}.
std::vector<int> Reversed(int positions) {
  std::vector<int> remap;
  for (int p = positions - 1; p >= 0; --p) remap.push_back(p);
  return remap;
}

TEST(RearrangeWeightsTest, EveryLayoutAndTypeFollowsItsOrderTable) {
  // Counts that are below, equal to, and between multiples of 4 and 8, so partial slices are
  // exercised in every layout.
  constexpr int kChannels[] = {1, 3, 4, 5, 8, 13};
  constexpr Kind kKinds[] = {Kind::kFloat32, Kind::kFloat16, Kind::kUint8,
                             Kind::kInt8};
  int checked = 0, refused = 0;
  for (int layout_value = 1; layout_value <= 10; ++layout_value) {
    const L layout = static_cast<L>(layout_value);
    for (int o : kChannels) {
      for (int i : kChannels) {
        for (int k : {1, 3}) {
          for (int g : {1, 2, 3}) {
            const OHWI shape(o, k, k, i);
            WeightsDescription desc;
            desc.layout = layout;
            desc.output_group_size = g;
            if (layout == L::kOICustomSpatialI4O4 ||
                layout == L::kOICustomSpatialO4I4) {
              // Identity for g = 1, reversed otherwise: the group size
              // means nothing to these layouts.
              desc.spatial_remap = Reversed(k * k);
              if (g == 1) std::reverse(desc.spatial_remap.begin(),
                                       desc.spatial_remap.end());
            }
            // Layout 10 takes only 1x1 kernels with g dividing Os; e.g. O = 13 gives Os = 4, so g
            // = 3 is refused.
            const bool refuse = layout == L::k2DSpatialIOOGroupI4O4 &&
                                (k != 1 || Up(o, 4) % g != 0);
            const std::vector<int64_t> addresses =
                refuse ? std::vector<int64_t>()
                       : ExpectedAddresses(layout, shape, g,
                                           desc.spatial_remap);
            for (Kind kind : kKinds) {
              SCOPED_TRACE(absl::StrCat("layout ", layout_value, " O ", o,
                                        " I ", i, " k ", k, " g ", g, " ",
                                        Name(kind)));
              desc.type = TypeFor(kind);
              // An unknown layout reports -1, so this also catches a layout missing from the size
              // function.
              const int64_t count = GetTotalElementsCountForLayout(desc, shape);
              ASSERT_GT(count, 0);
              // A guard behind the destination catches writes past it.
              std::vector<uint8_t> bytes(count * ElementBytes(kind) + 16, 0x5A);
              const absl::Status status =
                  RunRelayout(kind, shape, desc, &bytes);
              if (refuse) {
                EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
                // A refusal must leave both the destination and the guard untouched.
                EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0x5A));
                ++refused;
                continue;
              }
              ASSERT_TRUE(status.ok()) << status;
              // A reference of the wrong length means the order table disagrees with the size
              // function.
              ASSERT_EQ(static_cast<int64_t>(addresses.size()), count);
              std::vector<uint8_t> want;
              want.reserve(bytes.size());
              for (int64_t a : addresses) AppendExpected(kind, a, &want);
              // The guard bytes behind the destination must still read 0x5A.
              want.resize(bytes.size(), 0x5A);
              ASSERT_EQ(bytes, want);
              ++checked;
            }
          }
        }
      }
    }
  }
  // 10 layouts x 6 x 6 channel counts x 2 kernels x 3 groups x 4 types.
  EXPECT_EQ(checked + refused, 8640);
  // Layout 10 with k = 3 is refused for every combination, so this is always met.
  EXPECT_GT(refused, 0);
}

TEST(RearrangeWeightsTest, LoopAndTransposeGiveTheSameBytes) {
  // Layouts 1 and 10 take the transpose when O is a multiple of 4g and I of
  // 4, the loop otherwise; on aligned shapes both must agree.
  for (const auto& [o, i, g] : std::vector<std::tuple<int, int, int>>{
           {8, 8, 2}, {4, 4, 1}, {24, 12, 3}, {16, 4, 4}}) {
    SCOPED_TRACE(absl::StrCat(o, "x", i, " g", g));
    Tensor<OHWI, DataType::FLOAT32> w;
    w.shape = OHWI(o, 3, 2, i);
    for (int64_t n = 0; n < w.shape.DimensionsProduct(); ++n) {
      w.data.push_back(FloatValue(n));
    }
    std::vector<float> loop(w.data.size()), transposed(w.data.size());
    ASSERT_TRUE(RearrangeWeightsToOHWIOGroupI4O4(w, g, absl::MakeSpan(loop),
                                                 0.0f)
                    .ok());
    // Source axes are (group, slice in group, o4, position, input slice, i4); picking 0, 3, 4, 1,
    // 5, 2 gives group, position, input slice, slice in group, i4, o4, which is the I4O4 group
    // order, and aligned shapes leave no padding to size for.
    ASSERT_TRUE(Reshape<float>(w.data, w.shape, g, {0, 3, 4, 1, 5, 2}, 0.0f,
                               absl::MakeSpan(transposed))
                    .ok());
    EXPECT_EQ(loop, transposed);
  }
}

TEST(RearrangeWeightsTest, SixByThreeHasPaddedSlices) {
  Tensor<OHWI, DataType::FLOAT32> w;
  w.shape = OHWI(6, 1, 1, 3);
  // The value at OHWI index n is n + 1, so output o and input i hold o * 3 + i + 1.
  for (int n = 0; n < 18; ++n) w.data.push_back(n + 1.0f);
  WeightsDescription desc{DataType::FLOAT32, L::kOSpatialIOGroupI4O4, 1, {}};
  // Os = 2, Is = 1 and g = 1 give two 16-element blocks.
  ASSERT_EQ(GetTotalElementsCountForLayout(desc, w.shape), 32);
  std::vector<uint8_t> bytes(32 * 4);
  ASSERT_TRUE(RearrangeWeights(w, desc, absl::MakeSpan(bytes)).ok());
  // Within block G, element G * 16 + i4 * 4 + o4; e.g. v[16], v[17] are outputs 4 and 5 at input
  // 0, holding 13 and 16.
  float v[32];
  std::memcpy(v, bytes.data(), sizeof(v));
  // Block 1 (output slice 1): input channel 0 for outputs 4, 5, pad, pad.
  EXPECT_THAT(std::vector<float>(v + 16, v + 20),
              ::testing::ElementsAre(13.0f, 16.0f, 0.0f, 0.0f));
  // Input channel 3 is padding in both blocks.
  EXPECT_THAT(std::vector<float>(v + 12, v + 16),
              ::testing::ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(std::vector<float>(v + 28, v + 32),
              ::testing::ElementsAre(0, 0, 0, 0));

  // The model builder leaves a spare tail behind some weights: it is never
  // read.
  Tensor<OHWI, DataType::FLOAT32> tailed = w;
  // Four surplus values beyond the 18 the shape needs.
  tailed.data.insert(tailed.data.end(), 4, 99.0f);
  std::vector<uint8_t> tailed_bytes(32 * 4);
  ASSERT_TRUE(RearrangeWeights(tailed, desc, absl::MakeSpan(tailed_bytes)).ok());
  EXPECT_EQ(tailed_bytes, bytes);
}

TEST(RearrangeWeightsTest, EightByEightBlockHoldsThreeByThree) {
  Tensor<OHWI, DataType::FLOAT32> w;
  w.shape = OHWI(3, 1, 1, 3);
  for (int n = 0; n < 9; ++n) w.data.push_back(n + 1.0f);
  WeightsDescription desc{DataType::FLOAT32, L::kOSpatialIOGroupI8O8, 1, {}};
  // Three channels each way fill one 8x8 block, and everything outside the 3x3 corner is padding.
  ASSERT_EQ(GetTotalElementsCountForLayout(desc, w.shape), 64);
  std::vector<uint8_t> bytes(64 * 4);
  ASSERT_TRUE(RearrangeWeights(w, desc, absl::MakeSpan(bytes)).ok());
  std::vector<float> v(64);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  for (int j = 0; j < 8; ++j) {
    for (int k = 0; k < 8; ++k) {
      // Input lane j is the row and output lane k the column, and k runs innermost.
      const float want = j < 3 && k < 3 ? w.data[k * 3 + j] : 0.0f;
      EXPECT_EQ(v[j * 8 + k], want) << j << ", " << k;
    }
  }
}

TEST(WeightsDescriptionTest, EqualityCountsRemapOnlyForCustomLayouts) {
  struct Case {
    WeightsDescription a, b;
    bool equal;
  };
  const DataType f = DataType::FLOAT16;
  for (const Case& c : std::vector<Case>{
           {{f, L::kUnknown, 2, {}}, {f, L::kUnknown, 5, {}}, true},
           {{f, L::kOICustomSpatialI4O4, 2, {0}}, {f, L::kOICustomSpatialI4O4, 3, {0}}, true},
           {{f, L::kOICustomSpatialO4I4, 2, {}}, {f, L::kOICustomSpatialO4I4, 3, {}}, true},
           {{f, L::kOSpatialIOGroupI4O4, 2, {}}, {f, L::kOSpatialIOGroupI4O4, 3, {}}, false},
           {{f, L::kOSpatialIOGroupI4O4, 2, {1, 0}}, {f, L::kOSpatialIOGroupI4O4, 2, {0, 1}}, true},
           {{f, L::kOICustomSpatialI4O4, 1, {1, 0}}, {f, L::kOICustomSpatialI4O4, 1, {0, 1}}, false},
           {{f, L::kOICustomSpatialI4O4, 1, {0}}, {f, L::kOICustomSpatialI4O4, 1, {0, 1}}, false},
           {{f, L::k2DSpatialIOOGroupI4O4, 2, {}}, {DataType::FLOAT32, L::k2DSpatialIOOGroupI4O4, 2, {}}, false},
           {{f, L::kOSpatialIOGroupI4O4, 1, {}}, {f, L::kOSpatialIOGroupO4I4, 1, {}}, false},
       }) {
    // The table expects the remap to count only for the two custom layouts, group size to count
    // for the grouped layouts and not for unknown or custom ones, and type and layout always.
    EXPECT_EQ(c.a == c.b, c.equal)
        << static_cast<int>(c.a.layout) << " " << c.a.output_group_size
        << " vs " << c.b.output_group_size;
  }
}

TEST(WeightsLayoutTest, PredicatesAndSizes) {
  for (int v = 0; v <= 10; ++v) {
    const L layout = static_cast<L>(v);
    // Bits 1, 3, 6, 8 and 10 of the mask are set, so I4O4 is expected for exactly those layout
    // values.
    EXPECT_EQ(IsI4O4(layout), ((0x54A >> v) & 1) == 1) << v;
    WeightsDescription desc{DataType::FLOAT32, layout, 3, {}};
    // The mask's set bits are 1 to 5 and 8 to 10; values 0, 6 and 7 report group size 1.
    EXPECT_EQ(desc.GetOutputGroupSize(), ((0x73E >> v) & 1) ? 3 : 1) << v;
    EXPECT_EQ(desc.IsLinearLayout(), v < 8) << v;
    // Layouts 0 to 7 are linear and must report an empty 2D size.
    const Resource2dSize size = Get2dResourceSize(desc, OHWI(20, 3, 3, 9));
    if (v < 8) {
      EXPECT_EQ(size.width + size.height, 0) << v;
    }
  }
  WeightsDescription unknown;
  EXPECT_EQ(GetTotalElementsCountForLayout(unknown, OHWI(4, 1, 1, 4)), -1);
  // Os = 5 in groups of 2: three groups of two slices.
  WeightsDescription textures{DataType::FLOAT32, L::k2DI4SpatialIOOGroupO4, 2, {}};
  const Resource2dSize t = Get2dResourceSize(textures, OHWI(20, 3, 3, 9));
  // Width is groups times slices in group, 3 * 2; height is positions times input slices, 9 *
  // Up(9, 4).
  EXPECT_EQ(t.width, 6);
  EXPECT_EQ(t.height, 3 * 9);
  // Four textures of 6 x 27 texels with four components each, which is 2592.
  EXPECT_EQ(GetTotalElementsCountForLayout(textures, OHWI(20, 3, 3, 9)),
            12 * 24 * 9);
  WeightsDescription one{DataType::FLOAT32, L::k2DSpatialIOOGroupI4O4, 2, {}};
  // The size is answered even though g = 2 does not divide Os = 5; only the re-layout refuses it:
  // 16 * Is 3 * groups 3 * g 2.
  EXPECT_EQ(GetTotalElementsCountForLayout(one, OHWI(20, 1, 1, 9)),
            16 * 3 * 2 * 3);
  const Resource2dSize o = Get2dResourceSize(one, OHWI(20, 1, 1, 9));
  // Width is g times i4, 2 * 4; height is input slices times groups, 3 * 3.
  EXPECT_EQ(o.width, 8);
  EXPECT_EQ(o.height, 9);
  // Counts are 64-bit: this one is past 2^31.
  WeightsDescription big{DataType::FLOAT32, L::kOSpatialIOGroupI4O4, 1, {}};
  // 4096 * 32 * 32 * 1024 is 2^32 elements, with no padding, since all channels are multiples of
  // 4.
  EXPECT_EQ(GetTotalElementsCountForLayout(big, OHWI(4096, 32, 32, 1024)),
            int64_t{4096} * 32 * 32 * 1024);
}

TEST(RearrangeWeightsTest, Int8ShiftsIntoBytes) {
  Tensor<OHWI, DataType::INT8> w;
  w.shape = OHWI(1, 1, 1, 2);
  w.data = {-128, 127};
  WeightsDescription desc{DataType::UINT8, L::kOSpatialIOGroupI4O4, 1, {}};
  std::vector<uint8_t> bytes(16);
  ASSERT_TRUE(
      RearrangeWeightsInt8AsUint8(w, desc, absl::MakeSpan(bytes), 128, 128)
          .ok());
  // Input channel j, output lane k at j * 4 + k.
  EXPECT_EQ(bytes[0], 0);
  // Input 1 at output lane 0: 127 + 128.
  EXPECT_EQ(bytes[4], 255);
  // Output lane 1 does not exist, so it holds the pad.
  EXPECT_EQ(bytes[1], 128);
  // Input channel 2 is padding as well.
  EXPECT_EQ(bytes[8], 128);
}

TEST(ConvertF32F16Test, RoundsAsBinary16AndKeepsSlack) {
  struct Case {
    float value;
    uint16_t bits;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65519 rounds down to the largest finite half, 65520 ties to infinity, 3e-8 is above half of
  // the smallest subnormal and 1e-8 below it, 1 + 3 * 2^-11 ties to the even mantissa 2, and NaN
  // keeps its sign as a quiet NaN.
  const std::vector<Case> cases = {
      {65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {3e-8f, 0x0001},
      {1e-8f, 0x0000},    {1.00146484375f, 0x3C02},
      {nan, 0x7E00},      {-nan, 0xFE00},     {-65520.0f, 0xFC00}};
  std::vector<float> values;
  for (const Case& c : cases) values.push_back(c.value);
  const std::vector<half> halves = ConvertF32F16(values);
  // Eight zero halves follow the converted values.
  ASSERT_EQ(halves.size(), cases.size() + 8);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(halves[i].bits, cases[i].bits) << cases[i].value;
  }
  for (size_t i = cases.size(); i < halves.size(); ++i) {
    EXPECT_EQ(halves[i].bits, 0);
  }
}

TEST(RearrangeWeightsTest, RefusesWithoutWriting) {
  Tensor<OHWI, DataType::FLOAT32> w;
  w.shape = OHWI(20, 1, 1, 4);
  w.data.assign(80, 1.0f);
  Tensor<OHWI, DataType::FLOAT32> spatial;
  spatial.shape = OHWI(4, 2, 2, 4);
  spatial.data.assign(64, 1.0f);
  Tensor<OHWI, DataType::FLOAT32> short_data = w;
  short_data.data.pop_back();
  struct Case {
    const char* name;
    const Tensor<OHWI, DataType::FLOAT32>* weights;
    WeightsDescription desc;
    size_t bytes;
  };
  const DataType f = DataType::FLOAT32;
  // w needs 80 elements (Os 5, Is 1), and spatial has 4 positions, so its remap needs four entries
  // in [0, 4); layout 10 fails for O = 20 with g = 2 since 2 does not divide 5.
  for (const Case& c : std::vector<Case>{
           {"destination one element short", &w,
            {f, L::kOSpatialIOGroupI4O4, 1, {}}, 80 * 4 - 4},
           {"layout 0", &w, {f, L::kUnknown, 1, {}}, 4096},
           {"layout 11", &w, {f, static_cast<L>(11), 1, {}}, 4096},
           {"type int32", &w, {DataType::INT32, L::kOSpatialIOGroupI4O4, 1, {}}, 4096},
           {"group size 0", &w, {f, L::kOSpatialIOGroupO4I4, 0, {}}, 4096},
           {"remap too short", &spatial, {f, L::kOICustomSpatialI4O4, 1, {0, 1, 2}}, 4096},
           {"remap entry 4 of 4", &spatial, {f, L::kOICustomSpatialO4I4, 1, {0, 1, 2, 4}}, 4096},
           {"remap entry -1", &spatial, {f, L::kOICustomSpatialO4I4, 1, {0, 1, -1, 2}}, 4096},
           {"layout 10 with O 20 and g 2", &w, {f, L::k2DSpatialIOOGroupI4O4, 2, {}}, 4096},
           {"layout 10 on 2x2 weights", &spatial, {f, L::k2DSpatialIOOGroupI4O4, 1, {}}, 4096},
           {"data short of the shape", &short_data, {f, L::kOSpatialIOGroupI4O4, 1, {}}, 4096},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.bytes, 0x5A);
    const absl::Status status =
        RearrangeWeights(*c.weights, c.desc, absl::MakeSpan(bytes));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_EQ(bytes, std::vector<uint8_t>(c.bytes, 0x5A));
  }
  // The byte road checks its type too.
  Tensor<OHWI, DataType::UINT8> bytes_w;
  bytes_w.shape = OHWI(1, 1, 1, 1);
  bytes_w.data = {1};
  std::vector<uint8_t> bytes(16, 0x5A);
  // A float32 description is refused on the byte path.
  EXPECT_FALSE(RearrangeWeights(bytes_w,
                                {DataType::FLOAT32, L::kOSpatialIOGroupI4O4, 1, {}},
                                absl::MakeSpan(bytes), 0)
                   .ok());
  // Axis 4 repeats and 3 is missing, so this is not a permutation.
  EXPECT_FALSE(Reshape<float>(w.data, w.shape, 1, {0, 1, 2, 3, 4, 4}, 0.0f,
                              absl::MakeSpan(std::vector<float>(80).data(), 80))
                   .ok());
}

}  // namespace
}  // namespace sorvane
