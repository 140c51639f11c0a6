#include "sorvane/common/convert.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

int64_t Slices(int32_t channels) { return (channels + 3) / 4; }

absl::Status CheckSizes(size_t bhwc, size_t phwc4, const BHWC& shape) {
  if (shape.b < 0 || shape.h < 0 || shape.w < 0 || shape.c < 0) {
    return absl::InvalidArgumentError("Negative dimension in the shape");
  }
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
  std::fill(out.begin(), out.end(), 0.0f);
  const float* src = in.data();
  for (int64_t b = 0; b < shape.b; ++b) {
    for (int64_t y = 0; y < shape.h; ++y) {
      for (int64_t x = 0; x < shape.w; ++x) {
        for (int64_t c = 0; c < shape.c; ++c) {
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

}  // namespace sorvane
