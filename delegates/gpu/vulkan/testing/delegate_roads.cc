/*
 * Runs oracle models through the Vulkan delegate core and registers four such roads, one for each
 * pairing of buffer or texture storage with F32 or F16 precision. CoreRoad::Run imports the model
 * and opens the road's Vulkan device on its first call, keeping it for later calls. It then builds
 * a VulkanDelegateModel, uploads each host input under the core's input spec, runs the model,
 * reads the outputs back as floats, and hands them to RoadOutputs keyed by value id. Registration
 * happens inside a function-local static, so its body runs once.
 */
#include "delegates/gpu/vulkan/testing/delegate_roads.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "research/kavemi/app/nubrix/utils/vulkan_delegate_model.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_io_for_test.h"
#include "sorvane/testing/oracle/road.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::kavemi::nubrix::ModelTensorSpecs;
using ::kavemi::nubrix::VulkanDelegateGraph;
using ::kavemi::nubrix::VulkanDelegateModel;
using ::kavemi::nubrix::VulkanTensor;

// Models through the Vulkan inference calculator's core: the delegate's
// entry with the registry, the GPU conversions from and to dense BHWC, the
// three tasks of a frame; inputs and outputs through host copies.
class CoreRoad : public oracle::Road {
 public:
  CoreRoad(std::string name, oracle::Precision precision,
           ObjectType object_type)
      : name_(std::move(name)),
        precision_(precision),
        object_type_(object_type) {}

  std::string name() const final { return name_; }
  oracle::Precision precision() const final { return precision_; }

  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) final {
    // The import comes before the device is opened, so a model that cannot be imported returns its
    // error without touching the GPU.
    ASSIGN_OR_RETURN(RoadGraph road_graph, ImportForRoad(model, inputs));
    if (device_ == nullptr) {
      ASSIGN_OR_RETURN(device_, OpenVulkanDevice());
    }
    orvanta::VulkanService& service = *device_->service;
    VulkanDelegateModel::Options options;
    // Only the F16 roads let the core lose precision; the F32 roads keep full floats.
    options.allow_precision_loss = precision_ == oracle::Precision::kF16;
    options.object_type = object_type_;
    // The graph and model I/O tensors are moved into the core, but output_ids is copied because
    // RoadOutputs needs it again at the end.
    ASSIGN_OR_RETURN(
        std::unique_ptr<VulkanDelegateModel> core,
        VulkanDelegateModel::Create(
            service,
            VulkanDelegateGraph{std::move(road_graph.graph),
                                std::move(road_graph.model_io_tensors),
                                road_graph.output_ids},
            options));

    std::vector<VulkanTensor> tensors;
    // Each input the core asks for is matched by value id against the imported host data; an input
    // with no host data ends the run as Unimplemented.
    for (const ModelTensorSpecs& spec : core->input_specs()) {
      const auto it = road_graph.inputs.find(spec.value_id);
      if (it == road_graph.inputs.end()) {
        return absl::UnimplementedError(
            absl::StrCat("Graph input ", spec.value_id, " is no model input"));
      }
      ASSIGN_OR_RETURN(
          VulkanTensor tensor,
          kavemi::nubrix::UploadVulkanTensor(service, spec.shape, it->second));
      tensors.push_back(std::move(tensor));
    }
    ASSIGN_OR_RETURN(const std::vector<VulkanTensor> outputs,
                     core->Run(tensors));
    ASSIGN_OR_RETURN(std::vector<std::vector<float>> floats,
                     kavemi::nubrix::ReadVulkanTensors(service, outputs));
    ValueData values;
    // outputs, floats and output_specs() are index-aligned, so output i is stored under
    // output_specs()[i].value_id.
    for (size_t i = 0; i < outputs.size(); ++i) {
      values[core->output_specs()[i].value_id] = std::move(floats[i]);
    }
    return RoadOutputs(model, road_graph.output_ids, values);
  }

 private:
  const std::string name_;
  const oracle::Precision precision_;
  const ObjectType object_type_;
  std::unique_ptr<VulkanDevice> device_;  // opened on first use
};

}  // namespace

void RegisterVulkanDelegateRoads() {
  // A function-local static is initialized once, even with concurrent callers, so later calls skip
  // the loop entirely.
  static const bool registered = [] {
    bool all = true;
    for (const auto& [name, object_type] :
         {std::pair{"vulkan_delegate", ObjectType::BUFFER},
          std::pair{"vulkan_delegate_images", ObjectType::TEXTURE}}) {
      for (const auto& [suffix, precision] :
           {std::pair{"_f32", oracle::Precision::kF32},
            std::pair{"_f16", oracle::Precision::kF16}}) {
        const std::string road_name = absl::StrCat(name, suffix);
        // Structured bindings cannot be named in a lambda capture before C++20, so plain copies
        // are made for the factory to capture by value.
        const oracle::Precision road_precision = precision;
        const ObjectType road_objects = object_type;
        // The &= leaves all false once any registration returns false; the result is only kept in
        // registered and never acted on.
        all &= oracle::RegisterRoad(
            road_name, [road_name, road_precision, road_objects] {
              return std::make_unique<CoreRoad>(road_name, road_precision,
                                                road_objects);
            });
      }
    }
    return all;
  }();
  (void)registered;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
