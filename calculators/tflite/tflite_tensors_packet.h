#ifndef CALCULATORS_TFLITE_TFLITE_TENSORS_PACKET_H_
#define CALCULATORS_TFLITE_TFLITE_TENSORS_PACKET_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace orvanta {

// One tensor's type, shape, bytes and name, owned.
struct OwnedTfLiteTensor {
  TfLiteType type = kTfLiteNoType;
  std::vector<int> dims;
  std::string data;
  std::string name;
  // Kept by value; the records carry no other quantization.
  TfLiteQuantizationParams params = {0.0f, 0};
};

// A copy of `source`'s type, shape, bytes, name and parameters.
OwnedTfLiteTensor CopyTfLiteTensor(const TfLiteTensor& source);

// A packet of a std::vector<TfLiteTensor> whose records point into storage
// the packet owns: they stay valid as long as the packet, whatever the
// producer does next. Typed packets refuse to consume it (the records would
// outlive their storage).
Packet MakeTfLiteTensorsPacket(std::vector<OwnedTfLiteTensor> tensors,
                               Timestamp timestamp);

// The shapes of the float records that receive a GPU runner's `num_outputs`
// outputs: the model's output shapes, in order. Internal, naming the output,
// when one is missing, has a dimension below 1 or 2^31 elements or more.
absl::StatusOr<std::vector<std::vector<int>>> StorageShapesForGpuOutputs(
    size_t num_outputs, const std::vector<std::vector<int>>& model_shapes);

}  // namespace orvanta

#endif  // CALCULATORS_TFLITE_TFLITE_TENSORS_PACKET_H_
