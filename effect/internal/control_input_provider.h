#ifndef EFFECT_INTERNAL_CONTROL_INPUT_PROVIDER_H_
#define EFFECT_INTERNAL_CONTROL_INPUT_PROVIDER_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"
#include "effect/asset_registry.h"
#include "effect/control.h"
#include "effect/graph_input.pb.h"
#include "effect/internal/graph_input.h"

namespace ombrix::effect::internal {

using ControlMap =
    absl::flat_hash_map<std::string,
                        std::pair<std::shared_ptr<ControlSettingVariant>,
                                  std::unique_ptr<GraphInputProvider>>>;

// One setting and one provider per validated control, by control name. The
// provider's graph inputs emit the setting's current value at every tick (a
// mode control: its current mode's packets); they borrow the setting, so the
// provider must outlive them. `asset_registry` resolves asset values of
// modes.
ControlMap MakeControls(
    absl::Span<const GraphInputConfigProto::ControlInput* const> controls,
    const AssetRegistry& asset_registry);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_CONTROL_INPUT_PROVIDER_H_
