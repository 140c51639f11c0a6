// "PelkarInferenceCalculator": runs an engine model on the graph's Vulkan
// device. Each frame's images are resampled into the model's inputs, the
// recorded model is submitted and waited for, and its outputs leave as new
// Vulkan images (OUT_IMAGES, one stream per model output) or as CPU float
// tensors (TENSORS).

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compat/log/log.h"
#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/op_resolver.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"
#include "framework/resource_util.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "sorvane/common/precision.h"
#include "sorvane/pelkar/orvanta/frame_pacer.h"
#include "sorvane/pelkar/orvanta/io_copiers.h"
#include "sorvane/pelkar/orvanta/pelkar_inference_calculator_options.pb.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace sorvane {
namespace pelkar {

using ::orvanta::VulkanImage;
using ::orvanta::api2::Input;
using ::orvanta::api2::Output;
using ::orvanta::api2::SideInput;

// The device has one queue, which runs its work in submission order. A
// frame's consumers (the mask filters and the read-back of the segmentation
// road) record their work only after Process sent the frame's images, while
// the next frame's model is usually ready at once: submitted first, it would
// make the consumers' work, and so the frame, wait for a whole second model,
// and two frames in flight would not overlap their models with the rest of
// the graph. So the next model is submitted once the last frame's output
// copy has finished: the consumers' chain, ending with a task they wait for,
// submits the copy with its own work. Consumers that never wait (a sink)
// leave it buffered until the next model flushes it; the pacer bounds the
// wait for them (frame_pacer.h).

class PelkarInferenceCalculator : public orvanta::api2::Node {
 public:
  static constexpr SideInput<tflite::OpResolver>::Optional kSideInOpResolver{
      "OP_RESOLVER"};
  static constexpr Input<std::shared_ptr<VulkanImage>>::Multiple kInImages{
      "IN_IMAGES"};
  static constexpr Output<std::shared_ptr<VulkanImage>>::Multiple kOutImages{
      "OUT_IMAGES"};
  static constexpr Output<std::vector<orvanta::Tensor>>::Optional kOutTensors{
      "TENSORS"};
  ORV_NODE_INTERFACE(PelkarInferenceCalculator, kSideInOpResolver, kInImages,
                     kOutImages, kOutTensors);

  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    RET_CHECK_OK(
        orvanta::regular_tflite::TfLiteModelLoader::EnableOmbrixAssetRegistry());
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  ~PelkarInferenceCalculator() override {
    // The pool waits for the frames in flight, which must reach the GPU.
    if (pool_ != nullptr) {
      service_->GetTaskRunner().FlushTasks().IgnoreError();
    }
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override;
  absl::Status Process(orvanta::CalculatorContext* cc) override;

 private:
  enum class OutputType { kImages = 0, kTensors = 1 };

  static absl::StatusOr<OutputType> GetOutputType(
      orvanta::CalculatorContext* cc);
  absl::Status InitializeFromModelFile(
      orvanta::CalculatorContext* cc,
      const PelkarInferenceCalculatorOptions::TfLiteModel& options);
  absl::Status InitializeFromSerializedModel(
      const PelkarInferenceCalculatorOptions::SerializedModel& options);
  absl::Status InitializeIOStructures();

  orvanta::VulkanService* service_ = nullptr;
  std::optional<PelkarModel> model_;
  std::optional<InputCopier> input_copier_;
  std::optional<OutputCopier> output_copier_;
  OutputType output_type_ = OutputType::kImages;
  // Notified when the runner released the last frame's output task, that is
  // when the submission holding it finished (images mode).
  std::shared_ptr<absl::Notification> last_outputs_done_;
  FramePacer pacer_;
  // Destroyed first: waits until every frame's tasks have completed.
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
ORV_REGISTER_NODE(PelkarInferenceCalculator);

absl::StatusOr<PelkarInferenceCalculator::OutputType>
PelkarInferenceCalculator::GetOutputType(orvanta::CalculatorContext* cc) {
  const bool images = cc->Outputs().HasTag(kOutImages.Tag());
  const bool tensors = cc->Outputs().HasTag(kOutTensors.Tag());
  if (images && tensors) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "Expected either an \"%s\" or an \"%s\" tag, but both were provided.",
        "OUT_IMAGES", "TENSORS"));
  }
  if (!images && !tensors) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "Expected either an \"%s\" or an \"%s\" tag, but neither was "
        "provided.",
        "OUT_IMAGES", "TENSORS"));
  }
  return tensors ? OutputType::kTensors : OutputType::kImages;
}

absl::Status PelkarInferenceCalculator::Open(orvanta::CalculatorContext* cc) {
  ASSIGN_OR_RETURN(output_type_, GetOutputType(cc));
  service_ = &cc->Service(orvanta::kVulkanService).GetObject();
  pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
      service_->GetContext(), /*max_resource_holders=*/30);
  const auto& options = cc->Options<PelkarInferenceCalculatorOptions>();
  switch (options.model_case()) {
    case PelkarInferenceCalculatorOptions::kTfliteModel:
      RETURN_IF_ERROR(InitializeFromModelFile(cc, options.tflite_model()));
      break;
    case PelkarInferenceCalculatorOptions::kSerializedModel:
      RETURN_IF_ERROR(InitializeFromSerializedModel(options.serialized_model()));
      break;
    default:
      return absl::InvalidArgumentError("A model must be specified.");
  }
  return InitializeIOStructures();
}

absl::Status PelkarInferenceCalculator::InitializeFromModelFile(
    orvanta::CalculatorContext* cc,
    const PelkarInferenceCalculatorOptions::TfLiteModel& options) {
  ASSIGN_OR_RETURN(
      auto model_packet,
      orvanta::regular_tflite::TfLiteModelLoader::LoadFromPath(
          options.model_path()));
  std::optional<tflite::ops::builtin::BuiltinOpResolver> builtin;
  const tflite::OpResolver* resolver = nullptr;
  if (kSideInOpResolver(cc).IsConnected() && !kSideInOpResolver(cc).IsEmpty()) {
    resolver = &*kSideInOpResolver(cc);
  } else {
    resolver = &builtin.emplace();
  }
  const int mode = options.precision_mode();
  CalculationsPrecision precision = CalculationsPrecision::F32;
  if (mode >= 1 && mode <= 3) {
    precision = static_cast<CalculationsPrecision>(mode - 1);
  } else {
    LOG(ERROR) << "Unknown precision mode: " << mode << ", defaulting to F32.";
  }
  ASSIGN_OR_RETURN(PelkarModel model,
                   PelkarModel::Create(*service_, **model_packet, *resolver,
                                       precision));
  model_.reset();
  model_.emplace(std::move(model));
  return absl::OkStatus();
}

absl::Status PelkarInferenceCalculator::InitializeFromSerializedModel(
    const PelkarInferenceCalculatorOptions::SerializedModel& options) {
  std::string bytes;
  RETURN_IF_ERROR(orvanta::GetResourceContents(options.model_path(), &bytes,
                                               /*read_as_binary=*/true));
  ASSIGN_OR_RETURN(
      PelkarModel model,
      PelkarModel::Create(*service_,
                          absl::MakeConstSpan(
                              reinterpret_cast<const uint8_t*>(bytes.data()),
                              bytes.size())));
  model_.reset();
  model_.emplace(std::move(model));
  return absl::OkStatus();
}

absl::Status PelkarInferenceCalculator::InitializeIOStructures() {
  VulkanInferenceContext& context = model_->inference_context();
  std::vector<VulkanSpatialTensor*> inputs;
  for (const ValueId id : context.input_ids()) {
    ASSIGN_OR_RETURN(VulkanSpatialTensor * tensor, context.GetTensor(id));
    inputs.push_back(tensor);
  }
  ASSIGN_OR_RETURN(InputCopier input_copier,
                   InputCopier::Create(*service_, *pool_, std::move(inputs)));
  input_copier_.emplace(std::move(input_copier));
  if (output_type_ == OutputType::kTensors) return absl::OkStatus();
  std::vector<VulkanSpatialTensor*> outputs;
  for (const ValueId id : context.output_ids()) {
    ASSIGN_OR_RETURN(VulkanSpatialTensor * tensor, context.GetTensor(id));
    outputs.push_back(tensor);
  }
  ASSIGN_OR_RETURN(OutputCopier output_copier,
                   OutputCopier::Create(*service_, *pool_, std::move(outputs)));
  output_copier_.emplace(std::move(output_copier));
  return absl::OkStatus();
}

absl::Status PelkarInferenceCalculator::Process(
    orvanta::CalculatorContext* cc) {
  // Every image stream must carry this timestamp's frame.
  std::vector<std::shared_ptr<VulkanImage>> images;
  const auto in_images = kInImages(cc);
  for (int i = 0; i < in_images.Count(); ++i) {
    if (in_images[i].IsEmpty()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "No packet on input stream IN_IMAGES:", i, " at ",
          cc->InputTimestamp().DebugString()));
    }
    images.push_back(*in_images[i]);
  }
  const auto out_images = kOutImages(cc);
  if (output_type_ == OutputType::kImages &&
      static_cast<size_t>(out_images.Count()) !=
          model_->inference_context().output_ids().size()) {
    return absl::FailedPreconditionError(
        "Output streams connected does not match the number of model "
        "outputs.");
  }

  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder> holder,
      orvanta::AllocateResourceHolder(*service_, *pool_));
  const orvanta::VulkanContext& context = service_->GetContext();
  orvanta::VulkanBatch batch(context, std::move(holder));
  ASSIGN_OR_RETURN(orvanta::VulkanTask input_task,
                   input_copier_->Copy(batch, images));
  orvanta::VulkanTask model_task(
      model_->command_buffer(),
      context.GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
  orvanta::VulkanTaskRunner& runner = service_->GetTaskRunner();

  if (output_type_ == OutputType::kTensors) {
    RETURN_IF_ERROR(runner.SubmitTask(std::move(input_task)));
    RETURN_IF_ERROR(runner.SubmitTaskAndWait(std::move(model_task)));
    auto outputs = std::make_unique<std::vector<orvanta::Tensor>>();
    VulkanInferenceContext& inference = model_->inference_context();
    for (const ValueId id : inference.output_ids()) {
      TensorFloat32 read;
      RETURN_IF_ERROR(inference.GetOutputTensor(id, &read));
      orvanta::Tensor tensor(
          orvanta::Tensor::ElementType::kFloat32,
          orvanta::Tensor::Shape{read.shape.b, read.shape.h, read.shape.w,
                                 read.shape.c});
      {
        auto view = tensor.GetCpuWriteView();
        std::memcpy(view.buffer<float>(), read.data.data(),
                    read.data.size() * sizeof(float));
      }
      outputs->push_back(std::move(tensor));
    }
    kOutTensors(cc).Send(std::move(outputs));
    return absl::OkStatus();
  }

  std::vector<std::shared_ptr<VulkanImage>> output_images;
  ASSIGN_OR_RETURN(orvanta::VulkanTask output_task,
                   output_copier_->Copy(batch, &output_images));
  pacer_.WaitForConsumers(last_outputs_done_.get());
  auto outputs_done = std::make_shared<absl::Notification>();
  // Runs when the runner releases the task.
  output_task.AttachResource(
      absl::Cleanup([outputs_done] { outputs_done->Notify(); }));
  last_outputs_done_ = std::move(outputs_done);
  RETURN_IF_ERROR(runner.SubmitTask(std::move(input_task)));
  const absl::Time model_start = absl::Now();
  RETURN_IF_ERROR(runner.SubmitTaskAndWait(std::move(model_task)));
  pacer_.ModelRan(absl::Now() - model_start);
  RETURN_IF_ERROR(runner.SubmitTask(std::move(output_task)));
  for (size_t i = 0; i < output_images.size(); ++i) {
    out_images[static_cast<int>(i)].Send(std::move(output_images[i]));
  }
  return absl::OkStatus();
}

}  // namespace pelkar
}  // namespace sorvane
