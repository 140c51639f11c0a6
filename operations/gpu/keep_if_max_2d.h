#ifndef OPERATIONS_GPU_KEEP_IF_MAX_2D_H_
#define OPERATIONS_GPU_KEEP_IF_MAX_2D_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace tflite {
namespace gpu {

inline constexpr char kKeepIfMax2dPt2Type[] = "keep_if_max_2d_pt2";

struct KeepIfMax2dPt2Attributes {
  int32_t kernel_height = 3;
  int32_t kernel_width = 3;
  float replace_value = 0.0f;  // written where an element is not the maximum
};

// Reads "kernel_width", "kernel_height" and "replace_value" over the
// record's values. Any other key is an invalid-argument status whose
// message is the key.
absl::Status ParseKeepIfMax2dOptions(const void* data, uint32_t data_size,
                                     KeepIfMax2dPt2Attributes* attr);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_KEEP_IF_MAX_2D_H_
