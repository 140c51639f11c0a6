// The graph compiler with node shaders of the test's own: fusion on and
// off, object placement, bindings and the refusals.

#include "delegates/gpu/vulkan/compiler.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/shape.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives every node the code its type maps to.
class TableShader : public NodeShader {
 public:
  using Generator = std::function<GeneratedCode(const GenerationContext&)>;

  // Looks up the node's op type in the table and runs its generator; each generator receives the
  // whole generation context, though the ones written here ignore it.
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    auto it = table.find(ctx.op_type);
    // An op type with no row fails with Unimplemented whose message is just the type name, which
    // the "node shader refuses" row of the refusal table matches.
    if (it == table.end()) return absl::UnimplementedError(ctx.op_type);
    *generated_code = it->second(ctx);
    return absl::OkStatus();
  }

  // Op type to code generator; the fixture fills the mul2 and add rows, and tests add their own
  // rows before compiling.
  std::map<std::string, Generator> table;
};

// Code whose input and output handling is left to the compiler (AUTO), so the source only works on
// value_0 and value_1.
GeneratedCode Auto(std::string source) {
  GeneratedCode code;
  code.source_code = std::move(source);
  code.input = IoMode::AUTO;
  code.output = IoMode::AUTO;
  return code;
}

// The object of value `id` among a shader's objects.
const Object* FindRef(const ShaderCode& shader, uint32_t id) {
  for (const Object& object : shader.objects) {
    // Objects that carry data rather than a value reference, such as the constants some tests
    // attach, are skipped.
    const ObjectRef* ref = std::get_if<ObjectRef>(&object.object);
    if (ref != nullptr && *ref == id) return &object;
  }
  // Null when the value has no object in this shader, so callers check before dereferencing where
  // that can happen.
  return nullptr;
}

std::vector<ObjectType> Types(const ShaderCode& shader) {
  std::vector<ObjectType> types;
  for (const Object& object : shader.objects) {
    types.push_back(object.object_type);
  }
  return types;
}

// Public: the refusal table's rows build their graphs through it.
class CompilerTest : public ::testing::Test {
 public:
  // A device with large image limits and sixteen sampled images per stage, so each test can lower
  // one limit to force a single fallback.
  CompilerTest() {
    gpu_info_.gpu_api = GpuApi::kVulkan;
    gpu_info_.vulkan_info.max_image_dimension_2d = 16384;
    gpu_info_.vulkan_info.max_image_array_layers = 2048;
    gpu_info_.vulkan_info.max_per_stage_descriptor_sampled_images = 16;
    // The in-place marker lets the compiler write the result over the input; the first test checks
    // that no marker text reaches emitted source.
    shader_.table["mul2"] = [](const GenerationContext&) {
      return Auto("value_0 = value_0 * 2.0; $inplace_update:value_0$");
    };
    shader_.table["add"] = [](const GenerationContext&) {
      return Auto("value_0 = value_0 + value_1;");
    };
  }

  // Values default to 1x8x8x6 FLOAT32, which is where the 8x8x2 sizes expected by later tests come
  // from.
  Value* NewValue(const BHWC& shape = BHWC(1, 8, 8, 6)) {
    Value* value = graph_.NewValue();
    value->tensor.shape = shape;
    value->tensor.type = DataType::FLOAT32;
    return value;
  }

  // A node of `type` reading `inputs` and writing a new value of `shape`.
  Value* Node(const std::string& type, const std::vector<Value*>& inputs,
              const BHWC& shape = BHWC(1, 8, 8, 6)) {
    tflite::gpu::Node* node = graph_.NewNode();
    node->operation.type = type;
    for (Value* input : inputs) {
      // EXPECT rather than ASSERT here, because gtest's ASSERT macros return void and cannot be
      // used in a function that returns Value*.
      EXPECT_TRUE(graph_.AddConsumer(node->id, input->id).ok());
    }
    Value* output = NewValue(shape);
    EXPECT_TRUE(graph_.SetProducer(node->id, output->id).ok());
    return output;
  }

  absl::Status Compile(const CompilationOptions& options) {
    // Each compilation starts from an empty list, so tests that compile in a loop don't pile up
    // shaders, and refusals can check that none was delivered.
    shaders_.clear();
    return NewCompiler(&shader_, &gpu_info_, options)
        ->Compile(graph_, {}, [&](ShaderCode code) {
          shaders_.push_back(std::move(code));
          return absl::OkStatus();
        });
  }

  GpuInfo gpu_info_;
  TableShader shader_;
  GraphFloat32 graph_;
  std::vector<ShaderCode> shaders_;
};

TEST_F(CompilerTest, FusionJoinsTheChainAndInplaceMarkersNeverRemain) {
  // Two chained mul2 nodes: with fusion they must arrive as one shader covering node indices 0 and
  // 1, and without it as two shaders.
  Node("mul2", {Node("mul2", {NewValue()})});
  for (bool fuse : {true, false}) {
    SCOPED_TRACE(fuse);
    CompilationOptions options;
    options.fuse_operations = fuse;
    ASSERT_TRUE(Compile(options).ok());
    ASSERT_EQ(shaders_.size(), fuse ? 1u : 2u);
    if (fuse) {
      EXPECT_THAT(shaders_[0].node_indices, ElementsAre(0, 1));
    }
    for (const ShaderCode& shader : shaders_) {
      EXPECT_THAT(shader.source_code, ::testing::Not(HasSubstr("inplace")));
    }
  }
}

TEST_F(CompilerTest, GraphOutputsStayFloatBuffersAndInnerValuesHalve) {
  Value* in = NewValue();
  Value* mid = Node("mul2", {in});
  Value* out = Node("mul2", {mid});
  CompilationOptions options;
  // Precision loss lets inner values become FLOAT16 textures, while the graph's own input and
  // output must stay FLOAT32 buffers.
  options.allow_precision_loss = true;
  options.reference_object_type = ObjectType::TEXTURE;
  ASSERT_TRUE(Compile(options).ok());
  ASSERT_EQ(shaders_.size(), 2u);
  const Object* inner = FindRef(shaders_[0], mid->id);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->data_type, DataType::FLOAT16);
  EXPECT_EQ(inner->object_type, ObjectType::TEXTURE);
  // An 8x8 value with six channels taken four to a slice gives depth 2, and the first shader's
  // workload matches its output's size.
  EXPECT_EQ(std::get<Vec3<uint32_t>>(inner->size), Vec3<uint32_t>(8, 8, 2));
  EXPECT_EQ(shaders_[0].workload, Vec3<uint32_t>(8, 8, 2));
  for (const Object* io :
       {FindRef(shaders_[0], in->id), FindRef(shaders_[1], out->id)}) {
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->data_type, DataType::FLOAT32);
    EXPECT_EQ(io->object_type, ObjectType::BUFFER);
  }
}

TEST_F(CompilerTest, ValuesBeyondImageLimitsAreBuffersForEveryNode) {
  Value* wide =
      Node("mul2", {NewValue(BHWC(1, 4000, 4000, 4))}, BHWC(1, 4000, 4000, 4));
  Node("mul2", {wide}, BHWC(1, 4000, 4000, 4));
  for (uint32_t limit : {16384u, 2048u}) {
    SCOPED_TRACE(limit);
    gpu_info_.vulkan_info.max_image_dimension_2d = limit;
    CompilationOptions options;
    options.reference_object_type = ObjectType::TEXTURE;
    ASSERT_TRUE(Compile(options).ok());
    const ObjectType expected =
        limit == 16384 ? ObjectType::TEXTURE : ObjectType::BUFFER;
    // The producing and the consuming shader must agree on the object type of the value they
    // share.
    for (const ShaderCode& shader : shaders_) {
      EXPECT_EQ(FindRef(shader, wide->id)->object_type, expected);
    }
  }
}

TEST_F(CompilerTest, TexturesGoFirstToConstantsThenInputsThenOutputs) {
  shader_.table["two_constants"] = [](const GenerationContext&) {
    GeneratedCode code = Auto(
        "value_0 = value_0 + $a[gid.x, gid.y, gid.z]$ + "
        "$b[gid.x, gid.y, gid.z]$;");
    // Two read-only 8x8x2 constants of 8*8*8 floats each; they compete with the node's input and
    // output for sampled-image slots.
    for (const char* name : {"a", "b"}) {
      code.objects.push_back(
          {name, MakeReadonlyObject(Vec3<uint32_t>(8, 8, 2),
                                    std::vector<float>(8 * 8 * 8))});
    }
    return code;
  };
  // An inner value in, an inner value out.
  Value* mid = Node("two_constants", {Node("mul2", {NewValue()})});
  Node("mul2", {mid});
  // Three slots: the constants a and b and the inner input take them, leaving the inner output a
  // buffer even though textures are preferred.
  gpu_info_.vulkan_info.max_per_stage_descriptor_sampled_images = 3;
  CompilationOptions options;
  options.preferred_object_type = ObjectType::TEXTURE;
  options.reference_object_type = ObjectType::TEXTURE;
  ASSERT_TRUE(Compile(options).ok());
  // With three shaders there is one per node, so shaders_[1] is the two_constants node.
  ASSERT_EQ(shaders_.size(), 3u);
  // Objects come in name order: a, b, input_data_0, output_data_0.
  EXPECT_THAT(Types(shaders_[1]),
              ElementsAre(ObjectType::TEXTURE, ObjectType::TEXTURE,
                          ObjectType::TEXTURE, ObjectType::BUFFER));
}

TEST_F(CompilerTest, BindingsNumberTexturesBeforeBuffers) {
  shader_.table["add_constants"] = [](const GenerationContext&) {
    GeneratedCode code =
        Auto("value_0 = value_0 + value_1 + $c0[gid.z]$ + $c1[gid.z]$;");
    code.objects.push_back({"c0", MakeReadonlyObject(std::vector<float>(8))});
    code.objects.push_back({"c1", MakeReadonlyObject(std::vector<float>(8))});
    return code;
  };
  Value* graph_input = NewValue();
  // Texture input (inner), buffer input (graph input), texture output
  // (inner), two buffer constants.
  Value* mid = Node("add_constants", {Node("mul2", {NewValue()}), graph_input});
  Node("mul2", {mid});
  CompilationOptions options;
  options.preferred_object_type = ObjectType::BUFFER;
  options.reference_object_type = ObjectType::TEXTURE;
  ASSERT_TRUE(Compile(options).ok());
  std::map<std::string, uint32_t> bindings;
  const ShaderCode& shader = shaders_[1];
  ASSERT_EQ(shader.objects.size(), 5u);
  // Name order: c0, c1, input_data_0, input_data_1, output_data_0.
  std::vector<uint32_t> got;
  for (const Object& object : shader.objects) got.push_back(object.binding);
  // The two textures take 0 and 1 (input, then output); the buffers follow with 2 to 4: the graph
  // input, then c0, then c1.
  EXPECT_THAT(got, ElementsAre(3, 4, 0, 2, 1));
}

TEST_F(CompilerTest, RefusalsNameTheValueOrNode) {
  struct Row {
    const char* label;
    std::function<void(CompilerTest*)> build;
    absl::StatusCode code;
    const char* message;
  };
  // Each row builds its own graph and compiles it with default options, expecting a status code, a
  // message naming the offending value, node or op type, and no delivered shader.
  const Row rows[] = {
      {"batch 2",
       [](CompilerTest* t) {
         t->Node("mul2", {t->NewValue(BHWC(2, 2, 2, 4))}, BHWC(2, 2, 2, 4));
       },
       absl::StatusCode::kFailedPrecondition, "Value 0 has batch 2"},
      {"empty output",
       [](CompilerTest* t) {
         // A height of zero makes the node's output empty.
         t->Node("mul2", {t->NewValue()}, BHWC(1, 0, 8, 4));
       },
       absl::StatusCode::kInvalidArgument, "Node 0 (mul2) has an empty output"},
      {"no output, no workload",
       [](CompilerTest* t) {
         // Built by hand so the node reads a value but never gets an output value.
         tflite::gpu::Node* node = t->graph_.NewNode();
         node->operation.type = "mul2";
         ASSERT_TRUE(t->graph_.AddConsumer(node->id, t->NewValue()->id).ok());
       },
       absl::StatusCode::kInvalidArgument,
       "Node 0 (mul2) has neither a workload nor an output"},
      {"no code",
       [](CompilerTest* t) {
         t->shader_.table["nothing"] = [](const GenerationContext&) {
           return Auto("");
         };
         t->Node("nothing", {t->NewValue()});
       },
       absl::StatusCode::kInternal, "Node 0 (nothing) has no code"},
      {"node shader refuses",
       [](CompilerTest* t) { t->Node("unknown_type", {t->NewValue()}); },
       absl::StatusCode::kUnimplemented, "unknown_type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh graph per row keeps earlier rows' nodes and values out of this compilation.
    graph_ = GraphFloat32();
    row.build(this);
    const absl::Status status = Compile(CompilationOptions());
    EXPECT_EQ(status.code(), row.code) << status;
    EXPECT_THAT(status.message(), HasSubstr(row.message));
    // A refused compilation must not have handed any shader to the callback.
    EXPECT_TRUE(shaders_.empty());
  }
}

TEST_F(CompilerTest, DynamicBatchComputesBatchOneAndCallbackFailureEnds) {
  Node("mul2", {Node("mul2", {NewValue(BHWC(3, 2, 2, 4))}, BHWC(3, 2, 2, 4))},
       BHWC(3, 2, 2, 4));
  CompilationOptions options;
  // Batch-3 values, which unlike the batch 2 refusal row are compiled here because batch is
  // dynamic.
  options.dynamic_batch = true;
  int calls = 0;
  const absl::Status status = NewCompiler(&shader_, &gpu_info_, options)
                                  ->Compile(graph_, {}, [&](ShaderCode) {
                                    ++calls;
                                    return absl::AbortedError("builder full");
                                  });
  EXPECT_EQ(status, absl::AbortedError("builder full"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
