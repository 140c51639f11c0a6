/*
 * Builds and checks stored GPU inference contexts on the lavapipe software device. Both
 * BuildEngineModel and CheckEngineModel begin by calling MakeLavapipeService for a fresh Vulkan
 * context and service, and fail with FailedPrecondition when no device name starts with
 * "llvmpipe". BuildEngineModel parses TensorFlow Lite bytes and has a PelkarModel write the
 * serialized context into a byte vector. CheckEngineModel runs CheckSerializedModel first and only
 * then reads counts and signature fields from the flatbuffer root, which FormatSummary turns into
 * text.
 */
#include "tools/engine_model/engine_model.h"

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/model.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "operations/cpu_op_resolver.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/pelkar/vulkan_wrapper.h"
#include "util/task/status_macros.h"

namespace orvanta::engine_model {

// This is a prefix match, so any device name that begins with "llvmpipe" counts as lavapipe,
// whatever follows it.
bool IsLavapipe(absl::string_view device_name) {
  return absl::StartsWith(device_name, "llvmpipe");
}

namespace {

// A Vulkan service on lavapipe with the engine's extensions, as the build
// makes models on it and the effects pipeline restores them there.
struct LavapipeService {
  std::unique_ptr<VulkanContext> context;
  std::unique_ptr<VulkanService> service;
};

absl::StatusOr<LavapipeService> MakeLavapipeService() {
  VulkanContextBuilder builder;
  // The engine's extensions must be enabled on the builder before Build creates the context, so a
  // failure here stops before any device is chosen.
  RETURN_IF_ERROR(
      sorvane::pelkar::PelkarModel::EnablePelkarSupportInBuilder(&builder));
  // The entry points are the loader's, valid for every device it lists.
  builder.device_selection_function =
      [](absl::Span<const vk::PhysicalDevice> devices)
      -> absl::StatusOr<vk::PhysicalDevice> {
    // The lambda returns the first lavapipe device in the order listed. Only the names of devices
    // it passes over are collected, for the error message, so an empty device list gives an error
    // that names none.
    std::vector<std::string> names;
    for (const vk::PhysicalDevice& device : devices) {
      VkPhysicalDeviceProperties properties = {};
      sorvane::pelkar::vkGetPhysicalDeviceProperties(
          static_cast<VkPhysicalDevice>(device), &properties);
      if (IsLavapipe(properties.deviceName)) return device;
      names.emplace_back(properties.deviceName);
    }
    return absl::FailedPreconditionError(absl::StrCat(
        "Stored engine models are made and checked only on lavapipe; "
        "devices found: ",
        absl::StrJoin(names, ", "), "."));
  };
  // Members are destroyed in reverse order of declaration, so the service goes before the context
  // it was created from.
  LavapipeService lavapipe;
  ASSIGN_OR_RETURN(lavapipe.context, builder.Build());
  ASSIGN_OR_RETURN(lavapipe.service, VulkanService::Create(*lavapipe.context));
  return lavapipe;
}

}  // namespace

absl::StatusOr<std::vector<uint8_t>> BuildEngineModel(
    absl::string_view model_bytes, sorvane::CalculationsPrecision precision) {
  // A null result means the bytes do not parse as a TensorFlow Lite model.
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromBuffer(model_bytes.data(),
                                               model_bytes.size());
  if (model == nullptr) {
    return absl::InvalidArgumentError("Not a TensorFlow Lite model.");
  }
  ASSIGN_OR_RETURN(LavapipeService lavapipe, MakeLavapipeService());
  std::vector<uint8_t> bytes;
  {
    // The inner scope ends the PelkarModel and the resolver before bytes is returned, while
    // lavapipe, which built refers to, still lives.
    sorvane::pelkar::PelkarModel built(*lavapipe.service);
    OpResolver resolver;
    RETURN_IF_ERROR(
        built.InitializeInferenceContext(*model, resolver, precision, &bytes));
  }
  return bytes;
}

absl::StatusOr<EngineModelSummary> CheckEngineModel(
    absl::Span<const uint8_t> bytes) {
  ASSIGN_OR_RETURN(LavapipeService lavapipe, MakeLavapipeService());
  RETURN_IF_ERROR(
      sorvane::pelkar::PelkarModel::CheckSerializedModel(*lavapipe.service,
                                                         bytes));
  // The root is read only after CheckSerializedModel has returned OK; GetInferenceContext reads
  // the buffer as it is, without checking it.
  const sorvane::pelkar::data::InferenceContext* root =
      sorvane::pelkar::data::GetInferenceContext(bytes.data());
  EngineModelSummary summary;
  summary.nodes = root->fingerprints_per_node()->size();
  summary.programs = root->binary_programs()->size();
  summary.bytes = bytes.size();
  summary.format_version = root->signature()->format_version();
  // The device string is optional in the signature, and it stays empty when absent.
  if (root->signature()->gpu_description() != nullptr) {
    summary.gpu_description = root->signature()->gpu_description()->str();
  }
  // The stored number is cast straight to the enum, so a value outside the three known cases is
  // kept and later prints as "unknown".
  summary.precision = static_cast<sorvane::CalculationsPrecision>(
      root->signature()->precision());
  return summary;
}

std::string FormatSummary(const EngineModelSummary& summary) {
  const char* precision = "unknown";
  // A precision outside these three cases leaves the text "unknown" in place.
  switch (summary.precision) {
    case sorvane::CalculationsPrecision::F32:
      precision = "f32";
      break;
    case sorvane::CalculationsPrecision::F32_F16:
      precision = "f32_f16";
      break;
    case sorvane::CalculationsPrecision::F16:
      precision = "f16";
      break;
  }
  // For example, 12 nodes and 5 programs give lines beginning "nodes: 12" and "programs: 5", each
  // ending in a newline.
  return absl::StrCat(
      "nodes: ", summary.nodes, "\nprograms: ", summary.programs,
      "\nbytes: ", summary.bytes, "\nformat version: ", summary.format_version,
      "\ndevice: ", summary.gpu_description, "\nprecision: ", precision, "\n");
}

}  // namespace orvanta::engine_model
