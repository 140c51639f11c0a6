// Times the inference calculator's steps on the machine's Vulkan device with
// the adapted person segmenter (257x257 input): Open from the TFLite file
// and from its stored form (file read, model and copiers), and Process on a
// 512x288 image in images mode (input copy, model, output image) and in
// tensors mode (input copy, model, read-back), whole as the calculator
// submits it and split into its steps, each submitted and waited for alone.
//
// Usage: sorvane_pelkar_calculator_benchmark [frames]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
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

// Takes the vector by value, so sorting leaves the caller's samples untouched. For an even count
// it picks the upper of the two middle values: with 4 samples it takes index 2. An empty vector
// yields 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Pushes a sample only when f succeeds, so on error the vector is one shorter and the error
// propagates. The span covers whatever f waits for, so submit-and-wait steps measure until GPU
// completion.
template <typename F>
absl::Status Timed(std::vector<double>* ms, F&& f) {
  const absl::Time start = absl::Now();
  RETURN_IF_ERROR(f());
  ms->push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
  return absl::OkStatus();
}

// A missing or unreadable file yields an empty string; nothing is reported here.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The model with the calculator's copiers, as Open leaves them.
struct Opened {
  // The optionals let Opened be default-constructed before anything exists. MakeCopiers reads
  // model, so model must be set before it is called.
  std::optional<PelkarModel> model;
  std::optional<InputCopier> input_copier;
  std::optional<OutputCopier> output_copier;
};

// Builds the copiers the way the calculator's Open does, from the model's tensors in input_ids and
// output_ids order. Any failed lookup or Create returns early, which can leave input_copier set
// without output_copier.
absl::Status MakeCopiers(orvanta::VulkanService& service,
                         orvanta::VulkanTaskResourcePool& pool,
                         Opened* opened) {
  VulkanInferenceContext& inference = opened->model->inference_context();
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
                   InputCopier::Create(service, pool, inputs));
  opened->input_copier.emplace(std::move(input_copier));
  ASSIGN_OR_RETURN(OutputCopier output_copier,
                   OutputCopier::Create(service, pool, outputs));
  opened->output_copier.emplace(std::move(output_copier));
  return absl::OkStatus();
}

absl::Status Main(int frames) {
  const std::string tflite_path = ORV_PERSON_SEGMENTER_MODEL;
  orvanta::VulkanContextBuilder builder;
  // Must run before Build, so the built context carries what the engine asks of the builder.
  RETURN_IF_ERROR(PelkarModel::EnablePelkarSupportInBuilder(&builder));
  ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanContext> context,
                   builder.Build());
  ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanService> service,
                   orvanta::VulkanService::Create(*context));
  // Allows 30 resource holders, the same bound the calculator's Open uses.
  orvanta::VulkanTaskResourcePool pool(*context, 30);
  tflite::ops::builtin::BuiltinOpResolver resolver;

  // Each call re-reads and re-parses the TFLite file, so the timed Open includes the file read and
  // parsing, not only model creation.
  const auto open_tflite = [&](Opened* opened) -> absl::Status {
    const std::string bytes = ReadFile(tflite_path);
    auto tflite =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    if (tflite == nullptr) return absl::NotFoundError(tflite_path);
    ASSIGN_OR_RETURN(PelkarModel model,
                     PelkarModel::Create(*service, *tflite, resolver,
                                         CalculationsPrecision::F32));
    opened->model.emplace(std::move(model));
    return MakeCopiers(*service, pool, opened);
  };
  std::string stored_path;
  size_t stored_size = 0;
  {
    const std::string bytes = ReadFile(tflite_path);
    auto tflite =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    if (tflite == nullptr) return absl::NotFoundError(tflite_path);
    // Used only to produce the serialized bytes, untimed; it is destroyed at the end of this
    // block, and stored_size is kept for the report.
    PelkarModel for_storing(*service);
    std::vector<uint8_t> stored;
    RETURN_IF_ERROR(for_storing.InitializeInferenceContext(
        *tflite, resolver, CalculationsPrecision::F32, &stored));
    // Falls back to /tmp when TMPDIR is unset.
    const char* tmp = std::getenv("TMPDIR");
    stored_path = std::string(tmp != nullptr ? tmp : "/tmp") +
                  "/pelkar_calculator_benchmark_model.bin";
    std::ofstream(stored_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stored.data()),
               static_cast<std::streamsize>(stored.size()));
    stored_size = stored.size();
  }
  // As with open_tflite, the timed Open includes reading the stored file.
  const auto open_stored = [&](Opened* opened) -> absl::Status {
    const std::string bytes = ReadFile(stored_path);
    ASSIGN_OR_RETURN(
        PelkarModel model,
        PelkarModel::Create(
            *service,
            absl::MakeConstSpan(reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size())));
    opened->model.emplace(std::move(model));
    return MakeCopiers(*service, pool, opened);
  };

  constexpr int kOpens = 3;
  std::vector<double> open_tflite_ms, open_stored_ms;
  // Each Opened is destroyed at the end of its iteration, so the TFLite-opened models never
  // coexist.
  for (int i = 0; i < kOpens; ++i) {
    Opened opened;
    RETURN_IF_ERROR(
        Timed(&open_tflite_ms, [&] { return open_tflite(&opened); }));
  }
  // The last model opened from the stored form runs the frames.
  auto stored_model = std::make_unique<Opened>();
  for (int i = 0; i < kOpens; ++i) {
    // Replacing the pointer destroys the previous model before the next Open, so only the last one
    // remains to run the frames.
    stored_model = std::make_unique<Opened>();
    RETURN_IF_ERROR(Timed(&open_stored_ms,
                          [&] { return open_stored(stored_model.get()); }));
  }
  Opened& opened = *stored_model;
  // The file is no longer needed here: each Open read it fully into a string before creating the
  // model.
  std::remove(stored_path.c_str());

  PelkarModel& model = *opened.model;
  VulkanInferenceContext& inference = model.inference_context();
  // The source image is never written, so the timings do not depend on its content.
  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanImage> image,
      service->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                           vk::ImageUsageFlagBits::eSampled |
                               vk::ImageUsageFlagBits::eStorage,
                           512, 288, vk::Format::eR8G8B8A8Unorm));
  orvanta::VulkanTaskRunner& runner = service->GetTaskRunner();
  const uint32_t family =
      context->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute);
  // Each call wraps the same recorded command buffer in a fresh task, because submitting moves the
  // task into the runner.
  const auto model_task = [&] {
    return orvanta::VulkanTask(model.command_buffer(), family);
  };
  // Reads every output tensor to the CPU and discards it, as tensors mode does. The calculator's
  // later copy into framework tensors is not included.
  const auto read_back = [&]() -> absl::Status {
    for (ValueId id : inference.output_ids()) {
      TensorFloat32 read;
      RETURN_IF_ERROR(inference.GetOutputTensor(id, &read));
    }
    return absl::OkStatus();
  };

  std::vector<double> images_ms, tensors_ms, in_ms, model_ms, out_ms, read_ms;
  // Each submission has a batch of its own, as each Process call has.
  const auto new_batch =
      [&]() -> absl::StatusOr<std::unique_ptr<orvanta::VulkanBatch>> {
    ASSIGN_OR_RETURN(auto holder,
                     orvanta::AllocateResourceHolder(*service, pool));
    return std::make_unique<orvanta::VulkanBatch>(*context, std::move(holder));
  };
  // Each frame adds one sample to each of the six vectors, so every median is over `frames`
  // values.
  for (int f = 0; f < frames; ++f) {
    // Whole, as Process submits: the model waited for, then the output copy
    // (waited for here, as the next user of the image would).
    RETURN_IF_ERROR(Timed(&images_ms, [&]() -> absl::Status {
      ASSIGN_OR_RETURN(const auto batch, new_batch());
      ASSIGN_OR_RETURN(orvanta::VulkanTask in,
                       opened.input_copier->Copy(*batch, {image}));
      std::vector<std::shared_ptr<orvanta::VulkanImage>> images;
      ASSIGN_OR_RETURN(orvanta::VulkanTask out,
                       opened.output_copier->Copy(*batch, &images));
      // The input copy is not waited for. The model's submit-and-wait after it covers both,
      // because the calculator relies on the queue running work in submission order.
      RETURN_IF_ERROR(runner.SubmitTask(std::move(in)));
      RETURN_IF_ERROR(runner.SubmitTaskAndWait(model_task()));
      // Process itself submits the output copy without waiting; here it is waited for, so the
      // image is ready as its next user would need.
      return runner.SubmitTaskAndWait(std::move(out));
    }));
    RETURN_IF_ERROR(Timed(&tensors_ms, [&]() -> absl::Status {
      ASSIGN_OR_RETURN(const auto batch, new_batch());
      ASSIGN_OR_RETURN(orvanta::VulkanTask in,
                       opened.input_copier->Copy(*batch, {image}));
      RETURN_IF_ERROR(runner.SubmitTask(std::move(in)));
      RETURN_IF_ERROR(runner.SubmitTaskAndWait(model_task()));
      return read_back();
    }));
    // The steps alone.
    RETURN_IF_ERROR(Timed(&in_ms, [&]() -> absl::Status {
      ASSIGN_OR_RETURN(const auto batch, new_batch());
      ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                       opened.input_copier->Copy(*batch, {image}));
      return runner.SubmitTaskAndWait(std::move(task));
    }));
    // Reruns the model on whatever the earlier input copies left in its inputs.
    RETURN_IF_ERROR(Timed(
        &model_ms, [&] { return runner.SubmitTaskAndWait(model_task()); }));
    RETURN_IF_ERROR(Timed(&out_ms, [&]() -> absl::Status {
      ASSIGN_OR_RETURN(const auto batch, new_batch());
      std::vector<std::shared_ptr<orvanta::VulkanImage>> images;
      ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                       opened.output_copier->Copy(*batch, &images));
      return runner.SubmitTaskAndWait(std::move(task));
    }));
    // Reads back the outputs of the most recent model run.
    RETURN_IF_ERROR(Timed(&read_ms, read_back));
  }
  // Ensures any task submitted without a wait has reached the GPU before the objects it uses are
  // destroyed.
  RETURN_IF_ERROR(runner.FlushTasks());

  std::printf(
      "Open (median of %d): from the TFLite model %.1f ms, from the "
      "serialized model %.1f ms (%zu bytes)\n",
      kOpens, Median(open_tflite_ms), Median(open_stored_ms), stored_size);
  // The copy total is a sum of medians, so it need not equal the whole time minus the model
  // median.
  std::printf(
      "Process, images mode (median of %d frames, 512x288 in, "
      "257x257 model, its output image): %.2f ms; copies %.2f ms "
      "(input %.2f, output image %.2f), model %.2f ms\n",
      frames, Median(images_ms), Median(in_ms) + Median(out_ms), Median(in_ms),
      Median(out_ms), Median(model_ms));
  std::printf(
      "Process, tensors mode (median of %d frames): %.2f ms; copies "
      "%.2f ms (input %.2f, read-back %.2f), model %.2f ms\n",
      frames, Median(tensors_ms), Median(in_ms) + Median(read_ms),
      Median(in_ms), Median(read_ms), Median(model_ms));
  return absl::OkStatus();
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1, since atoi gives 0 for text; with no
  // argument, 10 frames run.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const absl::Status status = sorvane::pelkar::Main(frames);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
