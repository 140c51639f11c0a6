#ifndef TOOLS_MODEL_ADAPTERS_H_
#define TOOLS_MODEL_ADAPTERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::model_tools {

// Appends the selection of `indices` along the last axis of tensor `source`;
// returns the result, named `name` with the source's type and quantization.
// A float tensor of rank 4 is selected by a 1x1 convolution with 0/1
// weights, which every inference road runs (the GPU engine has no GATHER);
// other tensors, such as the quantized classifier's scores, by GATHER.
absl::StatusOr<int> AppendGather(ModelEditor& editor, int source,
                                 const std::vector<int32_t>& indices,
                                 const std::string& name);

// Appends the selection of `indices` along the last axis of output 0 (as
// `AppendGather` does) and makes its result, named `name` with output 0's
// type and quantization, the only output.
absl::Status AppendGatherOutput(ModelEditor& editor,
                                const std::vector<int32_t>& indices,
                                const std::string& name);

// Adapts a float segmentation model whose input takes [-1, 1] and whose
// output 0 holds per-class scores [1, H, W, C] to what our segmenter
// expects: the input takes [0, 1] (a prepended x * 2 - 1), the only output
// is [1, H, W, 2] = (log(1 - p), log p) with p the softmax probability of
// `class_index` over all C classes (so a two-class softmax gives p back), and
// "SEMD" segmenter metadata (two layers, output layer 1 with softmax
// activation, no previous mask fed back) is stored in the buffer that
// `metadata_buffer[0]` names.
absl::Status AdaptToPersonSegmenter(ModelEditor& editor, int class_index);

// Adapts the same kind of model to the person mask of the Vulkan road, whose
// images carry the probability itself: the input takes [0, 1], the only
// output is [1, H, W, 1], the softmax probability of `class_index` (SOFTMAX
// over the classes, then the 1x1 convolution of `AppendGather`). No metadata.
absl::Status AdaptToPersonMask(ModelEditor& editor, int class_index);

// Adapts the slim 320x240 face detector (4,420 priors on 40x30, 20x15, 10x8
// and 5x4 grids; outputs [boxes, scores] computed through run-time shapes)
// to a version-1 "FDMD" face-detector model: boxes decoded from the priors
// and written against the anchors of strides 8, 16, 32 and 64 as
// (x * 320 - anchor x, y * 240 - anchor y, w * 320, h * 240) in input
// pixels, [1, 4420, 4]; scores as the face logit minus the background
// logit, [1, 4420, 1]. Only constant shapes: no SHAPE, run-time RESHAPE or
// GATHER remains, so the GPU engine can import it.
absl::Status AdaptToFaceDetector(ModelEditor& editor);

}  // namespace orvanta::model_tools

#endif  // TOOLS_MODEL_ADAPTERS_H_
