/*
 * Builds an AssetCalculatorOptions message from whichever of three optional string inputs carry a
 * packet at the current timestamp, and sends it at that timestamp. Because the process step also
 * runs on timestamp bounds alone, a timestamp with no packets becomes a forwarded bound instead of
 * a message.
 */
#include <memory>
#include <string>

#include "framework/asset_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace kavemi {

// Turns asset names, file paths or registry ids into asset options; with
// several at one timestamp the registry id wins over the path over the name.
class AssetCalculatorOptionsGeneratorCalculator
    : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    for (const char* tag :
         {"ASSET_NAME", "IMAGE_FILE_PATH", "ASSET_REGISTRY_ID"}) {
      if (cc->Inputs().HasTag(tag)) cc->Inputs().Get(tag, 0).Set<std::string>();
    }
    cc->Outputs().Get("ANIMATED_OPTIONS", 0).Set<AssetCalculatorOptions>();
    // Lets Process run when only a timestamp bound advances, which is how the else branch below is
    // reached.
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // Output timestamps equal input timestamps, neither ahead nor behind.
    cc->SetOffset(orvanta::TimestampDiff(0));
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    std::unique_ptr<AssetCalculatorOptions> options;
    // Each present input starts a fresh message and discards earlier ones, so the order of the
    // calls below sets precedence. An empty string is still a packet and counts.
    const auto take = [&](const char* tag, auto setter) {
      if (!cc->Inputs().HasTag(tag)) return;
      const auto& input = cc->Inputs().Get(tag, 0);
      if (input.IsEmpty()) return;
      options = std::make_unique<AssetCalculatorOptions>();
      (options.get()->*setter)(input.Get<std::string>());
    };
    using Setter = void (AssetCalculatorOptions::*)(const std::string&);
    take("ASSET_NAME",
         static_cast<Setter>(&AssetCalculatorOptions::set_asset_name));
    take("IMAGE_FILE_PATH",
         static_cast<Setter>(&AssetCalculatorOptions::set_image_file_path));
    take("ASSET_REGISTRY_ID",
         static_cast<Setter>(&AssetCalculatorOptions::set_asset_registry_id));
    auto& output = cc->Outputs().Get("ANIMATED_OPTIONS", 0);
    if (options != nullptr) {
      output.AddPacket(
          orvanta::Adopt(options.release()).At(cc->InputTimestamp()));
    } else {
      output.SetNextTimestampBound(cc->InputTimestamp().NextAllowedInStream());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(AssetCalculatorOptionsGeneratorCalculator);

}  // namespace kavemi
