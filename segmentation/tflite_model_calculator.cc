// Builds a TensorFlow Lite model over the "MODEL_BLOB" side packet
// (std::unique_ptr<strings::MemBlock>), deciphering it first when it is not
// a plain model, and publishes it as "MODEL" (orvanta::TfLiteModelPtr).
// The model refers to the bytes, which its deleter keeps alive.

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/model.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "segmentation/model_decryption.h"
#include "strings/mem_block.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// All work happens in Open, which produces the output side packet; Process does nothing.
class TfLiteModelCalculator : public ::orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(::orvanta::CalculatorContract* cc) {
    cc->InputSidePackets()
        .Get("MODEL_BLOB", 0)
        .Set<std::unique_ptr<strings::MemBlock>>();
    cc->OutputSidePackets().Get("MODEL", 0).Set<::orvanta::TfLiteModelPtr>();
    return absl::OkStatus();
  }

  absl::Status Open(::orvanta::CalculatorContext* cc) override {
    ::orvanta::Packet blob = cc->InputSidePackets().Get("MODEL_BLOB", 0);
    const auto* block = blob.Get<std::unique_ptr<strings::MemBlock>>().get();
    // A packet whose pointer is empty fails here instead of being dereferenced.
    RET_CHECK(block != nullptr) << "The model blob holds no content.";
    absl::string_view bytes(block->data(), block->size());
    // Bytes that are not already a model are deciphered first; a failure there ends Open with its
    // status.
    if (!IsTfLiteModel(bytes)) {
      ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> plain,
                       DecryptTfLiteModel(bytes));
      bytes = absl::string_view(plain->data(), plain->size());
      // blob now owns the plaintext block instead of the ciphered input, so the deleter below
      // keeps alive exactly the bytes the model reads.
      blob = ::orvanta::MakePacket<std::unique_ptr<strings::MemBlock>>(
          std::move(plain));
    }
    // The model reads from these bytes in place, so they must outlive it.
    std::unique_ptr<tflite::FlatBufferModel> model =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    RET_CHECK(model) << "Failed to load TfLite model from blob.";
    // The deleter captures blob by value; that packet copy keeps the memory block that bytes
    // points into alive until the model is deleted.
    cc->OutputSidePackets()
        .Get("MODEL", 0)
        .Set(::orvanta::MakePacket<::orvanta::TfLiteModelPtr>(
            model.release(),
            [blob](tflite::FlatBufferModel* model) { delete model; }));
    return absl::OkStatus();
  }

  absl::Status Process(::orvanta::CalculatorContext*) override {
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(::kavemi::nubrix::TfLiteModelCalculator);

}  // namespace kavemi::nubrix
