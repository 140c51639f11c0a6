#include <memory>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "util/task/status_macros.h"

namespace orvanta {

// Unwraps an Image into an image frame or a GPU buffer, moving the content
// to that side when needed; pixels are shared, not copied. SOURCE_ON_GPU
// tells where the image was when it arrived.
class FromImageCalculator : public api2::Node {
 public:
  static constexpr api2::Input<Image> kIn{"IMAGE"};
  static constexpr api2::Output<ImageFrame>::Optional kOutCpu{"IMAGE_CPU"};
  static constexpr api2::Output<GpuBuffer>::Optional kOutGpu{"IMAGE_GPU"};
  static constexpr api2::Output<bool>::Optional kSourceOnGpu{"SOURCE_ON_GPU"};
  ORV_NODE_INTERFACE(FromImageCalculator, kIn, kOutCpu, kOutGpu,
                     kSourceOnGpu);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    if (kOutCpu(cc).IsConnected() && kOutGpu(cc).IsConnected()) {
      return absl::InternalError("Cannot have multiple outputs.");
    }
    // A node without an image output would have nothing to send.
    if (!kOutCpu(cc).IsConnected() && !kOutGpu(cc).IsConnected()) {
      return absl::InvalidArgumentError(
          "FromImageCalculator needs an IMAGE_CPU or an IMAGE_GPU output.");
    }
    if (kOutGpu(cc).IsConnected()) {
      RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    gpu_output_ = kOutGpu(cc).IsConnected();
    check_image_source_ = kSourceOnGpu(cc).IsConnected();
    if (gpu_output_) {
      RETURN_IF_ERROR(gpu_helper_.Open(cc));
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (kIn(cc).IsEmpty()) return absl::OkStatus();
    if (check_image_source_) kSourceOnGpu(cc).Send(kIn(cc)->UsesGpu());
    if (gpu_output_) {
      return gpu_helper_.RunInGlContext([cc]() -> absl::Status {
        const Image& image = *kIn(cc);
        // Acts in place on the image inside the input packet.
        if (!image.UsesGpu() && !image.ConvertToGpu()) {
          return absl::InternalError(
              "FromImageCalculator: the image cannot be moved to the GPU");
        }
        kOutGpu(cc).Send(image.GetGpuBuffer());
        return absl::OkStatus();
      });
    }
    // The frame aliases the image's pixels and keeps the input packet alive.
    auto holder = std::make_shared<api2::Packet<Image>>(kIn(cc));
    const GpuBuffer& buffer = holder->Get().GetGpuBuffer();
    auto read_view = buffer.GetReadViewOrError<ImageFrame>();
    RETURN_IF_ERROR(read_view.status());
    const int width_step = (*read_view)->WidthStep();
    auto write_view = buffer.GetWriteViewOrError<ImageFrame>();
    RETURN_IF_ERROR(write_view.status());
    uint8_t* pixels = (*write_view)->MutablePixelData();
    kOutCpu(cc).Send(std::make_unique<ImageFrame>(
        ImageFormatForGpuBufferFormat(buffer.format()), buffer.width(),
        buffer.height(), width_step, pixels,
        [holder](uint8_t*) mutable { holder.reset(); }));
    return absl::OkStatus();
  }

 private:
  GlCalculatorHelper gpu_helper_;
  bool gpu_output_ = false;
  bool check_image_source_ = false;
};
ORV_REGISTER_NODE(FromImageCalculator);

}  // namespace orvanta
