/*
 * Repacks float tensors between plain order and the GPU layouts: PHWC4 for activations and
 * constants, PHWO4I4 and PIOHW4 for weights. Each converter walks one side in loop order and
 * computes the other side's index, padding partial four-channel slices with zeros. The span
 * versions fail with InvalidArgument when CheckSizes rejects the sizes. The weight versions return
 * zero-filled buffers when the data is too short.
 */
#include "sorvane/common/convert.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

// Rounds up to whole slices of four: 5 channels give 2 slices, and 0 give 0.
int64_t Slices(int32_t channels) { return (channels + 3) / 4; }

absl::Status CheckSizes(size_t bhwc, size_t phwc4, const BHWC& shape) {
  if (shape.b < 0 || shape.h < 0 || shape.w < 0 || shape.c < 0) {
    return absl::InvalidArgumentError("Negative dimension in the shape");
  }
  // Both buffer sizes must match exactly; a larger buffer is rejected too.
  if (bhwc != static_cast<size_t>(shape.DimensionsProduct()) ||
      phwc4 != GetElementsSizeForPHWC4(shape)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "PHWC4 conversion of ", shape.b, "x", shape.h, "x", shape.w, "x",
        shape.c, ": ", bhwc, " and ", phwc4, " floats do not fit the shape"));
  }
  return absl::OkStatus();
}

// Index of element (b, y, x, c) in PHWC4.
int64_t Phwc4Index(const BHWC& shape, int64_t b, int64_t y, int64_t x,
                   int64_t c) {
  const int64_t slice = b * Slices(shape.c) + c / 4;
  // For shape 1x1x2x5, element (0, 0, 1, 4) is in slice 1, at ((1 * 1 + 0) * 2 + 1) * 4 + 0 = 12.
  return ((slice * shape.h + y) * shape.w + x) * 4 + c % 4;
}

}  // namespace

uint32_t GetElementsSizeForPHWC4(const BHWC& shape) {
  return static_cast<uint32_t>(shape.b * shape.h * shape.w * Slices(shape.c) *
                               4);
}

absl::Status ConvertToPHWC4(absl::Span<const float> in, const BHWC& shape,
                            absl::Span<float> out) {
  if (absl::Status status = CheckSizes(in.size(), out.size(), shape);
      !status.ok()) {
    return status;
  }
  // Zeroing first sets the padding lanes, which the loop never visits.
  std::fill(out.begin(), out.end(), 0.0f);
  const float* src = in.data();
  for (int64_t b = 0; b < shape.b; ++b) {
    for (int64_t y = 0; y < shape.h; ++y) {
      for (int64_t x = 0; x < shape.w; ++x) {
        for (int64_t c = 0; c < shape.c; ++c) {
          // Reads `in` sequentially, because the loop nesting matches BHWC order.
          out[Phwc4Index(shape, b, y, x, c)] = *src++;
        }
      }
    }
  }
  return absl::OkStatus();
}

std::vector<float> ConvertToPHWC4(
    const Tensor<HWC, DataType::FLOAT32>& tensor) {
  const BHWC shape(1, tensor.shape.h, tensor.shape.w, tensor.shape.c);
  std::vector<float> out(GetElementsSizeForPHWC4(shape));
  // A tensor whose data does not fit its shape gives zeros, never a read
  // past its end.
  if (!ConvertToPHWC4(tensor.data, shape, absl::MakeSpan(out)).ok()) {
    std::fill(out.begin(), out.end(), 0.0f);
  }
  return out;
}

absl::Status ConvertFromPHWC4(absl::Span<const float> in, const BHWC& shape,
                              absl::Span<float> out) {
  if (absl::Status status = CheckSizes(out.size(), in.size(), shape);
      !status.ok()) {
    return status;
  }
  float* dst = out.data();
  for (int64_t b = 0; b < shape.b; ++b) {
    for (int64_t y = 0; y < shape.h; ++y) {
      for (int64_t x = 0; x < shape.w; ++x) {
        for (int64_t c = 0; c < shape.c; ++c) {
          *dst++ = in[Phwc4Index(shape, b, y, x, c)];
        }
      }
    }
  }
  return absl::OkStatus();
}

namespace {

// Data too short for its shape reads as zeros; floats past the shape's
// count (some importers leave them) are not read.
bool FillsShape(const Tensor<OHWI, DataType::FLOAT32>& tensor) {
  const OHWI& s = tensor.shape;
  return s.o >= 0 && s.h >= 0 && s.w >= 0 && s.i >= 0 &&
         static_cast<int64_t>(tensor.data.size()) >= s.DimensionsProduct();
}

std::vector<float> ToPhwo4i4(const Tensor<OHWI, DataType::FLOAT32>& tensor,
                             bool mirrored) {
  const OHWI& s = tensor.shape;
  // A negative dimension gives an empty vector before any size is multiplied out.
  if (s.o < 0 || s.h < 0 || s.w < 0 || s.i < 0) return {};
  const int64_t dst_slices = Slices(s.o);
  const int64_t src_slices = Slices(s.i);
  // Each output slice, kernel position and input slice gets 16 floats: 5x1x2x6 needs 2 * 1 * 2 * 2
  // * 16 = 128.
  std::vector<float> out(dst_slices * s.h * s.w * src_slices * 16, 0.0f);
  if (!FillsShape(tensor)) return out;
  size_t next = 0;
  for (int64_t d = 0; d < dst_slices; ++d) {
    for (int64_t y = 0; y < s.h; ++y) {
      for (int64_t x = 0; x < s.w; ++x) {
        // The mirrored form reads kernel entry (h - 1 - y, w - 1 - x) for position (y, x).
        const int64_t ky = mirrored ? s.h - 1 - y : y;
        const int64_t kx = mirrored ? s.w - 1 - x : x;
        for (int64_t l = 0; l < src_slices; ++l) {
          for (int64_t k = 0; k < 4; ++k) {
            // `next` counts every lane, padding included, so lanes that are skipped stay zero and
            // the positions stay aligned.
            for (int64_t j = 0; j < 4; ++j, ++next) {
              const int64_t o = d * 4 + k;
              const int64_t i = l * 4 + j;
              if (o >= s.o || i >= s.i) continue;
              out[next] = tensor.data[((o * s.h + ky) * s.w + kx) * s.i + i];
            }
          }
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<float> ConvertToPHWO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& tensor) {
  return ToPhwo4i4(tensor, /*mirrored=*/false);
}

std::vector<float> ConvertToPHWO4I4Transposed(
    const Tensor<OHWI, DataType::FLOAT32>& tensor) {
  return ToPhwo4i4(tensor, /*mirrored=*/true);
}

Vec3<uint32_t> Get3DSizeForPHWO4I4(const OHWI& shape) {
  // For 5x1x2x6, this gives (4 * 2, 1 * 2, 2) = (8, 2, 2).
  return Vec3<uint32_t>(static_cast<uint32_t>(4 * Slices(shape.i)),
                        static_cast<uint32_t>(shape.h * shape.w),
                        static_cast<uint32_t>(Slices(shape.o)));
}

std::vector<float> ConvertToPIOHW4(
    const Tensor<OHWI, DataType::FLOAT32>& tensor) {
  const OHWI& s = tensor.shape;
  if (s.o < 0 || s.h < 0 || s.w < 0 || s.i < 0) return {};
  // For o = 2 and i = 3, there are 6 channels in 2 slices.
  const int64_t channels = int64_t{s.o} * s.i;
  const int64_t dst_slices = (channels + 3) / 4;
  std::vector<float> out(dst_slices * s.h * s.w * 4, 0.0f);
  if (!FillsShape(tensor)) return out;
  size_t next = 0;
  for (int64_t d = 0; d < dst_slices; ++d) {
    for (int64_t y = 0; y < s.h; ++y) {
      for (int64_t x = 0; x < s.w; ++x) {
        for (int64_t k = 0; k < 4; ++k, ++next) {
          const int64_t c = d * 4 + k;
          if (c >= channels) continue;
          // With o = 2, channel c = 5 reads multiplier 1 of input 2.
          const int64_t o = c % s.o;
          const int64_t i = c / s.o;
          out[next] = tensor.data[((o * s.h + y) * s.w + x) * s.i + i];
        }
      }
    }
  }
  return out;
}

}  // namespace sorvane
