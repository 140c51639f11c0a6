/*
 * Tests VulkanOperation end to end on a real device through SingleOpRunner. Elementwise tables run
 * over every tensor storage, float32, explicit and packed float16, and device names that select
 * other code branches. Constant buffers are checked to read back bit-exact, on Vulkan and on a
 * GLES target. Other tests check that misuse and broken stored SPIR-V come back as statuses naming
 * the operation. A last test checks that AddToCommandBuffer's barriers order operations sharing
 * memory, with the validation layer's synchronisation checks on. Operations are driven in this
 * order: InitArgs, SetSrcTensor/SetDstTensor, then Assemble or RestoreDeserialized, then
 * AddToCommandBuffer.
 */
#include "sorvane/pelkar/vulkan_operation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/pelkar/util.h"
#include "sorvane/testing/kernel_tables.h"
#include "sorvane/testing/glsl_probe.h"
#include "util/task/status_macros.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sorvane {
namespace pelkar {
namespace {

using S = TensorStorageType;

// Buffer-backed and image-backed storages together exercise both barrier branches of
// BuildBarriers.
constexpr S kOperationStorages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D,
                                    S::TEXTURE_3D, S::TEXTURE_ARRAY};

using Precision = testing::TablePrecision;
using testing::Def;
using testing::Values;
using testing::ConstantBufferCase;
using testing::ReadConstantBuffer;

class VulkanOperationTest : public ::testing::Test {
 protected:
  static std::unique_ptr<SingleOpRunner> MakeRunner(
      SingleOpRunner::Options options) {
    // A failed creation is recorded as a non-fatal failure and yields nullptr. Each caller then
    // stops at its ASSERT_NE.
    absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
        SingleOpRunner::Create(options);
    EXPECT_TRUE(runner.ok()) << runner.status();
    return runner.ok() ? *std::move(runner) : nullptr;
  }

  // Runs every kernel over the storages, channel counts and batches.
  static void RunTable(SingleOpRunner* runner, Precision precision,
                       const std::vector<int>& channels,
                       const std::vector<int>& batches) {
    testing::RunElementwiseTable(
        runner, precision,
        std::vector<S>(std::begin(kOperationStorages),
                       std::end(kOperationStorages)),
        channels, batches);
  }
};

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInFloat32) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner({});
  ASSERT_NE(runner, nullptr);
  // Covers several channel counts, including non-multiples of four, each with batch 1 and 2.
  RunTable(runner.get(), Precision::kF32, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInExplicitFloat16) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner({});
  ASSERT_NE(runner, nullptr);
  // Explicit float16 needs device support, so the test is skipped without it.
  if (!runner->gpu_info().vulkan_info.SupportsExplicitFp16()) {
    GTEST_SKIP() << "no float16 arithmetic on this device";
  }
  RunTable(runner.get(), Precision::kExplicitF16, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInPackedFloat16) {
  SingleOpRunner::Options options;
  // Turning explicit fp16 off must make gpu_info report no support; the next assertion checks this
  // so the packed road is what runs.
  options.disable_explicit_fp16 = true;
  std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  ASSERT_FALSE(runner->gpu_info().vulkan_info.SupportsExplicitFp16());
  RunTable(runner.get(), Precision::kPackedF16, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, VendorBranchesRunHere) {
  for (const char* name : {"Intel(R) UHD Graphics 620", "AMD Radeon RX 6800",
                           "NVIDIA GeForce RTX 3080", "Mali-G78"}) {
    SCOPED_TRACE(name);
    SingleOpRunner::Options options;
    // Each overridden name switches gpu_info to that device's branches while the kernels still run
    // on the real device.
    options.device_name_override = name;
    std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
    ASSERT_NE(runner, nullptr);
    // The faked GPU's branches, not those of the CPU device running them.
    EXPECT_FALSE(runner->gpu_info().IsCpuDevice());
    RunTable(runner.get(), Precision::kF32, {5}, {2});
  }
}

// Every kind of constant buffer is declared, uploaded and read as the same
// layout: float32, packed and explicit float16, single values and
// 4-vectors, with and without "kernel_global_space" (which inlines single
// values into the text and leaves 4-vectors bound).
TEST_F(VulkanOperationTest, ConstantBuffersReadBackBitExact) {
  SingleOpRunner::Options packed_options;
  packed_options.disable_explicit_fp16 = true;
  // One runner per road: the default, and one with explicit fp16 disabled for packed halves.
  std::unique_ptr<SingleOpRunner> runners[] = {MakeRunner({}),
                                               MakeRunner(packed_options)};
  ASSERT_NE(runners[0], nullptr);
  ASSERT_NE(runners[1], nullptr);
  struct Kind {
    const char* name;
    DataType type;
    SingleOpRunner* runner;
  };
  const bool explicit_fp16 =
      runners[0]->gpu_info().vulkan_info.SupportsExplicitFp16();
  std::vector<Kind> kinds = {
      {"float32", DataType::FLOAT32, runners[0].get()},
      {"packed float16", DataType::FLOAT16, runners[1].get()}};
  if (explicit_fp16) {
    kinds.push_back({"explicit float16", DataType::FLOAT16, runners[0].get()});
  }
  // The 1x1x3x4 output holds 12 floats, which is the size c.expected is compared against.
  TensorDescriptor dst(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  dst.SetBHWCShape(BHWC(1, 1, 3, 4));
  for (const Kind& kind : kinds) {
    for (int element_size : {1, 4}) {
      for (bool global_space : {false, true}) {
        SCOPED_TRACE(absl::StrCat(kind.name, ", element size ", element_size,
                                  global_space ? ", kernel_global_space" : ""));
        // Supplies the buffer, the index of the last element read, and the floats the read should
        // produce.
        ConstantBufferCase c(kind.type, element_size, global_space);
        absl::StatusOr<std::vector<std::vector<float>>> out = kind.runner->Run(
            ReadConstantBuffer(std::move(c.buffer), c.last, dst), {}, {dst});
        ASSERT_TRUE(out.ok()) << out.status();
        EXPECT_EQ((*out)[0], c.expected);
      }
    }
  }
}

// The same declarations and reads through the GLES target on llvmpipe
// (which has no explicit halves).
TEST_F(VulkanOperationTest, ConstantBuffersReadBackBitExactOnGles) {
  absl::StatusOr<std::unique_ptr<testing::GlslProbe>> probe =
      testing::GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  GpuInfo gles;
  GetGpuInfoFromDeviceDescription("llvmpipe", GpuApi::kOpenGl, &gles);
  TensorDescriptor dst(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  dst.SetBHWCShape(BHWC(1, 1, 3, 4));
  for (DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    for (int element_size : {1, 4}) {
      for (bool global_space : {false, true}) {
        SCOPED_TRACE(absl::StrCat(ToString(type), ", element size ",
                                  element_size,
                                  global_space ? ", kernel_global_space" : ""));
        ConstantBufferCase c(type, element_size, global_space);
        // Uniform blocks are whole 16-byte vectors, as on Vulkan.
        std::vector<uint8_t> block = c.buffer.data;
        // Rounds up to a multiple of 16 bytes, for example 20 bytes to 32 and 12 to 16.
        block.resize((block.size() + 15) / 16 * 16, 0);
        GPUOperation op = ReadConstantBuffer(std::move(c.buffer), c.last, dst);
        ASSERT_TRUE(op.AssembleCode(gles).ok());
        for (const char* name : {"dst_tensor_width", "dst_tensor_height",
                                 "dst_tensor_slices", "dst_tensor_channels",
                                 "dst_tensor_slice_stride"}) {
          // Set by hand to match dst's 1x1x3x4 shape: width 3, channels 4, slice stride 3 (equal
          // to width × height here), and everything else 1.
          const int value = std::string(name) == "dst_tensor_width"      ? 3
                            : std::string(name) == "dst_tensor_channels" ? 4
                            : std::string(name) == "dst_tensor_slice_stride"
                                ? 3
                                : 1;
          ASSERT_TRUE(op.args_.SetInt(name, value).ok()) << name;
        }
        // Finishes the shader for the GLES 3.1 target with a (4, 1, 1) work group.
        absl::StatusOr<GlslShader> shader =
            FinishGlslShader(gles, GlslTarget::kGles31, op.args_,
                             Vec3<int>(4, 1, 1), op.code_);
        ASSERT_TRUE(shader.ok()) << shader.status();
        std::vector<testing::GlslProbe::UniformBlock> uniforms;
        for (const auto& binding :
             shader->layout.GetBindings(GlslDescriptorType::kUniformBuffer)) {
          ASSERT_EQ(binding.name, "weights_buffer");
          uniforms.push_back({binding.binding, block});
        }
        EXPECT_EQ(uniforms.empty(), global_space && element_size == 1);
        // A non-negative binding means the shader reads its scalars from a block, whose bytes come
        // from the arguments.
        if (shader->scalar_block_binding >= 0) {
          uniforms.push_back(
              {shader->scalar_block_binding, shader->scalars.Bytes(op.args_)});
        }
        const auto outputs =
            shader->layout.GetBindings(GlslDescriptorType::kStorageBuffer);
        ASSERT_EQ(outputs.size(), 1u);
        const uint32_t groups[3] = {1, 1, 1};
        // 48 bytes are read back, the 12 floats of dst, from a single work group.
        absl::StatusOr<std::vector<uint8_t>> bytes = (*probe)->RunFinishedOnGles(
            shader->text, uniforms, outputs[0].binding, 48, groups);
        ASSERT_TRUE(bytes.ok()) << bytes.status() << "\n" << shader->text;
        std::vector<float> out(12);
        std::memcpy(out.data(), bytes->data(), 48);
        EXPECT_EQ(out, c.expected) << shader->text;
      }
    }
  }
}

// A float32 operation with a half scalar writes float16_t in its text: the
// arithmetic-types extension comes with it.
TEST_F(VulkanOperationTest, HalfScalarOverFloat32TensorsCompilesAndRuns) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner({});
  ASSERT_NE(runner, nullptr);
  if (!runner->gpu_info().vulkan_info.SupportsExplicitFp16()) {
    GTEST_SKIP() << "no float16 arithmetic on this device";
  }
  const BHWC shape(1, 2, 3, 5);
  const OperationDef def = Def(S::BUFFER, Precision::kF32, shape, nullptr, shape);
  ElementwiseDescriptor scale;
  // The scalar is stored as a half while the tensors stay float32.
  scale.args.AddFloat("scale", 2.5f, DataType::FLOAT16);
  scale.code = "out_value = in_value * float(args.scale);";
  const std::vector<float> values = Values(shape, 1);
  absl::StatusOr<std::vector<std::vector<float>>> out = runner->Run(
      CreateGpuOperation(def, std::move(scale)),
      {{def.src_tensors[0], values}}, def.dst_tensors);
  ASSERT_TRUE(out.ok()) << out.status();
  for (size_t i = 0; i < values.size(); ++i) {
    // 2.5 is exact in float16, so the products can be compared for exact equality.
    ASSERT_EQ((*out)[0][i], 2.5f * values[i]) << i;
  }
}

// Granted, not merely requested: a device that grants two of the three
// 16-bit features runs half tensors on the packed road.
TEST_F(VulkanOperationTest, TwoOfThreeSixteenBitFeaturesTakeThePackedRoad) {
  SingleOpRunner::Options options;
  // Leaves out one 16-bit feature at device creation, so only two are granted.
  options.request_uniform_and_storage_16bit_access = false;
  std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  EXPECT_FALSE(runner->gpu_info().vulkan_info.SupportsExplicitFp16());
  RunTable(runner.get(), Precision::kPackedF16, {5}, {1});
}

// A copy of a float32 BHWC buffer tensor of `shape`, named `name`.
std::unique_ptr<GPUOperation> Copy(const std::string& name, const BHWC& shape,
                                   const GpuInfo& gpu_info, float factor = 1) {
  // The operation name set below is what Refusal puts into every message, "Operation <name>: ...".
  // A failed AssembleCode still returns the operation, with the failure recorded.
  const OperationDef def = Def(S::BUFFER, Precision::kF32, shape, nullptr, shape);
  ElementwiseDescriptor scale;
  scale.args.AddFloat("factor", factor);
  scale.code = "out_value = in_value * args.factor;";
  auto op = std::make_unique<GPUOperation>(
      CreateGpuOperation(def, std::move(scale)));
  op->kernel_function_name_ = name;
  EXPECT_TRUE(op->AssembleCode(gpu_info).ok());
  return op;
}

class OperationStatusTest : public VulkanOperationTest {
 protected:
  // Both tensors are float32 BHWC buffers of shape_, ready to bind as the copy's source and
  // destination.
  void SetUp() override {
    runner_ = MakeRunner({});
    ASSERT_NE(runner_, nullptr);
    env_ = runner_->environment();
    desc_ = TensorDescriptor(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
    desc_.SetBHWCShape(shape_);
    ASSERT_TRUE(CreateTensor(desc_, env_, &src_).ok());
    ASSERT_TRUE(CreateTensor(desc_, env_, &dst_).ok());
  }

  const BHWC shape_ = BHWC(1, 2, 3, 4);
  std::unique_ptr<SingleOpRunner> runner_;
  Environment* env_ = nullptr;
  TensorDescriptor desc_;
  VulkanSpatialTensor src_, dst_;
};

// Unbound tensors and bindings, a skipped Assemble and unusable sizes are
// statuses naming the operation before anything reaches Vulkan.
TEST_F(OperationStatusTest, PreconditionsAreStatusesNotSignals) {
  {
    VulkanOperation op(Copy("copy", shape_, runner_->gpu_info()));
    ASSERT_TRUE(op.InitArgs(env_).ok());
    EXPECT_EQ(op.SetSrcTensor(nullptr, 0).message(),
              "Operation copy: no tensor given for source src_tensor");
    ASSERT_TRUE(op.SetSrcTensor(&src_, 0).ok());
    // The destination is still unbound, so the grid cannot be derived and this fails.
    absl::Status status = op.UpdateParams();
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(),
              "Operation copy: destination dst_tensor (slot 0) has no tensor "
              "bound");
    // Called directly on the arguments, this shows the binding error without the operation prefix
    // that UpdateBindings adds.
    status = op.mutable_arguments().UpdateBindingsOnGPU(env_->device.device);
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(),
              "Argument dst_tensor_buffer has no Vulkan handle bound");
    // Assemble stops at its first step, UpdateParams, with the same precondition failure.
    EXPECT_EQ(op.Assemble(env_, TuningType::kFast).code(),
              absl::StatusCode::kFailedPrecondition);
  }
  {
    VulkanOperation op(Copy("copy", shape_, runner_->gpu_info()));
    ASSERT_TRUE(op.InitArgs(env_).ok());
    ASSERT_TRUE(op.SetDstTensor(&dst_, 0).ok());
    EXPECT_EQ(op.UpdateParams().message(),
              "Operation copy: source src_tensor (slot 0) has no tensor bound");
    ASSERT_TRUE(op.SetSrcTensor(&src_, 0).ok());
    ASSERT_TRUE(op.UpdateParams().ok());
    // Assemble skipped: no pipeline to bind, nothing recorded.
    const absl::Status status = op.AddToCommandBuffer(VK_NULL_HANDLE);
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(),
              "Operation copy: no pipeline; Assemble or RestoreDeserialized "
              "did not run");
    const Vec3<int> before = op.operation().work_group_size_;
    EXPECT_EQ(op.SetWorkGroupSize(Vec3<int>(0, 4, 1)).message(),
              "Operation copy: work-group size (0, 4, 1) has an extent below "
              "1");
    // One past the device's x limit. InitArgs already stored the limits, so the check is active.
    const int too_wide = runner_->gpu_info().GetMaxWorkGroupSizeForX() + 1;
    EXPECT_EQ(op.SetWorkGroupSize(Vec3<int>(too_wide, 1, 1)).code(),
              absl::StatusCode::kInvalidArgument);
    // Neither refused size has replaced the previous work-group size.
    EXPECT_EQ(op.operation().work_group_size_, before);
  }
  {
    // An explicit grid left at (0, 0, 0), as a stored model missing its
    // sizes would leave it.
    auto kernel = Copy("copy", shape_, runner_->gpu_info());
    // An explicit grid is not derived from the tensors, so it stays (0, 0, 0) and UpdateParams
    // refuses it.
    kernel->grid_mapping_ = GridMapping::kExplicitGrid;
    VulkanOperation op(std::move(kernel));
    ASSERT_TRUE(op.InitArgs(env_).ok());
    ASSERT_TRUE(op.SetSrcTensor(&src_, 0).ok());
    ASSERT_TRUE(op.SetDstTensor(&dst_, 0).ok());
    const absl::Status status = op.UpdateParams();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "Operation copy: grid (0, 0, 0) has an extent below 1");
  }
}

// Stored SPIR-V is data: empty, cut short or not whole words, it is
// refused before a shader module is made.
TEST_F(OperationStatusTest, RestoreRefusesBrokenSpirv) {
  VulkanOperation built(Copy("copy", shape_, runner_->gpu_info()));
  ASSERT_TRUE(built.InitArgs(env_).ok());
  ASSERT_TRUE(built.SetSrcTensor(&src_, 0).ok());
  ASSERT_TRUE(built.SetDstTensor(&dst_, 0).ok());
  // Assembled with fast tuning; its SPIR-V and chosen size feed every restore below.
  ASSERT_TRUE(built.Assemble(env_, TuningType::kFast).ok());
  const std::vector<uint32_t> spirv = built.spirv();
  // More than 8 words, so keeping half still leaves a non-empty but truncated program.
  ASSERT_GT(spirv.size(), 8u);

  const auto restore = [&](std::vector<uint32_t> words) {
    VulkanOperation restored(Copy("copy", shape_, runner_->gpu_info()));
    // Restored operations take uploads through the staging buffer; nullptr is passed here.
    EXPECT_TRUE(restored.InitArgsDeserialized(env_, nullptr).ok());
    restored.set_spirv(std::move(words));
    // The size is set before the tensors, so the unset grid makes SetWorkGroupSize skip the count.
    // UpdateParams fills it in during restore.
    EXPECT_TRUE(
        restored.SetWorkGroupSize(built.operation().work_group_size_).ok());
    EXPECT_TRUE(restored.SetSrcTensor(&src_, 0).ok());
    EXPECT_TRUE(restored.SetDstTensor(&dst_, 0).ok());
    return restored.RestoreDeserialized(env_);
  };
  // The untouched words must restore, so the failures below come from the edits alone.
  EXPECT_TRUE(restore(spirv).ok());
  absl::Status status = restore({});
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Operation copy: SPIR-V is empty");
  status = restore(std::vector<uint32_t>(spirv.begin(),
                                         spirv.begin() + spirv.size() / 2));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()),
              ::testing::StartsWith("Operation copy: SPIR-V does not validate"));

  const std::vector<uint8_t> bytes(7, 0);
  // 7 is not a multiple of 4, so the bytes do not form whole words.
  EXPECT_EQ(SpirvWordsFromBytes(bytes).status().message(),
            "SPIR-V of 7 bytes is not a non-empty whole number of 32-bit "
            "words");
  EXPECT_FALSE(SpirvWordsFromBytes({}).ok());
}

void DisableLeakChecks() {
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking is only toggled under AddressSanitizer; otherwise these calls do nothing.
  __lsan_disable();
#endif
}

void EnableLeakChecks() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

// The synchronisation hazards the validation layer reported since the last
// call.
std::vector<std::string> Hazards(SingleOpRunner* runner) {
  std::vector<std::string> hazards;
  for (const std::string& message : runner->TakeValidationMessages()) {
    // Only messages containing "SYNC-" count as hazards. Calling this also drains all earlier
    // messages.
    if (message.find("SYNC-") != std::string::npos) hazards.push_back(message);
  }
  return hazards;
}

// Operations recorded into one command buffer under the validation layer's
// synchronisation checks: two writing one buffer, and one reading a tensor
// that aliases, through another buffer, the memory the one before wrote.
// No hazard is reported and the values are the second operation's.
TEST_F(VulkanOperationTest, ConsecutiveOperationsOnOneMemoryAreOrdered) {
  // The layer keeps allocations past its instance that the leak checker
  // cannot trace; what this thread allocates here is not leak-checked (the
  // other tests check the operations' own objects).
  struct LeakChecksOff {
    LeakChecksOff() { DisableLeakChecks(); }
    ~LeakChecksOff() { EnableLeakChecks(); }
  } leak_checks_off;
  SingleOpRunner::Options options;
  options.enable_synchronization_validation = true;
  std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  if (!runner->validation_active()) {
    GTEST_SKIP() << "the Vulkan validation layer is not installed";
  }
  Environment* env = runner->environment();
  const GpuInfo& gpu = runner->gpu_info();
  const BHWC shape(1, 4, 4, 8);
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
  desc.SetBHWCShape(shape);
  // The source holds a 1x4x4x8 float32 pattern; every expected value below is a multiple of it.
  const std::vector<float> values = Values(shape, 5);
  ASSERT_TRUE(desc.UploadData(values).ok());
  VulkanSpatialTensor src;
  ASSERT_TRUE(src.CreateFromDescriptor(desc, env).ok());

  // Two tensors on one allocation, as the inference context shares memory.
  VulkanSpatialTensor alias_a, alias_b, out;
  MemoryRequest request_a, request_b;
  ASSERT_TRUE(
      CreateTensorSharedMemory(env, gpu, desc, &alias_a, &request_a).ok());
  ASSERT_TRUE(
      CreateTensorSharedMemory(env, gpu, desc, &alias_b, &request_b).ok());
  VkMemoryAllocateInfo allocate = {};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Both aliases share one descriptor, so request_a's size fits either; they are placed at offset
  // 0 of one allocation.
  allocate.allocationSize = request_a.requirements.size;
  ASSERT_TRUE(GetMemoryTypeIndex(env->device.physical_device,
                                 request_a.requirements,
                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                 &allocate.memoryTypeIndex)
                  .ok());
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateMemory(env->device.device, &allocate, nullptr, &memory),
            VK_SUCCESS);
  // Writes the shared memory and offset through each request, then finishes binding both tensors
  // to that memory.
  for (auto [tensor, request] :
       {std::pair(&alias_a, &request_a), std::pair(&alias_b, &request_b)}) {
    *request->memory = memory;
    *request->offset = 0;
    ASSERT_TRUE(tensor->FinalizeSharedMemoryAllocation().ok());
  }
  ASSERT_TRUE(CreateTensor(desc, env, &out).ok());

  struct Step {
    VulkanSpatialTensor* source;
    VulkanSpatialTensor* destination;
    float factor;
  };
  // The steps as assembled operations, ready to record.
  const auto assemble = [&](const std::vector<Step>& steps) {
    std::vector<std::unique_ptr<VulkanOperation>> ops;
    for (const Step& step : steps) {
      auto op = std::make_unique<VulkanOperation>(
          Copy("scale", shape, gpu, step.factor));
      EXPECT_TRUE(op->InitArgs(env).ok());
      EXPECT_TRUE(op->SetSrcTensor(step.source, 0).ok());
      EXPECT_TRUE(op->SetDstTensor(step.destination, 0).ok());
      EXPECT_TRUE(op->Assemble(env, TuningType::kFast).ok());
      ops.push_back(std::move(op));
    }
    return ops;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    VulkanSpatialTensor* read;
    float factor;  // of the result against the source
  };
  // The third case goes through memory: 2 × source is written to alias_a, and alias_b reads the
  // same memory, so out gets -3 × 2 = -6 × source.
  for (const Case& c : std::vector<Case>{
           {"two writers of one buffer",
            {{&src, &out, 2.0f}, {&src, &out, -3.0f}},
            &out,
            -3.0f},
           {"two writers of aliased memory",
            {{&src, &alias_a, 2.0f}, {&src, &alias_b, -3.0f}},
            &alias_a,
            -3.0f},
           {"a reader of aliased memory",
            {{&src, &alias_a, 2.0f}, {&alias_b, &out, -3.0f}},
            &out,
            -6.0f},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<std::unique_ptr<VulkanOperation>> ops =
        assemble(c.steps);
    // Discards messages produced while assembling, including tuning dispatches, so only this
    // recording is judged.
    Hazards(runner.get());
    OneTimeCommandBuffer commands;
    ASSERT_TRUE(commands.Begin(env->device.device, env->device.queue).ok());
    for (const auto& op : ops) {
      ASSERT_TRUE(op->AddToCommandBuffer(commands.get()).ok());
    }
    ASSERT_TRUE(commands.SubmitAndWait(env->device.queue).ok());
    EXPECT_THAT(Hazards(runner.get()), ::testing::IsEmpty());
    TensorDescriptor read;
    ASSERT_TRUE(c.read->ToDescriptor(env->device.physical_device, &read).ok());
    std::vector<float> got(values.size());
    ASSERT_TRUE(read.DownloadData(absl::MakeSpan(got)).ok());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(got[i], c.factor * values[i]) << i;
    }
  }

  // The checks are live: the aliased pair recorded without any barrier is
  // reported.
  std::vector<std::unique_ptr<VulkanOperation>> ops =
      assemble({{&src, &alias_a, 2.0f}, {&alias_b, &out, 1.0f}});
  // Records the same dispatches as AddToCommandBuffer but without BuildBarriers and the global
  // barrier. The reader of the aliased memory is then unordered.
  OneTimeCommandBuffer bare;
  ASSERT_TRUE(bare.Begin(env->device.device, env->device.queue).ok());
  for (const auto& op : ops) {
    op->arguments().Bind(bare.get());
    vkCmdBindPipeline(bare.get(), VK_PIPELINE_BIND_POINT_COMPUTE,
                      op->pipeline());
    const Vec3<int>& groups = op->operation().work_groups_count_;
    vkCmdDispatch(bare.get(), groups.x, groups.y, groups.z);
  }
  ASSERT_TRUE(bare.SubmitAndWait(env->device.queue).ok());
  EXPECT_THAT(Hazards(runner.get()),
              ::testing::Contains(::testing::HasSubstr("SYNC-HAZARD")));
  // Teardown order: the operations and their pipelines go first, then the tensors bound to the
  // memory, then the memory itself.
  ops.clear();
  alias_a.Release();
  alias_b.Release();
  vkFreeMemory(env->device.device, memory, nullptr);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
