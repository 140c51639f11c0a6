#ifndef UTIL_TFLITE_TFLITE_MODEL_LOADER_H_
#define UTIL_TFLITE_TFLITE_MODEL_LOADER_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/model.h"
#include "framework/api2/packet.h"

namespace orvanta {

// A model whose deleter also owns the bytes it was built over.
using TfLiteModelPtr =
    std::unique_ptr<tflite::FlatBufferModel,
                    std::function<void(tflite::FlatBufferModel*)>>;

namespace regular_tflite {

class TfLiteModelLoader {
 public:
  // Loads the model at `path`. In a calculator's Open or Process, a path
  // the graph's effect asset registry knows is replaced by its registered
  // path first; the bytes come through the process-wide resource reader.
  // Models are verified before use: bytes that are not a valid model are
  // refused.
  static absl::StatusOr<api2::Packet<TfLiteModelPtr>> LoadFromPath(
      const std::string& path);

  // From a calculator's contract function: requests the effect asset
  // registry (optional), so that LoadFromPath can consult it.
  static absl::Status EnableOmbrixAssetRegistry();
};

}  // namespace regular_tflite
}  // namespace orvanta

#endif  // UTIL_TFLITE_TFLITE_MODEL_LOADER_H_
