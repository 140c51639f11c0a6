/*
 * Builds one node's GLSL compute shader from its compile state. Build registers the node's
 * objects, shared variables, parameters, numbered inputs and outputs, and the three workload
 * bounds with an ObjectAccessor and a VariableAccessor. It then assembles the body of main(): the
 * gid line, an optional bounds check, the input loads, the node's source, and the automatic output
 * stores. Two '$' preprocessor passes rewrite the placeholders: objects first, leaving the rest,
 * then variables, which must match everything left over. The declarations the accessors gathered
 * go in front, and the result is packed into a ShaderCode.
 */
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "delegates/gpu/vulkan/compiler/object_accessor.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// A vec4 at the precision of a float16 object: the arithmetic itself is
// float32 whatever the precision qualifier.
constexpr char kRoundToHalf[] =
    "#define RoundToHalf(v) vec4(unpackHalf2x16(packHalf2x16((v).xy)), "
    "unpackHalf2x16(packHalf2x16((v).zw)))\n";

// Any type other than TEXTURE reads as "buffer". This is only called after AddObject has checked
// that the type is TEXTURE or BUFFER.
const char* KindName(ObjectType type) {
  return type == ObjectType::TEXTURE ? "texture" : "buffer";
}

// Refuses what would otherwise reach the GLSL compiler as marker text.
absl::Status AddObject(const std::string& name, Object object,
                       ObjectAccessor* objects) {
  // The checks run in order: object type, then GLSL element type, then duplicate name. Each error
  // names the object so the caller can tell which one was refused.
  if (object.object_type != ObjectType::TEXTURE &&
      object.object_type != ObjectType::BUFFER) {
    return absl::InvalidArgumentError(
        absl::StrCat("Object \"", name, "\" has no object type"));
  }
  // The message gives the data type both by name and as its numeric value.
  if (!HasGlslType(object)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Object \"", name, "\" has data type ", ToString(object.data_type),
        " (", static_cast<int>(object.data_type), "), which no GLSL ",
        KindName(object.object_type), " holds"));
  }
  // The object is moved into the accessor here. A false return means the name is already
  // registered.
  if (!objects->AddObject(name, std::move(object))) {
    return absl::AlreadyExistsError(absl::StrCat("Object \"", name, "\""));
  }
  return absl::OkStatus();
}

// An empty variable-length vector is refused before it reaches the accessor.
absl::Status AddUniformParameter(Variable&& parameter,
                                 VariableAccessor* variables) {
  if (variables->IsEmptyVariableLength(parameter)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Empty uniform vector value \"", parameter.name, "\""));
  }
  // The name is copied because the parameter is moved on the next line, and the error message
  // still needs it.
  const std::string name = parameter.name;
  if (!variables->AddUniformParameter(std::move(parameter))) {
    return absl::AlreadyExistsError(
        absl::StrCat("Uniform parameter \"", name, "\""));
  }
  return absl::OkStatus();
}

}  // namespace

// Only the vendor is kept from gpu_info, and it is used only to pass the Mali flag to each
// ObjectAccessor.
ShaderCodegen::ShaderCodegen(const CompilationOptions& options,
                             const GpuInfo& gpu_info)
    : options_(options), gpu_type_(gpu_info.vendor) {}

// attr is taken by value so that its objects, inputs, outputs and node indices can be moved out.
// Each failure returns at once, and shader_code is assigned only at the very end.
absl::Status ShaderCodegen::Build(CompiledNodeAttributes attr,
                                  ShaderCode* shader_code) const {
  VariableAccessor variable_accessor(options_.inline_parameters,
                                     options_.push_constant_parameters);
  // At half precision a float32 graph input reads, and a float16 image
  // holds, the float16 value every other road to it holds.
  ObjectAccessor object_accessor(
      gpu_type_ == GpuVendor::kMali, options_.sampler_textures,
      &variable_accessor, /*half_precision=*/options_.allow_precision_loss);
  GeneratedCode& code = attr.code;

  // The node's own objects are registered before the inputs and outputs. A node object named
  // "input_data_0", for instance, makes the first input fail with AlreadyExists.
  for (auto& [name, object] : code.objects) {
    if (absl::Status status =
            AddObject(name, std::move(object), &object_accessor);
        !status.ok()) {
      return status;
    }
  }
  for (Variable& variable : code.shared_variables) {
    const std::string name = variable.name;
    if (!variable_accessor.AddSharedVariable(std::move(variable))) {
      return absl::AlreadyExistsError(
          absl::StrCat("Shared variable \"", name, "\""));
    }
  }
  for (Variable& parameter : code.parameters) {
    if (absl::Status status =
            AddUniformParameter(std::move(parameter), &variable_accessor);
        !status.ok()) {
      return status;
    }
  }
  // Inputs are named by position: three inputs become input_data_0, input_data_1 and input_data_2.
  for (size_t i = 0; i < attr.inputs.size(); ++i) {
    if (absl::Status status =
            AddObject(absl::StrCat("input_data_", i), std::move(attr.inputs[i]),
                      &object_accessor);
        !status.ok()) {
      return status;
    }
  }
  for (size_t i = 0; i < attr.outputs.size(); ++i) {
    const std::string name = absl::StrCat("output_data_", i);
    if (absl::Status status =
            AddObject(name, std::move(attr.outputs[i]), &object_accessor);
        !status.ok()) {
      return status;
    }
    // Padding lanes are zero whatever the code left there (log of a padding
    // zero is -Inf, a fused 1 / x is Inf), for automatic stores and the
    // code's own alike.
    if (i < attr.output_channels.size()) {
      object_accessor.MaskPaddingLanes(name, attr.output_channels[i]);
    }
  }
  // The workload bounds are registered as int32 uniform parameters after the node's own
  // parameters. A node parameter named workload_x therefore makes this step fail with
  // AlreadyExists.
  for (const auto& [name, value] :
       {std::pair<const char*, uint32_t>{"workload_x", code.workload.x},
        {"workload_y", code.workload.y},
        {"workload_z", code.workload.z}}) {
    if (absl::Status status = AddUniformParameter(
            {name, static_cast<int32_t>(value)}, &variable_accessor);
        !status.ok()) {
      return status;
    }
  }

  // The extra 512 bytes leave room for the gid line, the bounds check and the automatic loads and
  // stores.
  std::string main_source_code;
  main_source_code.reserve(code.source_code.size() + 512);
  // With a workload of (4, 5, 6), an invocation at gid.x == 4 returns before any of the node's
  // code runs.
  if (code.shared_variables.empty()) {
    main_source_code.append(
        "\n  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);\n"
        "  if (gid.x >= $workload_x$ || gid.y >= $workload_y$ || "
        "gid.z >= $workload_z$) {\n"
        "    return;\n"
        "  }\n");
  } else {
    // Every invocation must reach the barriers of the shared arrays.
    main_source_code.append(
        "\n  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);\n");
  }
  // Each input i gets a highp vec4 named value_i: zero under DECLARE_ONLY, the input's element at
  // gid under AUTO.
  switch (code.input) {
    case IoMode::DECLARE_ONLY:
      for (size_t i = 0; i < attr.inputs.size(); ++i) {
        absl::StrAppend(&main_source_code, "  highp vec4 value_", i,
                        " = vec4(0);\n");
      }
      break;
    case IoMode::AUTO:
      for (size_t i = 0; i < attr.inputs.size(); ++i) {
        absl::StrAppend(&main_source_code, "  highp vec4 value_", i,
                        " = $input_data_", i, "[gid.x, gid.y, gid.z]$;\n");
      }
      break;
  }
  main_source_code.append(code.source_code);
  // The stores come after the node's source, so whatever that source leaves in value_i is what
  // gets written.
  if (code.output == IoMode::AUTO) {
    for (size_t i = 0; i < attr.outputs.size(); ++i) {
      absl::StrAppend(&main_source_code, "  $output_data_", i,
                      "[gid.x, gid.y, gid.z] = value_", i, "$;\n");
    }
  }

  // Placeholders that are not object elements are kept, so the variable pass can still see them.
  TextPreprocessor object_preprocessor('$', /*keep_unmatched=*/true);
  object_preprocessor.AddRewrite(&object_accessor);
  if (absl::Status status =
          object_preprocessor.Rewrite(main_source_code, &main_source_code);
      !status.ok()) {
    return status;
  }
  // Any placeholder still left after both passes is an error here.
  TextPreprocessor variable_preprocessor('$', /*keep_unmatched=*/false);
  variable_preprocessor.AddRewrite(&variable_accessor);
  if (absl::Status status =
          variable_preprocessor.Rewrite(main_source_code, &main_source_code);
      !status.ok()) {
    return status;
  }
  // The constant declarations are put at the start of main()'s body, ahead of any code that uses
  // them.
  if (options_.inline_parameters) {
    main_source_code = absl::StrCat(variable_accessor.GetConstDeclarations(),
                                    main_source_code);
  }

  // The version and local-size lines are not part of this text. mediump and the RoundToHalf macro
  // appear only when precision loss is allowed.
  std::string source_code = absl::StrCat(
      "layout(std430) buffer;\n", "precision ",
      options_.allow_precision_loss ? "mediump" : "highp", " float;\n",
      options_.allow_precision_loss ? kRoundToHalf : "",
      object_accessor.GetFunctionsDeclarations(), "\n",
      object_accessor.GetObjectDeclarations(), "\n",
      variable_accessor.GetUniformParameterDeclarations(), "\n",
      variable_accessor.GetSharedVariableDeclarations(), "\n",
      "void main() {\n", main_source_code, "}");
  *shader_code =
      ShaderCode(variable_accessor.GetUniformParameters(),
                 object_accessor.GetObjects(), code.workload, code.workgroup,
                 std::move(source_code), std::move(attr.node_indices));
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
