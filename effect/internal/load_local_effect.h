#ifndef EFFECT_INTERNAL_LOAD_LOCAL_EFFECT_H_
#define EFFECT_INTERNAL_LOAD_LOCAL_EFFECT_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "effect/asset.pb.h"
#include "effect/asset_registry.h"
#include "effect/internal/asset_parsing.h"
#include "effect/internal/validation.h"
#include "util/task/status_macros.h"

namespace ombrix::effect::internal {

// Validates `effect_proto` as written, parses its assets, refuses any asset
// that only a remote location supplies, then hands the description and the
// registry to `factory`, whose result is returned unchanged.
template <typename EffectT, typename ProtoT, typename Factory>
absl::StatusOr<std::shared_ptr<EffectT>> LoadLocalEffect(
    const ProtoT& effect_proto, const Factory& factory) {
  RET_CHECK_OK(ValidateEffectProto(effect_proto));
  absl::StatusOr<AssetParseResult> status_or_parse_result = ParseAssets(
      effect_proto.has_assets() ? effect_proto.assets() : AssetRegistryProto());
  RET_CHECK_OK(status_or_parse_result);
  RET_CHECK(status_or_parse_result->remote_assets.empty())
      << "Local effects cannot require remote assets: "
      << (status_or_parse_result->remote_asset_ids.empty()
              ? std::string()
              : *status_or_parse_result->remote_asset_ids.begin());
  return factory(effect_proto, status_or_parse_result->asset_registry);
}

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_LOAD_LOCAL_EFFECT_H_
