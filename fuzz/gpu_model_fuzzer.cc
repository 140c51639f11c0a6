// A stored inference context as the Vulkan back end restores it: the
// verifier, then the decoding of its model. A model that decodes must store
// again into bytes that decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/pelkar/serialization_generated.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flatbuffers::Verifier verifier(data, size);
  if (!sorvane::pelkar::data::VerifyInferenceContextBuffer(verifier)) return 0;
  const auto* context = sorvane::pelkar::data::GetInferenceContext(data);
  if (context->gpu_model() == nullptr) return 0;
  sorvane::GpuModel model;
  if (!sorvane::Decode(context->gpu_model(), &model).ok()) return 0;
  sorvane::CheckLosslessEncoding(model).IgnoreError();

  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(sorvane::pelkar::data::CreateInferenceContext(
      builder, sorvane::Encode(model, &builder)));
  flatbuffers::Verifier again(builder.GetBufferPointer(), builder.GetSize());
  sorvane::GpuModel stored;
  if (!sorvane::pelkar::data::VerifyInferenceContextBuffer(again) ||
      !sorvane::Decode(
           sorvane::pelkar::data::GetInferenceContext(
               builder.GetBufferPointer())
               ->gpu_model(),
           &stored)
           .ok()) {
    std::abort();
  }
  return 0;
}
