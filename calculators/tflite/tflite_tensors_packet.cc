/*
 * Builds packets of TfLite tensor records that stay valid on their own, and checks the shapes for
 * a GPU runner's outputs. CopyTfLiteTensor turns a borrowed tensor into an OwnedTfLiteTensor.
 * MakeTfLiteTensorsPacket then builds one record per owned tensor; each record's data, name and
 * dims pointers refer to memory that OwningTensorsHolder keeps alive for as long as the packet.
 * StorageShapesForGpuOutputs only validates sizes and returns the model's shapes unchanged.
 */
#include "calculators/tflite/tflite_tensors_packet.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace orvanta {
namespace {

using TfLiteTensors = std::vector<TfLiteTensor>;

// Owns the records' bytes, names and shapes. Moving `storage` in keeps
// the addresses the records point to.
class OwningTensorsHolder : public packet_internal::Holder<TfLiteTensors> {
 public:
  OwningTensorsHolder(std::unique_ptr<TfLiteTensors> records,
                      std::vector<OwnedTfLiteTensor> storage,
                      std::vector<TfLiteIntArray*> dims)
      : Holder(records.release()),
        storage_(std::move(storage)),
        dims_(std::move(dims)) {}
  ~OwningTensorsHolder() override {
    for (TfLiteIntArray* dims : dims_) TfLiteIntArrayFree(dims);
  }
  // Returning true marks the payload as one that typed packets must not consume, as the header
  // describes.
  bool HasForeignOwner() const override { return true; }

 private:
  std::vector<OwnedTfLiteTensor> storage_;
  std::vector<TfLiteIntArray*> dims_;
};

}  // namespace

// A null dims gives an empty shape, a null data pointer gives empty bytes, and a null name gives
// an empty name. When data is present, `bytes` sets how many bytes are copied.
OwnedTfLiteTensor CopyTfLiteTensor(const TfLiteTensor& source) {
  OwnedTfLiteTensor copy;
  copy.type = source.type;
  if (source.dims != nullptr) {
    copy.dims.assign(source.dims->data, source.dims->data + source.dims->size);
  }
  if (source.data.raw_const != nullptr) {
    copy.data.assign(source.data.raw_const, source.bytes);
  }
  if (source.name != nullptr) copy.name = source.name;
  copy.params = source.params;
  return copy;
}

Packet MakeTfLiteTensorsPacket(std::vector<OwnedTfLiteTensor> tensors,
                               Timestamp timestamp) {
  auto records = std::make_unique<TfLiteTensors>();
  records->reserve(tensors.size());
  std::vector<TfLiteIntArray*> all_dims;
  all_dims.reserve(tensors.size());
  // Each record's data and name point into the strings of `tensors`. The vector is moved, not
  // copied, into the holder, so those addresses stay the same. An empty input gives a packet of
  // zero records.
  for (OwnedTfLiteTensor& t : tensors) {
    TfLiteIntArray* dims = TfLiteIntArrayCreate(t.dims.size());
    for (size_t i = 0; i < t.dims.size(); ++i) dims->data[i] = t.dims[i];
    all_dims.push_back(dims);
    TfLiteTensor record{};
    record.type = t.type;
    record.data.raw = t.data.data();
    record.dims = dims;
    record.params = t.params;
    record.allocation_type = kTfLiteCustom;
    record.bytes = t.data.size();
    record.name = t.name.c_str();
    record.buffer_handle = kTfLiteNullBufferHandle;
    record.quantization = {kTfLiteNoQuantization, nullptr};
    records->push_back(record);
  }
  return packet_internal::Create(
      std::make_shared<OwningTensorsHolder>(
          std::move(records), std::move(tensors), std::move(all_dims)),
      timestamp);
}

absl::StatusOr<std::vector<std::vector<int>>> StorageShapesForGpuOutputs(
    size_t num_outputs, const std::vector<std::vector<int>>& model_shapes) {
  std::vector<std::vector<int>> shapes;
  // A missing output (i beyond model_shapes) leaves `fits` false, so the inner loop never indexes
  // it. For {1,224,224,3} the element count reaches 150528 and passes. A shape with no dimensions
  // counts as 1 element and passes. Checking after each product keeps the int64 from overflowing,
  // because each factor stays at or below INT32_MAX.
  for (size_t i = 0; i < num_outputs; ++i) {
    bool fits = i < model_shapes.size();
    int64_t elements = 1;
    for (size_t d = 0; fits && d < model_shapes[i].size(); ++d) {
      elements *= model_shapes[i][d];
      fits = model_shapes[i][d] > 0 && elements <= INT32_MAX;
    }
    if (!fits) {
      return absl::InternalError(
          absl::StrCat("TfLiteInferenceCalculator: the storage of GPU output ",
                       i, " cannot be sized to the model's output shape"));
    }
    shapes.push_back(model_shapes[i]);
  }
  return shapes;
}

}  // namespace orvanta
