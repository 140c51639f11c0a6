/*
 * Tests for a Vulkan inference context: building it from a graph, planning memory for intermediate
 * tensors, serializing and restoring it, and refusing bad stored contexts. Graphs are made with
 * `TestGraph`, and a table-driven selector decides how each operation type becomes kernels.
 * `Build` initializes a context with that selector and an optional cap on shared allocation, which
 * forces the per-tensor fallback. `Record` writes the context's work into one command buffer that
 * `Submit` can replay, so a run is Build, Record, then SetInputTensor and Submit for each run, and
 * finally GetOutputTensor. Inputs may be changed between replays of the same recording.
 */
#include "sorvane/pelkar/vulkan_inference_context.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/common/model.h"
#include "sorvane/common/table_op_selector.h"
#include "sorvane/pelkar/runner_test_fixture.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

using Kind = ::sorvane::testing::TableOpSelector::Kind;
using ::testing::HasSubstr;
using S = TensorStorageType;

// "lstm" runs two copy kernels through a tensor the selection makes; "neg"
// and "add" are fragments merged into the kernel before them.
std::unique_ptr<OpSelector> MakeSelector() {
  // Returns a fresh selector on each call, so each build or model conversion gets its own selector
  // over the same table.
  return std::make_unique<::sorvane::testing::TableOpSelector>(
      std::map<std::string, Kind>{{"convolution_2d", Kind::kKernel},
                                  {"fully_connected", Kind::kKernelWithBias},
                                  {"lstm", Kind::kTwoKernels},
                                  {"neg", Kind::kElementwise},
                                  {"add", Kind::kTwoInputElementwise}});
}

// Builds a float graph one value or node at a time, reporting wiring failures as non-fatal test
// failures.
struct TestGraph {
  // Each value is a FLOAT32 tensor whose `ref` equals its own id, so every value names its own
  // tensor.
  Value* AddValue(const BHWC& shape) {
    Value* value = graph.NewValue();
    value->tensor.shape = shape;
    value->tensor.type = DataType::FLOAT32;
    value->tensor.ref = value->id;
    return value;
  }
  // Wires `inputs` as consumers in the given order and makes the node the producer of a new value
  // of `shape`, which is returned as the node's output.
  Value* Add(const std::string& type, const std::vector<Value*>& inputs,
             const BHWC& shape) {
    Value* output = AddValue(shape);
    Node* node = graph.NewNode();
    node->operation.type = type;
    for (Value* input : inputs) {
      EXPECT_TRUE(graph.AddConsumer(node->id, input->id).ok());
    }
    EXPECT_TRUE(graph.SetProducer(node->id, output->id).ok());
    return output;
  }
  GraphFloat32 graph;
};

// out = b - a: a through two kernels and a made tensor, negated, plus b.
struct Difference {
  // The selector turns "lstm" into two kernels and merges "neg" and "add" into the kernel before
  // them. The tests below therefore expect a two-node model, with the two-input elementwise node
  // also reading `b`.
  explicit Difference(const BHWC& shape) {
    a = g.AddValue(shape);
    b = g.AddValue(shape);
    Value* moved = g.Add("lstm", {a}, shape);
    Value* negated = g.Add("neg", {moved}, shape);
    out = g.Add("add", {negated, b}, shape);
  }
  TestGraph g;
  Value* a;
  Value* b;
  Value* out;
};

// Fills values by flat index as start + step * i. For example, Ramp(shape, -3, 0.25) starts -3,
// -2.75, -2.5, and so on, for DimensionsProduct() elements.
TensorFloat32 Ramp(const BHWC& shape, float start, float step) {
  TensorFloat32 t;
  t.shape = shape;
  for (int i = 0; i < shape.DimensionsProduct(); ++i) {
    t.data.push_back(start + step * static_cast<float>(i));
  }
  return t;
}

class InferenceContextTest : public RunnerTest {
 protected:
  // Returns the context even when initialization fails, so callers must check `status` before
  // using it. With a null `serialized`, nothing is stored.
  std::unique_ptr<VulkanInferenceContext> Build(
      const GraphFloat32& graph, S storage, absl::Status* status,
      std::vector<uint8_t>* serialized = nullptr,
      uint64_t allocation_limit = UINT64_MAX,
      CalculationsPrecision precision = CalculationsPrecision::F32) {
    auto context = std::make_unique<VulkanInferenceContext>();
    context->set_op_selector_factory(
        [](const CreateGpuModelInfo&, const GpuInfo&)
            -> absl::StatusOr<std::unique_ptr<OpSelector>> {
          return MakeSelector();
        });
    // Lowering the limit makes the shared allocation fail, which sends intermediate tensors down
    // the fallback path. A limit of 1 byte does this for any tensor here.
    context->set_shared_allocation_limit_for_testing(allocation_limit);
    CreateGpuModelInfo info;
    info.storage_type = storage;
    info.precision = precision;
    // Fast tuning keeps builds quick; RestoredContextMatchesTheBuiltOne relies on two such builds
    // writing equal bytes.
    info.hints.Add(ModelHints::kFastTuning);
    *status = context->InitFromGraph(info, graph, env_, serialized);
    return context;
  }

  // Submits one command buffer and waits for the queue to go idle, so outputs can be read as soon
  // as this returns. No fence is used, so nothing else may be submitted to the queue concurrently.
  absl::Status Submit(VkCommandBuffer buffer) {
    return queue()->WithQueue([&](VkQueue q) -> absl::Status {
      VkSubmitInfo submit = {};
      submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &buffer;
      RETURN_IF_ERROR(
          VkResultToStatus(vkQueueSubmit(q, 1, &submit, VK_NULL_HANDLE)));
      return VkResultToStatus(vkQueueWaitIdle(q));
    });
  }

  // A reusable recording of `context`, as its owner makes one.
  struct Recording {
    UniqueCommandPool pool;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    VkCommandBuffer get() const { return buffer; }
  };
  // Creates a command pool on the queue's family, allocates one primary buffer from it and records
  // the context's work. No one-time-submit flag is set, so the buffer can be submitted any number
  // of times.
  absl::Status Record(VulkanInferenceContext* context, Recording* recording) {
    VkCommandPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = queue()->QueueFamilyIndex();
    RETURN_IF_ERROR(VkResultToStatus(vkCreateCommandPool(
        device(), &pool_info, nullptr, recording->pool.Put(device()))));
    VkCommandBufferAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate_info.commandPool = recording->pool.get();
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    RETURN_IF_ERROR(VkResultToStatus(vkAllocateCommandBuffers(
        device(), &allocate_info, &recording->buffer)));
    VkCommandBufferBeginInfo begin_info = {};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    RETURN_IF_ERROR(VkResultToStatus(
        vkBeginCommandBuffer(recording->buffer, &begin_info)));
    // Recorded once. Later SetInputTensor calls must reach the same device memory the recording
    // binds, which ExpectDifferences checks by changing inputs between replays.
    RETURN_IF_ERROR(context->AddToCommandBuffer(recording->buffer));
    return VkResultToStatus(vkEndCommandBuffer(recording->buffer));
  }

  // b - a for two inputs set before each of two replays of one recording.
  void ExpectDifferences(VulkanInferenceContext* context,
                         const Difference& d, const BHWC& shape) {
    // Recording happens before any input is set, so the first run also checks that inputs set
    // after recording are seen.
    Recording commands;
    ASSERT_TRUE(Record(context, &commands).ok());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      // Run 0: a = 0, 0.5, 1, ... and b = 0, -1, -2, ..., so out = 0, -1.5, -3. Run 1: a = 1, 1.5,
      // ... and b = 10, 9, ..., so out = 9, 7.5. Different values per run catch a replay that
      // reuses stale inputs.
      const TensorFloat32 a = Ramp(shape, run, 0.5f);
      const TensorFloat32 b = Ramp(shape, 10.0f * run, -1.0f);
      ASSERT_TRUE(context->SetInputTensor(d.a->id, a).ok());
      ASSERT_TRUE(context->SetInputTensor(d.b->id, b).ok());
      ASSERT_TRUE(Submit(commands.get()).ok());
      TensorFloat32 out;
      ASSERT_TRUE(context->GetOutputTensor(d.out->id, &out).ok());
      EXPECT_EQ(out.shape, shape);
      ASSERT_EQ(out.data.size(), a.data.size());
      for (size_t i = 0; i < out.data.size(); ++i) {
        EXPECT_EQ(out.data[i], b.data[i] - a.data[i]) << i;
      }
    }
  }
};

TEST_F(InferenceContextTest, SharedAllocationAndFallbackComputeTheSame) {
  const BHWC shape(1, 3, 5, 6);
  for (S storage : {S::BUFFER, S::TEXTURE_2D}) {
    // UINT64_MAX lets the shared allocation succeed; a limit of 1 forces the fallback. Both paths
    // must give the same numbers for both storage types.
    for (uint64_t limit : {UINT64_MAX, uint64_t{1}}) {
      SCOPED_TRACE(absl::StrCat(static_cast<int>(storage), " ", limit));
      Difference d(shape);
      absl::Status status;
      ::testing::internal::CaptureStdout();
      auto context = Build(d.g.graph, storage, &status, nullptr, limit);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(status.ok()) << status;
      const bool shared = limit == UINT64_MAX;
      EXPECT_EQ(context->use_shared_allocation(), shared);
      EXPECT_EQ(printed,
                shared ? "" : "AllocateMemoryForIntermediateTensors failed\n");
      if (shared) {
        EXPECT_NE(context->shared_memory(), VK_NULL_HANDLE);
      } else {
        EXPECT_EQ(context->shared_memory(), VK_NULL_HANDLE);
        EXPECT_TRUE(context->intermediate_tensors().empty());
        // In the fallback, buffer storage fills `shared_buffers` and texture storage fills
        // `strong_shape_tensors`. In both cases `intermediate_tensors` stays empty.
        EXPECT_EQ(context->shared_buffers().empty(), storage != S::BUFFER);
        EXPECT_EQ(context->strong_shape_tensors().empty(),
                  storage == S::BUFFER);
      }
      ExpectDifferences(context.get(), d, shape);
    }
  }
}

TEST_F(InferenceContextTest, SingleAllocationPlanKeepsLiveTensorsApart) {
  // A chain long enough for the planner to reuse bytes.
  const BHWC shape(1, 4, 4, 8);
  TestGraph g;
  Value* in = g.AddValue(shape);
  Value* v = in;
  // Six chained copy kernels give intermediates with short, staggered lives, which leaves the
  // planner room to reuse bytes.
  for (int i = 0; i < 6; ++i) v = g.Add("convolution_2d", {v}, shape);
  absl::Status status;
  auto context = Build(g.graph, S::TEXTURE_2D, &status);
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_TRUE(context->use_shared_allocation());
  std::map<ValueId, Vec2<int>> usages;
  context->GetUsages([](ValueId) { return true; }, &usages);
  // `last` is one past the last task index. It is used as the end of life for the graph's input
  // and output.
  const int last = static_cast<int>(context->nodes().size());
  struct Range {
    ValueId id;
    uint64_t begin, end;
    int first, last;
  };
  std::vector<Range> ranges;
  uint64_t end_of_all = 0;
  for (const auto& [id, tensor] : context->intermediate_tensors()) {
    const VkMemoryRequirements req = tensor.GetMemoryRequirements();
    EXPECT_EQ(tensor.memory(), context->shared_memory());
    // Each placement inside the shared memory must respect the tensor's own alignment. A reported
    // alignment of 0 is treated as 1 to avoid a modulo by zero.
    EXPECT_EQ(tensor.memory_offset() % std::max<uint64_t>(req.alignment, 1),
              0u);
    Vec2<int> use = usages.at(id);
    // The graph input and output are treated as live across every task, so no other tensor may
    // overlap their bytes.
    if (id == in->id || id == v->id) use = Vec2<int>(0, last);
    ranges.push_back({id, tensor.memory_offset(),
                      tensor.memory_offset() + req.size, use.x, use.y});
    end_of_all = std::max(end_of_all, tensor.memory_offset() + req.size);
  }
  EXPECT_LE(end_of_all, context->shared_memory_size());
  bool shares = false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      const Range& a = ranges[i];
      const Range& b = ranges[j];
      // Byte ranges are half-open, while task ranges are inclusive. For example, bytes [0,256) and
      // [256,512) do not meet, but lives [0,2] and [2,4] meet at task 2.
      const bool bytes_meet = a.begin < b.end && b.begin < a.end;
      const bool lives_meet = a.first <= b.last && b.first <= a.last;
      shares |= bytes_meet;
      // Two tensors may share bytes only if their lives are disjoint.
      EXPECT_FALSE(bytes_meet && lives_meet) << a.id << " and " << b.id;
    }
  }
  // At least one pair must actually share bytes; otherwise the overlap check above proves nothing
  // about reuse.
  EXPECT_TRUE(shares);
  // Replayed twice from one recording.
  ASSERT_TRUE(context
                  ->SetInputTensor(in->id, Ramp(shape, -3.0f, 0.25f))
                  .ok());
  Recording commands;
  ASSERT_TRUE(Record(context.get(), &commands).ok());
  ASSERT_TRUE(Submit(commands.get()).ok());
  // A second replay must not disturb the result. For example, it fails if a reused region holds a
  // value that a later task overwrites.
  ASSERT_TRUE(Submit(commands.get()).ok());
  TensorFloat32 out;
  ASSERT_TRUE(context->GetOutputTensor(v->id, &out).ok());
  // The selector's kernels pass values through unchanged, so after six of them the output equals
  // the input ramp.
  EXPECT_EQ(out.data, Ramp(shape, -3.0f, 0.25f).data);
}

TEST_F(InferenceContextTest, FallbackSharesWholeTensorsOnlyAcrossDisjointLives) {
  // A chain of four on textures, planned in the two-plan layout: t1 lives
  // at tasks 0 and 1, t2 at 1 and 2, t3 at 2 and 3 (the input and the
  // output at every task). t1's last task is t2's first: two tensors; t1
  // ends before t3 starts: one.
  const BHWC shape(1, 4, 4, 8);
  TestGraph g;
  Value* in = g.AddValue(shape);
  Value* t1 = g.Add("convolution_2d", {in}, shape);
  Value* t2 = g.Add("convolution_2d", {t1}, shape);
  Value* t3 = g.Add("convolution_2d", {t2}, shape);
  Value* out = g.Add("convolution_2d", {t3}, shape);
  absl::Status status;
  ::testing::internal::CaptureStdout();
  // A limit of 1 forces the fallback, which reuses whole tensors instead of byte ranges.
  auto context = Build(g.graph, S::TEXTURE_2D, &status, nullptr,
                       /*allocation_limit=*/1);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_FALSE(context->use_shared_allocation());
  // GetTensor returns pointers, so equal pointers mean two values map to one tensor object.
  std::map<ValueId, VulkanSpatialTensor*> tensors;
  for (const Value* v : {in, t1, t2, t3, out}) {
    absl::StatusOr<VulkanSpatialTensor*> tensor = context->GetTensor(v->id);
    ASSERT_TRUE(tensor.ok()) << tensor.status();
    tensors[v->id] = *tensor;
  }
  // t1 and t3 have disjoint lives, so they get one tensor. t2 overlaps both, so it gets its own.
  EXPECT_EQ(tensors[t1->id], tensors[t3->id]);
  EXPECT_NE(tensors[t1->id], tensors[t2->id]);
  EXPECT_NE(tensors[t2->id], tensors[t3->id]);
  for (const Value* v : {t1, t2, t3}) {
    EXPECT_NE(tensors[v->id], tensors[in->id]);
    EXPECT_NE(tensors[v->id], tensors[out->id]);
  }
  // Four tensors in total: in, out, the one shared by t1 and t3, and t2's.
  EXPECT_EQ(context->strong_shape_tensors().size(), 4u);
  // The copies reach the output through the shared tensor.
  ASSERT_TRUE(
      context->SetInputTensor(in->id, Ramp(shape, -3.0f, 0.25f)).ok());
  Recording commands;
  ASSERT_TRUE(Record(context.get(), &commands).ok());
  ASSERT_TRUE(Submit(commands.get()).ok());
  TensorFloat32 result;
  ASSERT_TRUE(context->GetOutputTensor(out->id, &result).ok());
  EXPECT_EQ(result.data, Ramp(shape, -3.0f, 0.25f).data);
}

// Covers usages and lookups after CopyFromGpuModel, without any device memory being allocated.
TEST_F(InferenceContextTest, UsagesAndLookupsOfAModelNotYetAllocated) {
  const BHWC shape(1, 2, 2, 4);
  Difference d(shape);
  GpuModel model;
  CreateGpuModelInfo info;
  info.storage_type = S::BUFFER;
  ASSERT_TRUE(GraphToGpuModel(d.g.graph, info, gpu(), MakeSelector().get(),
                              &model)
                  .ok());
  // A graph input and output no node touches.
  Value* spare = d.g.AddValue(shape);
  // `spare` is added as both a graph input and a graph output, with a tensor descriptor copied
  // from `a`.
  model.input_ids_and_refs.push_back({spare->id, spare->id});
  model.output_ids_and_refs.push_back({spare->id, spare->id});
  model.tensors[spare->id] = model.tensors.at(d.a->id);
  VulkanInferenceContext context;
  context.CopyFromGpuModel(&model);
  // CopyFromGpuModel moves the tensor descriptors out of `model`, leaving its map empty.
  EXPECT_TRUE(model.tensors.empty());
  const int n = static_cast<int>(context.nodes().size());
  ASSERT_EQ(n, 2);
  std::map<ValueId, Vec2<int>> usages;
  context.GetUsages([](ValueId) { return true; }, &usages);
  // Usages are inclusive (first, last) task pairs. `a` is read only by task 0, and `b` is first
  // seen at task 0 and last read by task 1. `out` is produced at task 1 and, being an output, is
  // extended to n. `spare`, an input and output no node touches, spans 0 to n.
  EXPECT_EQ(usages.at(d.a->id), Vec2<int>(0, 0));
  EXPECT_EQ(usages.at(d.b->id), Vec2<int>(0, 1));
  EXPECT_EQ(usages.at(d.out->id), Vec2<int>(1, n));
  EXPECT_EQ(usages.at(spare->id), Vec2<int>(0, n));
  usages.clear();
  // The predicate filters which ids are reported; only `out` passes here.
  context.GetUsages([&](ValueId id) { return id == d.out->id; }, &usages);
  EXPECT_EQ(usages.size(), 1u);

  const absl::StatusOr<VulkanSpatialTensor*> missing =
      context.GetTensor(12345);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "No tensor for value id 12345");
  // An unknown id is NotFound for GetTensor but InvalidArgument for GetTensorMemoryType.
  EXPECT_EQ(context.GetTensorMemoryType(gpu(), 12345).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(*context.GetTensorMemoryType(gpu(), d.a->id),
            TensorMemoryType::kBuffer);
}

// An input no node reads must still get a tensor of its own and round-trip data, whether or not
// the shared allocation is used.
TEST_F(InferenceContextTest, UntouchedGraphInputGetsItsOwnTensor) {
  const BHWC shape(1, 2, 2, 4);
  Difference d(shape);
  Value* spare = d.g.AddValue(shape);
  CreateGpuModelInfo info;
  info.storage_type = S::BUFFER;
  for (uint64_t limit : {UINT64_MAX, uint64_t{1}}) {
    SCOPED_TRACE(limit);
    GpuModel model;
    ASSERT_TRUE(GraphToGpuModel(d.g.graph, info, gpu(), MakeSelector().get(),
                                &model)
                    .ok());
    model.input_ids_and_refs.push_back({spare->id, spare->id});
    // The descriptor is copied from `a`, so a tensor shared with `a` would be easy to miss. The
    // EXPECT_NE below rules that out.
    model.tensors[spare->id] = model.tensors.at(d.a->id);
    VulkanInferenceContext context;
    context.set_shared_allocation_limit_for_testing(limit);
    ::testing::internal::CaptureStdout();
    const absl::Status status = context.InitFromGpuModel(info, &model, env_);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << status;
    absl::StatusOr<VulkanSpatialTensor*> a = context.GetTensor(d.a->id);
    absl::StatusOr<VulkanSpatialTensor*> s = context.GetTensor(spare->id);
    ASSERT_TRUE(a.ok() && s.ok());
    EXPECT_NE(*a, *s);
    ASSERT_TRUE(context.SetInputTensor(spare->id, Ramp(shape, 1, 1)).ok());
    TensorFloat32 back;
    ASSERT_TRUE(context.GetOutputTensor(spare->id, &back).ok());
    // SetInputTensor followed by GetOutputTensor with no submission returns the same data, since
    // no kernel touches this tensor.
    EXPECT_EQ(back.data, Ramp(shape, 1, 1).data);
  }
}

TEST_F(InferenceContextTest, RestoredContextMatchesTheBuiltOne) {
  const BHWC shape(1, 3, 5, 6);
  for (S storage : {S::BUFFER, S::TEXTURE_2D}) {
    SCOPED_TRACE(static_cast<int>(storage));
    Difference d(shape);
    absl::Status status;
    std::vector<uint8_t> bytes;
    auto built = Build(d.g.graph, storage, &status, &bytes);
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_FALSE(bytes.empty());
    // The stored bytes must pass the device check before any restore is tried.
    ASSERT_TRUE(CheckSerializedContext(bytes, &gpu()).ok());

    // A second fast-tuned build writes the same bytes.
    std::vector<uint8_t> again;
    Build(d.g.graph, storage, &status, &again);
    ASSERT_TRUE(status.ok()) << status;
    // Serialization is deterministic, so equal graphs and settings give byte-equal output.
    EXPECT_EQ(again, bytes);

    VulkanInferenceContext restored;
    ASSERT_TRUE(restored.RestoreDeserialized(bytes, env_).ok());
    ASSERT_EQ(restored.nodes().size(), built->nodes().size());
    for (size_t i = 0; i < built->nodes().size(); ++i) {
      auto& a = const_cast<VulkanOperation&>(built->nodes()[i].vulkan_operation)
                    .operation();
      auto& b =
          const_cast<VulkanOperation&>(restored.nodes()[i].vulkan_operation)
              .operation();
      // Restoring must bring back each node's work-group size, work-group count and SPIR-V
      // exactly.
      EXPECT_EQ(a.work_group_size_, b.work_group_size_);
      EXPECT_EQ(a.work_groups_count_, b.work_groups_count_);
      EXPECT_EQ(built->nodes()[i].vulkan_operation.spirv(),
                restored.nodes()[i].vulkan_operation.spirv());
    }
    // Different programs keep pipelines of their own.
    for (const auto& a : restored.nodes()) {
      for (const auto& b : restored.nodes()) {
        if (a.vulkan_operation.spirv() != b.vulkan_operation.spirv()) {
          EXPECT_NE(a.vulkan_operation.pipeline(),
                    b.vulkan_operation.pipeline());
        }
      }
    }
    // The restored context must also compute correctly when replayed from its own recording.
    ExpectDifferences(&restored, d, shape);
  }
}

// Stored once, and restored into one pipeline that every node runs with its
// own bindings (each adds its own bias).
TEST_F(InferenceContextTest, EqualProgramsAreStoredOnceAndShareOnePipeline) {
  // Three fully-connected nodes of equal shape compile to equal programs.
  const BHWC shape(1, 2, 2, 4);
  TestGraph g;
  Value* input = g.AddValue(shape);
  Value* v = input;
  for (int i = 0; i < 3; ++i) v = g.Add("fully_connected", {v}, shape);
  absl::Status status;
  std::vector<uint8_t> bytes;
  auto built = Build(g.graph, S::BUFFER, &status, &bytes);
  ASSERT_TRUE(status.ok()) << status;
  const data::InferenceContext* root = data::GetInferenceContext(bytes.data());
  // There is one fingerprint per node but only one stored program; each fingerprint refers to that
  // program.
  EXPECT_EQ(root->fingerprints_per_node()->size(), 3u);
  EXPECT_EQ(root->binary_programs()->size(), 1u);
  ASSERT_NE(root->signature(), nullptr);
  // Version 1 is the stored format; MalformedStoredContextsAreRefusedByName shows that 2 is
  // refused.
  EXPECT_EQ(root->signature()->format_version(), 1u);

  VulkanInferenceContext restored;
  ASSERT_TRUE(restored.RestoreDeserialized(bytes, env_).ok());
  ASSERT_EQ(restored.nodes().size(), 3u);
  const VkPipeline shared = restored.nodes()[0].vulkan_operation.pipeline();
  ASSERT_NE(shared, VK_NULL_HANDLE);
  for (const auto& node : restored.nodes()) {
    EXPECT_EQ(node.vulkan_operation.pipeline(), shared);
  }
  const TensorFloat32 in = Ramp(shape, 1.0f, 0.25f);
  TensorFloat32 expected, actual;
  // Both the built and the restored context run the same input. Their outputs must match exactly.
  for (auto [context, out] :
       {std::pair{built.get(), &expected}, std::pair{&restored, &actual}}) {
    Recording commands;
    ASSERT_TRUE(Record(context, &commands).ok());
    ASSERT_TRUE(context->SetInputTensor(input->id, in).ok());
    ASSERT_TRUE(Submit(commands.get()).ok());
    ASSERT_TRUE(context->GetOutputTensor(v->id, out).ok());
  }
  ASSERT_EQ(actual.data.size(), in.data.size());
  EXPECT_EQ(actual.data, expected.data);
  // The bias makes the output differ from the input, so the equality above cannot hold merely
  // because nothing ran.
  EXPECT_NE(actual.data, in.data);
}

// A stored context changed by `edit`, through the object form.
std::vector<uint8_t> Edited(
    const std::vector<uint8_t>& bytes,
    const std::function<void(data::InferenceContextT*)>& edit) {
  // Unpacks into the mutable object form, applies `edit`, then packs a new buffer. Even with an
  // empty edit, the result can differ from the input (see the "engine model" case).
  std::unique_ptr<data::InferenceContextT> root =
      data::UnPackInferenceContext(bytes.data());
  edit(root.get());
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(data::InferenceContext::Pack(builder, root.get()));
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

TEST_F(InferenceContextTest, MalformedStoredContextsAreRefusedByName) {
  const BHWC shape(1, 2, 2, 4);
  Difference d(shape);
  absl::Status status;
  std::vector<uint8_t> bytes;
  Build(d.g.graph, S::BUFFER, &status, &bytes);
  ASSERT_TRUE(status.ok()) << status;

  std::vector<uint8_t> truncated(bytes.begin(),
                                 bytes.begin() + bytes.size() / 2);
  std::vector<uint8_t> noise(bytes.size());
  // Deterministic bytes of the same length as the real context, so the case repeats identically on
  // every run.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = (i * 7919 + 13) & 0xFF;
  // A program that declares a capability lavapipe is not granted here.
  const auto needs_push_constant16 = [](data::InferenceContextT* c) {
    auto& words = c->binary_programs[0]->spirv_words;
    // Inserts two words right after the five-word SPIR-V module header, so the program declares a
    // capability the device check must refuse.
    words.insert(words.begin() + 5, {(2u << 16) | 17u, 4435u});
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, absl::StatusCode::kDataLoss, "Deserialization failed."},
      {"truncated", truncated, absl::StatusCode::kDataLoss,
       "Deserialization failed."},
      {"noise", noise, absl::StatusCode::kDataLoss,
       "Deserialization failed."},
      {"unsigned",
       Edited(bytes, [](data::InferenceContextT* c) { c->signature.reset(); }),
       absl::StatusCode::kFailedPrecondition,
       "Serialized model has no device signature."},
      {"version",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                c->signature->format_version = 2;
              }),
       absl::StatusCode::kFailedPrecondition,
       "Unsupported serialized model version 2"},
      {"sizes",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                // The built model has two nodes, so dropping one size leaves a count mismatch that
                // the error message states.
                c->work_group_sizes.pop_back();
              }),
       absl::StatusCode::kInvalidArgument, "work_group_sizes for 2 nodes"},
      {"fingerprints",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                c->fingerprints_per_node.push_back(1);
              }),
       absl::StatusCode::kInvalidArgument, "fingerprints_per_node for 2"},
      {"unknown program",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                // Flipping the low bit makes node 1 refer to a fingerprint that matches no stored
                // program.
                c->fingerprints_per_node[1] ^= 1;
              }),
       absl::StatusCode::kInvalidArgument, "which is not stored"},
      {"malformed spirv",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                // Cuts the program to the header plus one word, and makes that word an instruction
                // whose length runs past the end.
                c->binary_programs[0]->spirv_words.resize(6);
                c->binary_programs[0]->spirv_words[5] = 9u << 16;
              }),
       absl::StatusCode::kInvalidArgument, "malformed instruction"},
      {"capability", Edited(bytes, needs_push_constant16),
       absl::StatusCode::kFailedPrecondition, "StoragePushConstant16"},
      {"work group",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                // 1 << 20 = 1048576 invocations along x, above any device's per-dimension limit,
                // so the message quotes that number.
                c->work_group_sizes[0]->x = 1 << 20;
              }),
       absl::StatusCode::kFailedPrecondition, "work-group size (1048576"},
      // Well-formed instructions, but every id is past the module's bound.
      {"spirv id bound",
       Edited(bytes,
              [](data::InferenceContextT* c) {
                // Word 3 of the SPIR-V header is the id bound; setting it to 1 puts every id at or
                // past the bound.
                c->binary_programs[0]->spirv_words[3] = 1;
              }),
       absl::StatusCode::kInvalidArgument, "does not validate"},
      // The object form leaves empty vectors out, which the engine model's
      // decoding requires.
      {"engine model", Edited(bytes, [](data::InferenceContextT*) {}),
       absl::StatusCode::kInvalidArgument, "is absent"},
  };
  // Each bad input must get the same status code from the standalone check and from restore, and a
  // failed restore must leave the context without nodes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status checked = CheckSerializedContext(c.bytes, &gpu());
    EXPECT_EQ(checked.code(), c.code) << checked;
    EXPECT_THAT(std::string(checked.message()), HasSubstr(c.message));
    VulkanInferenceContext context;
    const absl::Status restored = context.RestoreDeserialized(c.bytes, env_);
    EXPECT_EQ(restored.code(), c.code) << restored;
    EXPECT_TRUE(context.nodes().empty());
  }
  // Without a device only the device-independent checks run.
  GpuInfo tiny = gpu();
  // Every work-group dimension limit is cut to 1 and the invocation limit to 0, so no stored work
  // group can fit.
  for (int& size : tiny.vulkan_info.max_compute_work_group_size) size = 1;
  // Below any work group, a CPU device's 1x1x1 ones included.
  tiny.vulkan_info.max_compute_work_group_invocations = 0;
  EXPECT_EQ(CheckSerializedContext(bytes, &tiny).code(),
            absl::StatusCode::kFailedPrecondition);
  // With no device info, device limits are skipped and the unmodified bytes pass.
  EXPECT_TRUE(CheckSerializedContext(bytes, nullptr).ok());
  // Past the verifier's limit the bytes are refused unread, not asserted on.
  const absl::Span<const uint8_t> huge(bytes.data(), size_t{1} << 31);
  EXPECT_EQ(CheckSerializedContext(huge, nullptr),
            absl::DataLossError("Deserialization failed."));
  VulkanInferenceContext context;
  EXPECT_EQ(context.RestoreDeserialized(huge, env_),
            absl::DataLossError("Deserialization failed."));
}

TEST_F(InferenceContextTest, ProgramWithFingerprintZeroRoundTrips) {
  const BHWC shape(1, 2, 2, 4);
  Difference d(shape);
  absl::Status status;
  std::vector<uint8_t> bytes;
  Build(d.g.graph, S::BUFFER, &status, &bytes);
  ASSERT_TRUE(status.ok()) << status;
  // In place: the model inside keeps its bytes.
  const data::InferenceContext* root = data::GetInferenceContext(bytes.data());
  // The fingerprint must be nonzero; otherwise the replacement below would change nothing.
  const uint64_t old = root->binary_programs()->Get(0)->fingerprint();
  ASSERT_NE(old, 0u);
  std::vector<uint8_t> zero = bytes;
  int replaced = 0;
  // Scans at every 4-byte step and zeroes each 8-byte match in place. The program's fingerprint
  // and the nodes' references to it change together, and nothing else in the buffer is rebuilt.
  for (size_t i = 0; i + 8 <= zero.size(); i += 4) {
    uint64_t value;
    std::memcpy(&value, &zero[i], 8);
    if (value != old) continue;
    std::memset(&zero[i], 0, 8);
    ++replaced;
  }
  // Once in the program, once per node that runs it.
  ASSERT_GE(replaced, 2);
  // Confirms the program table itself now reads zero, not only some node reference.
  ASSERT_EQ(data::GetInferenceContext(zero.data())
                ->binary_programs()
                ->Get(0)
                ->fingerprint(),
            0u);
  VulkanInferenceContext restored;
  const absl::Status status_zero = restored.RestoreDeserialized(zero, env_);
  // Zero must work as an ordinary fingerprint: the restored nodes still find their program.
  ASSERT_TRUE(status_zero.ok()) << status_zero;
  ExpectDifferences(&restored, d, shape);
}

TEST_F(InferenceContextTest, UnsignedArgumentsAreBuiltButNotStored) {
  const BHWC shape(1, 2, 2, 4);
  Difference d(shape);
  CreateGpuModelInfo info;
  info.storage_type = S::BUFFER;
  for (bool store : {true, false}) {
    GpuModel model;
    ASSERT_TRUE(GraphToGpuModel(d.g.graph, info, gpu(), MakeSelector().get(),
                                &model)
                    .ok());
    // Adds an unsigned argument to the first node's operation before the context is built from the
    // model.
    model.nodes[0].gpu_operation->args_.AddUint("unused", 3);
    VulkanInferenceContext context;
    std::vector<uint8_t> bytes;
    const absl::Status status =
        context.InitFromGpuModel(info, &model, env_, store ? &bytes : nullptr);
    if (store) {
      EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition)
          << status;
      EXPECT_TRUE(bytes.empty());
    } else {
      EXPECT_TRUE(status.ok()) << status;
    }
  }
}

TEST_F(InferenceContextTest, DispatchBeyondTheDeviceLimitsNamesTheNode) {
  // A 64x64 tensor needs more than one work group per dispatch, so a count limit of 1 cannot be
  // met.
  const BHWC shape(1, 64, 64, 4);
  Difference d(shape);
  absl::Status status;
  std::vector<uint8_t> bytes;
  Build(d.g.graph, S::BUFFER, &status, &bytes);
  ASSERT_TRUE(status.ok()) << status;
  // The limits are lowered only after the first build has stored its bytes. The second build and
  // the checks below are expected to see the lowered limits.
  for (uint32_t& count : env_->device.gpu_info.vulkan_info
                             .max_compute_work_group_count) {
    count = 1;
  }
  // No kernel for the node fits: refused when it is chosen.
  Build(d.g.graph, S::BUFFER, &status);
  // A fresh build fails with ResourceExhausted, and the message names both the limit and the
  // "lstm" operation.
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("work-group count"));
  EXPECT_THAT(std::string(status.message()), HasSubstr("lstm"));
  // The stored model, from its description alone, before anything is made.
  status = CheckSerializedContext(bytes, &gpu());
  // The stored model is checked from its recorded work-group counts alone, and the message names
  // node 0 and its operation.
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Serialized node 0 (lstm 0): work-group count"));
  VulkanInferenceContext restored;
  status = restored.RestoreDeserialized(bytes, env_);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(status.message()), HasSubstr("work-group count"));
  // A restore refused by this check leaves the context without nodes.
  EXPECT_TRUE(restored.nodes().empty());
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
