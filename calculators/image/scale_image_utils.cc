/*
 * Computes, for image scaling, a centred crop window that brings a frame's width/height ratio
 * within optional bounds, and then an output size for that window under target width, height,
 * maximum area and rounding options. Ratio bounds arrive as "numerator/denominator" texts read by
 * one shared parser, which ValidateRatio also uses so options can be checked before any size is
 * computed. FindOutputDimensions tries three roads in order: the area cap, then free targets
 * without aspect preservation, then aspect-preserving targets, and each road returns on its own.
 */
#include "calculators/image/scale_image_utils.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace scale_image {
namespace {

// Rounds toward zero to a multiple of 2.
int Even(int v) { return v - v % 2; }
// A derived side: even, but never below 1.
int Side(int v) {
  // Even maps 0, 1 and negatives below 2, which all become 1, so a tiny derived side never reaches
  // 0; e.g. 225 -> 224, 1 -> 0 -> 1.
  const int even = Even(v);
  return even < 2 ? 1 : even;
}
// A target side (>= 1): lowest bit cleared, but never 0.
int Target(int t) {
  // Clearing bit 0 rounds a positive target down to even, e.g. 273 -> 272 and 300 -> 300, while 1
  // -> 0 is lifted back to 1.
  const int cleared = t & ~1;
  return cleared == 0 ? 1 : cleared;
}

// Converts the first two pieces with strtod, so later pieces are not read and a piece with no
// number reads as 0. A zero denominator gives an infinite quotient, e.g. "16/0" -> +inf, which
// FindCropDimensions treats as disabling the crop.
absl::StatusOr<double> ParseRational(const std::string& text) {
  std::vector<std::string> pieces = absl::StrSplit(text, '/');
  if (pieces.size() < 2) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Aspect ratio \"", text, "\" is not of the form numerator/denominator"));
  }
  const double numerator = std::strtod(pieces[0].c_str(), nullptr);
  const double denominator = std::strtod(pieces[1].c_str(), nullptr);
  return numerator / denominator;
}

// Shared by both checks that require scale_to_multiple_of == 2, because the area and aspect roads
// only produce even sides (or 1).
constexpr char kMultipleOfTwoMessage[] =
    "FindOutputDimensions always outputs width and height that are divisible "
    "by 2 when preserving aspect ratio. If you'd like to set "
    "scale_to_multiple_of to something other than 2, please set "
    "preserve_aspect_ratio to false.";

}  // namespace

// An empty text means no bound and is accepted without parsing.
absl::Status ValidateRatio(const std::string& ratio) {
  if (ratio.empty()) return absl::OkStatus();
  return ParseRational(ratio).status();
}

absl::Status FindCropDimensions(int input_width, int input_height,
                                const std::string& min_aspect_ratio,
                                const std::string& max_aspect_ratio,
                                int* crop_width, int* crop_height,
                                int* col_start, int* row_start) {
  // 0 stands for "no bound": the branches below act only on a ratio > 0.
  double min_ratio = 0;
  double max_ratio = 0;
  if (!min_aspect_ratio.empty()) {
    ASSIGN_OR_RETURN(min_ratio, ParseRational(min_aspect_ratio));
  }
  if (!max_aspect_ratio.empty()) {
    ASSIGN_OR_RETURN(max_ratio, ParseRational(max_aspect_ratio));
  }
  *crop_width = input_width;
  *crop_height = input_height;
  *col_start = 0;
  *row_start = 0;
  // Reached after the outputs already hold the full frame, so an infinite bound on either side
  // returns the uncropped input.
  if (std::isinf(min_ratio) || std::isinf(max_ratio)) return absl::OkStatus();

  // Worked case: 2000x1000 against max 16/9 gives aspect 2 > 1.777..., so crop_width = Even(1777)
  // = 1776 and col_start = (2000 - 1776) / 2 = 112. The max bound is tested first and at most one
  // side is cut.
  const double aspect = static_cast<double>(input_width) / input_height;
  if (max_ratio > 0 && aspect > max_ratio) {
    *crop_width = Even(static_cast<int>(max_ratio * input_height));
    *col_start = (input_width - *crop_width) / 2;
  } else if (min_ratio > 0 && aspect < min_ratio) {
    *crop_height = Even(static_cast<int>(input_width / min_ratio));
    *row_start = (input_height - *crop_height) / 2;
  }
  // A side is only shrunk when the aspect lies beyond its bound, e.g. max_ratio * height < width,
  // so the window fits inside the input.
  RET_CHECK(*crop_width <= input_width && *crop_height <= input_height);
  return absl::OkStatus();
}

absl::Status FindOutputDimensions(int input_width, int input_height,
                                  int target_width, int target_height,
                                  int target_max_area,
                                  bool preserve_aspect_ratio,
                                  int scale_to_multiple_of, int* output_width,
                                  int* output_height) {
  const double width = input_width;
  const double height = input_height;
  // Widened to 64 bits so the pixel count of a large frame does not overflow int. This road
  // ignores the targets and preserve_aspect_ratio.
  if (target_max_area > 0 &&
      static_cast<int64_t>(input_width) * input_height > target_max_area) {
    RET_CHECK(scale_to_multiple_of == 2) << kMultipleOfTwoMessage;
    // The height whose area at the input aspect equals the cap: 640x480 with cap 100000 gives
    // sqrt(75000) = 273, then width Side(364) = 364 and height Target(273) = 272.
    const int h = static_cast<int>(
        std::sqrt(static_cast<double>(target_max_area) / (width / height)));
    // A cap too small to give even one row falls back to the input size rounded down to even.
    if (h <= 0) {
      *output_width = Even(input_width);
      *output_height = Even(input_height);
    } else {
      *output_width = Side(static_cast<int>((h / height) * width));
      *output_height = Target(h);
    }
    return absl::OkStatus();
  }
  if (!preserve_aspect_ratio) {
    // A multiple below 2, including 0 and negatives, means no rounding; with m = 4 a width of 301
    // becomes 300.
    const int m = scale_to_multiple_of >= 2 ? scale_to_multiple_of : 1;
    const int w = target_width > 0 ? target_width : input_width;
    const int h = target_height > 0 ? target_height : input_height;
    *output_width = w - w % m;
    *output_height = h - h % m;
    return absl::OkStatus();
  }
  RET_CHECK(scale_to_multiple_of == 2) << kMultipleOfTwoMessage;
  // With no targets the input size is kept, rounded down to even: 641x481 -> 640x480.
  if (target_width <= 0 && target_height <= 0) {
    *output_width = Even(input_width);
    *output_height = Even(input_height);
    return absl::OkStatus();
  }
  // Width leads: 640x480 to width 300 gives height Side(225) = 224, which is kept if it fits
  // target_height.
  if (target_width > 0) {
    const int h = Side(static_cast<int>((target_width / width) * height));
    if (target_height <= 0 || h <= target_height) {
      *output_width = Target(target_width);
      *output_height = h;
      return absl::OkStatus();
    }
    // The width-led height overflowed target_height, so height leads: 640x480 into 300x200 gives
    // width Side(266) = 266 and height 200.
    const int w = Side(static_cast<int>((target_height / height) * width));
    if (w > target_width) {
      RET_CHECK_FAIL() << "Unable to set output dimensions based on target dimensions.";
    }
    *output_width = w;
    *output_height = Target(target_height);
    return absl::OkStatus();
  }
  *output_width = Side(static_cast<int>((target_height / height) * width));
  *output_height = Target(target_height);
  return absl::OkStatus();
}

}  // namespace scale_image
}  // namespace orvanta
