/*
 * Loads a model's bytes and checks that they form a valid model. It first tries the path after
 * asset-registry resolution, then the file the resource layer maps that path to. On success the
 * model is wrapped in a packet whose deleter also releases the byte buffer, because the model
 * reads those bytes in place.
 */
#include "util/tflite/tflite_model_loader.h"

#include <utility>

#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "framework/resource_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace regular_tflite {

absl::StatusOr<api2::Packet<TfLiteModelPtr>> TfLiteModelLoader::LoadFromPath(
    const std::string& path) {
  const std::string model_path =
      ombrix::effect::AssetRegistryServiceHelper::TryResolve(path);

  auto bytes = std::make_shared<std::string>();
  absl::Status status = GetResourceContents(model_path, bytes.get());
  // The first read's error is dropped, and only a failure of the mapped-file path or of
  // verification reaches the caller.
  if (!status.ok()) {
    ASSIGN_OR_RETURN(const std::string mapped_path,
                     PathToResourceAsFile(model_path));
    VLOG(2) << "Loading the model from " << mapped_path;
    // Cleared so that nothing left by the failed first read mixes with the mapped file's contents.
    bytes->clear();
    RETURN_IF_ERROR(GetResourceContents(mapped_path, bytes.get()));
  }

  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes->data(),
                                                        bytes->size());
  RET_CHECK(model) << "Failed to load model from path " << model_path;
  // The model reads the bytes in place: they go with it.
  return api2::MakePacket<TfLiteModelPtr>(
      model.release(), [bytes](tflite::FlatBufferModel* model) mutable {
        delete model;
        bytes.reset();
      });
}

absl::Status TfLiteModelLoader::EnableOmbrixAssetRegistry() {
  return ombrix::effect::AssetRegistryServiceHelper::UpdateContract();
}

}  // namespace regular_tflite
}  // namespace orvanta
