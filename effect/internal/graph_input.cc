/*
 * Adapts a plain factory function into a GraphInputProvider that supplies no side packets. It
 * ignores every session argument and returns a newly built input on each request.
 */
#include "effect/internal/graph_input.h"

#include "compat/log/check.h"

namespace ombrix::effect::internal {
namespace {

class ProviderWithNoSidePacketsImpl : public GraphInputProvider {
 public:
  explicit ProviderWithNoSidePacketsImpl(
      std::function<std::unique_ptr<GraphInput>()> factory)
      : factory_(std::move(factory)) {
    // Rejects an empty function at construction instead of failing on the first `GetGraphInput`.
    CHECK(factory_ != nullptr);
  }

  absl::Status GetSidePackets(const absl::flat_hash_set<std::string>&,
                              const RuntimeSuppliedValues&,
                              std::optional<InputFrameSource>,
                              std::map<std::string, orvanta::Packet>*) override {
    // Leaves `output` untouched: existing entries stay, and requested names get no packet.
    return absl::OkStatus();
  }

  absl::StatusOr<std::unique_ptr<GraphInput>> GetGraphInput(
      const absl::flat_hash_set<std::string>&, const RuntimeSuppliedValues&,
      std::optional<InputFrameSource>,
      const std::shared_ptr<UserInteractionManager>&,
      const std::shared_ptr<EffectBase>&,
      const std::shared_ptr<EventManager>&) override {
    // Calls the factory anew on every request, so no two sessions share an input.
    return factory_();
  }

 private:
  const std::function<std::unique_ptr<GraphInput>()> factory_;
};

}  // namespace

std::unique_ptr<GraphInputProvider> MakeGraphInputProvider(
    const std::function<std::unique_ptr<GraphInput>()>& factory) {
  return std::make_unique<ProviderWithNoSidePacketsImpl>(factory);
}

}  // namespace ombrix::effect::internal
