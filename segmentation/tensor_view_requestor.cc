/*
 * Puts tensor data on the CPU or in a GL buffer before passing the tensors on. Open reads which
 * view the options set. Process checks every tensor of a packet, requests the missing view and
 * forwards the same vector. RequestTensorView adds such a node to a graph, with its options filled
 * from a TensorViewType.
 */
#include "segmentation/tensor_view_requestor.h"

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "segmentation/tensor_view_requestor.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

class TensorViewRequestorImpl
    : public orvanta::api2::NodeImpl<TensorViewRequestor> {
 public:
  // The GL helper's contract is needed because the GPU branch runs inside its GL context.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // Read once here; options that set neither view fail on the first non-empty packet, not in
    // Open.
    view_ = cc->Options<TensorViewRequestorOptions>().view_case();
    return gl_helper_.Open(cc);
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    if (kInTensors(cc).IsEmpty()) return absl::OkStatus();
    // Taking ownership lets the same vector be moved to the output; a failure here ends Process
    // with that status.
    ASSIGN_OR_RETURN(std::unique_ptr<std::vector<orvanta::Tensor>> tensors,
                     kInTensors(cc).Consume());
    switch (view_) {
      case TensorViewRequestorOptions::kCpu:
        RETURN_IF_ERROR(RequestCpuView(*tensors));
        break;
      case TensorViewRequestorOptions::kGpu:
        RETURN_IF_ERROR(RequestGpuView(*tensors));
        break;
      default:
        return absl::UnimplementedError("Requested view is not supported.");
    }
    kOutTensors(cc).Send(std::move(tensors));
    return absl::OkStatus();
  }

 private:
  absl::Status RequestCpuView(const std::vector<orvanta::Tensor>& tensors) {
    for (int i = 0; i < static_cast<int>(tensors.size()); ++i) {
      const orvanta::Tensor& tensor = tensors[i];
      // Tensors whose CPU data is already valid are skipped, so only the others request a read
      // view.
      if (tensor.valid() & orvanta::Tensor::kCpuValid) continue;
      // Copies the data into CPU memory.
      RETURN_IF_ERROR(tensor.GetCpuReadView({"Tensor", i}).status());
    }
    return absl::OkStatus();
  }

  absl::Status RequestGpuView(const std::vector<orvanta::Tensor>& tensors) {
    // The whole loop runs inside the GL context. A tensor with either a GL buffer or a GL texture
    // already valid is skipped, and the first failing view request ends the loop with its status.
    return gl_helper_.RunInGlContext([&tensors]() -> absl::Status {
      for (int i = 0; i < static_cast<int>(tensors.size()); ++i) {
        const orvanta::Tensor& tensor = tensors[i];
        if (tensor.valid() & (orvanta::Tensor::kGlBufferValid |
                              orvanta::Tensor::kGlTextureValid)) {
          continue;
        }
        // Uploads the CPU data.
        RETURN_IF_ERROR(tensor.GetOpenGlBufferReadView({"Tensor", i}).status());
      }
      return absl::OkStatus();
    });
  }

  TensorViewRequestorOptions::ViewCase view_ =
      TensorViewRequestorOptions::VIEW_NOT_SET;
  orvanta::GlCalculatorHelper gl_helper_;
};
ORV_REGISTER_NODE(TensorViewRequestorImpl);

orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> RequestTensorView(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    TensorViewType view, orvanta::api2::builder::Graph& graph) {
  orvanta::api2::builder::NodeBase& node = graph.AddNode<TensorViewRequestor>();
  auto& options = node.GetOptions<TensorViewRequestorOptions>();
  // Any value other than kGpu selects the CPU view.
  if (view == TensorViewType::kGpu) {
    options.mutable_gpu();
  } else {
    options.mutable_cpu();
  }
  tensors.ConnectTo(node.In(TensorViewRequestor::kInTensors.Tag()));
  return node.Out(TensorViewRequestor::kOutTensors.Tag())
      .Cast<std::vector<orvanta::Tensor>>();
}

}  // namespace kavemi::nubrix
