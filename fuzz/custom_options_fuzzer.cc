// A custom operation's options as a model stores them: every custom
// operation the GPU engine imports, at versions 1 and 2, through its support
// check and its parse on a node with those options (the option readers are
// the CPU kernels' too).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Op {
    const char* name;
    int runtime_inputs;
  };
  static constexpr Op kOps[] = {
      {"KeepIfMax2D", 1},
      {"TransformTensorBilinear", 2},
      {"TransformLandmarks", 2},
      {"RoIToTransformMatrix", 1},
      {"Landmarks2TransformMatrix", 1},
      {"AlignmentPointsToTransformMatrix", 1},
  };
  constexpr int kCustom = 32;  // BuiltinOperator_CUSTOM
  for (const Op& op : kOps) {
    for (int version = 1; version <= 2; ++version) {
      sorvane::testing::HandBuiltNode node;
      std::vector<int> inputs = {node.AddTensor(kTfLiteFloat32, {1, 4, 4, 3})};
      if (op.runtime_inputs == 2) {
        inputs.push_back(node.AddTensor(kTfLiteFloat32, {1, 4, 4}));
      }
      const int output = node.AddTensor(kTfLiteFloat32, {1, 4, 4, 3});
      node.SetNode(kCustom, inputs, {output}, nullptr, version, op.name, data,
                   static_cast<int>(size));
      sorvane::GraphFloat32 graph;
      node.IsSupported().IgnoreError();
      node.Parse(&graph).IgnoreError();
    }
  }
  return 0;
}
