/*
 * Exercises the engine-model tool in three ways: IsLavapipe's device-name match,
 * BuildEngineModel's byte-identical output for the same model and precision, and
 * CheckEngineModel's summary of a good build and refusal of corrupted ones. Every build starts
 * from SmallModel, a two-operator float model written with ModelEditor and serialized to bytes.
 */
#include "tools/engine_model/engine_model.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::engine_model {
namespace {

// y = x * 2 - 1 over a 1x4x6x3 input.
std::string SmallModel() {
  // The editor returns tensor indices, and these indices wire the operators together. The
  // constants have shape {1}, so they broadcast against the 1x4x6x3 activations.
  model_tools::ModelEditor m;
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 4, 6, 3});
  const int two = m.AddConstTensor("two", tflite::TensorType_FLOAT32, {1},
                                   std::vector<float>{2.0f});
  const int minus_one = m.AddConstTensor(
      "minus_one", tflite::TensorType_FLOAT32, {1}, std::vector<float>{-1.0f});
  const int doubled =
      m.AddTensor("doubled", tflite::TensorType_FLOAT32, {1, 4, 6, 3});
  const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, {1, 4, 6, 3});
  m.AddOperator(tflite::BuiltinOperator_MUL, {x, two}, {doubled});
  m.AddOperator(tflite::BuiltinOperator_ADD, {doubled, minus_one}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  return m.Serialize();
}

TEST(EngineModelTest, ChoosesOnlyLavapipeByName) {
  // The llvmpipe device name is accepted. A hardware driver's name, another software device and
  // the empty string are not.
  EXPECT_TRUE(IsLavapipe("llvmpipe (LLVM 15.0.7, 256 bits)"));
  EXPECT_FALSE(IsLavapipe("AMD Radeon (RADV NAVI21)"));
  EXPECT_FALSE(IsLavapipe("SwiftShader Device (Subzero)"));
  EXPECT_FALSE(IsLavapipe(""));
}

// The build is reproducible, and check summarises what it made.
TEST(EngineModelTest, TwoBuildsAreIdentical) {
  const std::string model = SmallModel();
  absl::StatusOr<std::vector<uint8_t>> first =
      BuildEngineModel(model, sorvane::CalculationsPrecision::F32);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<std::vector<uint8_t>> second =
      BuildEngineModel(model, sorvane::CalculationsPrecision::F32);
  ASSERT_TRUE(second.ok()) << second.status();
  // Two builds of the same model at the same precision must match byte for byte, so any
  // nondeterminism in the builder fails here.
  EXPECT_TRUE(*first == *second);

  absl::StatusOr<EngineModelSummary> summary = CheckEngineModel(*first);
  ASSERT_TRUE(summary.ok()) << summary.status();
  EXPECT_GT(summary->nodes, 0u);
  EXPECT_GT(summary->programs, 0u);
  // The summary's byte count covers the whole serialized buffer, not only its programs.
  EXPECT_EQ(summary->bytes, first->size());
  EXPECT_FALSE(summary->gpu_description.empty());
  EXPECT_EQ(summary->precision, sorvane::CalculationsPrecision::F32);
  EXPECT_NE(FormatSummary(*summary).find("nodes: "), std::string::npos);

  // Bytes that are not a model must fail with kInvalidArgument specifically, not with any other
  // error code.
  EXPECT_EQ(BuildEngineModel("not a model", sorvane::CalculationsPrecision::F32)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(EngineModelTest, CheckRefusesDamagedCopies) {
  absl::StatusOr<std::vector<uint8_t>> bytes =
      BuildEngineModel(SmallModel(), sorvane::CalculationsPrecision::F32);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // The root is read only to locate the first binary program inside the untouched build.
  const auto* root = sorvane::pelkar::data::GetInferenceContext(bytes->data());
  ASSERT_GT(root->binary_programs()->size(), 0u);
  // This is the byte offset of the first program's SPIR-V words within the buffer. Both header
  // damages are made at this offset, so they hit a program that the check has to parse.
  const size_t header =
      reinterpret_cast<const uint8_t*>(
          root->binary_programs()->Get(0)->spirv_words()->data()) -
      bytes->data();

  std::vector<uint8_t> damaged_header = *bytes;
  // Inverts every bit of word 0, the SPIR-V magic number.
  for (size_t i = 0; i < 4; ++i) damaged_header[header + i] ^= 0xff;
  // Word 3, the id bound, set to 1: every id is past it, so the module does
  // not validate and the restore would refuse it.
  std::vector<uint8_t> id_bound = *bytes;
  const uint32_t one = 1;
  std::memcpy(&id_bound[header + 12], &one, 4);
  // Keeps only the first half of the bytes, for example 500 of a 1000-byte build.
  const std::vector<uint8_t> truncated(bytes->begin(),
                                       bytes->begin() + bytes->size() / 2);
  for (const std::vector<uint8_t>* copy :
       std::vector<const std::vector<uint8_t>*>{&damaged_header, &id_bound,
                                                &truncated}) {
    // Every damaged copy must be refused; the streamed size tells which copy was wrongly accepted.
    EXPECT_FALSE(CheckEngineModel(*copy).ok()) << copy->size();
  }
}

}  // namespace
}  // namespace orvanta::engine_model
