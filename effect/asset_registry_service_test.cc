/*
 * Tests the registry service end to end. A one-node graph resolves two names through a calculator,
 * once with a registry installed and once without. Further tests cover the helpers outside any
 * calculator, the refusal to build a default registry, and the overwrite rule of the registry
 * itself. The calculator checks that the explicit-context and thread-scoped helper forms agree, so
 * each graph run exercises both.
 */
#include "effect/asset_registry_service.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "framework/calculator_base.h"
#include "framework/calculator_graph.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using ::testing::ElementsAre;

// Resolves each input name with both helper forms and sends both results.
class ResolveAssetCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get("", 0).Set<std::string>();
    cc->Outputs().Get("", 0).Set<std::string>();
    // The form without a contract acts on the one being filled.
    return AssetRegistryServiceHelper::UpdateContract();
  }
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    const std::string& name = cc->Inputs().Get("", 0).Get<std::string>();
    const std::string with_context =
        AssetRegistryServiceHelper::TryResolve(cc, name);
    const std::string current = AssetRegistryServiceHelper::TryResolve(name);
    // Returning an error fails the run, so the check on WaitUntilDone in ResolveInGraph reports
    // any disagreement.
    if (with_context != current) {
      return absl::InternalError("the helper forms disagree");
    }
    cc->Outputs().Get("", 0).AddPacket(
        orvanta::MakePacket<std::string>(current).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ResolveAssetCalculator);

// Resolves "bg" and "unknown" in a graph given `registry` (none when null).
std::vector<std::string> ResolveInGraph(
    std::shared_ptr<const AssetRegistry> registry) {
  kavemi::CalculatorGraphConfig config;
  CHECK(google::protobuf::TextFormat::ParseFromString(R"pb(
    input_stream: "name"
    output_stream: "path"
    node { calculator: "ResolveAssetCalculator" input_stream: "name" output_stream: "path" }
  )pb", &config));
  orvanta::CalculatorGraph graph;
  // With no service packet the graph still starts, because the calculator requested the service as
  // optional; every lookup then returns the name.
  if (registry != nullptr) {
    EXPECT_TRUE(graph
                    .SetServicePacket(
                        kEffectAssetRegistryService,
                        orvanta::MakePacket<std::shared_ptr<const AssetRegistry>>(
                            std::move(registry)))
                    .ok());
  }
  // The observer runs on a graph thread, so the collected paths are guarded by a mutex.
  absl::Mutex mutex;
  std::vector<std::string> paths;
  EXPECT_TRUE(graph.Initialize(config).ok());
  EXPECT_TRUE(graph
                  .ObserveOutputStream("path",
                                       [&](const orvanta::Packet& packet) {
                                         absl::MutexLock lock(&mutex);
                                         paths.push_back(
                                             packet.Get<std::string>());
                                         return absl::OkStatus();
                                       })
                  .ok());
  EXPECT_TRUE(graph.StartRun({}).ok());
  int64_t t = 0;
  // Timestamps 0 and 1 keep the two names in order, so the expected output is bg's result first,
  // then unknown's.
  for (const char* name : {"bg", "unknown"}) {
    EXPECT_TRUE(graph
                    .AddPacketToInputStream(
                        "name", orvanta::MakePacket<std::string>(name).At(
                                    orvanta::Timestamp(t++)))
                    .ok());
  }
  EXPECT_TRUE(graph.CloseAllPacketSources().ok());
  const absl::Status done = graph.WaitUntilDone();
  EXPECT_TRUE(done.ok()) << done;
  // Taking the lock once more before returning pairs with the observer's lock, so every write to
  // the vector is seen.
  absl::MutexLock lock(&mutex);
  return paths;
}

TEST(AssetRegistryServiceTest, CalculatorsResolveThroughTheGraphsRegistry) {
  auto registry = std::make_shared<AssetRegistry>();
  registry->RegisterAsset("bg", "/data/bg.png");
  // Only bg is registered, so unknown falls back to its own name.
  EXPECT_THAT(ResolveInGraph(registry),
              ElementsAre("/data/bg.png", "unknown"));
}

TEST(AssetRegistryServiceTest, WithoutARegistryNamesStayUnresolved) {
  EXPECT_THAT(ResolveInGraph(nullptr), ElementsAre("bg", "unknown"));
}

TEST(AssetRegistryServiceTest, OutsideACalculatorThereIsNoRegistry) {
  // The test thread has no scoped context, so both forms yield null and TryResolve keeps the name.
  EXPECT_EQ(AssetRegistryServiceHelper::GetAssetRegistry(), nullptr);
  EXPECT_EQ(AssetRegistryServiceHelper::GetAssetRegistry(nullptr), nullptr);
  EXPECT_EQ(AssetRegistryServiceHelper::TryResolve("bg"), "bg");
}

TEST(AssetRegistryServiceTest, IsNeverMadeByDefault) {
  const absl::StatusOr<orvanta::Packet> object =
      kEffectAssetRegistryService.CreateDefaultObject();
  // kDisallowDefaultInitialization makes creation fail with kUnimplemented instead of building an
  // empty registry.
  EXPECT_EQ(object.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(object.status().message(),
            "Graph service 'ombrix::effect::AssetRegistryService' does not "
            "support default initialization");
}

TEST(AssetRegistryTest, LaterRegistrationReplacesThePath) {
  AssetRegistry registry;
  registry.RegisterAsset("a", "/1");
  registry.RegisterAsset("a", "/2");
  registry.RegisterAsset("b", "");
  // The second registration of a replaces its path, so two ids remain. An empty path is a stored
  // value, distinct from the nullopt returned for the unregistered c.
  EXPECT_EQ(registry.GetSize(), 2u);
  EXPECT_EQ(registry.GetPathForAsset("a"), "/2");
  EXPECT_EQ(registry.GetPathForAsset("b"), "");
  EXPECT_EQ(registry.GetPathForAsset("c"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::effect
