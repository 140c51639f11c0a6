/*
 * Tests SPIR-V reflection of embedded shader modules, and a compute pipeline built from that
 * reflection. The reflection tests read each binding's name, set and descriptor type, and check
 * that modules they cannot parse are refused with kInternal. The fixture makes a resource pool and
 * a linear clamp sampler for the pipeline tests. Those tests follow one order of calls: Create,
 * then CreateTask on a batch, then SetInput and SetOutput, SetPushConstants when a size was given,
 * and last FinalizeAndDispatch or FinalizeDispatchAndSubmit. Dispatch results are read back and
 * compared with the shader's formula computed on the CPU.
 */
#include "segmentation/vulkan/vulkan_compute_pipeline_with_reflection.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/memfile/embedded_file_set.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gtest/gtest.h"

// Entry array and entry count of the embedded shader table; Shader wraps the two into one span.
const FileToc* reflection_test_shaders_create();
size_t reflection_test_shaders_size();

namespace hobrim_vandrix {
namespace {

using ::orvanta::VulkanComputePipeline;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using NamedSampler = VulkanComputePipelineWithReflection::NamedSampler;

absl::string_view Shader(absl::string_view name) {
  // The file set is allocated once and never deleted, so the views Shader returns stay valid in
  // every test of the process.
  static const file::memfile::EmbeddedFileSet* const files =
      new file::memfile::EmbeddedFileSet(absl::MakeConstSpan(
          reflection_test_shaders_create(), reflection_test_shaders_size()));
  // The returned view points into the embedded table; a name that is not in the table gives an
  // empty view, as the absent.spv check shows.
  return GetEmbeddedShader(*files, name);
}

// Default specialization constants for Create; the scale test passes a third constant as well.
VulkanComputePipeline::SpecializationConstants GroupSize8x8() {
  return VulkanComputePipeline::SpecializationConstants(8u, 8u);
}

TEST(SpirvReflectionTest, ListsEachBindingWithItsDescriptorType) {
  absl::StatusOr<internal::SpirvReflectionData> data =
      internal::GetSpirvReflectionData(
          absl::MakeConstSpan(Shader("reflect_bindings.spv")));
  ASSERT_OK(data.status());
  struct Expected {
    const char* name;
    uint32_t binding;
    vk::DescriptorType type;
  };
  const std::vector<Expected> expected = {
      {"tex", 0, vk::DescriptorType::eCombinedImageSampler},
      {"sampled", 1, vk::DescriptorType::eSampledImage},
      {"samp", 2, vk::DescriptorType::eSampler},
      {"out_image", 3, vk::DescriptorType::eStorageImage},
      {"data", 4, vk::DescriptorType::eStorageBuffer},
      {"params", 5, vk::DescriptorType::eUniformBuffer},
  };
  // Both the name map and the set-0 layout must hold all six bindings, and only one set may
  // appear.
  ASSERT_EQ(data->bindings_by_name.size(), expected.size());
  ASSERT_EQ(data->bindings_by_set.size(), 1);
  const std::vector<vk::DescriptorSetLayoutBinding>& layout =
      data->bindings_by_set.at(0);
  ASSERT_EQ(layout.size(), expected.size());
  // The layout is checked by index, so its order must follow binding numbers 0 to 5 as listed in
  // expected.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto it = data->bindings_by_name.find(expected[i].name);
    ASSERT_NE(it, data->bindings_by_name.end());
    EXPECT_EQ(it->second.binding, expected[i].binding);
    EXPECT_EQ(it->second.set, 0);
    EXPECT_EQ(it->second.descriptor_type, expected[i].type);
    EXPECT_EQ(layout[i].binding, expected[i].binding);
    EXPECT_EQ(layout[i].descriptorType, expected[i].type);
    EXPECT_EQ(layout[i].descriptorCount, 1);
    EXPECT_EQ(layout[i].stageFlags, vk::ShaderStageFlagBits::eCompute);
    EXPECT_EQ(layout[i].pImmutableSamplers, nullptr);
  }
}

TEST(SpirvReflectionTest, KeepsEverySetOfAModule) {
  absl::StatusOr<internal::SpirvReflectionData> data =
      internal::GetSpirvReflectionData(
          absl::MakeConstSpan(Shader("reflect_two_sets.spv")));
  ASSERT_OK(data.status());
  EXPECT_EQ(data->bindings_by_set.size(), 2);
  EXPECT_EQ(data->bindings_by_name.at("second").set, 1);
  EXPECT_EQ(data->bindings_by_name.at("first").set, 0);
}

TEST(SpirvReflectionTest, RefusesModulesItCannotRead) {
  const std::string valid(Shader("reflect_bindings.spv"));
  std::string bad_magic = valid;
  bad_magic[0] = 0;
  // The first instruction claims more words than the module has.
  std::string overlong = valid;
  // With the module stored little-endian, byte 23 is the top byte of word 5, the first instruction
  // after the five-word header. The upper half of that word holds the instruction's word count, so
  // 0x7f there gives at least 0x7f00 words.
  overlong[5 * 4 + 3] = static_cast<char>(0x7f);
  // The cases are an empty module, 19 bytes (short of the 20-byte header), a module cut by 2 bytes
  // (not a whole number of words), a bad magic number and the overlong instruction.
  for (const std::string& bytes :
       {std::string(), valid.substr(0, 19), valid.substr(0, valid.size() - 2),
        bad_magic, overlong}) {
    absl::StatusOr<internal::SpirvReflectionData> data =
        internal::GetSpirvReflectionData(absl::MakeConstSpan(bytes));
    EXPECT_EQ(data.status().code(), absl::StatusCode::kInternal)
        << bytes.size();
    EXPECT_THAT(data.status().message(), HasSubstr("SPIR-V reflection"));
  }
}

class ReflectionPipelineTest : public orvanta::VulkanServiceTest {
 protected:
  void SetUp() override {
    VulkanServiceTest::SetUp();
    // If the base setup failed, context_ cannot be used, so the pool and sampler are not made.
    if (HasFatalFailure()) return;
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(*context_, 30);
    absl::StatusOr<vk::UniqueSampler> sampler =
        CreateLinearClampSampler(*context_);
    ASSERT_OK(sampler.status());
    sampler_ = *std::move(sampler);
  }

  absl::StatusOr<VulkanComputePipelineWithReflection> Create(
      absl::string_view shader, absl::Span<const NamedSampler> samplers,
      uint32_t push_constants_size,
      const VulkanComputePipeline::SpecializationConstants& constants =
          GroupSize8x8()) {
    return VulkanComputePipelineWithReflection::Create(
        *service_, *pool_, Shader(shader), constants, samplers,
        push_constants_size);
  }

  // Without bytes, the image is zero-filled at 4 bytes per RGBA8 pixel; for example, 4 by 4 gives
  // 64 bytes.
  std::shared_ptr<orvanta::VulkanImage> Image(int width, int height,
                                              std::vector<uint8_t> bytes = {}) {
    if (bytes.empty()) bytes.assign(width * height * 4, 0);
    absl::StatusOr<std::shared_ptr<orvanta::VulkanImage>> image =
        orvanta::UploadImageForTest(*service_, vk::Format::eR8G8B8A8Unorm,
                                    width, height, bytes);
    EXPECT_OK(image.status());
    // On failure this records a nonfatal failure and returns null, so the test goes on to its next
    // check.
    return image.ok() ? *image : nullptr;
  }

  // Members go in reverse: pipelines of a test first, then the pool, which
  // waits for submitted work, then the service.
  vk::UniqueSampler sampler_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};

TEST_F(ReflectionPipelineTest, CreateRefusesUnsupportedModulesAndSamplers) {
  // out_image is a storage image (Vulkan descriptor type 3), so it cannot take a sampler.
  const NamedSampler on_storage[] = {{"out_image", *sampler_}};
  const NamedSampler unknown[] = {{"nothing", *sampler_}};
  struct Case {
    const char* shader;
    absl::Span<const NamedSampler> samplers;
    absl::StatusCode code;
    const char* message;
  };
  // The two-set module, the module that only uses set 1 and the module without a set are all
  // refused alike; every case uses 12 bytes of push constants.
  for (const Case& c : std::vector<Case>{
           {"reflect_two_sets.spv",
            {},
            absl::StatusCode::kUnimplemented,
            "Only one descriptor set is supported."},
           {"reflect_set_one.spv",
            {},
            absl::StatusCode::kUnimplemented,
            "Only one descriptor set is supported."},
           {"reflect_no_set.spv",
            {},
            absl::StatusCode::kUnimplemented,
            "Only one descriptor set is supported."},
           {"reflect_bindings.spv", on_storage,
            absl::StatusCode::kInvalidArgument,
            "Descriptor type 3 does not have a sampler."},
           {"reflect_bindings.spv", unknown, absl::StatusCode::kNotFound,
            "Sampler binding not found for name nothing"},
       }) {
    SCOPED_TRACE(c.shader);
    absl::StatusOr<VulkanComputePipelineWithReflection> pipeline =
        Create(c.shader, c.samplers, 12);
    EXPECT_EQ(pipeline.status().code(), c.code);
    EXPECT_EQ(pipeline.status().message(), c.message);
  }
  // A name missing from the table gives an empty module.
  EXPECT_TRUE(Shader("absent.spv").empty());
  absl::StatusOr<VulkanComputePipelineWithReflection> absent =
      Create("absent.spv", {}, 0);
  // An empty module fails in reflection, with the same code as malformed bytes.
  EXPECT_EQ(absent.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(absent.status().message(), HasSubstr("SPIR-V reflection"));
}

TEST_F(ReflectionPipelineTest, HandlerChecksBindingsAndPushConstants) {
  const NamedSampler samplers[] = {{"tex", *sampler_}, {"samp", *sampler_}};
  absl::StatusOr<VulkanComputePipelineWithReflection> pipeline =
      Create("reflect_bindings.spv", samplers, 12);
  ASSERT_OK(pipeline.status());
  EXPECT_TRUE(pipeline->pipeline());
  EXPECT_EQ(pipeline->push_constants_size(), 12);
  orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
  absl::StatusOr<VulkanShaderTaskHandler> handler = pipeline->CreateTask(batch);
  ASSERT_OK(handler.status());
  const std::shared_ptr<orvanta::VulkanImage> image = Image(4, 4);

  struct Case {
    const char* label;
    absl::Status status;
    absl::StatusCode code;
    const char* message;
  };
  // Each status is taken while the vector is built, so the calls run in list order on the one
  // handler before any check. Type 1 is a combined image sampler and type 7 a storage buffer.
  for (const Case& c : std::vector<Case>{
           {"output on a combined sampler", handler->SetOutput("tex", image),
            absl::StatusCode::kInvalidArgument,
            "Binding type 1 is not supported for output images."},
           {"input on a buffer", handler->SetInput("data", image),
            absl::StatusCode::kInvalidArgument,
            "Binding type 7 is not supported for input images."},
           {"unknown input", handler->SetInput("nothing", image),
            absl::StatusCode::kNotFound, "Binding not found: nothing"},
           {"unknown output", handler->SetOutput("nothing", image),
            absl::StatusCode::kNotFound, "Binding not found: nothing"},
           {"sampler on a sampled image",
            handler->SetInput("sampled", image, *sampler_),
            absl::StatusCode::kInvalidArgument,
            "Sampler can only be set for CombinedImageSampler bindings"},
           {"dispatch before push constants",
            handler->FinalizeAndDispatch(1, 1, 1).status(),
            absl::StatusCode::kFailedPrecondition,
            "Must call SetPushConstants before calling FinalizeAndDispatch"},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), c.message);
  }
  // A storage image may be read, in the general layout.
  EXPECT_OK(handler->SetInput("out_image", image));
  EXPECT_OK(handler->SetInput("sampled", image));
  const uint32_t sixteen[4] = {};
  // The size must equal the 12 given to Create exactly. A mismatch fails a check whose text names
  // the compared expression.
  const absl::Status wrong_size = handler->SetPushConstants(sixteen, 16);
  EXPECT_EQ(wrong_size.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(wrong_size.message(),
              HasSubstr("expected_push_constants_size_ == size"));
  // Twelve bytes are passed from a 16-byte array, so the length of the buffer does not matter,
  // only the size argument.
  EXPECT_OK(handler->SetPushConstants(sixteen, 12));
  // The handler is abandoned unsubmitted, as calculators do on an error.
}

TEST_F(ReflectionPipelineTest, DispatchRunsWithImmutableSamplerAndConstants) {
  // 13 by 5 is not a multiple of 8, so the dispatch covers pixels outside the image.
  constexpr int kWidth = 13;
  constexpr int kHeight = 5;
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  // Byte values run from 0 to 199, so every expected value stays below 1 before the clamp.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i * 37) % 200;
  const NamedSampler samplers[] = {{"image", *sampler_}};
  absl::StatusOr<VulkanComputePipelineWithReflection> pipeline =
      Create("scale_image.spv", samplers, sizeof(float),
             VulkanComputePipeline::SpecializationConstants(8u, 8u, 0.25f));
  ASSERT_OK(pipeline.status());
  const std::shared_ptr<orvanta::VulkanImage> input =
      Image(kWidth, kHeight, pixels);
  const std::shared_ptr<orvanta::VulkanImage> output = Image(kWidth, kHeight);
  {
    orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
    absl::StatusOr<VulkanShaderTaskHandler> handler =
        pipeline->CreateTask(batch);
    ASSERT_OK(handler.status());
    ASSERT_OK(handler->SetInput("image", input));
    ASSERT_OK(handler->SetOutput("out_image", output));
    const float scale = 0.5f;
    ASSERT_OK(handler->SetPushConstants(&scale, sizeof(scale)));
    ASSERT_OK(handler->FinalizeDispatchAndSubmit(2, 1, 1));
    // A handler dispatches once.
    EXPECT_EQ(handler->FinalizeAndDispatch(2, 1, 1).status().code(),
              absl::StatusCode::kFailedPrecondition);
  }
  absl::StatusOr<std::vector<uint8_t>> result =
      orvanta::ReadImageForTest(*service_, output);
  ASSERT_OK(result.status());
  for (size_t i = 0; i < pixels.size(); ++i) {
    // For example, the byte 199 gives 199/255 times 0.5 plus 0.25, about 0.640, or 163.3 as a
    // byte. The minimum matches the saturation of the UNORM output. One unit of tolerance absorbs
    // rounding.
    const float expected = std::min(pixels[i] / 255.0f * 0.5f + 0.25f, 1.0f);
    ASSERT_NEAR((*result)[i], expected * 255.0f, 1.0) << i;
  }
}

TEST_F(ReflectionPipelineTest, PipelineWithoutPushConstantsNeedsNone) {
  constexpr int kWidth = 9;
  constexpr int kHeight = 9;
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  // 9 by 9 by 4 gives 324 bytes, so the values wrap past 255.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 256;
  absl::StatusOr<VulkanComputePipelineWithReflection> created =
      Create("invert_image.spv", {}, 0);
  ASSERT_OK(created.status());
  // Moving keeps the pipeline working and empties the source.
  VulkanComputePipelineWithReflection pipeline;
  // A default-constructed pipeline holds no Vulkan pipeline.
  EXPECT_FALSE(pipeline.pipeline());
  pipeline = *std::move(created);
  // The StatusOr still holds a moved-from pipeline, whose pipeline() is empty, and CreateTask on
  // it is refused with kFailedPrecondition.
  EXPECT_FALSE(created->pipeline());
  orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
  EXPECT_EQ(created->CreateTask(batch).status().code(),
            absl::StatusCode::kFailedPrecondition);
  const std::shared_ptr<orvanta::VulkanImage> input =
      Image(kWidth, kHeight, pixels);
  const std::shared_ptr<orvanta::VulkanImage> output = Image(kWidth, kHeight);
  absl::StatusOr<VulkanShaderTaskHandler> handler = pipeline.CreateTask(batch);
  ASSERT_OK(handler.status());
  ASSERT_OK(handler->SetInput("image", input));
  ASSERT_OK(handler->SetOutput("out_image", output));
  // With a push constant size of 0, dispatch needs no SetPushConstants. FinalizeAndDispatch
  // returns the task unsubmitted, so it is submitted explicitly before the read.
  absl::StatusOr<orvanta::VulkanTask> task =
      handler->FinalizeAndDispatch(2, 2, 1);
  ASSERT_OK(task.status());
  ASSERT_OK(service_->GetTaskRunner().SubmitTask(*std::move(task)));
  absl::StatusOr<std::vector<uint8_t>> result =
      orvanta::ReadImageForTest(*service_, output);
  ASSERT_OK(result.status());
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Inversion is exact per byte, so equality is required rather than a tolerance.
    ASSERT_EQ((*result)[i], 255 - pixels[i]) << i;
  }
}

}  // namespace
}  // namespace hobrim_vandrix
