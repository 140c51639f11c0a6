// Models of hand-made shaders built and run on the machine's device: the
// results against a CPU computation, the recording as the dispatcher sees
// it, work-group choice and tuning, memory pools, and the refusals.

#include "delegates/gpu/vulkan/inference_context.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "delegates/gpu/vulkan/testing/objects_for_test.h"
#include "delegates/gpu/vulkan/testing/recording_environment.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "delegates/gpu/vulkan/workgroup_calculator.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every object in these tests is kW x kH x kS of four-component vectors, so kFloats = 4 * 3 * 2 *
// 4 = 96 floats, the length that Ramp, Run and the CPU references use by default.
constexpr uint32_t kW = 4;
constexpr uint32_t kH = 3;
constexpr uint32_t kS = 2;
constexpr size_t kFloats = kW * kH * kS * 4;
const ObjectSize kSize = Vec3<uint32_t>(kW, kH, kS);

// An arithmetic sequence: Ramp(-3, 0.25f) gives -3, -2.75, ..., and its 96th value is -3 + 0.25 *
// 95 = 20.75. Distinct values per element let a misplaced index show up as a wrong result.
std::vector<float> Ramp(float start, float step, size_t count = kFloats) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = start + step * i;
  return values;
}

// Shaders in the order they are handed to AddShader, which is also the order they run in.
struct Model {
  std::vector<std::pair<std::string, ShaderCode>> shaders;
};

// Lines of `log` from `first` on that start with `prefix`.
int CountLines(const VulkanCallLog& log, const std::string& prefix) {
  // Counts over the whole log, so tests clear log_.lines first when only a later phase such as
  // Prepare should be counted.
  return static_cast<int>(std::count_if(
      log.lines.begin(), log.lines.end(),
      [&](const std::string& line) { return absl::StartsWith(line, prefix); }));
}

// Each test builds on the machine's real device through a RecordingEnvironment that writes one
// line per Vulkan call into log_. Tests set fields of log_ to inject timings, failures, limits and
// heap sizes.
class InferenceContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.Create();
    // Stops the test here, before env_ would wrap a null environment.
    ASSERT_NE(device_.environment, nullptr);
    env_ = std::make_unique<RecordingEnvironment>(*device_.environment, &log_);
    ASSERT_OK(RequestGpuInfo(*env_, &gpu_info_));
    // The real limits, used to build work groups, counts and push blocks just past what the device
    // accepts.
    limits_ = env_->physical_device().getProperties(env_->dispatch()).limits;
  }

  // One shader from ShaderCodegen, bindings numbered as the compiler does.
  ShaderCode Generate(CompiledNodeAttributes attr,
                      Vec3<uint32_t> workload = Vec3<uint32_t>(kW, kH, kS)) {
    // Inputs, then outputs, then constant objects take consecutive bindings from 0. In Chain's
    // first shader, value 0 gets 0, value 1 gets 1 and bias gets 2.
    uint32_t binding = 0;
    for (Object& object : attr.inputs) object.binding = binding++;
    for (Object& object : attr.outputs) object.binding = binding++;
    for (auto& [name, object] : attr.code.objects) object.binding = binding++;
    attr.code.workload = workload;
    attr.code.input = IoMode::AUTO;
    attr.code.output = IoMode::AUTO;
    CompilationOptions options;
    // Vector parameters go to the push-constant block rather than into the source.
    // sampler_textures follows options_, so the generated code and the built context agree on how
    // textures are read.
    options.push_constant_parameters = true;
    options.sampler_textures = options_.sampler_textures;
    ShaderCode code;
    // EXPECT rather than ASSERT because the helper returns a value. On failure an empty code is
    // returned and the test goes on to fail later.
    EXPECT_OK(ShaderCodegen(options, gpu_info_).Build(std::move(attr), &code));
    return code;
  }

  // value 0 (F32 buffer) -> x * scale + bias + shift -> value 1 (F16
  // buffer) -> + offs (constant texture) -> value 2 (texture) -> + value 0
  // -> value 3 (F32 buffer).
  Model Chain() {
    // Values 0 and 3 are graph input and output (see io_ below); values 1 and 2 are intermediates,
    // and value 0 must stay alive until the third shader.
    Model model;
    CompiledNodeAttributes a;
    a.inputs = {RefObject(ObjectType::BUFFER, 0, AccessType::READ, kSize, 0)};
    a.outputs = {RefObject(ObjectType::BUFFER, 1, AccessType::WRITE, kSize, 0,
                           DataType::FLOAT16)};
    a.code.objects = {
        {"bias", ConstObject(ObjectType::BUFFER, bias_, kSize, 0)}};
    // scale is a scalar and becomes a specialization constant. shift is a Vec4 and fills the
    // 16-byte push block that the recording test expects as "push 0 16".
    a.code.parameters = {{"scale", 2.0f},
                         {"shift", Vec4<float>(0.5f, 1, 1.5f, 2)}};
    a.code.source_code =
        "  value_0 = value_0 * $scale$ + $bias[gid.x, gid.y, gid.z]$ + "
        "$shift$;\n";
    model.shaders.emplace_back("scale", Generate(std::move(a)));

    CompiledNodeAttributes b;
    b.inputs = {RefObject(ObjectType::BUFFER, 1, AccessType::READ, kSize, 0,
                          DataType::FLOAT16)};
    b.outputs = {
        RefObject(ObjectType::TEXTURE, 2, AccessType::WRITE, kSize, 0)};
    b.code.objects = {
        {"offs", ConstObject(ObjectType::TEXTURE, offs_, kSize, 0)}};
    b.code.source_code =
        "  value_0 = value_0 + $offs[gid.x, gid.y, gid.z]$;\n";
    model.shaders.emplace_back("offset", Generate(std::move(b)));

    CompiledNodeAttributes c;
    // Reads value 0 a second time, so its buffer is still needed after two other shaders have run.
    c.inputs = {RefObject(ObjectType::TEXTURE, 2, AccessType::READ, kSize, 0),
                RefObject(ObjectType::BUFFER, 0, AccessType::READ, kSize, 0)};
    c.outputs = {RefObject(ObjectType::BUFFER, 3, AccessType::WRITE, kSize, 0)};
    c.code.source_code = "  value_0 = value_0 + value_1;\n";
    model.shaders.emplace_back("add", Generate(std::move(c)));
    // Handed to NewInferenceContextBuilder as graph_io_values.
    io_ = {0, 3};
    return model;
  }

  // Mirrors Chain step by step; half() stands for value 1 being stored as FLOAT16. For i = 0 with
  // in = Ramp(-5, 0.375f): -5 * 2 - 3 + 0.5 = -12.5, then -12.5 + 10 + -5 = -7.5.
  std::vector<float> ChainOnCpu(const std::vector<float>& in) const {
    const float shift[4] = {0.5f, 1, 1.5f, 2};
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const float a = half(in[i] * 2 + bias_[i] + shift[i % 4]);
      out[i] = a + offs_[i] + in[i];
    }
    return out;
  }

  // Copies of `value 0 + 1` n times through buffers 1..n-1; value n out.
  Model CopyChain(int n) {
    // Shader i reads value i and writes value i + 1, so the output is the input plus n, and values
    // 1 to n - 1 are intermediates whose lifetimes overlap only pairwise.
    Model model;
    for (int i = 0; i < n; ++i) {
      CompiledNodeAttributes attr;
      attr.inputs = {RefObject(ObjectType::BUFFER, i, AccessType::READ, kSize,
                               0)};
      attr.outputs = {RefObject(ObjectType::BUFFER, i + 1, AccessType::WRITE,
                                kSize, 0)};
      attr.code.source_code = "  value_0 = value_0 + vec4(1.0);\n";
      model.shaders.emplace_back(absl::StrCat("copy", i),
                                 Generate(std::move(attr)));
    }
    io_ = {0, n};
    return model;
  }

  absl::Status Build(Model model, std::unique_ptr<InferenceContext>* out,
                     std::vector<MemoryUsageStatistics>* statistics = nullptr,
                     const GpuInfo* gpu_info = nullptr) {
    // A new builder per call, so each Build sees options_ as they are at that moment. gpu_info
    // overrides the device's own info, as the tuning test does to act as a Qualcomm GPU.
    std::unique_ptr<InferenceContextBuilder> builder =
        NewInferenceContextBuilder(options_, *env_,
                                   gpu_info ? *gpu_info : gpu_info_, io_);
    for (auto& [name, code] : model.shaders) {
      // The header promises OK here; a failure would show as a test failure rather than an early
      // return.
      EXPECT_OK(builder->AddShader(name, std::move(code)));
    }
    return builder->Build(out, statistics);
  }

  // Writes `in` to value 0, runs once, reads `out_id`.
  std::vector<float> Run(const InferenceContext& context,
                         const std::vector<float>& in, int out_id) {
    // Value ids are graph value ids; ids 0 and out_id must be graph values for FindBuffer to find
    // them.
    const ObjectManager* graph = context.graph_object_manager();
    EXPECT_OK(WriteGraphBuffer(*env_, *graph->FindBuffer(0), DataType::FLOAT32,
                               in));
    // Execute submits the recording and WaitIdle blocks until the device finishes; reading before
    // the wait could see stale data.
    EXPECT_OK(context.Execute());
    EXPECT_OK(context.WaitIdle());
    std::vector<float> out;
    EXPECT_OK(ReadGraphBuffer(*env_, *graph->FindBuffer(out_id),
                              DataType::FLOAT32, in.size(), &out));
    return out;
  }

  // Relative tolerance of 1e-3 * (1 + |expected|): for expected -7.5 the allowed error is 0.0085.
  // This leaves room for the FLOAT16 step in Chain.
  void ExpectNear(const std::vector<float>& actual,
                  const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_NEAR(actual[i], expected[i], 1e-3f * (1 + std::abs(expected[i])))
          << i;
    }
  }

  EnvironmentForTest device_;
  VulkanCallLog log_;
  std::unique_ptr<RecordingEnvironment> env_;
  GpuInfo gpu_info_;
  vk::PhysicalDeviceLimits limits_;
  RuntimeOptions options_;
  absl::flat_hash_set<int> io_;
  const std::vector<float> bias_ = Ramp(-3, 0.25f);
  const std::vector<float> offs_ = Ramp(10, -0.5f);
};

// Three flags over four cases, each flag on in exactly two of them.
TEST_F(InferenceContextTest, ChainEqualsTheCpuInEveryPoolSetting) {
  struct Case {
    bool use_copy_buffer;
    bool sampler_textures;
    bool reuse_object_memory;
  };
  const Case cases[] = {{false, false, false},
                        {true, true, false},
                        {true, false, true},
                        {false, true, true}};
  const std::vector<float> in = Ramp(-5, 0.375f);
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("copy ", c.use_copy_buffer, " sampler ",
                              c.sampler_textures, " reuse ",
                              c.reuse_object_memory));
    options_.use_copy_buffer = c.use_copy_buffer;
    options_.sampler_textures = c.sampler_textures;
    options_.reuse_object_memory = c.reuse_object_memory;
    std::unique_ptr<InferenceContext> context;
    std::vector<MemoryUsageStatistics> statistics;
    // Prepare records the command buffer, and Run executes that recording, so Prepare must come
    // first.
    ASSERT_OK(Build(Chain(), &context, &statistics));
    ASSERT_OK(context->Prepare());
    ExpectNear(Run(*context, in, 3), ChainOnCpu(in));
    // The copy buffer is gone once built.
    EXPECT_EQ(context->graph_object_manager()->FindBuffer(-1), nullptr);
    // statistics starts empty, so it gets exactly one entry per persistent pool.
    ASSERT_EQ(statistics.size(), 4u);
  }
}

TEST_F(InferenceContextTest, MemoryReuseShrinksReferencePoolsAndStaysRight) {
  // Six copies each add 1, so the expected output is the input plus 6.
  const std::vector<float> in = Ramp(1, 1);
  std::vector<float> expected(in);
  for (float& value : expected) value += 6;
  uint64_t ref_bytes[2];
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    options_.reuse_object_memory = reuse;
    std::unique_ptr<InferenceContext> context;
    std::vector<MemoryUsageStatistics> statistics;
    ASSERT_OK(Build(CopyChain(6), &context, &statistics));
    ASSERT_OK(context->Prepare());
    ExpectNear(Run(*context, in, 6), expected);
    // statistics started empty, so entry i belongs to pool i. ref_bytes is indexed by the bool: 0
    // without reuse, 1 with it.
    ref_bytes[reuse] = statistics[MemoryPool::REF_BUFFERS].size;
  }
  // Five intermediates, at most two alive at a time.
  EXPECT_LT(ref_bytes[1] * 2, ref_bytes[0]);
}

// Submits one recording eight times without re-recording. The chain's output depends only on the
// unchanged input, so the eighth result must equal the first.
TEST_F(InferenceContextTest, OneRecordingSubmittedEightTimesEqualsOne) {
  options_.reuse_object_memory = true;
  std::unique_ptr<InferenceContext> context;
  ASSERT_OK(Build(Chain(), &context, nullptr));
  ASSERT_OK(context->Prepare());
  const std::vector<float> in = Ramp(2, -0.125f);
  const std::vector<float> once = Run(*context, in, 3);
  // Fills the output with -1 first, so equality shows the resubmissions really rewrote it.
  ASSERT_OK(WriteGraphBuffer(
      *env_, *context->graph_object_manager()->FindBuffer(3),
      DataType::FLOAT32, std::vector<float>(kFloats, -1)));
  absl::StatusOr<vk::CommandBuffer> command_buffer =
      context->GetCommandBuffer();
  ASSERT_OK(command_buffer.status());
  const vk::DispatchLoaderDynamic& d = env_->dispatch();
  // The queue is used only inside WithQueue's callback. The submits take no semaphores and no
  // fence; waitIdle covers all eight.
  ASSERT_OK(device_.context->WithQueue(
      env_->queue_family_index(), [&](vk::Queue queue) -> absl::Status {
        const vk::SubmitInfo submit(0, nullptr, nullptr, 1, &*command_buffer);
        for (int i = 0; i < 8; ++i) {
          // The first failing submit ends the loop and its status is returned without waiting.
          if (absl::Status s =
                  VkResultToStatus(queue.submit(1, &submit, vk::Fence(), d));
              !s.ok()) {
            return s;
          }
        }
        return VkResultToStatus(queue.waitIdle(d));
      }));
  std::vector<float> eighth;
  ASSERT_OK(ReadGraphBuffer(*env_,
                            *context->graph_object_manager()->FindBuffer(3),
                            DataType::FLOAT32, kFloats, &eighth));
  EXPECT_THAT(eighth, ElementsAreArray(once));
}

// The log is cleared after Build, so only the lines recorded by Prepare are compared. Dispatch
// lines are reduced to "dispatch" because their counts depend on the chosen work group.
TEST_F(InferenceContextTest, RecordingBarriersAndTimestamps) {
  std::unique_ptr<InferenceContext> context;
  ASSERT_OK(Build(Chain(), &context, nullptr));
  UniqueVkHandle<vk::QueryPool> pool;
  ASSERT_OK(context->CreateQueryPool(&pool));
  log_.lines.clear();
  ASSERT_OK(context->Prepare(pool.get()));
  std::vector<std::string> recorded;
  for (const std::string& line : log_.lines) {
    recorded.push_back(absl::StartsWith(line, "dispatch") ? "dispatch" : line);
  }
  const std::string global =
      "barrier 0x800>0x800 memory=1 buffers=0 images=0";
  const std::string global_access = "memory access=0x40>0x60";
  // Timestamps 0 and 1 bracket the whole recording. Timestamps 2 to 5 bracket the three
  // dispatches, so shader k lies between k + 2 and k + 3. Only the first shader has a push block.
  EXPECT_THAT(
      recorded,
      ElementsAre("timestamp 0", global, global_access,
                  // Value 2, the one output image, from the compute stage.
                  "barrier 0x800>0x800 memory=0 buffers=0 images=1",
                  "image 0>1 access=0x60>0x40",
                  // The first task's push block, then no barrier.
                  "push 0 16", "timestamp 2", "dispatch", global,
                  global_access, "timestamp 3", "dispatch", global,
                  global_access, "timestamp 4", "dispatch", "timestamp 5",
                  "timestamp 1"));

  ASSERT_OK(context->Execute());
  ASSERT_OK(context->WaitIdle());
  // Holds an earlier entry to show that CollectExecutionTimes appends: "Total Time" first, then
  // one entry per shader in run order.
  std::vector<std::tuple<std::string, absl::Duration>> times = {
      {"earlier", absl::Seconds(1)}};
  ASSERT_OK(context->CollectExecutionTimes(pool.get(), &times));
  ASSERT_EQ(times.size(), 5u);
  EXPECT_EQ(std::get<0>(times[0]), "earlier");
  EXPECT_EQ(std::get<0>(times[1]), "Total Time");
  EXPECT_EQ(std::get<0>(times[2]), "scale");
  EXPECT_EQ(std::get<0>(times[3]), "offset");
  EXPECT_EQ(std::get<0>(times[4]), "add");
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(std::get<1>(times[i]), absl::ZeroDuration());
    EXPECT_LT(std::get<1>(times[i]), absl::Seconds(60));
  }
  // A null pool and a null output are both accepted and leave times unchanged at five entries.
  ASSERT_OK(context->CollectExecutionTimes(vk::QueryPool(), &times));
  ASSERT_OK(context->CollectExecutionTimes(pool.get(), nullptr));
  EXPECT_EQ(times.size(), 5u);

  // Without a pool nothing is timed; a reset buffer records again.
  ASSERT_OK(context->Reset());
  log_.lines.clear();
  ASSERT_OK(context->Prepare());
  EXPECT_EQ(CountLines(log_, "timestamp"), 0);
  EXPECT_EQ(CountLines(log_, "dispatch"), 3);
  EXPECT_EQ(CountLines(log_, "memory access"), 3);
}

// Workload 17 x 4 x 1 with the recommended group 8 x 4 x 1 gives ceil(17 / 8) = 3 by 1 by 1
// groups. No query results are read, so no candidate was timed.
TEST_F(InferenceContextTest, RecommendedWorkGroupIsTakenWithoutTiming) {
  CompiledNodeAttributes attr;
  attr.outputs = {
      RefObject(ObjectType::BUFFER, 1, AccessType::WRITE,
                Vec3<uint32_t>(17, 4, 1), 0)};
  attr.code.workgroup = Vec3<uint32_t>(8, 4, 1);
  attr.code.source_code = "  vec4 value_0 = vec4(1.0);\n";
  Model model;
  model.shaders.emplace_back("fixed",
                             Generate(std::move(attr), Vec3<uint32_t>(17, 4, 1)));
  std::unique_ptr<InferenceContext> context;
  ASSERT_OK(Build(std::move(model), &context));
  EXPECT_EQ(CountLines(log_, "query results"), 0);
  // No vector parameter: no push-constant range.
  EXPECT_EQ(CountLines(log_, "layout ranges=0 bytes=0"), 1);
  log_.lines.clear();
  ASSERT_OK(context->Prepare());
  EXPECT_EQ(CountLines(log_, "dispatch 3 1 1"), 1);
}

TEST_F(InferenceContextTest, WorkGroupsOutsideTheDeviceAreRefusedByName) {
  struct Case {
    Vec3<uint32_t> workgroup;
    Vec3<uint32_t> workload;
    const char* message;
  };
  // Case 1 has a zero dimension. Case 2 is one past the device's x size. Case 3 puts 32 * 32 * 32
  // = 32768 invocations in one group. Case 4 uses one-invocation groups, one more than the
  // device's group count.
  const Case cases[] = {
      {{8, 0, 1}, {16, 16, 1}, "recommends work group (8, 0, 1)"},
      {{limits_.maxComputeWorkGroupSize[0] + 1, 1, 1}, {4096, 1, 1},
       "is outside the device's limits"},
      {{32, 32, 32}, {64, 64, 64}, "is outside the device's limits"},
      {{1, 1, 1}, {limits_.maxComputeWorkGroupCount[0] + 1, 1, 1},
       "exceed maxComputeWorkGroupCount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CompiledNodeAttributes attr;
    attr.outputs = {
        RefObject(ObjectType::BUFFER, 1, AccessType::WRITE, c.workload, 0)};
    attr.code.workgroup = c.workgroup;
    attr.code.source_code = "  vec4 value_0 = vec4(1.0);\n";
    Model model;
    model.shaders.emplace_back("odd", Generate(std::move(attr), c.workload));
    std::unique_ptr<InferenceContext> context;
    // Each refusal is InvalidArgument naming the shader, and *out stays null.
    const absl::Status status = Build(std::move(model), &context);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr("Shader odd"));
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    EXPECT_EQ(context, nullptr);
  }
}

// The fixture's device info with the vendor set to Qualcomm. The candidates come from
// WorkgroupCalculator at kQuick for the same code, so the test knows which group the builder tries
// first.
TEST_F(InferenceContextTest, TuningKeepsTheFirstOfEqualsAndTakesAFasterOne) {
  GpuInfo adreno = gpu_info_;
  adreno.vendor = GpuVendor::kQualcomm;
  const Vec3<uint32_t> workload(64, 32, 4);
  CompiledNodeAttributes attr;
  attr.outputs = {
      RefObject(ObjectType::BUFFER, 1, AccessType::WRITE, workload, 0)};
  attr.code.source_code = "  vec4 value_0 = vec4(1.0);\n";
  const ShaderCode code = Generate(std::move(attr), workload);
  const std::vector<Vec3<uint32_t>> candidates =
      WorkgroupCalculator(adreno).Calculate(
          code, WorkgroupCalculator::OptimizationLevel::kQuick);
  ASSERT_GE(candidates.size(), 2u);
  // Tuning reads timestamps as query results, so the device must support timestamps in compute.
  ASSERT_TRUE(limits_.timestampComputeAndGraphics);
  // The expected dispatch line for group w uses ceiling division: a group of (32, 4, 1) would give
  // "dispatch 2 8 4" for 64 x 32 x 4.
  auto dispatch = [&](const Vec3<uint32_t>& w) {
    return absl::StrCat("dispatch ", (workload.x + w.x - 1) / w.x, " ",
                        (workload.y + w.y - 1) / w.y, " ",
                        (workload.z + w.z - 1) / w.z);
  };
  struct Case {
    std::vector<uint64_t> durations;
    size_t winner;
  };
  // With durations {10} the first candidate is kept. With {10, 5} the second one measures faster
  // and wins.
  const Case cases[] = {{{10}, 0}, {{10, 5}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winner);
    log_.lines.clear();
    // Both the log and the read counter restart for each case, so the counts below cover a single
    // Build.
    log_.query_reads = 0;
    log_.fake_durations = c.durations;
    Model model;
    model.shaders.emplace_back("tuned", code);
    std::unique_ptr<InferenceContext> context;
    ASSERT_OK(Build(std::move(model), &context, nullptr, &adreno));
    // Every candidate is timed once, and the flag counts show one first pipeline plus one more per
    // remaining candidate.
    EXPECT_EQ(CountLines(log_, "query results"),
              static_cast<int>(candidates.size()));
    EXPECT_EQ(CountLines(log_, "pipeline flags=0x2"), 1);
    EXPECT_EQ(CountLines(log_, "pipeline flags=0x6"),
              static_cast<int>(candidates.size()) - 1);
    log_.lines.clear();
    ASSERT_OK(context->Prepare());
    EXPECT_EQ(CountLines(log_, dispatch(candidates[c.winner])), 1)
        << dispatch(candidates[c.winner]);
  }
}

TEST_F(InferenceContextTest, ShaderConstantsFollowParameterKinds) {
  ShaderConstants constants;
  // a (int) and c (float) take ids 3 and 4 after the work group's 0 to 2. b and d, both vectors,
  // go to the push block in parameter order.
  ASSERT_OK(constants.LoadFromVariables(
      Vec3<uint32_t>(8, 4, 2),
      {{"a", int32_t{-7}},
       {"b", Vec4<float>(1, 2, 3, 4)},
       {"c", 0.5f},
       {"d", Vec2<int32_t>(5, 6)}}));
  std::vector<uint32_t> ids;
  std::vector<uint32_t> offsets;
  for (const vk::SpecializationMapEntry& entry : constants.map_entries) {
    ids.push_back(entry.constantID);
    offsets.push_back(entry.offset);
    EXPECT_EQ(entry.size, 4u);
  }
  EXPECT_THAT(ids, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(offsets, ElementsAre(0, 4, 8, 12, 16));
  const float half_bits = 0.5f;
  // Scalars are stored as their raw 32 bits: -7 as its two's-complement word and 0.5f as its float
  // bits, each entry 4 bytes at offsets 0, 4, ..., 16.
  EXPECT_THAT(constants.specialization_data,
              ElementsAre(8, 4, 2, static_cast<uint32_t>(-7),
                          *reinterpret_cast<const uint32_t*>(&half_bits)));
  const float one = 1;
  // b's four floats as raw bits fill 16 bytes, then d's two ints follow at offset 16 with no
  // padding, since a Vec2 needs only 8-byte alignment.
  EXPECT_THAT(constants.push_constant_data,
              ElementsAre(*reinterpret_cast<const uint32_t*>(&one), 0x40000000,
                          0x40400000, 0x40800000, 5, 6));

  struct Padding {
    std::vector<Variable> parameters;
    std::vector<uint32_t> words;
  };
  // A Vec2 first leaves offset 8, and the following Vec4 needs 16-byte alignment, so two zero
  // words pad it to 16. In the last case the list packs as 1, 2, 3, 4, and the scalar u goes to
  // specialization, not the push block.
  const Padding paddings[] = {
      {{{"v4", Vec4<int32_t>(1, 2, 3, 4)}, {"v2", Vec2<int32_t>(5, 6)}},
       {1, 2, 3, 4, 5, 6}},
      {{{"v2", Vec2<int32_t>(5, 6)}, {"v4", Vec4<uint32_t>(1, 2, 3, 4)}},
       {5, 6, 0, 0, 1, 2, 3, 4}},
      {{{"list", std::vector<Vec2<int32_t>>{{1, 2}, {3, 4}}},
        {"u", uint32_t{9}}},
       {1, 2, 3, 4}},
  };
  for (const Padding& p : paddings) {
    ShaderConstants padded;
    ASSERT_OK(padded.LoadFromVariables(Vec3<uint32_t>(1, 1, 1), p.parameters));
    EXPECT_THAT(padded.push_constant_data, ElementsAreArray(p.words));
  }
}

TEST_F(InferenceContextTest, PoolsStatisticsAndPipelineCache) {
  ScratchDirectoryForTest scratch;
  // A scratch directory, so the cache file can be checked for existence afterwards.
  options_.pipeline_cache_path = scratch.path() + "/pipelines.bin";
  options_.use_copy_buffer = true;
  std::unique_ptr<InferenceContext> context;
  // Holds an earlier entry to show that the four pool entries are appended after it, in the names
  // order below.
  std::vector<MemoryUsageStatistics> statistics = {{"earlier", 1}};
  ASSERT_OK(Build(Chain(), &context, &statistics));
  ASSERT_EQ(statistics.size(), 5u);
  const char* names[] = {"earlier", "REF_BUFFERS", "CONST_BUFFERS",
                         "REF_TEXTURES", "CONST_TEXTURES"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(statistics[i].name, names[i]);
    if (i > 0) {
      EXPECT_GT(statistics[i].size, 0u) << names[i];
    }
  }
  // One allocation per pool: four, and the copy buffer's.
  EXPECT_EQ(CountLines(log_, "allocate"), 5);
  // first_of gives the index of the first matching line. last_of gives one past the index of the
  // last one. Since both sides of each comparison use the same helper, the offset does not matter.
  const auto first_of = [&](const std::string& prefix) {
    return std::find_if(log_.lines.begin(), log_.lines.end(),
                        [&](const std::string& l) {
                          return absl::StartsWith(l, prefix);
                        }) -
           log_.lines.begin();
  };
  const auto last_of = [&](const std::string& prefix) {
    return log_.lines.rend() -
           std::find_if(log_.lines.rbegin(), log_.lines.rend(),
                        [&](const std::string& l) {
                          return absl::StartsWith(l, prefix);
                        });
  };
  // The cache exists before the first pipeline is made, and its data is read only after the last
  // one, so it holds every pipeline.
  EXPECT_LT(first_of("cache created"), first_of("pipeline"));
  EXPECT_GT(last_of("cache data"), last_of("pipeline"));
  EXPECT_TRUE(std::filesystem::exists(options_.pipeline_cache_path));

  // Without constants or the copy buffer's need, pools of size 0 get no
  // memory and no copy buffer is made.
  log_.lines.clear();
  std::vector<MemoryUsageStatistics> copies;
  // Reuses context: per the header, a successful Build destroys the previous context.
  ASSERT_OK(Build(CopyChain(2), &context, &copies));
  EXPECT_EQ(CountLines(log_, "allocate"), 2);
  EXPECT_EQ(copies[MemoryPool::REF_TEXTURES].size, 0u);
  EXPECT_EQ(copies[MemoryPool::CONST_TEXTURES].size, 0u);
}

TEST_F(InferenceContextTest, MemoryTypesComeFromTheObjectsBits) {
  // A synthetic device: heap 0 has 1 MiB and heap 1 only 64 bytes. Types 0, 2 and 3 live on heap 0
  // and type 1 on heap 1.
  vk::PhysicalDeviceMemoryProperties properties;
  properties.memoryHeapCount = 2;
  properties.memoryHeaps[0].size = 1 << 20;
  properties.memoryHeaps[1].size = 64;
  using Flags = vk::MemoryPropertyFlagBits;
  const vk::MemoryPropertyFlags host = Flags::eHostVisible |
                                       Flags::eHostCoherent;
  properties.memoryTypeCount = 4;
  properties.memoryTypes[0] = vk::MemoryType(host | Flags::eDeviceLocal, 0);
  properties.memoryTypes[1] = vk::MemoryType(host, 1);
  properties.memoryTypes[2] = vk::MemoryType(host, 0);
  properties.memoryTypes[3] = vk::MemoryType(Flags::eDeviceLocal, 0);
  struct Case {
    uint32_t bits;
    uint64_t size;
    vk::MemoryPropertyFlags flags;
    int type;
  };
  // Case 1 takes type 0 because extra flags such as device-local do not disqualify a type. Case 4
  // passes because 64 > 63. Case 5 fails because neither type 1 nor type 2 is device-local.
  const Case cases[] = {
      {0b1111, 100, host, 0},
      // The lowest match lies outside the object's bits.
      {0b1110, 100, host, 2},
      // Type 1's heap is too small.
      {0b0010, 100, host, -1},
      {0b0010, 63, host, 1},
      {0b0110, 100, vk::MemoryPropertyFlags(Flags::eDeviceLocal), -1},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that a lookup that never writes *out cannot pass as type 0.
    uint32_t type = 99;
    const absl::Status status =
        GetMemoryTypeIndex(properties, c.bits, c.size, c.flags, &type);
    if (c.type < 0) {
      EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
      EXPECT_EQ(status.message(),
                "Couldn't find a memory type fulfilling requirements.");
    } else {
      ASSERT_OK(status);
      EXPECT_EQ(type, static_cast<uint32_t>(c.type));
    }
  }

  // Real builds now see small heaps, and the pool's name is appended to the lookup message.
  log_.tiny_heaps = true;
  std::unique_ptr<InferenceContext> context;
  const absl::Status status = Build(CopyChain(1), &context);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(status.message(),
              HasSubstr("Couldn't find a memory type fulfilling "
                        "requirements. Pool: CONST_BUFFERS"));
}

TEST_F(InferenceContextTest, FailuresReturnTheirStatusAndReleaseEverything) {
  // The third shader's pipeline cannot be made.
  log_.fail_pipeline_call = 3;
  Model model = CopyChain(4);
  for (auto& [name, code] : model.shaders) {
    code.recommended_workgroup = Vec3<uint32_t>(4, 4, 1);
  }
  std::unique_ptr<InferenceContext> context;
  absl::Status status = Build(std::move(model), &context);
  EXPECT_EQ(status, VkResultToStatus(VK_ERROR_OUT_OF_DEVICE_MEMORY));
  EXPECT_EQ(context, nullptr);
  // Cleared so the next build in this test is not failed as well.
  log_.fail_pipeline_call = 0;

  // Pool sizes that change between the passes.
  log_.shrink_buffers_after_allocation = true;
  log_.allocated = false;
  status = Build(CopyChain(2), &context);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("Allocated and Bound storage sizes of pool 0 differ: "));
  log_.shrink_buffers_after_allocation = false;
}

TEST_F(InferenceContextTest, ShadersBeyondDescriptorAndPushLimitsAreRefused) {
  // Three inputs plus one output need four storage buffers against a limit of 2.
  log_.max_storage_buffers = 2;
  CompiledNodeAttributes wide;
  for (int i = 0; i < 3; ++i) {
    wide.inputs.push_back(
        RefObject(ObjectType::BUFFER, i, AccessType::READ,
                  Vec3<uint32_t>(4, 1, 1), 0));
  }
  wide.outputs = {RefObject(ObjectType::BUFFER, 9, AccessType::WRITE,
                            Vec3<uint32_t>(4, 1, 1), 0)};
  wide.code.source_code = "  value_0 = value_0 + value_1 + value_2;\n";
  Model model;
  model.shaders.emplace_back("wide",
                             Generate(std::move(wide), Vec3<uint32_t>(4, 1, 1)));
  std::unique_ptr<InferenceContext> context;
  absl::Status status = Build(std::move(model), &context);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(status.message(), HasSubstr("Shader wide"));
  EXPECT_THAT(status.message(), HasSubstr("maxPerStageDescriptorStorageBuffers"));

  CompiledNodeAttributes pushy;
  pushy.outputs = {RefObject(ObjectType::BUFFER, 1, AccessType::WRITE,
                             Vec3<uint32_t>(4, 1, 1), 0)};
  std::string sum = "  value_0 = vec4(0.0)";
  // Each Vec4 takes 16 bytes, so one more than limit / 16 vectors overflows the block: a 128-byte
  // limit gives 9 vectors, 144 bytes.
  const uint32_t vectors = limits_.maxPushConstantsSize / 16 + 1;
  for (uint32_t i = 0; i < vectors; ++i) {
    const std::string name = absl::StrCat("p", i);
    pushy.code.parameters.push_back({name, Vec4<float>(1, 1, 1, 1)});
    absl::StrAppend(&sum, " + $", name, "$");
  }
  pushy.code.source_code = sum + ";\n";
  // model was moved from, so it is cleared before reuse.
  model.shaders.clear();
  model.shaders.emplace_back(
      "pushy", Generate(std::move(pushy), Vec3<uint32_t>(4, 1, 1)));
  status = Build(std::move(model), &context);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(status.message(), HasSubstr("Shader pushy"));
  EXPECT_THAT(status.message(), HasSubstr("maxPushConstantsSize"));
  EXPECT_EQ(context, nullptr);
}

TEST_F(InferenceContextTest, CommandBufferIsReportedOnce) {
  // A context built with no tasks and never prepared, so no command buffer has been recorded.
  std::unique_ptr<InferenceContext> context = CreateInferenceContext(
      std::make_unique<ObjectManager>(*env_), {}, {}, {}, {}, {}, {}, *env_);
  const absl::StatusOr<vk::CommandBuffer> command_buffer =
      context->GetCommandBuffer();
  EXPECT_EQ(command_buffer.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(command_buffer.status().message(),
            "GetCommandBuffer() called while command buffer is unset.");
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
