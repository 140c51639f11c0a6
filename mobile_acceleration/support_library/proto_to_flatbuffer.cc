/*
 * Translates an Acceleration protocol buffer into the runtime's ComputeSettings flatbuffer table.
 * AccelerationProtoToTfliteFlatbuffer calls ConvertTfliteSettings, which calls one converter per
 * delegate message; some converters call further ones (NNAPI calls fallback, Nimbalt calls device
 * spec). Each converter writes into the single builder passed down by reference and returns an
 * offset into it. A flatbuffers builder cannot start a table while another one is open, so each
 * converter creates its strings, vectors and sub-tables first and its own table last. Enumerations
 * are remapped by switch, clamped to a range, or cast through by number, depending on the field.
 */
#include "mobile_acceleration/support_library/proto_to_flatbuffer.h"

#include <string>
#include <vector>

#include "compat/log/log.h"

namespace acceleration {
namespace {

// Named values map one to one. Anything else, including NO_EXECUTION_PREFERENCE or an out-of-range
// number such as 9, becomes ANY.
tflite::ExecutionPreference ConvertExecutionPreference(
    ExecutionPreference preference) {
  switch (preference) {
    case LOW_LATENCY:
      return tflite::ExecutionPreference_LOW_LATENCY;
    case LOW_POWER:
      return tflite::ExecutionPreference_LOW_POWER;
    case FORCE_CPU:
      return tflite::ExecutionPreference_FORCE_CPU;
    default:
      return tflite::ExecutionPreference_ANY;
  }
}

// Unlisted values, such as DELEGATE_NONE or a stray 42, are written as Delegate_NONE.
tflite::Delegate ConvertDelegate(Delegate delegate) {
  switch (delegate) {
    case NNAPI:
      return tflite::Delegate_NNAPI;
    case GPU:
      return tflite::Delegate_GPU;
    case HEXAGON:
      return tflite::Delegate_HEXAGON;
    case NIMBALT:
      return tflite::Delegate_NIMBALT;
    case NIMBALT_SIBRETH:
      return tflite::Delegate_NIMBALT_SIBRETH;
    case XNNPACK:
      return tflite::Delegate_XNNPACK;
    case CORE_ML:
      return tflite::Delegate_CORE_ML;
    case ARMNN:
      return tflite::Delegate_ARMNN;
    default:
      return tflite::Delegate_NONE;
  }
}

// `value` when it lies in [0, max], else 0.
template <typename Enum>
Enum ClampedEnum(int value, int max) {
  return static_cast<Enum>(value >= 0 && value <= max ? value : 0);
}

}  // namespace

// The runtime's table still carries the message fields marked deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
flatbuffers::Offset<tflite::NNAPISettings> ConvertNNAPISettings(
    flatbuffers::FlatBufferBuilder& builder,
    const NNAPIDelegateSettings& settings) {
  // All three strings are always created, even when the proto field is empty, so a reader sees
  // empty strings rather than null.
  auto accelerator_name = builder.CreateString(settings.accelerator_name());
  auto cache_directory = builder.CreateString(settings.cache_directory());
  auto model_token = builder.CreateString(settings.model_token());
  // The NNAPI table gets its own fallback sub-table, separate from the one built for
  // TFLiteSettings.
  auto fallback = ConvertFallbackSettings(builder, settings.fallback_settings());
  // The robelt flag is written as false whatever the proto holds. Both NNAPI enums are clamped to
  // [0, 3], so a stored 7 is written as 0, which the tests read as UNDEFINED.
  return tflite::CreateNNAPISettings(
      builder, accelerator_name, cache_directory, model_token,
      ClampedEnum<tflite::NNAPIExecutionPreference>(
          settings.execution_preference(), 3),
      settings.no_of_nnapi_instances_to_cache(), fallback,
      /*allow_nnapi_cpu_on_robelt_10_plus=*/false,
      ClampedEnum<tflite::NNAPIExecutionPriority>(settings.execution_priority(),
                                                  3),
      settings.allow_dynamic_dimensions(),
      settings.allow_fp16_precision_for_fp32(),
      settings.use_burst_computation(), settings.support_library_handle());
}

#pragma GCC diagnostic pop

flatbuffers::Offset<tflite::GPUSettings> ConvertGpuSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const GPUDelegateSettings& settings) {
  auto cache_directory = builder.CreateString(settings.cache_directory());
  auto model_token = builder.CreateString(settings.model_token());
  // Backend and the three priorities are cast by number with no range check. Inference preference
  // is a two-way choice: only SUSTAINED_SPEED maps across, and every other value becomes
  // FAST_SINGLE_ANSWER.
  return tflite::CreateGPUSettings(
      builder, settings.is_precision_loss_allowed(),
      settings.enable_quantized_inference(),
      static_cast<tflite::GPUBackend>(settings.force_backend()),
      static_cast<tflite::GPUInferencePriority>(settings.inference_priority1()),
      static_cast<tflite::GPUInferencePriority>(settings.inference_priority2()),
      static_cast<tflite::GPUInferencePriority>(settings.inference_priority3()),
      settings.inference_preference() == GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED
          ? tflite::GPUInferenceUsage_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED
          : tflite::GPUInferenceUsage_GPU_INFERENCE_PREFERENCE_FAST_SINGLE_ANSWER,
      cache_directory, model_token);
}

flatbuffers::Offset<tflite::HexagonSettings> ConvertHexagonSettings(
    flatbuffers::FlatBufferBuilder& builder, const HexagonDelegateSettings&) {
  // The proto argument is ignored, so every Hexagon table carries zero levels and false flags.
  return tflite::CreateHexagonSettings(builder, /*debug_level=*/0,
                                       /*powersave_level=*/0,
                                       /*print_graph_profile=*/false,
                                       /*print_graph_debug=*/false);
}

flatbuffers::Offset<tflite::XNNPackSettings> ConvertXNNPackSettings(
    flatbuffers::FlatBufferBuilder& builder, const XNNPackSettings& settings) {
  // Flags are cast by number, so any combination of bits passes through unchanged.
  return tflite::CreateXNNPackSettings(
      builder, settings.num_threads(),
      static_cast<tflite::XNNPackFlags>(settings.flags()));
}

flatbuffers::Offset<tflite::CoreMLSettings> ConvertCoreMLSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const CoreMLDelegateSettings& settings) {
  // Starting from DEVICES_ALL means an unrecognised value keeps it once the error is logged.
  auto devices = tflite::CoreMLSettings_::EnabledDevices_DEVICES_ALL;
  switch (settings.enabled_devices()) {
    case CoreMLDelegateSettings::DEVICES_ALL:
      break;
    case CoreMLDelegateSettings::DEVICES_WITH_NEURAL_ENGINE:
      devices = tflite::CoreMLSettings_::EnabledDevices_DEVICES_WITH_NEURAL_ENGINE;
      break;
    default:
      // The log line shows the raw number, for example "Invalid devices enum: 5".
      LOG(ERROR) << "Invalid devices enum: " << settings.enabled_devices();
  }
  return tflite::CreateCoreMLSettings(builder, devices, settings.coreml_version(),
                                      settings.max_delegated_partitions(),
                                      settings.min_nodes_per_partition());
}

flatbuffers::Offset<tflite::NimbaltDeviceSpec> ConvertNimbaltDeviceSpec(
    flatbuffers::FlatBufferBuilder& builder,
    const NimbaltDelegateDeviceSpec& spec) {
  // An offset of 0 makes the generated Create function leave the field out, so a reader gets null.
  flatbuffers::Offset<
      flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
      device_paths = 0;
  // An empty repeated field produces no vector at all, rather than an empty one.
  if (spec.device_paths_size() > 0) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> paths;
    for (const std::string& path : spec.device_paths()) {
      // The strings must exist before the vector that refers to them. They keep the proto's order,
      // so "/dev/a", "/dev/b" read back as indices 0 and 1.
      paths.push_back(builder.CreateString(path));
    }
    device_paths = builder.CreateVector(paths);
  }
  return tflite::CreateNimbaltDeviceSpec(
      builder,
      static_cast<tflite::NimbaltDeviceSpec_::PlatformType>(spec.platform_type()),
      spec.num_chips(), device_paths, spec.chip_family());
}

flatbuffers::Offset<tflite::NimbaltSettings> ConvertNimbaltSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const NimbaltDelegateSettings& settings) {
  flatbuffers::Offset<
      flatbuffers::Vector<flatbuffers::Offset<tflite::NimbaltInactivePowerConfig>>>
      inactive_power_configs = 0;
  // As with device paths, an empty list leaves the field absent. Each config table is finished
  // before the next one starts, then all of them are gathered into the vector in order.
  if (settings.inactive_power_configs_size() > 0) {
    std::vector<flatbuffers::Offset<tflite::NimbaltInactivePowerConfig>> configs;
    for (const auto& config : settings.inactive_power_configs()) {
      configs.push_back(tflite::CreateNimbaltInactivePowerConfig(
          builder,
          static_cast<tflite::NimbaltPowerState>(config.inactive_power_state()),
          config.inactive_timeout_us()));
    }
    inactive_power_configs = builder.CreateVector(configs);
  }
  flatbuffers::Offset<tflite::NimbaltDeviceSpec> device_spec = 0;
  // The device spec is written only when the message is set; otherwise the field stays absent.
  if (settings.has_nimbalt_device_spec()) {
    device_spec = ConvertNimbaltDeviceSpec(builder, settings.nimbalt_device_spec());
  }
  flatbuffers::Offset<flatbuffers::String> model_token = 0;
  // Presence decides here, not emptiness, so a set but empty token yields an empty string.
  if (settings.has_model_token()) {
    model_token = builder.CreateString(settings.model_token());
  }
  // Unlike the other vectors, this one is always written, even when empty. The repeated field is
  // copied in order, so [3, 1] stays [3, 1].
  auto hardware_cluster_ids = builder.CreateVector(
      std::vector<int32_t>(settings.hardware_cluster_ids().begin(),
                           settings.hardware_cluster_ids().end()));
  flatbuffers::Offset<flatbuffers::String> public_model_id = 0;
  if (settings.has_public_model_id()) {
    public_model_id = builder.CreateString(settings.public_model_id());
  }
  // Power state, truncation type, QoS class and backend choice are cast by number with no range
  // check.
  return tflite::CreateNimbaltSettings(
      builder,
      static_cast<tflite::NimbaltPowerState>(settings.inference_power_state()),
      inactive_power_configs, settings.inference_priority(), device_spec,
      model_token,
      static_cast<tflite::NimbaltSettings_::FloatTruncationType>(
          settings.float_truncation_type()),
      static_cast<tflite::NimbaltSettings_::QosClass>(settings.qos_class()),
      hardware_cluster_ids, public_model_id,
      static_cast<tflite::NimbaltSettings_::UseLayerIrTgcBackend>(
          settings.use_layer_ir_tgc_backend()));
}

flatbuffers::Offset<tflite::SibrethSettings> ConvertSibrethSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const SibrethDelegateSettings& settings) {
  // The device string is always created, even when empty.
  auto device = builder.CreateString(settings.device());
  return tflite::CreateSibrethSettings(
      builder, device,
      static_cast<tflite::SibrethSettings_::Performance>(settings.performance()),
      settings.usb_always_dfu(), settings.usb_max_bulk_in_queue_length());
}

flatbuffers::Offset<tflite::FallbackSettings> ConvertFallbackSettings(
    flatbuffers::FlatBufferBuilder& builder, const FallbackSettings& settings) {
  return tflite::CreateFallbackSettings(
      builder, settings.allow_automatic_fallback_on_compilation_error(),
      settings.allow_automatic_fallback_on_execution_error());
}

flatbuffers::Offset<tflite::StableDelegateLoaderSettings>
ConvertStableDelegateLoaderSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const StableDelegateLoaderSettings& settings) {
  auto delegate_path = builder.CreateString(settings.delegate_path());
  auto delegate_name = builder.CreateString(settings.delegate_name());
  return tflite::CreateStableDelegateLoaderSettings(builder, delegate_path,
                                                    delegate_name);
}

flatbuffers::Offset<tflite::TavoroNimbaltSettings> ConvertTavoroNimbaltSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const TavoroNimbaltSettings& settings) {
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> extension_data = 0;
  // The bytes are copied verbatim as a uint8 vector of the same length; a two-byte field gives
  // size 2. When the field is unset it is left absent.
  if (settings.has_extension_data()) {
    extension_data = builder.CreateVector(
        reinterpret_cast<const uint8_t*>(settings.extension_data().data()),
        settings.extension_data().size());
  }
  auto model_identifier = builder.CreateString(settings.model_identifier());
  // Priority is clamped to [0, 3]. The two TriState fields are cast by number.
  return tflite::CreateTavoroNimbaltSettings(
      builder, settings.log_verbosity(), settings.enable_tracing(),
      ClampedEnum<tflite::TavoroNimbaltSettings_::Priority>(settings.priority(),
                                                            3),
      extension_data, model_identifier, settings.use_async_api(),
      settings.delegate_should_manage_cache_for_inputs(),
      settings.delegate_should_manage_cache_for_outputs(),
      static_cast<tflite::TavoroNimbaltSettings_::TriState>(
          settings.prefer_cache_coherency_for_inputs()),
      static_cast<tflite::TavoroNimbaltSettings_::TriState>(
          settings.prefer_cache_coherency_for_outputs()),
      settings.allow_fp16_precision_for_fp32());
}

flatbuffers::Offset<tflite::CompilationCachingSettings>
ConvertCompilationCachingSettings(flatbuffers::FlatBufferBuilder& builder,
                                  const CompilationCachingSettings& settings) {
  auto cache_dir = builder.CreateString(settings.cache_dir());
  auto model_token = builder.CreateString(settings.model_token());
  return tflite::CreateCompilationCachingSettings(builder, cache_dir,
                                                  model_token);
}

// Every sub-message is converted whether or not it is set, so each sub-table is present in the
// output; unset ones carry their default values. All of them are built before CreateTFLiteSettings
// opens the parent table.
flatbuffers::Offset<tflite::TFLiteSettings> ConvertTfliteSettings(
    flatbuffers::FlatBufferBuilder& builder, const TFLiteSettings& settings) {
  auto nnapi = ConvertNNAPISettings(builder, settings.nnapi_settings());
  auto gpu = ConvertGpuSettings(builder, settings.gpu_settings());
  auto hexagon = ConvertHexagonSettings(builder, settings.hexagon_settings());
  auto xnnpack = ConvertXNNPackSettings(builder, settings.xnnpack_settings());
  auto coreml = ConvertCoreMLSettings(builder, settings.coreml_settings());
  // The CPU table is built inline and carries only num_threads.
  auto cpu = tflite::CreateCPUSettings(builder,
                                       settings.cpu_settings().num_threads());
  auto nimbalt = ConvertNimbaltSettings(builder, settings.nimbalt_settings());
  auto sibreth = ConvertSibrethSettings(builder, settings.sibreth_settings());
  auto fallback = ConvertFallbackSettings(builder, settings.fallback_settings());
  auto stable_delegate = ConvertStableDelegateLoaderSettings(
      builder, settings.stable_delegate_loader_settings());
  auto tavoro_nimbalt =
      ConvertTavoroNimbaltSettings(builder, settings.tavoro_nimbalt_settings());
  auto compilation_caching = ConvertCompilationCachingSettings(
      builder, settings.compilation_caching_settings());
  return tflite::CreateTFLiteSettings(
      builder, ConvertDelegate(settings.delegate()), nnapi, gpu, hexagon,
      xnnpack, coreml, cpu, settings.max_delegated_partitions(), nimbalt,
      sibreth, fallback, settings.disable_default_delegates(), stable_delegate,
      tavoro_nimbalt, compilation_caching);
}

const tflite::ComputeSettings* AccelerationProtoToTfliteFlatbuffer(
    flatbuffers::FlatBufferBuilder& builder, const Acceleration& acceleration) {
  // Built before the ComputeSettings table for the same no-nesting reason.
  auto tflite_settings =
      ConvertTfliteSettings(builder, acceleration.tflite_settings());
  const InferenceToUseFor& statistics =
      acceleration.model_identifier_for_statistics();
  auto model_namespace = builder.CreateString(statistics.model_namespace());
  // The model id is taken from the nested model message, and the namespace from its parent.
  auto model_id = builder.CreateString(statistics.model().model_id());
  const auto offset = tflite::CreateComputeSettings(
      builder, ConvertExecutionPreference(acceleration.preference()),
      tflite_settings, model_namespace, model_id);
  // The result points into the builder's current, unfinished buffer at this table's offset. The
  // caller still has to Finish the buffer if it needs a root.
  return flatbuffers::GetTemporaryPointer(builder, offset);
}

}  // namespace acceleration
