/*
 * Validates the ghost suppression options and returns the error of the first failing check: the
 * radius first, then min_confidence, then min_coverage.
 */
#include "segmentation/ghost_suppression_options.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace orvanta {

absl::Status CheckGhostSuppressionOptions(
    const kavemi::GhostSuppressionCalculatorOptions& options) {
  const int32_t space_radius = options.space_radius();
  const float min_confidence = options.min_confidence();
  const float min_coverage = options.min_coverage();
  if (space_radius < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("space_radius_ must be >= 0, it is ", space_radius));
  }
  if (space_radius > kMaxGhostSuppressionSpaceRadius) {
    return absl::InvalidArgumentError(absl::StrCat(
        "space_radius_ must be at most ", kMaxGhostSuppressionSpaceRadius,
        ", it is ", space_radius));
  }
  // Written as a negated range, so a NaN, for which every comparison is false, fails as well.
  if (!(min_confidence >= 0.0f && min_confidence <= 1.0f)) {
    return absl::InvalidArgumentError(
        absl::StrFormat("min_confidence_ must be in the range [0, 1], it is %g",
                        min_confidence));
  }
  // %g prints a NaN as "nan", the text the tests look for.
  if (!(min_coverage >= 0.0f && min_coverage <= 1.0f)) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "min_coverage_ must be in the range [0, 1], it is %g", min_coverage));
  }
  return absl::OkStatus();
}

}  // namespace orvanta
