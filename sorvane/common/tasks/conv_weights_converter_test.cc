/*
 * Tests the GPU weights converter by building its source and destination descriptors, running it
 * on a single-op runner and comparing the result with the CPU relayout. The main test covers
 * layouts 1 to 9, both input layouts and both precisions, and compares every element exactly. The
 * other tests inspect the generated kernel text for how it masks channels past I, and check which
 * descriptions and definitions CreateConverterToConvWeights refuses.
 */
#include "sorvane/common/tasks/conv_weights_converter.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/weights_conversion.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

using L = WeightsLayout;
using S = TensorStorageType;

// Sets type, storage, layout and BHWC shape in one place, so the converter and the runner see the
// same descriptor.
TensorDescriptor ConverterTensor(DataType type, S storage, Layout layout,
                                 const BHWC& shape) {
  TensorDescriptor desc(type, storage, layout);
  desc.SetBHWCShape(shape);
  return desc;
}

// The destinations the model builder makes for the converter: one buffer
// of the layout's elements, or four textures of 4-channel texels.
std::vector<TensorDescriptor> ConverterOutputs(const WeightsDescription& desc,
                                               const OHWI& shape) {
  // A linear layout gets one HWC buffer of shape 1x1x1xN, where N is the layout's total element
  // count, so the whole relaid weights form one row.
  if (desc.IsLinearLayout()) {
    return {ConverterTensor(
        desc.type, S::BUFFER, Layout::HWC,
        BHWC(1, 1, 1,
             static_cast<int>(GetTotalElementsCountForLayout(desc, shape))))};
  }
  // Every other layout gets four textures of the same size; the texture height and width become
  // BHWC h and w, with 4 channels per texel.
  const Resource2dSize size = Get2dResourceSize(desc, shape);
  return std::vector<TensorDescriptor>(
      4, ConverterTensor(desc.type, S::TEXTURE_2D, Layout::HWC,
                         BHWC(1, static_cast<int>(size.height),
                              static_cast<int>(size.width), 4)));
}

// The converter takes exactly one source, and the destinations are passed through unchanged.
OperationDef ConverterDef(CalculationsPrecision precision,
                          const TensorDescriptor& source,
                          const std::vector<TensorDescriptor>& outputs) {
  OperationDef def;
  def.precision = precision;
  def.src_tensors = {source};
  def.dst_tensors = outputs;
  return def;
}

TEST(ConverterToConvWeightsTest, MatchesTheCpuRelayoutBitForBit) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  // O = 10: three output slices, a partial group of 2 and a partial last
  // slice; I = 7: a masked last input slice; a 3x2 kernel tells rows from
  // columns.
  const OHWI shape(10, 3, 2, 7);
  // Fills the weights with values that repeat every 67 elements, so neighbouring blocks differ.
  // For example, n = 0 gives (0 - 33) / 16 = -2.0625 and n = 100 gives 0.
  Tensor<OHWI, DataType::FLOAT32> weights;
  weights.shape = shape;
  for (int64_t n = 0; n < shape.DimensionsProduct(); ++n) {
    // Sixteenths are exact in float16 too.
    weights.data.push_back(static_cast<float>(n % 67 - 33) / 16.0f);
  }
  // The same weights as HWIO: batch KH, height KW, width I, channels O.
  std::vector<float> hwio(weights.data.size());
  // Writes element (o, y, x, i) to HWIO index ((y * w + x) * i_count + i) * o_count + o. For
  // example, o = 1, y = 0, x = 1, i = 0 lands at ((0 * 2 + 1) * 7 + 0) * 10 + 1 = 71.
  for (int o = 0; o < shape.o; ++o) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int i = 0; i < shape.i; ++i) {
          hwio[((y * shape.w + x) * shape.i + i) * shape.o + o] =
              weights.data[shape.LinearIndex({o, y, x, i})];
        }
      }
    }
  }
  // Layouts 1 to 9 are the range the converter accepts; 0 and 10 are refused in the test below.
  for (int layout = 1; layout <= 9; ++layout) {
    for (Layout input : {Layout::OHWI, Layout::HWIO}) {
      for (CalculationsPrecision precision :
           {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
        // F32 reads its source from a buffer and F16 from a 2D texture, so both storage kinds get
        // exercised.
        const bool f32 = precision == CalculationsPrecision::F32;
        SCOPED_TRACE(absl::StrCat("layout ", layout,
                                  input == Layout::OHWI ? " OHWI" : " HWIO",
                                  f32 ? " F32" : " F16"));
        WeightsDescription desc;
        desc.type = f32 ? DataType::FLOAT32 : DataType::FLOAT16;
        desc.layout = static_cast<L>(layout);
        desc.output_group_size = 2;
        // Reversed positions: the filter comes out flipped.
        desc.spatial_remap = {5, 4, 3, 2, 1, 0};
        // Maps the same weights onto BHWC axes: OHWI fills batch with O and channels with I, while
        // HWIO fills batch with KH and channels with O.
        const BHWC src_shape = input == Layout::OHWI
                                   ? BHWC(shape.o, shape.h, shape.w, shape.i)
                                   : BHWC(shape.h, shape.w, shape.i, shape.o);
        const TensorDescriptor source = ConverterTensor(
            desc.type, f32 ? S::BUFFER : S::TEXTURE_2D, Layout::BHWC,
            src_shape);
        const std::vector<TensorDescriptor> outputs =
            ConverterOutputs(desc, shape);
        absl::StatusOr<ConverterToConvWeights> converter =
            CreateConverterToConvWeights(
                ConverterDef(precision, source, outputs), shape, desc, input);
        ASSERT_TRUE(converter.ok()) << converter.status();
        // The runner takes ownership of the operation and returns one float vector per
        // destination, in destination order.
        absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
            std::make_unique<ConverterToConvWeights>(std::move(*converter)),
            {{source, input == Layout::OHWI ? weights.data : hwio}}, outputs);
        ASSERT_TRUE(got.ok()) << got.status();

        // The expected values come from RearrangeWeights on the CPU, writing into raw bytes of the
        // description's element type.
        const int64_t count = GetTotalElementsCountForLayout(desc, shape);
        std::vector<uint8_t> bytes(count * SizeOf(desc.type));
        ASSERT_TRUE(RearrangeWeights(weights, desc, absl::MakeSpan(bytes)).ok());
        std::vector<float> want(count);
        for (int64_t n = 0; n < count; ++n) {
          // Float32 bytes are copied as they are; float16 bits are widened through
          // half::BitsToFloat. This widening is exact, so an exact comparison still holds.
          if (f32) {
            std::memcpy(&want[n], bytes.data() + 4 * n, 4);
          } else {
            uint16_t bits;
            std::memcpy(&bits, bytes.data() + 2 * n, 2);
            want[n] = half::BitsToFloat(bits);
          }
        }
        // Joins the destinations in order; the test requires this concatenation to equal the CPU
        // byte order element for element.
        std::vector<float> flat;
        for (const std::vector<float>& out : *got) {
          flat.insert(flat.end(), out.begin(), out.end());
        }
        // Checks the sizes first, so the element loop below cannot index past either vector.
        ASSERT_EQ(flat.size(), want.size());
        for (int64_t n = 0; n < count; ++n) {
          // ASSERT stops at the first mismatch, so the failure message names a single element
          // together with the scoped layout, input and precision.
          ASSERT_EQ(flat[n], want[n]) << "element " << n << " of " << count;
        }
      }
    }
  }
}

// The lanes of the source's last slice past its channels are selected
// away, not multiplied by the mask: an Inf there would leave NaN.
TEST(ConverterToConvWeightsTest, LanesPastTheChannelsAreSelectedAway) {
  // With I = 7, the second input slice holds channels 4 to 6 in lanes x, y and z, so only lane w
  // is past the channels.
  const OHWI shape(8, 1, 1, 7);
  WeightsDescription desc;
  desc.type = DataType::FLOAT32;
  desc.layout = L::kOSpatialIOGroupI4O4;
  desc.output_group_size = 1;
  const TensorDescriptor source = ConverterTensor(
      DataType::FLOAT32, S::BUFFER, Layout::BHWC, BHWC(8, 1, 1, 7));
  absl::StatusOr<ConverterToConvWeights> converter =
      CreateConverterToConvWeights(
          ConverterDef(CalculationsPrecision::F32, source,
                       ConverterOutputs(desc, shape)),
          shape, desc, Layout::OHWI);
  ASSERT_TRUE(converter.ok()) << converter.status();
  // The test inspects the generated kernel text rather than running it.
  const std::string& code = converter->code_;
  EXPECT_TRUE(absl::StrContains(
      code, "    if (args.mask_w == 0.0f) {\n      w0.w = zero.w;\n"))
      << code;
  // The mask must never be applied by multiplication anywhere in the kernel.
  EXPECT_FALSE(absl::StrContains(code, "*= mask")) << code;
}

TEST(ConverterToConvWeightsTest, RefusesWhatItCannotWrite) {
  // The 8x1x1x8 shape is valid on its own, so each case below breaks exactly one thing; 64
  // channels is 8 * 1 * 1 * 8.
  const OHWI shape(8, 1, 1, 8);
  const TensorDescriptor source = ConverterTensor(
      DataType::FLOAT32, S::BUFFER, Layout::BHWC, BHWC(8, 1, 1, 8));
  const auto def = [&](int destinations) {
    return ConverterDef(
        CalculationsPrecision::F32, source,
        std::vector<TensorDescriptor>(
            destinations, ConverterTensor(DataType::FLOAT32, S::BUFFER,
                                          Layout::HWC, BHWC(1, 1, 1, 64))));
  };
  struct Case {
    const char* name;
    WeightsDescription desc;
    Layout input;
    int destinations;
  };
  const DataType f = DataType::FLOAT32;
  // The "one texture for four" case gives a texture layout one destination where it needs four.
  // "remap past the kernel" names position 1, but the 1x1 kernel has only position 0.
  for (const Case& c : std::vector<Case>{
           {"layout 0", {f, L::kUnknown, 1, {}}, Layout::OHWI, 1},
           {"layout 10", {f, L::k2DSpatialIOOGroupI4O4, 1, {}}, Layout::OHWI, 1},
           {"layout 11", {f, static_cast<L>(11), 1, {}}, Layout::OHWI, 1},
           {"int8 description", {DataType::INT8, L::kOSpatialIOGroupI4O4, 1, {}}, Layout::OHWI, 1},
           {"uint8 description", {DataType::UINT8, L::kOSpatialIOGroupI4O4, 1, {}}, Layout::OHWI, 1},
           {"BHWC input", {f, L::kOSpatialIOGroupI4O4, 1, {}}, Layout::BHWC, 1},
           {"OHWDI input", {f, L::kOSpatialIOGroupI4O4, 1, {}}, Layout::OHWDI, 1},
           {"one texture for four", {f, L::k2DI4SpatialIOOGroupO4, 1, {}}, Layout::OHWI, 1},
           {"remap past the kernel", {f, L::kOICustomSpatialI4O4, 1, {1}}, Layout::OHWI, 1},
           {"group size 0", {f, L::kOSpatialIOGroupO4I4, 0, {}}, Layout::OHWI, 1},
       }) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<ConverterToConvWeights> converter =
        CreateConverterToConvWeights(def(c.destinations), shape, c.desc,
                                     c.input);
    // Every case must fail specifically with InvalidArgument, not merely fail.
    EXPECT_EQ(converter.status().code(), absl::StatusCode::kInvalidArgument);
  }
  // An HWC source has no batch axis; this case checks only that creation fails.
  OperationDef no_batch = def(1);
  no_batch.src_tensors[0] = ConverterTensor(DataType::FLOAT32, S::BUFFER,
                                            Layout::HWC, BHWC(1, 1, 8, 8));
  EXPECT_FALSE(CreateConverterToConvWeights(no_batch, shape,
                                            {f, L::kOSpatialIOGroupI4O4, 1, {}},
                                            Layout::OHWI)
                   .ok());
}

}  // namespace
}  // namespace sorvane
