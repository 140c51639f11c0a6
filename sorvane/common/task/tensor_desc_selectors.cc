// The selectors and constant expressions of TensorDescriptor: what kernel
// text calls on a tensor argument becomes code for the target interface.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

// Key in state_vars_ under which SetBatchRef keeps the batch coordinate expression;
// ParseCoordsFromArgs falls back to it when a batched tensor's call leaves the batch argument out.
constexpr char kBatchIdKey[] = "batch_id";

// Wraps a coordinate expression so that text such as "X + 1" keeps its grouping inside the larger
// index expressions built below; an empty string becomes "()", which is how
// GetLinkingContextFromWriteSelector reports an absent axis.
std::string Paren(const std::string &text) {
  return absl::StrCat("(", text, ")");
}

// mix(`a`, `b`, `t`) leaving out the tap of weight 0 where `t` is 0 or 1:
// multiplied in, an infinity there would make NaN.
std::string MixWithoutZeroWeights(const std::string &a, const std::string &b,
                                  const std::string &t) {
  // Example: a "s0", b "s1", t "xs" gives "(xs == 0.0f ? s0 : xs == 1.0f ? s1 : mix(s0, s1, xs))",
  // so at the two exact weights only one tap is evaluated into the result.
  return absl::StrCat("(", t, " == 0.0f ? ", a, " : ", t, " == 1.0f ? ", b,
                      " : mix(", a, ", ", b, ", ", t, "))");
}

// OpenCL image read function by stored type; BOOL reads through the unsigned form, matching Write,
// which stores bools as uchar4. Any type outside these cases yields the literal text "error" in
// the generated code rather than a failing status.
std::string GetReadImageFromDataType(DataType data_type) {
  switch (data_type) {
    case DataType::FLOAT16:
      return "read_imageh";
    case DataType::FLOAT32:
      return "read_imagef";
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
    case DataType::BOOL:
      return "read_imageui";
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      return "read_imagei";
    default:
      return "error";
  }
}

// Write-side counterpart of GetReadImageFromDataType, with the same grouping of types; unlisted
// types also yield the text "error".
std::string GetWriteImageFromDataType(DataType data_type) {
  switch (data_type) {
    case DataType::FLOAT16:
      return "write_imageh";
    case DataType::FLOAT32:
      return "write_imagef";
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
    case DataType::BOOL:
      return "write_imageui";
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      return "write_imagei";
    default:
      return "error";
  }
}

// The first template argument that names a type decides the type a read
// delivers.
DataType MaybeGetDataTypeFromTemplateArgs(
    const std::vector<std::string> &template_args, DataType fallback) {
  // Template arguments that are not type names are skipped; with none recognized, or an empty
  // list, the tensor's own type passed as `fallback` is used. Later type names after the first
  // match are ignored.
  for (const std::string &arg : template_args) {
    DataType type;
    if (DataTypeFromTypeName(arg, &type)) return type;
  }
  return fallback;
}

}  // namespace

// "type" and "scalar_type" give the 4-component and 1-component type names of the stored data
// type; the zero-value forms ask GetZeroValue for the target in `gpu_info`. On an unknown name
// `result` is left untouched and Unimplemented is returned.
absl::Status TensorDescriptor::PerformConstExpr(const GpuInfo &gpu_info,
                                                const std::string &const_expr,
                                                std::string *result) const {
  if (const_expr == "type") {
    *result = ToUclDataType(data_type_, 4);
  } else if (const_expr == "scalar_type") {
    *result = ToUclDataType(data_type_, 1);
  } else if (const_expr == "zero_value") {
    *result = GetZeroValue(gpu_info, data_type_, 4);
  } else if (const_expr == "scalar_zero_value") {
    *result = GetZeroValue(gpu_info, data_type_, 1);
  } else {
    return absl::UnimplementedError(
        absl::StrCat("Can not resolve constant expression - ", const_expr));
  }
  return absl::OkStatus();
}

// Size selectors return bare resource names that must match what GetGPUResources declares. "Batch"
// becomes the literal "1" when the layout has no batch axis, so kernels can use it uniformly.
// Selectors that emit reads or writes are delegated to the private Perform* helpers, whose status
// is returned as is.
absl::Status TensorDescriptor::PerformSelector(
    const GpuInfo &gpu_info, const std::string &selector,
    const std::vector<std::string> &args,
    const std::vector<std::string> &template_args, std::string *result) const {
  if (selector == "Width") {
    *result = "width";
  } else if (selector == "Height") {
    *result = "height";
  } else if (selector == "Slices") {
    *result = "slices";
  } else if (selector == "SliceStride") {
    *result = "slice_stride";
  } else if (selector == "Channels") {
    *result = "channels";
  } else if (selector == "Batch") {
    *result = HasBatch() ? "batch" : "1";
  } else if (selector == "Depth") {
    *result = "depth";
  } else if (selector == "SetBatchRef") {
    // SetBatchRef takes exactly one argument, the batch index expression; anything else fails
    // before any state is changed.
    if (args.size() != 1) {
      return absl::InvalidArgumentError(
          "Unsupported arguments in SetBatchRef selector");
    }
    // Written from this const method into state_vars_, so it has to run before the selectors on a
    // batched tensor that omit the batch argument; a second call replaces the earlier expression.
    // The call itself emits no code.
    state_vars_[kBatchIdKey] = args[0];
    *result = "";
  } else if (selector == "Read") {
    return PerformReadSelector(gpu_info, args, template_args, result);
  } else if (selector == "ReadNearest") {
    return PerformReadNearestSelector(gpu_info, args, result);
  } else if (selector == "ReadBilinear") {
    return PerformReadBilinearSelector(gpu_info, args, result);
  } else if (selector == "ReadPerChannel") {
    return PerformReadPerChannelSelector(gpu_info, args, template_args, result);
  } else if (selector == "Write") {
    return PerformWriteSelector(gpu_info, args, result);
  } else if (selector == "WriteLinear") {
    return PerformWriteLinearSelector(gpu_info, args, result);
  } else if (selector == "Write2D") {
    return PerformWrite2DSelector(gpu_info, args, result);
  } else if (selector == "GetAddress") {
    return PerformGetAddressSelector(args, result);
  } else if (selector == "GetHandle") {
    return PerformGetHandleSelector(args, result);
  } else {
    // An unknown selector is NotFound and leaves `result` untouched.
    return absl::NotFoundError(absl::StrCat(
        "TensorDescriptor don't have selector with name - ", selector));
  }
  return absl::OkStatus();
}

// Consumes `args` from `offset` in the order x, y, z (only when HasDepth), s, then b (only when
// HasBatch); extra trailing arguments are ignored. Example: BHWC with args {"v","X","Y","S"} and
// offset 1 gives x=X, y=Y, s=S and takes b from the SetBatchRef expression; without that
// expression the parse fails.
bool TensorDescriptor::ParseCoordsFromArgs(const std::vector<std::string> &args,
                                           int offset, Coords *coords) const {
  size_t next = offset;
  // Each call takes the next argument and advances; it reports false once the arguments run out,
  // which ends the parse.
  const auto take = [&](std::string *out) {
    if (next >= args.size()) return false;
    *out = args[next++];
    return true;
  };
  if (!take(&coords->x) || !take(&coords->y)) return false;
  // The depth argument is required only for layouts that have a depth axis; without depth, z stays
  // empty.
  if (HasDepth() && !take(&coords->z)) return false;
  if (!take(&coords->s)) return false;
  // A batched tensor may omit the batch argument only when SetBatchRef has stored a fallback
  // expression.
  if (HasBatch() && !take(&coords->b)) {
    auto it = state_vars_.find(kBatchIdKey);
    if (it == state_vars_.end()) return false;
    coords->b = it->second;
  }
  return true;
}

// Maps logical (x, y, z, s, b) expressions to the coordinates of the storage object: one linear
// index for BUFFER and IMAGE_BUFFER, two for 2D textures, three for TEXTURE_3D and TEXTURE_ARRAY.
// UNKNOWN storage, or a layout not handled here, yields a single empty string.
std::vector<std::string> TensorDescriptor::GetPhysicalCoords(
    const Coords &c) const {
  const TensorStorageType t = storage_type_;
  const bool buffer =
      t == TensorStorageType::BUFFER || t == TensorStorageType::IMAGE_BUFFER;
  const bool volume = t == TensorStorageType::TEXTURE_3D ||
                      t == TensorStorageType::TEXTURE_ARRAY;
  const bool texture2d = t == TensorStorageType::TEXTURE_2D;
  const bool single = t == TensorStorageType::SINGLE_TEXTURE_2D;
  if (t == TensorStorageType::UNKNOWN) return {""};
  const std::string x = Paren(c.x), y = Paren(c.y);
  // Slices stacked below rows (2D textures) or depths (3D storage).
  const std::string y_slices =
      absl::Substitute("(($0) * slices + ($1))", c.y, c.s);
  // For 3D storage each depth holds all of its slices in a row: z*slices + s; e.g. slices 3, z 2,
  // s 1 gives layer 7.
  const std::string z_slices =
      absl::Substitute("(($0) * slices + ($1))", c.z, c.s);
  switch (layout_) {
    case Layout::LINEAR:
      // For LINEAR, x carries the only argument, which is the slice index of the vector; texture
      // forms pad with zero coordinates.
      if (buffer) return {x};
      if (volume) return {x, "0", "0"};
      return {x, "0"};
    case Layout::HW:
      // Row-major element index y*width + x; e.g. width 10, x 3, y 2 gives 23.
      if (buffer) return {absl::Substitute("(($1) * width + ($0))", c.x, c.y)};
      if (volume) return {x, y, "0"};
      return {x, y};
    case Layout::HWC:
      if (buffer) {
        // Slice is outermost, then row, then column; e.g. width 4, height 3, x 1, y 2, s 1 gives
        // (1*3+2)*4+1 = 21.
        return {absl::Substitute("((($2) * height + ($1)) * width + ($0))", c.x,
                                 c.y, c.s)};
      }
      if (texture2d) {
        // Slices stacked along the image height: e.g. slices 2, y 3, s 1 gives texture row 7.
        return {x, y_slices};
      }
      if (volume) return {x, y, Paren(c.s)};
      // A single texture holds every channel of a position in one texel, so no slice coordinate is
      // needed.
      if (single) return {x, y};
      break;
    case Layout::BHWC: {
      // y is parenthesised like the other coordinates: an expression such as
      // "Y + 1" must not bind to the multiplication around it.
      if (buffer) {
        // Batch is innermost, so the elements of all batches for one (x, y, s) are adjacent.
        // Example: batch 2, width 3, height 2, b 1, x 2, y 1, s 0 gives ((0*2+1)*3+2)*2+1 = 11.
        return {absl::Substitute(
            "(((($3) * height + ($2)) * width + ($1)) * batch + ($0))", c.b,
            c.x, c.y, c.s)};
      }
      // On textures the batch index is interleaved with x along the image width: x*batch + b.
      const std::string xb =
          absl::Substitute("(($0) * batch + ($1))", c.x, c.b);
      if (texture2d) {
        return {xb, y_slices};
      }
      if (volume) return {xb, y, Paren(c.s)};
      if (single) return {xb, y};
      break;
    }
    case Layout::HWDC: {
      if (buffer) {
        // Depth is outermost, ahead of slices: index (((z*slices + s)*height + y)*width + x); e.g.
        // slices 1, height 2, width 2, z 1, s 0, y 1, x 1 gives 7.
        return {absl::Substitute(
            "(((($3) * slices + ($2)) * height + ($1)) * width + ($0))", c.x,
            c.y, c.s, c.z)};
      }
      // On textures the depth index is interleaved with x along the width: x*depth + z.
      const std::string xz =
          absl::Substitute("(($0) * depth + ($1))", c.x, c.z);
      if (texture2d) {
        return {xz, y_slices};
      }
      if (volume) {
        // 3D storage keeps x and y as they are and puts depth and slice together on the third
        // axis.
        return {x, y, z_slices};
      }
      if (single) return {xz, y};
      break;
    }
    case Layout::BHWDC: {
      if (buffer) {
        // Batch is innermost and depth outermost, extending the BHWC and HWDC orders; every term
        // is parenthesised so compound expressions keep their meaning.
        return {absl::Substitute(
            "((((($4) * slices + ($3)) * height + ($2)) * width + ($1)) * "
            "batch + ($0))",
            c.b, c.x, c.y, c.s, c.z)};
      }
      // Width packs x, batch and depth together: (x*batch + b)*depth + z, so depth varies fastest
      // along the image row.
      const std::string xbz =
          absl::Substitute("((($0)*batch + ($1))*depth + ($2))", c.x, c.b, c.z);
      if (texture2d) {
        return {xbz, y_slices};
      }
      if (volume) {
        // Volume storage interleaves batch with x on the width and combines depth with slice on
        // the third axis.
        return {absl::Substitute("(($0) * batch + ($1))", c.x, c.b), y,
                z_slices};
      }
      if (single) return {xbz, y};
      break;
    }
    default:
      break;
  }
  return {""};
}

// Builds the expression for one 4-component element at already-physical coordinates, in the syntax
// of the API in `gpu_info`. The raw read is built first and then wrapped in a conversion to
// `read_as_type`; missing coordinates are substituted as empty text.
std::string TensorDescriptor::Read(
    const GpuInfo &gpu_info, DataType read_as_type,
    const std::vector<std::string> &coords) const {
  if (storage_type_ == TensorStorageType::UNKNOWN) return "";
  // An OpenCL image holding halves read as floats goes through read_imagef, which already delivers
  // floats, so no conversion wrapper is added in that case.
  const bool cl_half_as_float =
      gpu_info.IsApiOpenCl() && storage_type_ != TensorStorageType::BUFFER &&
      data_type_ == DataType::FLOAT16 && read_as_type == DataType::FLOAT32;
  const std::string conversion =
      cl_half_as_float ? "$0"
                       : absl::StrCat("ucl::Convert<",
                                      ToUclDataType(read_as_type, 4), ">($0)");
  const std::string image_read = GetReadImageFromDataType(
      data_type_ == DataType::FLOAT16 && read_as_type == DataType::FLOAT32
          ? DataType::FLOAT32
          : data_type_);
  const auto c = [&](size_t i) {
    return i < coords.size() ? coords[i] : std::string();
  };
  std::string read;
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
      // GLSL without explicit fp16 keeps half buffers as pairs of packed 32-bit words; each half
      // of the element is unpacked into two floats and the results are joined into a vec4.
      if (gpu_info.IsGlsl() && data_type_ == DataType::FLOAT16 &&
          !gpu_info.IsGlslSupportsExplicitFp16()) {
        read = absl::StrCat("vec4(unpackHalf2x16(buffer[", c(0),
                            "].x), unpackHalf2x16(buffer[", c(0), "].y))");
      } else if (gpu_info.IsApiWebGpu()) {
        // WebGPU without fp16 support stores halves packed, and Unpack4x16float expands them;
        // otherwise the buffer element is read directly.
        read = data_type_ == DataType::FLOAT16 &&
                       !gpu_info.webgpu_info.supports_fp16
                   ? absl::StrCat("Unpack4x16float(buffer.data[", c(0), "])")
                   : absl::StrCat("buffer.data[", c(0), "]");
      } else {
        read = absl::StrCat("buffer[", c(0), "]");
      }
      break;
    case TensorStorageType::IMAGE_BUFFER:
      if (gpu_info.IsApiOpenCl()) {
        read = absl::StrCat(image_read, "(image_buffer, ", c(0), ")");
      } else if (gpu_info.IsApiMetal()) {
        read = absl::Substitute("image_buffer.read(uint($0))", c(0));
      } else if (gpu_info.IsGlsl()) {
        read = absl::StrCat("texelFetch(image_buffer, ", c(0), ")");
      }
      break;
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      if (gpu_info.IsApiOpenCl()) {
        // Reads go through the smp_zero sampler, the case in which CanReadOutOfBorder reports that
        // out-of-range reads return a defined value.
        read = absl::Substitute("$0(image2d, smp_zero, (int2)($1, $2))",
                                image_read, c(0), c(1));
      } else if (gpu_info.IsApiMetal()) {
        read = absl::Substitute("image2d.read(ushort2($0, $1))", c(0), c(1));
      } else if (gpu_info.IsGlsl()) {
        read = absl::StrCat("texelFetch(image2d, ivec2(", c(0), ", ", c(1),
                            "), 0)");
      } else if (gpu_info.IsApiWebGpu()) {
        read = absl::Substitute("textureLoad(image2d, vec2<i32>($0, $1), 0)",
                                c(0), c(1));
      }
      break;
    case TensorStorageType::TEXTURE_3D:
      if (gpu_info.IsApiOpenCl()) {
        read = absl::Substitute("$0(image3d, smp_zero, (int4)($1, $2, $3, 0))",
                                image_read, c(0), c(1), c(2));
      } else if (gpu_info.IsApiMetal()) {
        read = absl::Substitute("image3d.read(ushort3($0, $1, $2))", c(0), c(1),
                                c(2));
      } else if (gpu_info.IsGlsl()) {
        read = absl::StrCat("texelFetch(image3d, ivec3(", c(0), ", ", c(1),
                            ", ", c(2), "), 0)");
      } else if (gpu_info.IsApiWebGpu()) {
        read = absl::Substitute(
            "textureLoad(image3d, vec3<i32>($0, $1, $2), 0)", c(0), c(1), c(2));
      }
      break;
    case TensorStorageType::TEXTURE_ARRAY:
      if (gpu_info.IsApiOpenCl()) {
        read = absl::Substitute(
            "$0(image2d_array, smp_zero, (int4)($1, $2, $3, 0))", image_read,
            c(0), c(1), c(2));
      } else if (gpu_info.IsApiMetal()) {
        read = absl::Substitute("image2d_array.read(ushort2($0, $1), $2)", c(0),
                                c(1), c(2));
      } else if (gpu_info.IsGlsl()) {
        read = absl::StrCat("texelFetch(image2d_array, ivec3(", c(0), ", ",
                            c(1), ", ", c(2), "), 0)");
      } else if (gpu_info.IsApiWebGpu()) {
        read = absl::Substitute(
            "textureLoad(image2d_array, vec2<i32>($0, $1), $2, 0)", c(0), c(1),
            c(2));
      }
      break;
    case TensorStorageType::UNKNOWN:
      break;
  }
  // With explicit fp16 in GLSL, texture reads are converted to f16vec4 so that the value matches
  // the tensor's half type; buffer reads already carry it.
  if (gpu_info.IsGlsl() && data_type_ == DataType::FLOAT16 &&
      gpu_info.IsGlslSupportsExplicitFp16() &&
      storage_type_ != TensorStorageType::BUFFER) {
    read = absl::StrCat("f16vec4(", read, ")");
  }
  // The conversion is either "$0" or a ucl::Convert wrapper around "$0". Example: OpenCL, FLOAT16
  // TEXTURE_2D read as FLOAT32 gives plain read_imagef(image2d, smp_zero, (int2)(X, Y)).
  return absl::Substitute(conversion, read);
}

// Builds the statement that stores `value` at physical coordinates. The value is first converted
// to the type the chosen store accepts; the storage type, the write-as-buffer flags and the API
// then select the form of the statement.
std::string TensorDescriptor::Write(
    const GpuInfo &gpu_info, const std::string &value,
    const std::vector<std::string> &coords) const {
  if (storage_type_ == TensorStorageType::UNKNOWN) return "";
  std::string v = value;
  DataType write_type = data_type_;
  // Bools are stored as bytes, so the value is converted to uchar4 and treated as UINT8 from here
  // on.
  if (data_type_ == DataType::BOOL) {
    v = absl::StrCat("ucl::Convert<uchar4>(", v, ")");
    write_type = DataType::UINT8;
  }
  // True when the store is a real image write rather than a buffer-style store into the same
  // memory; the two flags route 2D textures and image buffers through the buffer form.
  const bool image_write = (storage_type_ == TensorStorageType::IMAGE_BUFFER &&
                            !write_only_image_buffer_as_buffer_) ||
                           (storage_type_ == TensorStorageType::TEXTURE_2D &&
                            !write_only_2d_texture_as_buffer_) ||
                           storage_type_ == TensorStorageType::TEXTURE_3D ||
                           storage_type_ == TensorStorageType::TEXTURE_ARRAY;
  if (image_write && gpu_info.IsApiOpenCl()) {
    // OpenCL image writes take float, half and 32-bit integer vectors only, so narrower integers
    // widen to 32 bits; other types become UNKNOWN.
    switch (write_type) {
      case DataType::FLOAT16:
      case DataType::FLOAT32:
        break;
      case DataType::UINT8:
      case DataType::UINT16:
      case DataType::UINT32:
        write_type = DataType::UINT32;
        break;
      case DataType::INT8:
      case DataType::INT16:
      case DataType::INT32:
        write_type = DataType::INT32;
        break;
      default:
        write_type = DataType::UNKNOWN;
    }
  } else if (image_write && gpu_info.IsApiMetal()) {
    write_type = ToMetalTextureType(write_type);
  }
  // Only a store type that differs from the stored type gets a conversion; e.g. INT8 written to an
  // OpenCL TEXTURE_3D is converted to a 4-component INT32 value first.
  if (write_type != data_type_) {
    v = absl::StrCat("ucl::Convert<", ToUclDataType(write_type, 4), ">(", v,
                     ")");
  }
  const auto c = [&](size_t i) {
    return i < coords.size() ? coords[i] : std::string();
  };
  // WebGPU texture stores of half tensors are given a vec4<f32> built from the value.
  const std::string webgpu_value =
      data_type_ == DataType::FLOAT16 ? absl::StrCat("vec4<f32>(", v, ")") : v;
  const auto buffer_write = [&]() -> std::string {
    if (gpu_info.IsGlsl() && data_type_ == DataType::FLOAT16 &&
        !gpu_info.IsGlslSupportsExplicitFp16()) {
      // Mirror of the packed read in Read: the xy and zw halves are each packed into one 32-bit
      // word.
      return absl::StrCat("buffer[", c(0), "] = uvec2(packHalf2x16(", v,
                          ".xy), packHalf2x16(", v, ".zw))");
    }
    if (gpu_info.IsApiWebGpu()) {
      if (data_type_ == DataType::FLOAT16 &&
          !gpu_info.webgpu_info.supports_fp16) {
        return absl::StrCat("buffer.data[", c(0),
                            "] = Pack4x16float(vec4<f32>(", v, "))");
      }
      return absl::StrCat("buffer.data[", c(0), "] = ", v);
    }
    return absl::StrCat("buffer[", c(0), "] = ", v);
  };
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
      return buffer_write();
    case TensorStorageType::IMAGE_BUFFER:
      // Image buffers are written as plain buffers when the flag asks for it (the default) or when
      // the API is neither OpenCL nor Metal.
      if (write_only_image_buffer_as_buffer_ ||
          !(gpu_info.IsApiOpenCl() || gpu_info.IsApiMetal())) {
        return buffer_write();
      }
      if (gpu_info.IsApiOpenCl()) {
        return absl::Substitute("$0(image_buffer, $1, $2)",
                                GetWriteImageFromDataType(data_type_), c(0), v);
      }
      return absl::Substitute("image_buffer.write($0, uint($1))", v, c(0));
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      if (gpu_info.IsApiOpenCl() || gpu_info.IsApiMetal()) {
        if (write_only_2d_texture_as_buffer_) {
          // Row-major store into the texture memory seen as a buffer; aligned_texture_width is a
          // value the binding backend provides, so rows may be padded beyond the tensor width.
          return absl::Substitute(
              "buffer[($2) * aligned_texture_width + ($1)] = $0", v, c(0),
              c(1));
        }
        if (gpu_info.IsApiOpenCl()) {
          return absl::Substitute("$0(image2d, (int2)($1, $2), $3)",
                                  GetWriteImageFromDataType(data_type_), c(0),
                                  c(1), v);
        }
        return absl::Substitute("image2d.write($0, ushort2($1, $2))", v, c(0),
                                c(1));
      }
      if (gpu_info.IsGlsl()) {
        return absl::Substitute("imageStore(image2d, ivec2($0, $1), $2)", c(0),
                                c(1), v);
      }
      if (gpu_info.IsApiWebGpu()) {
        return absl::Substitute("textureStore(image2d, vec2<i32>($0, $1), $2)",
                                c(0), c(1), webgpu_value);
      }
      // APIs not matched above produce no statement.
      return "";
    case TensorStorageType::TEXTURE_3D:
      if (gpu_info.IsApiOpenCl()) {
        return absl::Substitute("$0(image3d, (int4)($1, $2, $3, 0), $4)",
                                GetWriteImageFromDataType(data_type_), c(0),
                                c(1), c(2), v);
      }
      if (gpu_info.IsApiMetal()) {
        return absl::Substitute("image3d.write($0, ushort3($1, $2, $3))", v,
                                c(0), c(1), c(2));
      }
      if (gpu_info.IsGlsl()) {
        return absl::Substitute("imageStore(image3d, ivec3($0, $1, $2), $3)",
                                c(0), c(1), c(2), v);
      }
      if (gpu_info.IsApiWebGpu()) {
        return absl::Substitute(
            "textureStore(image3d, vec3<i32>($0, $1, $2), $3)", c(0), c(1),
            c(2), webgpu_value);
      }
      return "";
    case TensorStorageType::TEXTURE_ARRAY:
      if (gpu_info.IsApiOpenCl()) {
        return absl::Substitute("$0(image2d_array, (int4)($1, $2, $3, 0), $4)",
                                GetWriteImageFromDataType(data_type_), c(0),
                                c(1), c(2), v);
      }
      if (gpu_info.IsApiMetal()) {
        return absl::Substitute("image2d_array.write($0, ushort2($1, $2), $3)",
                                v, c(0), c(1), c(2));
      }
      if (gpu_info.IsGlsl()) {
        return absl::Substitute(
            "imageStore(image2d_array, ivec3($0, $1, $2), $3)", c(0), c(1),
            c(2), v);
      }
      if (gpu_info.IsApiWebGpu()) {
        return absl::Substitute(
            "textureStore(image2d_array, vec2<i32>($0, $1), $2, $3)", c(0),
            c(1), c(2), webgpu_value);
      }
      return "";
    case TensorStorageType::UNKNOWN:
      break;
  }
  return "";
}

// HW tensors take exactly (x, y) and LINEAR tensors a single index. For other layouts, one
// argument is accepted only on linear storage and is passed straight through as the element index;
// otherwise the arguments are parsed as logical coordinates from position 0.
absl::Status TensorDescriptor::PerformReadSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    const std::vector<std::string> &template_args, std::string *result) const {
  const DataType read_as_type =
      MaybeGetDataTypeFromTemplateArgs(template_args, data_type_);
  if (layout_ == Layout::HW) {
    if (args.size() != 2) {
      return absl::InvalidArgumentError(
          "Read selector for HW tensor require two arguments");
    }
    Coords coords{args[0], args[1], "", "", ""};
    *result = Read(gpu_info, read_as_type, GetPhysicalCoords(coords));
    return absl::OkStatus();
  }
  if (layout_ == Layout::LINEAR) {
    if (args.size() != 1) {
      return absl::InvalidArgumentError(
          "Read selector for LINEAR tensor require single argument");
    }
    Coords coords{args[0], "", "", "", ""};
    *result = Read(gpu_info, read_as_type, GetPhysicalCoords(coords));
    return absl::OkStatus();
  }
  // A single argument skips GetPhysicalCoords, so the caller's index must already be in storage
  // order.
  if (args.size() == 1) {
    if (!IsLinear()) {
      return absl::InvalidArgumentError(
          "Read selector with single argument can be used only with linear "
          "storage types(BUFFER or IMAGE_BUFFER)");
    }
    *result = Read(gpu_info, read_as_type, {args[0]});
    return absl::OkStatus();
  }
  Coords coords;
  // At least x and y are required; the remaining axes depend on HasDepth and HasBatch.
  if (args.size() < 2 || !ParseCoordsFromArgs(args, 0, &coords)) {
    return absl::NotFoundError("Unrecognized Read selector");
  }
  *result = Read(gpu_info, read_as_type, GetPhysicalCoords(coords));
  return absl::OkStatus();
}

// Arguments are (destination, x, y, [z], slice). Each spatial coordinate is converted to int and
// clamped to [0, limit-1] before the read, e.g. width 8 and x 9.7 clamp to column 7. The code is
// wrapped in braces so that the _TMP names stay local when the selector is used more than once.
absl::Status TensorDescriptor::PerformReadNearestSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    std::string *result) const {
  const size_t expected = HasDepth() ? 5 : 4;
  if (args.size() != expected) {
    return absl::NotFoundError("Unrecognized ReadNearest selector");
  }
  std::vector<std::string> axes = {"x", "y"};
  std::vector<std::string> limits = {"width", "height"};
  if (HasDepth()) {
    axes.push_back("z");
    limits.push_back("depth");
  }
  std::string c = "  {\n";
  std::vector<std::string> read_args;
  for (size_t i = 0; i < axes.size(); ++i) {
    const std::string name = absl::StrCat("coord_", axes[i], "_TMP");
    absl::StrAppend(&c, "  int ", name, " = ucl::Convert<int>(", args[i + 1],
                    ");\n", "  ", name, " = max(", name, ", 0);\n", "  ", name,
                    " = min(", name, ", ", limits[i], " - 1);\n");
    read_args.push_back(name);
  }
  // The slice argument is passed on unclamped.
  read_args.push_back(args.back());
  std::string read;
  // Read in the tensor's own type; a batched tensor takes its batch from SetBatchRef, since no
  // batch argument is passed here.
  absl::Status status = PerformReadSelector(gpu_info, read_args, {}, &read);
  if (!status.ok()) return status;
  absl::StrAppend(&c, "  ", args[0], " = ", read, ";\n", "  }");
  *result = c;
  return absl::OkStatus();
}

absl::Status TensorDescriptor::PerformReadBilinearSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    std::string *result) const {
  const size_t expected = HasDepth() ? 5 : 4;
  if (args.size() != expected) {
    return absl::NotFoundError("Unrecognized ReadBilinear selector");
  }
  std::vector<std::string> axes = {"x", "y"};
  std::vector<std::string> limits = {"width", "height"};
  if (HasDepth()) {
    axes.push_back("z");
    limits.push_back("depth");
  }
  std::string c = "  {\n";
  for (size_t i = 0; i < axes.size(); ++i) {
    const std::string &a = axes[i];
    const std::string &v = args[i + 1];
    // Per axis: floor, fractional weight, and two neighbours clamped to the tensor; e.g. x 2.25 on
    // width 4 gives start 2, end 3 and weight 0.25, while x 3.5 gives start 3 and end min(4, 3) =
    // 3.
    absl::StrAppend(&c, "  float f_", a, "_TMP = floor(", v, ");\n", "  float ",
                    a, "_scale_TMP = (", v, ") - f_", a, "_TMP;\n", "  int i_",
                    a, "_TMP = ucl::Convert<int>(f_", a, "_TMP);\n",
                    "  int start_", a, "_TMP = max(i_", a, "_TMP, 0);\n",
                    "  int end_", a, "_TMP = min(i_", a, "_TMP + 1, ",
                    limits[i], " - 1);\n");
  }
  const std::string slice = args.back();
  // Taps are numbered with x fastest, then y, then z, so src0..src3 form the first plane and
  // src4..src7 the second.
  int n = 0;
  const std::vector<std::string> zs =
      HasDepth() ? std::vector<std::string>{"start_z_TMP", "end_z_TMP"}
                 : std::vector<std::string>{""};
  for (const std::string &z : zs) {
    for (const char *y : {"start_y_TMP", "end_y_TMP"}) {
      for (const char *x : {"start_x_TMP", "end_x_TMP"}) {
        std::vector<std::string> read_args = {x, y};
        if (HasDepth()) read_args.push_back(z);
        read_args.push_back(slice);
        std::string read;
        absl::Status status =
            PerformReadSelector(gpu_info, read_args, {"float"}, &read);
        if (!status.ok()) return status;
        absl::StrAppend(&c, "  float4 src", n++, "_TMP = ", read, ";\n");
      }
    }
  }
  // A tap of weight 0 is left out, not multiplied by it: the source may
  // hold an Inf there.
  const auto plane = [](int first) {
    // Blends taps `first`..`first`+3 along x within each row, then the two rows along y.
    const auto src = [&](int k) {
      return absl::StrCat("src", first + k, "_TMP");
    };
    return MixWithoutZeroWeights(
        MixWithoutZeroWeights(src(0), src(1), "x_scale_TMP"),
        MixWithoutZeroWeights(src(2), src(3), "x_scale_TMP"), "y_scale_TMP");
  };
  // With depth, the two planes are blended along z by the same zero-weight rule.
  if (HasDepth()) {
    absl::StrAppend(&c, "  float4 t0_TMP = ", plane(0), ";\n",
                    "  float4 t1_TMP = ", plane(4), ";\n",
                    "  float4 result_TMP = ",
                    MixWithoutZeroWeights("t0_TMP", "t1_TMP", "z_scale_TMP"),
                    ";\n");
  } else {
    absl::StrAppend(&c, "  float4 result_TMP = ", plane(0), ";\n");
  }
  // The float result is converted back to the tensor's type before assignment to the destination.
  absl::StrAppend(&c, "  ", args[0], " = ucl::Convert<",
                  ToUclDataType(data_type_, 4), ">(result_TMP);\n", "  }");
  *result = c;
  return absl::OkStatus();
}

absl::Status TensorDescriptor::PerformReadPerChannelSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    const std::vector<std::string> &template_args, std::string *result) const {
  // args[0] is the destination and the rest are coordinates; with no arguments the coordinate list
  // is empty and the count check below fails.
  std::vector<std::string> coords(args.begin() + (args.empty() ? 0 : 1),
                                  args.end());
  size_t channel_index;
  if (layout_ == Layout::LINEAR) {
    if (coords.size() != 1) {
      return absl::NotFoundError(
          "Wrong number of coordinates in ReadPerChannel for Layout::LINEAR.");
    }
    channel_index = 0;
  } else {
    // The channel takes the argument slot that normally holds the slice: position 2, or 3 when
    // there is a depth axis.
    channel_index = HasDepth() ? 3 : 2;
    if (coords.size() <= channel_index) {
      return absl::NotFoundError(
          "Wrong number of coordinates in ReadPerChannel.");
    }
  }
  const std::string channel = coords[channel_index];
  // The read is made at slice channel/4 and one component is picked; e.g. channel 6 gives slice 1
  // and component 2 (z).
  coords[channel_index] = "slice_coord_TMP";
  std::string read;
  absl::Status status =
      PerformReadSelector(gpu_info, coords, template_args, &read);
  if (!status.ok()) return status;
  const DataType type =
      MaybeGetDataTypeFromTemplateArgs(template_args, data_type_);
  std::string c =
      absl::StrCat("  {\n  int slice_coord_TMP = (", channel,
                   ") / 4;\n  int sub_ch_coord_TMP = (", channel, ") % 4;\n");
  // OpenCL picks the component through a four-element array literal, Adreno under Vulkan through a
  // GLSL array constructor, and other targets index the read vector directly.
  if (gpu_info.IsApiOpenCl()) {
    absl::StrAppend(&c, "  ", ToUclDataType(type, 4), " src_TMP = ", read,
                    ";\n  ", args[0], " = (", ToCLDataType(type, 1),
                    "[4]){src_TMP.x, src_TMP.y, src_TMP.z, "
                    "src_TMP.w}[sub_ch_coord_TMP];\n");
  } else if (gpu_info.IsAdreno() && gpu_info.IsApiVulkan()) {
    absl::StrAppend(
        &c, "  ", ToUclDataType(type, 4), " src_TMP = ", read, ";\n  ", args[0],
        " = ",
        ToGlslShaderDataType(type, 1, false,
                             gpu_info.vulkan_info.SupportsExplicitFp16()),
        "[4](src_TMP.x, src_TMP.y, src_TMP.z, src_TMP.w)[sub_ch_coord_TMP];\n");
  } else {
    absl::StrAppend(&c, "  ", args[0], " = ", read, "[sub_ch_coord_TMP];\n");
  }
  absl::StrAppend(&c, "  }");
  *result = c;
  return absl::OkStatus();
}

absl::Status TensorDescriptor::PerformWriteSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    std::string *result) const {
  Coords coords;
  // args[0] is the value and the logical coordinates start at position 1.
  if (args.size() < 2 || !ParseCoordsFromArgs(args, 1, &coords)) {
    return absl::NotFoundError("Unrecognized Write selector");
  }
  *result = Write(gpu_info, args[0], GetPhysicalCoords(coords));
  return absl::OkStatus();
}

absl::Status TensorDescriptor::PerformWriteLinearSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    std::string *result) const {
  // The value goes to an element index the caller has already linearised, so only BUFFER and
  // IMAGE_BUFFER storage is accepted.
  if (!IsLinear()) {
    return absl::InvalidArgumentError(
        "WriteLinear selector can be used only with linear "
        "storages(BUFFER/IMAGE_BUFFER)");
  }
  if (args.size() != 2) {
    return absl::NotFoundError("Unrecognized WriteLinear selector");
  }
  *result = Write(gpu_info, args[0], {args[1]});
  return absl::OkStatus();
}

absl::Status TensorDescriptor::PerformWrite2DSelector(
    const GpuInfo &gpu_info, const std::vector<std::string> &args,
    std::string *result) const {
  // Write2D writes at raw texture coordinates with no layout mapping, so it is limited to
  // TEXTURE_2D.
  if (storage_type_ != TensorStorageType::TEXTURE_2D) {
    return absl::InvalidArgumentError(
        "Write2D selector can be used only with 2d "
        "storages(TEXTURE_2D)");
  }
  if (args.size() != 3) {
    return absl::NotFoundError("Unrecognized Write2D selector");
  }
  *result = Write(gpu_info, args[0], {args[1], args[2]});
  return absl::OkStatus();
}

// Buffers give their linear index; textures give an OpenCL int2 or int4 coordinate vector. UNKNOWN
// storage yields the text "error".
std::string TensorDescriptor::GetGlobalAddressNoDeclaration(
    const std::vector<std::string> &coords) const {
  const auto c = [&](size_t i) {
    return i < coords.size() ? coords[i] : std::string();
  };
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
    case TensorStorageType::IMAGE_BUFFER:
      return c(0);
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      return absl::Substitute("(int2)($0, $1)", c(0), c(1));
    case TensorStorageType::TEXTURE_3D:
    case TensorStorageType::TEXTURE_ARRAY:
      return absl::Substitute("(int4)($0, $1, $2, 0)", c(0), c(1), c(2));
    case TensorStorageType::UNKNOWN:
      break;
  }
  return "error";
}

absl::Status TensorDescriptor::PerformGetAddressSelector(
    const std::vector<std::string> &args, std::string *result) const {
  Coords coords;
  if (!ParseCoordsFromArgs(args, 0, &coords)) {
    return absl::NotFoundError("Unrecognized GetAddress selector");
  }
  *result = GetGlobalAddressNoDeclaration(GetPhysicalCoords(coords));
  return absl::OkStatus();
}

// Returns the resource name of the storage object. IMAGE_BUFFER is named image_buffer only for
// READ access and buffer for any other access type.
absl::Status TensorDescriptor::PerformGetHandleSelector(
    const std::vector<std::string> &args, std::string *result) const {
  if (!args.empty()) {
    return absl::NotFoundError(
        absl::StrCat("GetHandle does not require arguments, but ", args.size(),
                     " was passed"));
  }
  switch (storage_type_) {
    case TensorStorageType::BUFFER:
      *result = "buffer";
      return absl::OkStatus();
    case TensorStorageType::IMAGE_BUFFER:
      *result = access_type_ == AccessType::READ ? "image_buffer" : "buffer";
      return absl::OkStatus();
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      *result = "image2d";
      return absl::OkStatus();
    case TensorStorageType::TEXTURE_3D:
      *result = "image3d";
      return absl::OkStatus();
    case TensorStorageType::TEXTURE_ARRAY:
      *result = "image2d_array";
      return absl::OkStatus();
    case TensorStorageType::UNKNOWN:
      break;
  }
  return absl::UnavailableError("Unknown type");
}

absl::Status TensorDescriptor::GetLinkingContextFromWriteSelector(
    const std::vector<std::string> &args, std::string *value_name,
    std::string *x_coord, std::string *y_coord, std::string *z_coord,
    std::string *s_coord, std::string *b_coord) const {
  Coords coords;
  // Same parse as the Write selector, but the parenthesised logical coordinates are returned
  // instead of code; axes the layout lacks come back as "()".
  if (args.size() < 2 || !ParseCoordsFromArgs(args, 1, &coords)) {
    return absl::NotFoundError("Unrecognized Write selector");
  }
  *value_name = args[0];
  *x_coord = Paren(coords.x);
  *y_coord = Paren(coords.y);
  *z_coord = Paren(coords.z);
  *s_coord = Paren(coords.s);
  *b_coord = Paren(coords.b);
  return absl::OkStatus();
}

// The axis is not consulted: only OpenCL textures qualify, because Read samples them through
// smp_zero.
bool TensorDescriptor::CanReadOutOfBorder(Axis, const GpuInfo &gpu_info) const {
  if (!gpu_info.IsApiOpenCl()) return false;
  switch (storage_type_) {
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::TEXTURE_3D:
    case TensorStorageType::TEXTURE_ARRAY:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      return true;
    default:
      return false;
  }
}

// Only image axes that map directly onto a tensor axis are reported, and only when the GPU
// zero-clamps image reads; depth counts only for TEXTURE_3D.
bool TensorDescriptor::SupportsZeroClamp(Axis axis,
                                         const GpuInfo &gpu_info) const {
  switch (storage_type_) {
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::TEXTURE_ARRAY:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      return gpu_info.SupportsZeroClampForImages() &&
             (axis == Axis::WIDTH || axis == Axis::HEIGHT);
    case TensorStorageType::TEXTURE_3D:
      return gpu_info.SupportsZeroClampForImages() &&
             (axis == Axis::WIDTH || axis == Axis::HEIGHT ||
              axis == Axis::DEPTH);
    default:
      return false;
  }
}

// Storage addressed by one linear index, as required by WriteLinear and by single-argument Read.
bool TensorDescriptor::IsLinear() const {
  return storage_type_ == TensorStorageType::BUFFER ||
         storage_type_ == TensorStorageType::IMAGE_BUFFER;
}

// Only image buffers on GPUs that zero-clamp them return zero for index -1.
bool TensorDescriptor::ReturnsZeroForNegOneRead(const GpuInfo &gpu_info) const {
  return storage_type_ == TensorStorageType::IMAGE_BUFFER &&
         gpu_info.SupportsZeroClampForImageBuffer();
}

}  // namespace sorvane
