// Content lookup, the decryption step and the two model calculators, on real
// files, the process-wide resource provider and TensorFlow Lite.

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "absl/synchronization/mutex.h"
#include "base/captured_log.h"
#include "compat/log/check.h"
#include "compat/tflite/schema/schema_generated.h"
#include "effect/asset_registry.h"
#include "effect/asset_registry_service.h"
#include "framework/calculator_base.h"
#include "framework/calculator_graph.h"
#include "framework/resource_util.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "segmentation/content.h"
#include "segmentation/model_decryption.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {
namespace {

using ::testing::HasSubstr;

// A one-operator model: out = a + a, float [1, 4].
std::string SmallModel() {
  // Both operands of the ADD are the same tensor `a`, so the model has exactly one input, and the
  // graph tests expect its shape {1, 4} from here.
  orvanta::model_tools::ModelEditor m;
  const int a = m.AddTensor("a", tflite::TensorType_FLOAT32, {1, 4});
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {1, 4});
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::AddOptionsT());
  m.AddOperator(tflite::BuiltinOperator_ADD, {a, a}, {out}, std::move(options));
  m.SetInputs({a});
  m.SetOutputs({out});
  return m.Serialize();
}

// "Enciphered" model bytes for the test decryptors: the model reversed.
std::string Reversed(std::string bytes) {
  // Reversing twice gives the original bytes back, so TestDecryptor turns these bytes into the
  // exact model again, while the reversed bytes themselves fail IsTfLiteModel.
  return std::string(bytes.rbegin(), bytes.rend());
}

std::string WriteTempFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned. A later call with the same name overwrites it, as
  // cipher.tflite is written by two tests.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string BlockBytes(const strings::MemBlock& block) {
  // Builds the string with an explicit size, so embedded NUL bytes such as the one in "a\0b" are
  // compared too.
  return std::string(block.data(), block.size());
}

TEST(GetContentByIdTest, EmbeddedIdsNeverFallThroughToFiles) {
  // Both the bare prefix and a prefix followed by a name must fail the same way, and the message
  // must carry the whole id.
  for (const char* id : {"embedded:", "embedded:model.tflite"}) {
    SCOPED_TRACE(id);
    const auto content = GetContentById(id);
    EXPECT_EQ(content.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(content.status().message(),
                HasSubstr(absl::StrCat("content_ptr Can't find embedded data "
                                       "by id: ",
                                       id)));
  }
}

TEST(GetContentByIdTest, OtherIdsAreReadAsResources) {
  // The length 3 is given explicitly so the NUL byte is written and read back; building the string
  // from a C string would stop after 'a'.
  const std::string path = WriteTempFile("content.bin", std::string("a\0b", 3));
  const auto content = GetContentById(path);
  ASSERT_TRUE(content.ok()) << content.status();
  EXPECT_EQ(BlockBytes(**content), std::string("a\0b", 3));

  // Too short, or without the colon: not embedded, so a resource read that
  // fails, is logged and is retried on the resolved path.
  for (const char* id : {"embed", "embedded", "embedded-model"}) {
    SCOPED_TRACE(id);
    // Collects the log lines of this iteration only, so exactly one warning is expected per id,
    // from the first failed read before its retry.
    base::CapturedLog log;
    const auto missing = GetContentById(id);
    EXPECT_FALSE(missing.ok());
    EXPECT_THAT(missing.status().message(), HasSubstr(id));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0],
                HasSubstr("W Trying to resolve path manually as "
                          "GetResourceContents failed: "));
  }
}

TEST(GetContentByIdTest, ReadsThroughTheInstalledResourceProvider) {
  int calls = 0;
  // The provider is process-wide, so it is removed again before any ASSERT below; otherwise a
  // failing assertion would leave it installed for later tests.
  orvanta::SetCustomGlobalResourceProvider(
      [&calls](const std::string& path, std::string* output) {
        ++calls;
        if (path != "named") return absl::NotFoundError("no such resource");
        *output = "from provider";
        return absl::OkStatus();
      });
  const auto named = GetContentById("named");
  const auto unnamed = GetContentById("unnamed");
  orvanta::SetCustomGlobalResourceProvider(nullptr);

  ASSERT_TRUE(named.ok()) << named.status();
  EXPECT_EQ(BlockBytes(**named), "from provider");
  // The failed read is retried once, and its second failure is returned.
  EXPECT_EQ(unnamed.status().code(), absl::StatusCode::kNotFound);
  // Three reads in all: one for "named", which succeeds, and two for "unnamed", its first read and
  // the retry on the resolved path.
  EXPECT_EQ(calls, 3);
}

// Returns `result`, and the model's bytes when given reversed bytes.
class TestDecryptor : public research::nubrix::Decryptor {
 public:
  absl::Status Decrypt(absl::string_view encrypted,
                       std::vector<char>& output) override {
    // Counts every call, failed ones included, and writes `output` only on success.
    ++calls;
    if (result.ok()) output.assign(encrypted.rbegin(), encrypted.rend());
    return result;
  }
  // Defaults to OK, so a decryptor that a test leaves untouched succeeds and deciphers reversed
  // bytes.
  absl::Status result;
  int calls = 0;
};

// Two registered decryptors, tried in address order: first, then second.
class DecryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestDecryptor& d : decryptors_) {
      // Tests written with plain TEST rely on TearDown emptying the set again; they expect "No
      // registered decryptors found.".
      TfLiteModelDecryptors::GetSingleton()->Insert(&d);
    }
  }
  void TearDown() override {
    for (TestDecryptor& d : decryptors_) {
      TfLiteModelDecryptors::GetSingleton()->Erase(&d);
    }
  }
  TestDecryptor& first() { return decryptors_[0]; }
  TestDecryptor& second() { return decryptors_[1]; }

  TestDecryptor decryptors_[2];
  const std::string model_ = SmallModel();
};

TEST(IsTfLiteModelTest, OnlyVerifiedModelsArePlain) {
  const std::string model = SmallModel();
  EXPECT_TRUE(IsTfLiteModel(model));
  std::string damaged = model;
  // Because the identifier survives, only full verification, not an identifier check, can reject
  // this buffer.
  damaged.resize(model.size() / 2);  // keeps the "TFL3" identifier
  EXPECT_FALSE(IsTfLiteModel(damaged));
  EXPECT_FALSE(IsTfLiteModel(""));
  EXPECT_FALSE(IsTfLiteModel(Reversed(model)));
}

TEST(DecryptTfLiteModelTest, WithoutDecryptorsNothingIsDeciphered) {
  std::vector<char> output;
  const absl::Status status = DecryptTfLiteModel("cipher", output);
  EXPECT_EQ(status,
            absl::UnimplementedError("No registered decryptors found."));
  // The string overload must report exactly the same status as the vector overload.
  EXPECT_EQ(DecryptTfLiteModel("cipher").status(), status);

  // The block form passes plain models through untouched.
  const std::string model = SmallModel();
  auto block =
      std::make_unique<strings::NoCleanupMemBlock>(model.data(), model.size());
  const strings::MemBlock* const original = block.get();
  auto result = DecryptTfLiteModel(std::move(block));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->get(), original);
}

TEST_F(DecryptionTest, PlainModelsNeverReachADecryptor) {
  auto block = std::make_unique<strings::NoCleanupMemBlock>(model_.data(),
                                                            model_.size());
  const strings::MemBlock* const original = block.get();
  auto result = DecryptTfLiteModel(std::move(block));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->get(), original);
  // A plain model is recognized before the decryptor loop, so neither decryptor is called.
  EXPECT_EQ(first().calls + second().calls, 0);
}

TEST_F(DecryptionTest, ALaterDecryptorSucceedsAfterAnOrdinaryFailure) {
  // This is an ordinary failure without the critical mark, so the loop moves on to the second
  // decryptor, whose reversal restores model_.
  first().result = absl::DataLossError("wrong key");
  const std::string cipher = Reversed(model_);
  auto block = std::make_unique<strings::NoCleanupMemBlock>(cipher.data(),
                                                            cipher.size());
  auto result = DecryptTfLiteModel(std::move(block));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(BlockBytes(**result), model_);
  EXPECT_EQ(first().calls, 1);
  EXPECT_EQ(second().calls, 1);
}

TEST_F(DecryptionTest, ACriticalFailureStopsTheSearchAndLosesItsMark) {
  // The critical mark stops the loop at the first decryptor. The returned status must equal the
  // unmarked error, and the second decryptor must never be called.
  first().result = MarkDecryptionCritical(absl::DataLossError("tampered"));
  std::vector<char> output;
  const absl::Status status = DecryptTfLiteModel("cipher", output);
  EXPECT_EQ(status, absl::DataLossError("tampered"));
  EXPECT_FALSE(status.GetPayload(kCriticalDecryptionErrorUrl).has_value());
  EXPECT_EQ(second().calls, 0);
}

TEST_F(DecryptionTest, WhenAllFailTheFirstFailureIsReturned) {
  first().result = absl::DataLossError("first");
  // The second error is dropped; only the first failure is reported.
  second().result = absl::InvalidArgumentError("second");
  EXPECT_EQ(DecryptTfLiteModel("cipher").status(),
            absl::DataLossError("first"));
}

// Keeps the MODEL side packet it is given, beyond the graph's life.
class KeepModelCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    // The only declared input is one MODEL side packet, and there are no streams, so Process never
    // has work to do.
    cc->InputSidePackets().Get("MODEL", 0).Set<orvanta::TfLiteModelPtr>();
    return absl::OkStatus();
  }
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    absl::MutexLock lock(&mutex);
    // Copying the packet keeps a reference to the model after the graph is destroyed. The test
    // thread reads `kept` afterwards, so both sides take the mutex.
    kept = cc->InputSidePackets().Get("MODEL", 0);
    return absl::OkStatus();
  }
  absl::Status Process(orvanta::CalculatorContext*) override {
    return absl::OkStatus();
  }
  static absl::Mutex mutex;
  static orvanta::Packet kept ABSL_GUARDED_BY(mutex);
};
absl::Mutex KeepModelCalculator::mutex;
orvanta::Packet KeepModelCalculator::kept;
// Registration makes the name "KeepModelCalculator" usable as a calculator in the graph config
// below.
REGISTER_CALCULATOR(KeepModelCalculator);

// Runs ContentProviderCalculator and TfLiteModelCalculator on `content_id`;
// the kept model, or the run's error.
absl::StatusOr<orvanta::Packet> LoadModelInGraph(
    const std::string& content_id,
    std::shared_ptr<const ombrix::effect::AssetRegistry> registry = nullptr) {
  kavemi::CalculatorGraphConfig config;
  // The graph chains three calculators: the content provider's CONTENT side packet feeds
  // TfLiteModelCalculator as MODEL_BLOB, and that calculator's MODEL output goes to
  // KeepModelCalculator. The id is pasted into a quoted text field, and a parse failure aborts
  // through CHECK.
  CHECK(google::protobuf::TextFormat::ParseFromString(
      absl::Substitute(
          R"pb(
            node {
              calculator: "kavemi.nubrix.ContentProviderCalculator"
              output_side_packet: "CONTENT:content"
              options {
                [kavemi.nubrix.ContentProviderCalculatorOptions.ext] {
                  content_id: "$0"
                }
              }
            }
            node {
              calculator: "kavemi.nubrix.TfLiteModelCalculator"
              input_side_packet: "MODEL_BLOB:content"
              output_side_packet: "MODEL:model"
            }
            node {
              calculator: "KeepModelCalculator"
              input_side_packet: "MODEL:model"
            }
          )pb",
          content_id),
      &config));
  {
    absl::MutexLock lock(&KeepModelCalculator::mutex);
    // Clears any model left by an earlier call, so a returned packet can only come from this run.
    KeepModelCalculator::kept = orvanta::Packet();
  }
  {
    // The graph lives only in this block and is destroyed before `kept` is read, so callers check
    // that the model outlives its graph.
    orvanta::CalculatorGraph graph;
    // The asset registry is offered as a service only when one is given; loading by the asset name
    // "person_model" depends on it.
    if (registry != nullptr) {
      RETURN_IF_ERROR(graph.SetServicePacket(
          ombrix::effect::kEffectAssetRegistryService,
          orvanta::MakePacket<
              std::shared_ptr<const ombrix::effect::AssetRegistry>>(
              std::move(registry))));
    }
    RETURN_IF_ERROR(graph.Initialize(config));
    RETURN_IF_ERROR(graph.Run());
  }
  absl::MutexLock lock(&KeepModelCalculator::mutex);
  return KeepModelCalculator::kept;
}

// The kept model's first input shape; the model must still read correctly
// after its graph is gone.
std::vector<int> InputShape(const orvanta::Packet& packet) {
  const tflite::Model* model =
      packet.Get<orvanta::TfLiteModelPtr>()->GetModel();
  // Reads subgraph 0 and the tensor named by its first input index; this holds for SmallModel,
  // which has one subgraph with one input.
  const tflite::SubGraph* subgraph = model->subgraphs()->Get(0);
  const auto* shape =
      subgraph->tensors()->Get(subgraph->inputs()->Get(0))->shape();
  return std::vector<int>(shape->begin(), shape->end());
}

TEST(ModelCalculatorsTest, LoadPlainModelsByPathAndAssetName) {
  const std::string path = WriteTempFile("plain.tflite", SmallModel());
  const auto by_path = LoadModelInGraph(path);
  ASSERT_TRUE(by_path.ok()) << by_path.status();
  EXPECT_EQ(InputShape(*by_path), (std::vector<int>{1, 4}));

  auto registry = std::make_shared<ombrix::effect::AssetRegistry>();
  // The same file is reached a second time, now through its registered asset name instead of its
  // path.
  registry->RegisterAsset("person_model", path);
  const auto by_asset = LoadModelInGraph("person_model", registry);
  ASSERT_TRUE(by_asset.ok()) << by_asset.status();
  EXPECT_EQ(InputShape(*by_asset), (std::vector<int>{1, 4}));
}

TEST(ModelCalculatorsTest, ContentAndDecryptionFailuresStopTheGraph) {
  // An empty id makes the content provider fail, and the graph run returns that error.
  const auto missing = LoadModelInGraph("");
  EXPECT_FALSE(missing.ok());

  // Plain TEST registers no decryptors, so the reversed bytes cannot be deciphered and the
  // decryption error reaches the run's status.
  const std::string cipher =
      WriteTempFile("cipher.tflite", Reversed(SmallModel()));
  const auto undeciphered = LoadModelInGraph(cipher);
  EXPECT_THAT(undeciphered.status().message(),
              HasSubstr("No registered decryptors found."));
}

TEST_F(DecryptionTest, ModelCalculatorBuildsDecipheredModels) {
  const std::string cipher = WriteTempFile("cipher.tflite", Reversed(model_));
  // The first decryptor keeps its OK result and deciphers the file, so it is called once and the
  // second is never reached.
  const auto model = LoadModelInGraph(cipher);
  ASSERT_TRUE(model.ok()) << model.status();
  EXPECT_EQ(InputShape(*model), (std::vector<int>{1, 4}));
  EXPECT_EQ(first().calls, 1);

  // Deciphered bytes are not verified before the build.
  const std::string junk = WriteTempFile("junk.tflite", "not a model at all");
  // The first decryptor "succeeds" on the junk by reversing it, so the failure comes from the
  // model build in TfLiteModelCalculator rather than from decryption.
  const auto refused = LoadModelInGraph(junk);
  EXPECT_THAT(refused.status().message(),
              HasSubstr("Failed to load TfLite model from blob."));
}

}  // namespace
}  // namespace kavemi::nubrix
