/*
 * Generates GPU kernel text that rearranges convolution weights from an OHWI or HWIO source tensor
 * into one of the packed weight layouts, written either to one buffer or to four 2D textures.
 * CreateConverterToConvWeights validates the layout, types, shape, tensor counts and sizes, then
 * calls GenerateCode once. GenerateCode registers the shape and mask arguments and builds the text
 * in three parts. GetWeightsCoords maps a thread to its destination slot and source coordinates. A
 * guarded read of four vectors follows, with masking of the source's last slice, and WriteResults
 * stores them, transposed when the source order and layout order differ. GetGridSize gives a
 * dispatch that matches the text's bounds checks.
 */
#include "sorvane/common/tasks/conv_weights_converter.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

using L = WeightsLayout;

// The two layouts whose result goes to four 2D textures written with Write2D instead of to one
// linear buffer.
bool IsTextureLayout(L layout) {
  return layout == L::k2DI4SpatialIOOGroupO4 ||
         layout == L::k2DO4SpatialIOOGroupI4;
}

// Layouts whose kernel positions are reordered through the spatial_remap table.
bool IsCustomSpatial(L layout) {
  return layout == L::kOICustomSpatialI4O4 || layout == L::kOICustomSpatialO4I4;
}

// Splits `index` (a named line already in the text) innermost digit first:
// output slice in group, input slice over `i_slices`, kernel position,
// output group. Layouts 1, 2 and, over 8-channel slices, 5.
std::string SplitOSpatialI(const std::string& index,
                           const std::string& i_slices) {
  // Example with dst_o_group_size 2, 3 input slices and a 3x3 kernel: index 25 gives dst_ogroup 1,
  // then 12 gives dst_i 0, then 4 gives dst_sp 4 and dst_o 0.
  return absl::StrCat(
      "  int dst_ogroup = ", index, " % args.dst_o_group_size;\n",
      "  int dst_o_sp_i = ", index, " / args.dst_o_group_size;\n",
      "  int dst_i = dst_o_sp_i % args.", i_slices, ";\n",
      "  int dst_o_sp = dst_o_sp_i / args.", i_slices, ";\n",
      "  int dst_sp = dst_o_sp % args.kernel_spatial_size;\n",
      "  int dst_o = dst_o_sp / args.kernel_spatial_size;\n");
}

// The coordinate part: defines i_slice, o_slice, W and H and the names the
// write part uses. Layouts 1 to 9 only.
std::string GetWeightsCoords(const WeightsDescription& desc) {
  const L layout = desc.layout;
  std::string c;
  // Texture layouts use a 2D grid: x combines output group and position in the group, y combines
  // kernel position and input slice; threads outside the texture or with a nonzero z return.
  if (IsTextureLayout(layout)) {
    c = "  int dst_o_ogroup = ucl::GetGlobalId<0>();\n"
        "  if (dst_o_ogroup >= args.dst_x_size) return;\n"
        "  int dst_sp_i = ucl::GetGlobalId<1>();\n"
        "  if (dst_sp_i >= args.dst_y_size) return;\n"
        "  if (ucl::GetGlobalId<2>() != 0) return;\n"
        "  int dst_ogroup = dst_o_ogroup % args.dst_o_group_size;\n"
        "  int dst_o = dst_o_ogroup / args.dst_o_group_size;\n"
        "  int dst_i = dst_sp_i % args.i_slices;\n"
        "  int dst_sp = dst_sp_i / args.i_slices;\n";
  } else {
    // Buffer layouts use a 1D grid of dst_total_size threads, one per 16 destination elements;
    // threads past it or off the first row and layer return.
    c = "  int linear_index = ucl::GetGlobalId<0>();\n"
        "  if (linear_index >= args.dst_total_size) return;\n"
        "  if (ucl::GetGlobalId<1>() != 0) return;\n"
        "  if (ucl::GetGlobalId<2>() != 0) return;\n";
    switch (layout) {
      case L::kOSpatialIOGroupI4O4:
      case L::kOSpatialIOGroupO4I4:
        absl::StrAppend(&c, "  int dst_o_sp_i_ogroup = linear_index;\n",
                        SplitOSpatialI("dst_o_sp_i_ogroup", "i_slices"));
        break;
      case L::kSpatialOIOGroupI4O4:
      case L::kSpatialOIOGroupO4I4:
        // Kernel position is outermost here; o_groups rounds up, so o_slices 5 with group size 2
        // gives 3 groups, the last one half used.
        c += "  int dst_sp_o_i_ogroup = linear_index;\n"
             "  int o_groups = (args.o_slices + args.dst_o_group_size - 1) / "
             "args.dst_o_group_size;\n"
             "  int dst_ogroup = dst_sp_o_i_ogroup % args.dst_o_group_size;\n"
             "  int dst_sp_o_i = dst_sp_o_i_ogroup / args.dst_o_group_size;\n"
             "  int dst_i = dst_sp_o_i % args.i_slices;\n"
             "  int dst_sp_o = dst_sp_o_i / args.i_slices;\n"
             "  int dst_o = dst_sp_o % o_groups;\n"
             "  int dst_sp = dst_sp_o / o_groups;\n";
        break;
      // Four threads share each 8x8 block: sub_i8o8 / 2 picks the input half and sub_i8o8 % 2 the
      // output half.
      case L::kOSpatialIOGroupI8O8:
        absl::StrAppend(&c, "  int sub_i8o8 = linear_index % 4;\n",
                        "  int dst_o_sp_i_ogroup = linear_index / 4;\n",
                        SplitOSpatialI("dst_o_sp_i_ogroup", "i_slices_x8"));
        break;
      default:  // the custom-spatial layouts
        // Kernel position is innermost and there is no output grouping, so o_slice is dst_o
        // itself.
        c += "  int dst_o_i_csp = linear_index;\n"
             "  int dst_csp = dst_o_i_csp % args.kernel_spatial_size;\n"
             "  int dst_o_i = dst_o_i_csp / args.kernel_spatial_size;\n"
             "  int dst_i = dst_o_i % args.i_slices;\n"
             "  int dst_o = dst_o_i / args.i_slices;\n";
        break;
    }
  }
  if (layout == L::kOSpatialIOGroupI8O8) {
    // The 8-channel slice index becomes a 4-channel one: dst_i 1 with sub_i8o8 3 gives i_slice 3,
    // and the output side doubles the grouped slice and adds sub_i8o8 % 2.
    c += "  int i_slice = dst_i * 2 + sub_i8o8 / 2;\n"
         "  int o_slice = (dst_o * args.dst_o_group_size + dst_ogroup) * 2 + "
         "sub_i8o8 % 2;\n";
  } else if (IsCustomSpatial(layout)) {
    c += "  int i_slice = dst_i;\n"
         "  int o_slice = dst_o;\n";
  } else {
    c += "  int i_slice = dst_i;\n"
         "  int o_slice = dst_o * args.dst_o_group_size + dst_ogroup;\n";
  }
  if (IsCustomSpatial(layout)) {
    // The stored position is mapped through spatial_remap to the row-major kernel position; the
    // creator checks that each entry lies in [0, h * w).
    c += "  int spatial_linear = dst_csp;\n"
         "  int linear_remap = args.spatial_remap.Read(spatial_linear);\n"
         "  int W = linear_remap % args.kernel_width;\n"
         "  int H = linear_remap / args.kernel_width;\n";
  } else {
    // Row-major position: with kernel_width 3, position 5 gives W 2 and H 1.
    c += "  int spatial_linear = dst_sp;\n"
         "  int W = spatial_linear % args.kernel_width;\n"
         "  int H = spatial_linear / args.kernel_width;\n";
  }
  return c;
}

// The result part, closing brace included. `transposed` turns the four
// read vectors' rows into columns.
std::string WriteResults(const WeightsDescription& desc, bool transposed) {
  std::string c;
  // Untransposed, r_k is w_k; transposed, r_k gathers lane k of all four read vectors, which is a
  // 4x4 transpose.
  for (int k = 0; k < 4; ++k) {
    if (transposed) {
      const std::string lane(1, "xyzw"[k]);
      absl::StrAppend(&c, "  Type r", k, " = ucl::Init<Type>(w0.", lane,
                      ", w1.", lane, ", w2.", lane, ", w3.", lane, ");\n");
    } else {
      absl::StrAppend(&c, "  Type r", k, " = w", k, ";\n");
    }
  }
  // Each of the four textures gets one vector at the same texel, so one thread fills one texel in
  // all four.
  if (IsTextureLayout(desc.layout)) {
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  args.dst_tensor", k, ".Write2D(r", k,
                      ", dst_o_ogroup, dst_sp_i);\n");
    }
  } else if (desc.layout == L::kOSpatialIOGroupI8O8) {
    // Offsets count 4-element vectors: the 16 vectors of an 8x8 block are split over four threads,
    // with sub_i8o8 0 writing 0, 2, 4, 6, 1 writing 1, 3, 5, 7, 2 writing 8, 10, 12, 14 and 3
    // writing 9, 11, 13, 15.
    c += "  int dst_offset = dst_o_sp_i_ogroup * 16 + sub_i8o8 / 2 * 8 + "
         "sub_i8o8 % 2;\n";
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  args.dst_tensor.WriteLinear(r", k,
                      ", dst_offset + ", 2 * k, ");\n");
    }
  } else {
    // Four consecutive vectors per thread, matching the 16 elements per thread that GetGridSize
    // assumes.
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  args.dst_tensor.WriteLinear(r", k,
                      ", linear_index * 4 + ", k, ");\n");
    }
  }
  c += "}\n";
  return c;
}

// The generated text and the int arguments use 32-bit ints, so element counts and texture sizes
// must fit in that range.
bool FitsInt(int64_t value) {
  return value >= 0 && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

ConverterToConvWeights::ConverterToConvWeights(
    const OHWI& weights_shape, const WeightsDescription& weights_desc,
    Layout input_layout)
    : weights_shape_(weights_shape),
      weights_desc_(weights_desc),
      input_layout_(input_layout) {}

// Buffer layouts round up to whole 16-element threads, so 100 elements give 7 threads; the casts
// rely on the creator's FitsInt checks.
Vec3<int> ConverterToConvWeights::GetGridSize() const {
  if (IsTextureLayout(weights_desc_.layout)) {
    const Resource2dSize size = Get2dResourceSize(weights_desc_, weights_shape_);
    return Vec3<int>(static_cast<int>(size.width),
                     static_cast<int>(size.height), 1);
  }
  const int64_t total =
      GetTotalElementsCountForLayout(weights_desc_, weights_shape_);
  return Vec3<int>(static_cast<int>(DivideRoundUp(total, 16)), 1, 1);
}

void ConverterToConvWeights::GenerateCode(const OperationDef& definition) {
  const OHWI& s = weights_shape_;
  const bool hwio = input_layout_ == Layout::HWIO;
  AddSrcTensor("src", definition.src_tensors[0]);
  // The source packs O (HWIO) or I (OHWI) into its slices.
  const Vec4<float> mask = GetMaskForLastPlane(hwio ? s.o : s.i);
  const DataType src_type = definition.src_tensors[0].GetDataType();
  args_.AddFloat("mask_x", mask.x, src_type);
  args_.AddFloat("mask_y", mask.y, src_type);
  args_.AddFloat("mask_z", mask.z, src_type);
  args_.AddFloat("mask_w", mask.w, src_type);
  args_.AddInt("dst_o_group_size", weights_desc_.GetOutputGroupSize());
  args_.AddInt("out_ch", s.o);
  // Slice counts round up: 10 output channels give o_slices 3 and o_slices_x8 2.
  args_.AddInt("o_slices", static_cast<int>(DivideRoundUp(s.o, 4)));
  args_.AddInt("o_slices_x8", static_cast<int>(DivideRoundUp(s.o, 8)));
  args_.AddInt("in_ch", s.i);
  args_.AddInt("i_slices", static_cast<int>(DivideRoundUp(s.i, 4)));
  args_.AddInt("i_slices_x8", static_cast<int>(DivideRoundUp(s.i, 8)));
  args_.AddInt("kernel_width", s.w);
  args_.AddInt("kernel_height", s.h);
  args_.AddInt("kernel_spatial_size", s.w * s.h);
  if (IsTextureLayout(weights_desc_.layout)) {
    for (int t = 0; t < 4; ++t) {
      AddDstTensor(absl::StrCat("dst_tensor", t), definition.dst_tensors[t]);
    }
    const Resource2dSize size = Get2dResourceSize(weights_desc_, s);
    args_.AddInt("dst_x_size", static_cast<int>(size.width));
    args_.AddInt("dst_y_size", static_cast<int>(size.height));
  } else {
    AddDstTensor("dst_tensor", definition.dst_tensors[0]);
    // The same rounded count as GetGridSize, so the bounds check in the text matches the dispatch.
    args_.AddInt("dst_total_size",
                 static_cast<int>(DivideRoundUp(
                     GetTotalElementsCountForLayout(weights_desc_, s), 16)));
  }
  if (IsCustomSpatial(weights_desc_.layout)) {
    // The remap table is uploaded as a global int32 buffer whose size is given in bytes, with one
    // entry per kernel position.
    auto remap = std::make_unique<BufferDescriptor>();
    remap->element_type = DataType::INT32;
    remap->element_size = 1;
    remap->memory_type = MemoryType::GLOBAL;
    const std::vector<int>& list = weights_desc_.spatial_remap;
    remap->size = static_cast<int>(list.size() * sizeof(int32_t));
    remap->data.resize(remap->size);
    std::memcpy(remap->data.data(), list.data(), remap->data.size());
    args_.AddObject("spatial_remap", std::move(remap));
  }

  std::string c = "MAIN_FUNCTION($0) {\n";
  c += GetWeightsCoords(weights_desc_);
  for (int k = 0; k < 4; ++k) {
    absl::StrAppend(&c, "  Type w", k, " = ucl::Init<Type>(0.0f);\n");
  }
  // A read past the channels leaves its vector zero; the mask clears the
  // lanes of the source's last slice that hold no channel.
  const std::string last_slice = hwio ? "o_slice" : "i_slice";
  for (int k = 0; k < 4; ++k) {
    // Each read is skipped unless its channel index is below the channel count and its slice is
    // below the source's slice count; with 6 input channels, the HWIO read for i_slice 1 and k 2
    // is skipped.
    if (hwio) {
      absl::StrAppend(&c, "  if (i_slice * 4 + ", k,
                      " < args.in_ch && o_slice < args.src.Slices()) {\n",
                      "    w", k, " = args.src.Read(i_slice * 4 + ", k,
                      ", W, o_slice, H);\n  }\n");
    } else {
      absl::StrAppend(&c, "  if (o_slice * 4 + ", k,
                      " < args.out_ch && i_slice < args.src.Slices()) {\n",
                      "    w", k, " = args.src.Read(W, H, i_slice, o_slice * 4 + ",
                      k, ");\n  }\n");
    }
  }
  // Selected, not multiplied by the mask: 0 * Inf is NaN.
  absl::StrAppend(&c, "  if (", last_slice, " == args.src.Slices() - 1) {\n",
                  "    Type zero = ucl::Init<Type>(0.0f);\n");
  // Runs only for the source's last slice; each lane whose mask is zero is cleared in all four
  // vectors, so padding lanes of the sliced axis read as zero.
  for (const char* lane : {"x", "y", "z", "w"}) {
    absl::StrAppend(&c, "    if (args.mask_", lane, " == 0.0f) {\n");
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "      w", k, ".", lane, " = zero.", lane, ";\n");
    }
    c += "    }\n";
  }
  c += "  }\n";
  // OHWI reads give one output channel per vector, HWIO reads one input
  // channel; input-major layouts want the latter.
  const bool input_major = weights_desc_.IsI4O4() ||
                           weights_desc_.layout == L::kOSpatialIOGroupI8O8;
  // Transposes when the read order and layout order differ: an OHWI source into an I4O4 or I8O8
  // layout, or an HWIO source into a layout that is neither.
  c += WriteResults(weights_desc_, hwio != input_major);
  // Type becomes the 4-wide UCL type of the definition's data type, replaced in one pass over the
  // text.
  code_ = ReplaceAllInOnePass(
      c, {{"Type", ToUclDataType(definition.GetDataType(), 4)}});
}

absl::StatusOr<ConverterToConvWeights> CreateConverterToConvWeights(
    const OperationDef& definition, const OHWI& weights_shape,
    const WeightsDescription& weights_desc, Layout input_layout) {
  const L layout = weights_desc.layout;
  // Only layouts strictly between kUnknown and k2DSpatialIOOGroupI4O4 in enum order have code
  // here.
  if (layout <= L::kUnknown || layout >= L::k2DSpatialIOOGroupI4O4) {
    return absl::InvalidArgumentError(
        absl::StrCat("The weights converter has no code for layout ",
                     static_cast<int>(layout)));
  }
  if (weights_desc.type != DataType::FLOAT32 &&
      weights_desc.type != DataType::FLOAT16) {
    return absl::InvalidArgumentError(
        absl::StrCat("The weights converter writes float16 and float32 "
                     "weights, not ",
                     ToString(weights_desc.type)));
  }
  // GenerateCode builds its reads for these two orders only.
  if (input_layout != Layout::OHWI && input_layout != Layout::HWIO) {
    return absl::InvalidArgumentError(
        "The weights converter reads OHWI or HWIO weights only");
  }
  const OHWI& s = weights_shape;
  if (s.o < 1 || s.h < 1 || s.w < 1 || s.i < 1) {
    return absl::InvalidArgumentError("Weights need positive dimensions");
  }
  if (weights_desc.GetOutputGroupSize() < 1) {
    return absl::InvalidArgumentError("The output group size is below 1");
  }
  // Texture layouts write four destinations and buffer layouts one.
  const size_t destinations = IsTextureLayout(layout) ? 4 : 1;
  if (definition.src_tensors.size() != 1 ||
      definition.dst_tensors.size() != destinations) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The weights converter for layout ", static_cast<int>(layout),
        " takes one source and ", destinations, " destinations"));
  }
  // The reads in the text pass four coordinates, so the source needs a batch axis.
  if (!definition.src_tensors[0].HasAxis(Axis::BATCH)) {
    return absl::InvalidArgumentError(
        "The weights converter's source needs a batch axis");
  }
  if (IsCustomSpatial(layout)) {
    // Counted in 64 bits so h * w cannot overflow; the remap needs exactly one entry per position,
    // each in range, though entries may repeat.
    const int64_t positions = static_cast<int64_t>(s.h) * s.w;
    bool valid = static_cast<int64_t>(weights_desc.spatial_remap.size()) ==
                 positions;
    for (int r : weights_desc.spatial_remap) valid = valid && r >= 0 && r < positions;
    if (!valid) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The spatial remap must hold ", positions,
          " kernel positions, each in [0, ", positions, ")"));
    }
  }
  // Every index the text computes stays below the element count.
  const Resource2dSize size = Get2dResourceSize(weights_desc, s);
  // These checks keep the int casts in GetGridSize and GenerateCode from wrapping.
  if (!FitsInt(GetTotalElementsCountForLayout(weights_desc, s)) ||
      !FitsInt(size.width) || !FitsInt(size.height)) {
    return absl::InvalidArgumentError(
        "The weights are too large for the converter's grid");
  }
  ConverterToConvWeights converter(weights_shape, weights_desc, input_layout);
  // The code is generated here once, so the returned converter is ready to build.
  converter.GenerateCode(definition);
  return converter;
}

}  // namespace sorvane
