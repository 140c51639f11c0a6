#ifndef SORVANE_COMMON_TASK_SUBGRAPH_H_
#define SORVANE_COMMON_TASK_SUBGRAPH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/common/model.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// One operation of a selection result with the values it reads and writes.
// A non-negative id is a graph value; -n names entry n - 1 of the
// subgraph's new_tensors.
struct GPUOperationWithRefs {
  std::unique_ptr<GPUOperation> operation;
  std::vector<int> input_ids;
  std::vector<int> output_ids;
  // The node name; the model builder derives the kernel name from it.
  std::string name;
};

// What an operation selector makes of a node or a pattern of nodes: the
// operations in execution order and the tensors the selection created.
struct GPUOperationsSubgraph {
  // Adds a copy (contents included) and returns its id: -1 for the first,
  // -2 for the second, ...
  int AddTensor(const TensorDescriptor& desc);
  // The same with the copy's shape set to `shape` (depth 1).
  int AddTensor(const BHWC& shape, const TensorDescriptor& desc);

  std::vector<GPUOperationWithRefs> operations;
  std::vector<TensorDescriptor> new_tensors;
};

// Empties `gpu_subgraph`, adds one entry wired to the ids of `inputs` and
// `outputs`, and returns where the caller stores its operation.
std::unique_ptr<GPUOperation>* InitSingleOpSubgraph(
    const std::vector<Value*>& inputs, const std::vector<Value*>& outputs,
    GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_SUBGRAPH_H_
