// Refines a segmentation mask on the GL road: mask edges snap to the colour
// edges of the camera frame.

#include <memory>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/joint_bilateral_filter_calculator.pb.h"
#include "segmentation/joint_bilateral_filter_gl.h"
#include "util/task/status_macros.h"

namespace orvanta {

class JointBilateralFilterCalculatorGl : public api2::Node {
 public:
  static constexpr api2::Input<GpuBuffer> kImage{"IMAGE"};
  static constexpr api2::Input<GpuBuffer> kGuide{"GUIDE"};
  static constexpr api2::Output<GpuBuffer> kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(JointBilateralFilterCalculatorGl, kImage, kGuide, kOutput);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    return GlCalculatorHelper::UpdateContract(cc);
  }

  // The kernel, and so the options' check, before any frame: a bad one
  // fails the graph's start.
  absl::Status Open(CalculatorContext* cc) override {
    ASSIGN_OR_RETURN(
        kernel_,
        MakeJointBilateralKernel(
            cc->Options<kavemi::JointBilateralFilterCalculatorOptions>()));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // The graphs send both together; a frame without its guide is skipped.
    if (kImage(cc).IsEmpty() || kGuide(cc).IsEmpty()) {
      return absl::OkStatus();
    }
    if (filter_ == nullptr) {
      ASSIGN_OR_RETURN(
          filter_, JointBilateralFilterGl::Create(
                       cc, kernel_.color_coeff, kernel_.space_kernel,
                       kernel_.offsets, kernel_.output_scale,
                       kernel_.resolution));
    }
    ASSIGN_OR_RETURN(GpuBuffer output, filter_->Apply(*kImage(cc), *kGuide(cc)),
                     _ << "in JointBilateralFilterCalculatorGl");
    kOutput(cc).Send(std::move(output));
    return absl::OkStatus();
  }

 private:
  JointBilateralKernel kernel_;
  std::unique_ptr<JointBilateralFilterGl> filter_;
};

// One class under the names of the GL, GPU and WebGPU roads.
#define ORV_REGISTER_JOINT_BILATERAL_FILTER_AS(name)                        \
  static ::orvanta::RegistrationToken joint_bilateral_registration_##name = \
      ::orvanta::CalculatorBaseRegistry::Register(#name, [] {               \
        return std::unique_ptr<::orvanta::internal::CalculatorBaseFactory>( \
            new ::orvanta::api2::internal::NodeFactory<                     \
                JointBilateralFilterCalculatorGl>);                         \
      })
ORV_REGISTER_JOINT_BILATERAL_FILTER_AS(JointBilateralFilterCalculatorGl);
ORV_REGISTER_JOINT_BILATERAL_FILTER_AS(JointBilateralFilterCalculatorGpu);
ORV_REGISTER_JOINT_BILATERAL_FILTER_AS(JointBilateralFilterCalculatorWebGpu);

}  // namespace orvanta
