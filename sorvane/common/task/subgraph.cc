/*
 * Collects what an operation selector produces: AddTensor stores copies of descriptors for tensors
 * the selection creates and hands back negative ids, and InitSingleOpSubgraph resets a subgraph to
 * one entry wired to graph value ids.
 */
#include "sorvane/common/task/subgraph.h"

#include <memory>
#include <vector>

namespace sorvane {

int GPUOperationsSubgraph::AddTensor(const TensorDescriptor& desc) {
  new_tensors.push_back(desc);
  // After the push the list holds n entries, so the newest one, at index n - 1, gets id -n; the
  // third call returns -3.
  return -static_cast<int>(new_tensors.size());
}

int GPUOperationsSubgraph::AddTensor(const BHWC& shape,
                                     const TensorDescriptor& desc) {
  TensorDescriptor copy = desc;
  copy.SetBHWCShape(shape);
  return AddTensor(copy);
}

std::unique_ptr<GPUOperation>* InitSingleOpSubgraph(
    const std::vector<Value*>& inputs, const std::vector<Value*>& outputs,
    GPUOperationsSubgraph* gpu_subgraph) {
  // Clearing both lists drops any ids handed out earlier, so the next AddTensor starts again at
  // -1.
  gpu_subgraph->operations.clear();
  gpu_subgraph->new_tensors.clear();
  gpu_subgraph->operations.push_back({});
  GPUOperationWithRefs& entry = gpu_subgraph->operations.back();
  for (const Value* input : inputs) {
    entry.input_ids.push_back(static_cast<int>(input->id));
  }
  for (const Value* output : outputs) {
    entry.output_ids.push_back(static_cast<int>(output->id));
  }
  // The pointer is into the operations vector; a later push_back there may reallocate and leave it
  // dangling.
  return &entry.operation;
}

}  // namespace sorvane
