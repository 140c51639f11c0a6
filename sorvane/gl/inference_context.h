#ifndef SORVANE_GL_INFERENCE_CONTEXT_H_
#define SORVANE_GL_INFERENCE_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/tensor.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_operation.h"
#include "sorvane/gl/gl_tensor.h"

namespace sorvane {
namespace gl {

using TensorFloat32 = Tensor<BHWC, DataType::FLOAT32>;

// One model node: its dispatch and the values it reads and writes.
struct GlNode {
  explicit GlNode(std::unique_ptr<GPUOperation> op)
      : operation(std::move(op)) {}
  GlOperation operation;
  // In argument order.
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::string name;
};

// Where a planned value lies in the shared buffer.
struct PlannedRange {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  // First and last node that uses the value.
  int first_node = 0;
  int last_node = 0;
};

// Where InitFromGraph spent its time.
struct GlBuildTimes {
  // Graph transforms and conversion with kernel selection.
  double convert_ms = 0.0;
  // Constants, the kernels' arguments, memory planning and every buffer.
  double plan_ms = 0.0;
  // Program compilation and linking.
  double compile_ms = 0.0;
};

// One compiled model on the GLES compute back end: a dispatch per node of
// the converted model, constants uploaded once, every intermediate value in
// one planned shader-storage buffer, graph inputs and outputs in buffers of
// their own (or the caller's, see BindExternalBuffer). Every call needs the
// context it was built in, or one sharing with it, current; one thread at a
// time.
class GlInferenceContext {
 public:
  GlInferenceContext() = default;
  GlInferenceContext(const GlInferenceContext &) = delete;
  GlInferenceContext &operator=(const GlInferenceContext &) = delete;

  // Transforms `graph`, converts it with the default selector (runtime
  // tensors in BUFFER storage), makes a GL operation per node, uploads the
  // constants, plans and makes the memory and compiles every program.
  // Failures of a node name it.
  absl::Status InitFromGraph(const CreateGpuModelInfo &create_info,
                             GraphFloat32 *graph, const GpuInfo &gpu_info);

  // Dispatches every node in order.
  absl::Status Run();

  // NotFound "No tensor for value id " and the id when no node, input or
  // output of the model uses `id`.
  absl::StatusOr<GlSpatialTensor *> GetTensor(ValueId id);
  // Blocking upload of BHWC floats, which must have the value's shape.
  absl::Status SetInputTensor(ValueId id, const TensorFloat32 &tensor);
  // Blocking read-back as BHWC floats.
  absl::Status GetOutputTensor(ValueId id, TensorFloat32 *result);

  // Makes `buffer` (a view of a caller's buffer in the engine's layout, at
  // least the value's bytes) the storage of graph input or output `id`
  // until the next call; an empty buffer restores the context's own.
  absl::Status BindExternalBuffer(ValueId id, const GlBuffer &buffer);

  // Graph inputs and outputs in the graph's order.
  const std::vector<ValueId> &input_ids() const { return input_ids_; }
  const std::vector<ValueId> &output_ids() const { return output_ids_; }
  const std::vector<GlNode> &nodes() const { return nodes_; }
  // Programs compiled for this model (texts that repeat compile once).
  int compiled_programs() const { return compiled_programs_; }
  const std::map<ValueId, PlannedRange> &planned() const { return planned_; }
  const GlBuffer &shared_buffer() const { return shared_buffer_; }
  // The shared buffer's bytes, 0 when nothing is planned.
  uint64_t shared_buffer_bytes() const { return shared_buffer_.bytes_size(); }
  // The sum of the planned values' bytes: what one buffer per value takes.
  uint64_t naive_bytes() const { return naive_bytes_; }
  const TensorDescriptor *descriptor(ValueId id) const;
  const GlBuildTimes &build_times() const { return build_times_; }

 private:
  absl::Status PlanIntermediates(const GpuInfo &gpu_info);
  absl::Status Rebind(ValueId id);

  std::vector<GlNode> nodes_;
  std::map<ValueId, TensorDescriptor> tensor_descs_;
  std::map<ValueId, GlSpatialTensor> const_tensors_;
  // Graph inputs and outputs, values outside the plan (storages other than
  // BUFFER) and state values.
  std::map<ValueId, GlSpatialTensor> own_tensors_;
  std::map<ValueId, GlSpatialTensor> planned_tensors_;
  // Graph inputs and outputs bound to a caller's buffer.
  std::map<ValueId, GlSpatialTensor> external_tensors_;
  std::map<ValueId, PlannedRange> planned_;
  GlBuffer shared_buffer_;
  std::vector<ValueId> input_ids_;
  std::vector<ValueId> output_ids_;
  int compiled_programs_ = 0;
  uint64_t naive_bytes_ = 0;
  GlBuildTimes build_times_;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_INFERENCE_CONTEXT_H_
