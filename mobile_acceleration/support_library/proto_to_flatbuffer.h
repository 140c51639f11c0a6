/*
 * Declares the proto-to-flatbuffer converters: the entry point for a whole Acceleration, plus one
 * function per settings message. Each one writes into a builder the caller owns and returns the
 * offset of the table it created, so the converters can be combined when assembling a larger
 * table.
 */
#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_PROTO_TO_FLATBUFFER_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_PROTO_TO_FLATBUFFER_H_

#include "compat/tflite/schema/configuration_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "mobile_acceleration/support_library/acceleration.pb.h"

namespace acceleration {

// Builds the runtime's ComputeSettings table for `acceleration` in `builder`
// (without finishing the buffer) and returns a pointer to it, valid while the
// builder lives and nothing more is added to it. Absent sub-messages are
// converted from their defaults.
const tflite::ComputeSettings* AccelerationProtoToTfliteFlatbuffer(
    flatbuffers::FlatBufferBuilder& builder, const Acceleration& acceleration);

// Converts every delegate sub-message, set or not, and nests the results.
flatbuffers::Offset<tflite::TFLiteSettings> ConvertTfliteSettings(
    flatbuffers::FlatBufferBuilder& builder, const TFLiteSettings& settings);
// Clamps both NNAPI enums to [0, 3] and always writes the robelt flag as false.
flatbuffers::Offset<tflite::NNAPISettings> ConvertNNAPISettings(
    flatbuffers::FlatBufferBuilder& builder,
    const NNAPIDelegateSettings& settings);
flatbuffers::Offset<tflite::GPUSettings> ConvertGpuSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const GPUDelegateSettings& settings);
// Ignores `settings`; the table is always built from fixed zero and false values.
flatbuffers::Offset<tflite::HexagonSettings> ConvertHexagonSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const HexagonDelegateSettings& settings);
flatbuffers::Offset<tflite::XNNPackSettings> ConvertXNNPackSettings(
    flatbuffers::FlatBufferBuilder& builder, const XNNPackSettings& settings);
// Logs an error for an unknown devices value and writes DEVICES_ALL.
flatbuffers::Offset<tflite::CoreMLSettings> ConvertCoreMLSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const CoreMLDelegateSettings& settings);
// Leaves the device spec, power configs, model token and public id absent when unset, but always
// writes hardware_cluster_ids.
flatbuffers::Offset<tflite::NimbaltSettings> ConvertNimbaltSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const NimbaltDelegateSettings& settings);
// Omits device_paths when the list is empty.
flatbuffers::Offset<tflite::NimbaltDeviceSpec> ConvertNimbaltDeviceSpec(
    flatbuffers::FlatBufferBuilder& builder,
    const NimbaltDelegateDeviceSpec& spec);
flatbuffers::Offset<tflite::SibrethSettings> ConvertSibrethSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const SibrethDelegateSettings& settings);
flatbuffers::Offset<tflite::FallbackSettings> ConvertFallbackSettings(
    flatbuffers::FlatBufferBuilder& builder, const FallbackSettings& settings);
flatbuffers::Offset<tflite::StableDelegateLoaderSettings>
ConvertStableDelegateLoaderSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const StableDelegateLoaderSettings& settings);
// Clamps priority to [0, 3] and copies extension_data byte for byte when it is set.
flatbuffers::Offset<tflite::TavoroNimbaltSettings> ConvertTavoroNimbaltSettings(
    flatbuffers::FlatBufferBuilder& builder,
    const TavoroNimbaltSettings& settings);
flatbuffers::Offset<tflite::CompilationCachingSettings>
ConvertCompilationCachingSettings(flatbuffers::FlatBufferBuilder& builder,
                                  const CompilationCachingSettings& settings);

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_PROTO_TO_FLATBUFFER_H_
