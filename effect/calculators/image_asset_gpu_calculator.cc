/*
 * Produces a GPU image stream from one image file per input packet. The path comes from the
 * IMG_FILE_PATH packet or, when that string is empty, from the node's options, where a registry id
 * is resolved through the registry service. The decoded image is uploaded once into a GPU buffer
 * and held in a packet. That packet is re-stamped for every later input with the same path, so
 * consecutive outputs share one texture. A failing new path is tolerated while an earlier image is
 * held.
 */
#include <memory>
#include <string>

#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "effect/calculators/image_file_util.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/asset_calculator.pb.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "util/task/status_macros.h"

namespace kavemi {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::GpuBuffer;

// Uploads the image at the requested path into a GPU buffer and sends it,
// re-stamped, for every input; decodes again only when the path changes.
class ImageAssetGpuCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::string> kInputImgFilePath{
      "IMG_FILE_PATH"};
  static constexpr orvanta::api2::Output<GpuBuffer> kOutputBuffer{"IMG"};
  ORV_NODE_INTERFACE(ImageAssetGpuCalculator, kInputImgFilePath, kOutputBuffer);

  // Adds the GL helper's needs to the contract, then the registry service.
  static absl::Status UpdateContract(CalculatorContract* cc) {
    RETURN_IF_ERROR(orvanta::GlCalculatorHelper::UpdateContract(cc));
    return ombrix::effect::AssetRegistryServiceHelper::UpdateContract(cc);
  }

  absl::Status Process(CalculatorContext* cc) override {
    RETURN_IF_ERROR(EnsureImageIsLoaded(cc));
    kOutputBuffer(cc).Send(output_packet_.At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

 private:
  absl::Status GetImageFilePath(CalculatorContext* cc, std::string* path) {
    const std::string& input = *kInputImgFilePath(cc);
    if (!input.empty()) {
      *path = input;
      return absl::OkStatus();
    }
    const auto& options = cc->Options<AssetCalculatorOptions>();
    // Only a registry id or an image file path can be served. Any other choice, including
    // asset_name or nothing set, fails with "No asset requested."
    switch (options.asset_case()) {
      case AssetCalculatorOptions::kAssetRegistryId: {
        const ombrix::effect::AssetRegistry* registry =
            ombrix::effect::AssetRegistryServiceHelper::GetAssetRegistry(cc);
        if (registry == nullptr) {
          return absl::FailedPreconditionError("Couldn't get asset registry.");
        }
        std::optional<std::string> found =
            registry->GetPathForAsset(options.asset_registry_id());
        if (!found.has_value()) {
          return absl::NotFoundError(
              "Couldn't get path for asset_registry_id: " +
              options.asset_registry_id());
        }
        *path = *std::move(found);
        return absl::OkStatus();
      }
      // An empty image_file_path passes here. EnsureImageIsLoaded then rejects it, because the
      // empty path equals the initial image_path_ and so nothing is ever loaded.
      case AssetCalculatorOptions::kImageFilePath:
        *path = options.image_file_path();
        return absl::OkStatus();
      default:
        return absl::FailedPreconditionError("No asset requested.");
    }
  }

  absl::Status EnsureImageIsLoaded(CalculatorContext* cc) {
    std::string path;
    RETURN_IF_ERROR(GetImageFilePath(cc, &path));
    // Trace: after A loads, a failing B keeps A and records B, and the next frame with B skips the
    // load. failed_path_ is cleared only by a later successful load.
    const bool held = !output_packet_.IsEmpty();
    // A path that failed while an image is held is not read again per frame.
    if (path != image_path_ && !(held && path == failed_path_)) {
      const absl::Status status = MakeImagePacket(cc, path);
      if (status.ok()) {
        image_path_ = path;
        failed_path_.clear();
      } else if (held) {
        // The effect goes on with the image it has.
        LOG(ERROR) << "Keeping the previous image: " << status;
        failed_path_ = path;
      } else {
        return status;
      }
    }
    // Reached with nothing held only when no load was attempted, as with an empty first path.
    RET_CHECK(!output_packet_.IsEmpty()) << "Not initialized properly.";
    return absl::OkStatus();
  }

  absl::Status MakeImagePacket(CalculatorContext* cc, const std::string& path) {
    auto frame = std::make_unique<orvanta::ImageFrame>();
    // Yields premultiplied, unflipped pixels with rows padded to 4 bytes.
    RETURN_IF_ERROR(LoadImage(path, /*premultiply_alpha=*/true,
                              /*flip_vertically=*/false, frame.get(),
                              /*alignment_boundary=*/4));
    RETURN_IF_ERROR(helper_.Open(cc));
    return helper_.RunInGlContext([&]() -> absl::Status {
      orvanta::GlTexture texture = helper_.CreateSourceTexture(*frame);
      std::unique_ptr<GpuBuffer> buffer = texture.GetFrame<GpuBuffer>();
      RET_CHECK(buffer != nullptr && *buffer) << "Uploading " << path;
      output_packet_ = orvanta::api2::MakePacket<GpuBuffer>(*buffer);
      // Other GL contexts read the texture: submit the upload first.
      glFlush();
      texture.Release();
      return absl::OkStatus();
    });
  }

  // Path of the image held in output_packet_; empty until the first successful load.
  std::string image_path_;
  // Last path that failed while an image was held; it is skipped until some load succeeds.
  std::string failed_path_;
  // Empty until the first successful upload; sent re-stamped on each input.
  orvanta::api2::Packet<GpuBuffer> output_packet_;
  orvanta::GlCalculatorHelper helper_;
};
ORV_REGISTER_NODE(ImageAssetGpuCalculator);

}  // namespace kavemi
