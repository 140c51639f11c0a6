#ifndef SORVANE_COMMON_TASKS_CONV_WEIGHTS_CONVERTER_H_
#define SORVANE_COMMON_TASKS_CONV_WEIGHTS_CONVERTER_H_

#include "absl/status/statusor.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {

// Re-lays weights that a kernel computes at run time into the layout a
// convolution reads, on the GPU, so that it reads them exactly as it reads
// uploaded ones. The source is the weights tensor (OHWI: batch O, height
// KH, width KW, channels I; HWIO: batch KH, height KW, width I, channels
// O); the destinations are one buffer tensor of the layout's elements or,
// for layouts 8 and 9, four 2D textures of Get2dResourceSize. Each work
// item writes one 4x4 block; channels past O or I come out as zeros.
class ConverterToConvWeights : public GPUOperation {
 public:
  ConverterToConvWeights(ConverterToConvWeights&&) = default;
  ConverterToConvWeights& operator=(ConverterToConvWeights&&) = default;

  // (texture width, texture height, 1) for layouts 8 and 9, else (blocks, 1,
  // 1).
  Vec3<int> GetGridSize() const override;

  const OHWI& weights_shape() const { return weights_shape_; }
  const WeightsDescription& weights_desc() const { return weights_desc_; }
  Layout input_layout() const { return input_layout_; }

 private:
  friend absl::StatusOr<ConverterToConvWeights> CreateConverterToConvWeights(
      const OperationDef& definition, const OHWI& weights_shape,
      const WeightsDescription& weights_desc, Layout input_layout);

  ConverterToConvWeights(const OHWI& weights_shape,
                         const WeightsDescription& weights_desc,
                         Layout input_layout);
  // Adds the arguments and writes the kernel text.
  void GenerateCode(const OperationDef& definition);

  OHWI weights_shape_;
  WeightsDescription weights_desc_;
  Layout input_layout_ = Layout::UNKNOWN;
};

// Refuses (InvalidArgument): layouts 0 and 10 and unknown ones, element
// types other than float16 and float32 (int8 descriptions have no writer
// here), input layouts other than OHWI and HWIO, a definition without one
// source and the destinations the layout needs, weights without positive
// dimensions, and layouts too large for the grid.
absl::StatusOr<ConverterToConvWeights> CreateConverterToConvWeights(
    const OperationDef& definition, const OHWI& weights_shape,
    const WeightsDescription& weights_desc, Layout input_layout);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_WEIGHTS_CONVERTER_H_
