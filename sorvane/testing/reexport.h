#ifndef SORVANE_TESTING_REEXPORT_H_
#define SORVANE_TESTING_REEXPORT_H_

// The re-export road: a model imported into the engine's graph is written
// back as a TensorFlow Lite model, each node as the operators that compute
// it, and run on the runtime's CPU kernels. Comparing it with the original
// model checks what the import made of every operator.

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/model.h"

namespace tflite {
struct SubGraphT;
}  // namespace tflite

namespace sorvane::testing {

// Imports `model` as the road does: quantized models through their
// adjustments, custom operations resolved by their CPU kernels, with or
// without the fusion passes.
absl::Status ImportModel(absl::string_view model, bool fusions,
                         GraphFloat32* graph);

// The value standing for tensor `ref` of the imported model's `subgraph`:
// the one without producer for an input; for an output the last one
// written (variables are updated into new values with the same
// reference). A quantized model input or output is read into a float
// tensor of its own, made before any other value: inputs then outputs, so
// the value numbered `position` in that order. Null if there is none.
const Value* FindModelValue(const GraphFloat32& graph,
                           const tflite::SubGraphT& subgraph, int ref,
                           bool input, int position);

// Writes `graph`, imported from `original`, as a model with the original's
// inputs and outputs (same order and shapes). Node types the road cannot
// write are an Unimplemented error naming the type.
absl::StatusOr<std::string> ExportGraph(const GraphFloat32& graph,
                                        absl::string_view original);

// Registers the roads "reexport" and, importing without the padding merges
// and convolution fusions, "reexport_unfused" with the oracle (once; later
// calls do nothing).
void RegisterReexportRoad();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_REEXPORT_H_
