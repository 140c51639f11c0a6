// Publishes the bytes of one content id as the "CONTENT" side packet (a
// std::unique_ptr<strings::MemBlock>). Asset names resolve through the
// effect's asset registry when the graph has one.

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "effect/asset_registry_service.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "segmentation/content.h"
#include "segmentation/content_provider_calculator.pb.h"
#include "strings/mem_block.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

// All the work happens once, in Open, which loads the content and sets the side packet.
class ContentProviderCalculator : public ::orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(::orvanta::CalculatorContract* cc) {
    cc->OutputSidePackets()
        .Get("CONTENT", 0)
        .Set<std::unique_ptr<strings::MemBlock>>();
    // Declares the asset registry service in the contract; Open then passes the configured id
    // through it.
    RET_CHECK_OK(
        ::ombrix::effect::AssetRegistryServiceHelper::UpdateContract());
    return absl::OkStatus();
  }

  absl::Status Open(::orvanta::CalculatorContext* cc) override {
    // GetContentById receives the resolved id, not the configured one, so it may name an embedded
    // entry, a resource or a file.
    const std::string id =
        ::ombrix::effect::AssetRegistryServiceHelper::TryResolve(
            cc->Options<ContentProviderCalculatorOptions>().content_id());
    // A load failure fails Open, and with it the graph's start, before the side packet is set.
    ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> content,
                     GetContentById(id));
    cc->OutputSidePackets()
        .Get("CONTENT", 0)
        .Set(::orvanta::MakePacket<std::unique_ptr<strings::MemBlock>>(
            std::move(content)));
    return absl::OkStatus();
  }

  // Nothing to do per packet: GetContract declares no input streams.
  absl::Status Process(::orvanta::CalculatorContext*) override {
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(::kavemi::nubrix::ContentProviderCalculator);

}  // namespace kavemi::nubrix
