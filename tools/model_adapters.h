#ifndef TOOLS_MODEL_ADAPTERS_H_
#define TOOLS_MODEL_ADAPTERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "tools/model_editor.h"

namespace orvanta::model_tools {

// Appends a GATHER of `indices` along the last axis of output 0 and makes its
// result, named `name` with output 0's type and quantization, the only
// output.
absl::Status AppendGatherOutput(ModelEditor& editor,
                                const std::vector<int32_t>& indices,
                                const std::string& name);

}  // namespace orvanta::model_tools

#endif  // TOOLS_MODEL_ADAPTERS_H_
