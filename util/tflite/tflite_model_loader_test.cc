/*
 * Tests TfLiteModelLoader on model files written to the test temp directory. Registry names map to
 * their files only while a calculator context carrying the registry is current. Missing, garbage
 * and truncated files fail, and the verification failures carry the resolved path in their
 * message. A copied packet keeps the model and its bytes usable after the loader's result is gone.
 * Write and OneTensorModel produce the files, and CurrentContext supplies the registry.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "util/tflite/tflite_model_loader.h"

#include <fstream>
#include <memory>
#include <string>

#include "effect/asset_registry.h"
#include "effect/asset_registry_service.h"
#include "framework/calculator_context.h"
#include "framework/calculator_state.h"
#include "framework/legacy_calculator_support.h"
#include "framework/tool/tag_map.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::regular_tflite {
namespace {

using ::testing::HasSubstr;

// Overwrites any earlier file of the same name. The returned absolute path is what the tests
// register or load.
std::string Write(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A minimal valid model with one float tensor of shape [1] serving as both input and output, so
// the model has one subgraph.
std::string OneTensorModel() {
  model_tools::ModelEditor m;
  const int t = m.AddTensor("t", tflite::TensorType_FLOAT32, {1});
  m.SetInputs({t});
  m.SetOutputs({t});
  return m.Serialize();
}

// Makes a calculator context current on this thread, as the graph runtime
// does around Open and Process, with `registry` as the effect's assets.
class CurrentContext {
 public:
  // Members are built in declaration order: state_ first, then context_, which points at it, then
  // scope_, so the context becomes current only once complete. Destruction runs in reverse.
  explicit CurrentContext(std::shared_ptr<const ombrix::effect::AssetRegistry> registry)
      : state_("node", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr),
        context_(&state_, *tool::TagMap::Create({}), *tool::TagMap::Create({})),
        scope_(&context_) {
    // Setting the effect asset registry as a service packet is what lets LoadFromPath map
    // registered names while this object lives.
    EXPECT_TRUE(
        state_
            .SetServicePacket(
                ombrix::effect::kEffectAssetRegistryService,
                MakePacket<std::shared_ptr<const ombrix::effect::AssetRegistry>>(
                    std::move(registry)))
            .ok());
  }

 private:
  CalculatorState state_;
  CalculatorContext context_;
  LegacyCalculatorSupport::Scoped<CalculatorContext> scope_;
};

// The same file loads both by its registered name and by its own path. A bare name that is not
// registered is read as a path and fails.
TEST(TfLiteModelLoaderTest, AssetRegistryMapsKnownNamesOnly) {
  const std::string path = Write("registered.tflite", OneTensorModel());
  auto registry = std::make_shared<ombrix::effect::AssetRegistry>();
  registry->RegisterAsset("segmentation_model", path);
  CurrentContext current(registry);

  auto model = TfLiteModelLoader::LoadFromPath("segmentation_model");
  ASSERT_TRUE(model.ok()) << model.status();
  EXPECT_EQ((**model)->GetModel()->subgraphs()->size(), 1u);
  // Not registered: read as given.
  model = TfLiteModelLoader::LoadFromPath(path);
  ASSERT_TRUE(model.ok()) << model.status();
  model = TfLiteModelLoader::LoadFromPath("unknown_model");
  EXPECT_FALSE(model.ok());
}

TEST(TfLiteModelLoaderTest, ErrorsCarryThePath) {
  auto missing = TfLiteModelLoader::LoadFromPath(testing::TempDir() +
                                                 "/no_such_model.tflite");
  EXPECT_FALSE(missing.ok());

  const std::string garbage = Write("garbage.tflite", "this is not a model");
  auto bad = TfLiteModelLoader::LoadFromPath(garbage);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(bad.status().message(),
              HasSubstr("Failed to load model from path " + garbage));

  // A valid model cut short is refused by verification, not read past its
  // end.
  std::string model = OneTensorModel();
  // Keeps only the first half of the serialized model, so the file begins like a model but is
  // incomplete.
  const std::string cut = Write("cut.tflite", model.substr(0, model.size() / 2));
  EXPECT_THAT(TfLiteModelLoader::LoadFromPath(cut).status().message(),
              HasSubstr("Failed to load model from path"));
}

TEST(TfLiteModelLoaderTest, ModelOutlivesTheLoaderAndOwnsItsBytes) {
  api2::Packet<TfLiteModelPtr> packet;
  {
    auto model = TfLiteModelLoader::LoadFromPath(
        Write("owned.tflite", OneTensorModel()));
    ASSERT_TRUE(model.ok());
    // Copying the packet shares ownership of the model, so the model outlives the StatusOr leaving
    // scope.
    packet = *model;
  }
  // The bytes the model reads in place are still alive (ASan checks).
  EXPECT_EQ((*packet)->GetModel()->version(), 3u);
  // The loader sets no timestamp on the packet it returns.
  EXPECT_TRUE(packet.Timestamp() == Timestamp::Unset());
}

}  // namespace
}  // namespace orvanta::regular_tflite
