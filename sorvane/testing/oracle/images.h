#ifndef SORVANE_TESTING_ORACLE_IMAGES_H_
#define SORVANE_TESTING_ORACLE_IMAGES_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sorvane/testing/oracle/road.h"

namespace orvanta::engine_oracle {

// A photograph brought to a model's first input (NHWC, RGB): resized, then
// uint8 as is, or float as (x - mean) / scale.
absl::StatusOr<Tensors> ImageInputs(absl::string_view model,
                                    const std::string& path, float mean,
                                    float scale);

}  // namespace orvanta::engine_oracle

#endif  // SORVANE_TESTING_ORACLE_IMAGES_H_
