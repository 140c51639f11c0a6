/*
 * Implements the VulkanInferenceCalculator node declared in the header. UpdateContract checks that
 * the model comes from exactly one source and requests the Vulkan service. Open loads the model
 * packet, builds the delegate graph with either the side-packet resolver or the builtin one
 * without default delegates, and merges the "DELEGATE" side packet over the options' delegate to
 * pick the precision. It then creates the VulkanDelegateModel that Process runs on each input
 * vector, sending the outputs on.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_inference_calculator.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/source_location.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "framework/api2/packet.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/message_holder_registry.h"
#include "gpu/vulkan/vulkan_service.h"
#include "research/kavemi/app/nubrix/utils/vulkan_delegate_model.h"
#include "util/task/ret_check.h"
#include "util/task/status_macros.h"

// The "DELEGATE" side packet can be made by message name.
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::InferenceCalculatorOptions::Delegate);

namespace kavemi::nubrix {

class VulkanInferenceCalculatorImpl
    : public orvanta::api2::NodeImpl<VulkanInferenceCalculator> {
 public:
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    const auto& options = cc->Options<InferenceCalculatorOptions>();
    // XOR holds only when exactly one of the path and the "MODEL" side packet is given. Both or
    // neither fail the contract before any node opens.
    RET_CHECK(!options.model_path().empty() ^ kSideInModel(cc).IsConnected())
        << "Either model as side packet or model path in options is required.";
    // A failure from the asset registry is turned into a RET_CHECK-style failure naming the call.
    if (absl::Status status = orvanta::regular_tflite::TfLiteModelLoader::
            EnableOmbrixAssetRegistry();
        !status.ok()) {
      return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(
          ABSL_LOC, "orvanta::TfLiteModelLoader::EnableOmbrixAssetRegistry()",
          status);
    }
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    orvanta::VulkanService& service =
        cc->Service(orvanta::kVulkanService).GetObject();
    // Kept as a member because the packet owns the FlatBufferModel that the delegate graph below
    // is built from.
    ASSIGN_OR_RETURN(model_packet_,
                     orvanta::api2::InferenceCalculator::GetModelAsPacket(cc));

    std::unique_ptr<tflite::OpResolver> resolver;
    // A custom resolver, when given, replaces the builtin resolver without default delegates; it
    // is copied into a BuiltinOpResolver.
    if (!kSideInCustomOpResolver(cc).IsEmpty()) {
      resolver = std::make_unique<tflite::ops::builtin::BuiltinOpResolver>(
          *kSideInCustomOpResolver(cc));
    } else {
      resolver = std::make_unique<
          tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates>();
    }
    ASSIGN_OR_RETURN(VulkanDelegateGraph graph,
                     BuildVulkanDelegateGraph(*model_packet_.Get(), *resolver));

    InferenceCalculatorOptions::Delegate delegate =
        cc->Options<InferenceCalculatorOptions>().delegate();
    if (!kSideInDelegate(cc).IsEmpty()) {
      // MergeFrom lets each field set in the side packet override the options, so a side packet
      // with allow_precision_loss true wins over options that set it false.
      delegate.MergeFrom(*kSideInDelegate(cc));
    }
    VulkanDelegateModel::Options options;
    // An error here, such as delegate settings the node cannot honour, makes Open fail before
    // anything is compiled.
    ASSIGN_OR_RETURN(options.allow_precision_loss,
                     VulkanDelegateAllowsPrecisionLoss(delegate));
    ASSIGN_OR_RETURN(model_, VulkanDelegateModel::Create(
                                 service, std::move(graph), options));
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // A timestamp with no input vector produces no output at that timestamp.
    if (kInTensors(cc).IsEmpty()) return absl::OkStatus();
    ASSIGN_OR_RETURN(std::vector<VulkanTensor> outputs,
                     model_->Run(*kInTensors(cc)));
    // Send without a timestamp uses the input's, so each output packet carries its frame's
    // timestamp.
    kOutTensors(cc).Send(std::move(outputs));
    return absl::OkStatus();
  }

 private:
  // Released after the model compiled from it.
  orvanta::api2::Packet<orvanta::TfLiteModelPtr> model_packet_;
  std::unique_ptr<VulkanDelegateModel> model_;
};
ORV_REGISTER_NODE(VulkanInferenceCalculatorImpl);

}  // namespace kavemi::nubrix
