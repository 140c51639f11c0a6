// Times the inference calculator's steps on the machine's Vulkan device with
// the adapted person segmenter: model creation from the TFLite file and from
// its stored form, and per frame (a 512x288 image) the input copy, the
// model, and the output copy (images) or the read-back (tensors).
//
// Usage: sorvane_pelkar_calculator_benchmark [frames]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "sorvane/pelkar/orvanta/io_copiers.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

template <typename F>
absl::Status Timed(std::vector<double>* ms, F&& f) {
  const absl::Time start = absl::Now();
  RETURN_IF_ERROR(f());
  ms->push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
  return absl::OkStatus();
}

absl::Status Main(int frames) {
  std::ifstream file(ORV_PERSON_SEGMENTER_MODEL, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(file), {});
  auto tflite = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(),
                                                         bytes.size());
  if (tflite == nullptr) return absl::NotFoundError(ORV_PERSON_SEGMENTER_MODEL);
  tflite::ops::builtin::BuiltinOpResolver resolver;

  orvanta::VulkanContextBuilder builder;
  RETURN_IF_ERROR(PelkarModel::EnablePelkarSupportInBuilder(&builder));
  ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanContext> context,
                   builder.Build());
  ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanService> service,
                   orvanta::VulkanService::Create(*context));

  std::vector<uint8_t> stored;
  {
    PelkarModel for_storing(*service);
    RETURN_IF_ERROR(for_storing.InitializeInferenceContext(
        *tflite, resolver, CalculationsPrecision::F32, &stored));
  }
  std::vector<double> open_tflite, open_stored;
  std::optional<PelkarModel> model;
  RETURN_IF_ERROR(Timed(&open_tflite, [&] {
    return PelkarModel::Create(*service, *tflite, resolver,
                               CalculationsPrecision::F32)
        .status();
  }));
  RETURN_IF_ERROR(Timed(&open_stored, [&]() -> absl::Status {
    ASSIGN_OR_RETURN(PelkarModel made, PelkarModel::Create(*service, stored));
    model.emplace(std::move(made));
    return absl::OkStatus();
  }));

  orvanta::VulkanTaskResourcePool pool(*context, 30);
  VulkanInferenceContext& inference = model->inference_context();
  std::vector<VulkanSpatialTensor*> inputs, outputs;
  for (ValueId id : inference.input_ids()) {
    ASSIGN_OR_RETURN(VulkanSpatialTensor * t, inference.GetTensor(id));
    inputs.push_back(t);
  }
  for (ValueId id : inference.output_ids()) {
    ASSIGN_OR_RETURN(VulkanSpatialTensor * t, inference.GetTensor(id));
    outputs.push_back(t);
  }
  ASSIGN_OR_RETURN(InputCopier input_copier,
                   InputCopier::Create(*service, pool, inputs));
  ASSIGN_OR_RETURN(OutputCopier output_copier,
                   OutputCopier::Create(*service, pool, outputs));
  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanImage> image,
      service->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                           vk::ImageUsageFlagBits::eSampled |
                               vk::ImageUsageFlagBits::eStorage,
                           512, 288, vk::Format::eR8G8B8A8Unorm));
  orvanta::VulkanTaskRunner& runner = service->GetTaskRunner();
  const uint32_t family =
      context->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute);

  std::vector<double> in_ms, model_ms, out_ms, read_ms;
  for (int f = 0; f < frames; ++f) {
    orvanta::VulkanBatch batch(*context, orvanta::AllocateResourceHolder(
                                             *service, pool).value());
    RETURN_IF_ERROR(Timed(&in_ms, [&]() -> absl::Status {
      ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                       input_copier.Copy(batch, {image}));
      return runner.SubmitTaskAndWait(std::move(task));
    }));
    RETURN_IF_ERROR(Timed(&model_ms, [&] {
      return runner.SubmitTaskAndWait(
          orvanta::VulkanTask(model->command_buffer(), family));
    }));
    RETURN_IF_ERROR(Timed(&out_ms, [&]() -> absl::Status {
      std::vector<std::shared_ptr<orvanta::VulkanImage>> images;
      ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                       output_copier.Copy(batch, &images));
      return runner.SubmitTaskAndWait(std::move(task));
    }));
    RETURN_IF_ERROR(Timed(&read_ms, [&]() -> absl::Status {
      for (ValueId id : inference.output_ids()) {
        TensorFloat32 read;
        RETURN_IF_ERROR(inference.GetOutputTensor(id, &read));
      }
      return absl::OkStatus();
    }));
  }
  std::printf("open from TFLite %.1f ms, from the stored model %.1f ms "
              "(%zu bytes)\n",
              open_tflite[0], open_stored[0], stored.size());
  std::printf("median of %d frames: input copy %.2f ms, model %.2f ms, "
              "output copy %.2f ms, read-back %.2f ms\n",
              frames, Median(in_ms), Median(model_ms), Median(out_ms),
              Median(read_ms));
  std::printf("images mode %.2f ms, tensors mode %.2f ms\n",
              Median(in_ms) + Median(model_ms) + Median(out_ms),
              Median(in_ms) + Median(model_ms) + Median(read_ms));
  return absl::OkStatus();
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const absl::Status status = sorvane::pelkar::Main(frames);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
