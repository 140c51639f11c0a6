// Test roads with planted faults: the reference's result spoiled as a faulty
// GPU kernel would spoil it (garbage in padding lanes or at the border, NaN,
// lost infinities). They exist to prove the oracle catches and
// locates such faults.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::engine_oracle {
namespace {

// Garbage as a kernel reading uninitialised lanes might see it.
constexpr float kGarbage = 0.37f;

void Spoil(TensorData& t, int64_t i) {
  if (t.type != kTfLiteFloat32) return;
  float v;
  std::memcpy(&v, t.bytes.data() + 4 * i, 4);
  v = v * 1.25f + kGarbage;
  std::memcpy(t.bytes.data() + 4 * i, &v, 4);
}

class FaultRoad : public Road {
 public:
  Precision precision() const override { return Precision::kF32; }
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    absl::StatusOr<Tensors> outputs = MakeReferenceRoad()->Run(model, inputs);
    if (!outputs.ok()) return outputs;
    absl::StatusOr<model_tools::ModelEditor> editor =
        model_tools::ModelEditor::FromBytes(model);
    if (!editor.ok()) return editor.status();
    for (TensorData& t : *outputs) Corrupt(*editor, t);
    return outputs;
  }

 protected:
  virtual void Corrupt(model_tools::ModelEditor& editor, TensorData& t) = 0;
};

// A kernel whose last 4-channel slice is only partly filled sums garbage
// from the padding lanes into the channels of that slice.
class PaddingLaneFault : public FaultRoad {
 public:
  std::string name() const override { return "padding_lane_fault"; }
  void Corrupt(model_tools::ModelEditor&, TensorData& t) override {
    if (t.shape.empty()) return;
    const int c = t.shape.back();
    if (c % 4 == 0) return;
    const int first = c / 4 * 4;
    for (int64_t p = 0; p < t.elements() / c; ++p) {
      for (int ch = first; ch < c; ++ch) Spoil(t, p * c + ch);
    }
  }
};

// A kernel that reads beyond the right edge instead of treating SAME
// padding as zeros spoils the last output column where the window sticks out.
class RightBorderFault : public FaultRoad {
 public:
  std::string name() const override { return "right_border_fault"; }
  void Corrupt(model_tools::ModelEditor& editor, TensorData& t) override {
    if (t.shape.size() != 4) return;
    for (const auto& op : editor.subgraph().operators) {
      int k = 1, stride = 1, dilation = 1;
      bool same = false;
      if (auto* o = op->builtin_options.AsConv2DOptions()) {
        same = o->padding == tflite::Padding_SAME;
        stride = o->stride_w;
        dilation = o->dilation_w_factor;
        k = editor.subgraph().tensors[op->inputs[1]]->shape[2];
      } else if (auto* o = op->builtin_options.AsDepthwiseConv2DOptions()) {
        same = o->padding == tflite::Padding_SAME;
        stride = o->stride_w;
        dilation = o->dilation_w_factor;
        k = editor.subgraph().tensors[op->inputs[1]]->shape[2];
      } else if (auto* o = op->builtin_options.AsPool2DOptions()) {
        same = o->padding == tflite::Padding_SAME;
        stride = o->stride_w;
        k = o->filter_width;
      }
      if (!same) continue;
      const int in_w = editor.subgraph().tensors[op->inputs[0]]->shape[2];
      const int out_w = t.shape[2];
      const int total =
          std::max((out_w - 1) * stride + (k - 1) * dilation + 1 - in_w, 0);
      if (total - total / 2 <= 0) continue;
      const int h = t.shape[1], w = t.shape[2], c = t.shape[3];
      for (int b = 0; b < t.shape[0]; ++b) {
        for (int y = 0; y < h; ++y) {
          for (int ch = 0; ch < c; ++ch) {
            Spoil(t, ((static_cast<int64_t>(b) * h + y) * w + (w - 1)) * c + ch);
          }
        }
      }
    }
  }
};

// A kernel that divides by zero or reads uninitialised memory returns NaN
// everywhere.
class NanFault : public FaultRoad {
 public:
  std::string name() const override { return "nan_fault"; }
  void Corrupt(model_tools::ModelEditor&, TensorData& t) override {
    if (t.type != kTfLiteFloat32) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int64_t i = 0; i < t.elements(); ++i) {
      std::memcpy(t.bytes.data() + 4 * i, &nan, 4);
    }
  }
};

// A kernel that saturates or flushes where the reference overflows: every
// infinite reference value comes back as 0.
class InfinityFault : public FaultRoad {
 public:
  std::string name() const override { return "infinity_fault"; }
  void Corrupt(model_tools::ModelEditor&, TensorData& t) override {
    if (t.type != kTfLiteFloat32) return;
    for (int64_t i = 0; i < t.elements(); ++i) {
      float v;
      std::memcpy(&v, t.bytes.data() + 4 * i, 4);
      if (std::isinf(v)) {
        v = 0.0f;
        std::memcpy(t.bytes.data() + 4 * i, &v, 4);
      }
    }
  }
};

// Element i of 8-bit quantized values moved to `real` (clamped to the type).
template <typename T>
void StoreQuantized(TensorData& t, int64_t i, double real) {
  const double q = std::nearbyint(real / t.scale) + t.zero_point;
  const T v = static_cast<T>(std::clamp<double>(
      q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  std::memcpy(t.bytes.data() + i * sizeof(T), &v, sizeof(T));
}

class SpoiledOutputsRoad : public Road {
 public:
  SpoiledOutputsRoad(Road& road, OutputFault fault)
      : road_(road), fault_(fault) {}
  std::string name() const override { return road_.name(); }
  Precision precision() const override { return road_.precision(); }
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    absl::StatusOr<Tensors> outputs = road_.Run(model, inputs);
    if (!outputs.ok()) return outputs;
    for (TensorData& t : *outputs) Spoil(t);
    return outputs;
  }

 private:
  void Spoil(TensorData& t) const {
    const bool zero = fault_ == OutputFault::kZero;
    const int64_t n = t.elements();
    const bool quantized =
        t.scale != 0.0f && (t.type == kTfLiteUInt8 || t.type == kTfLiteInt8);
    for (int64_t i = 0; i < n; ++i) {
      const double spoiled = zero ? 0.0 : t.Value(i) * 1.01;
      if (t.type == kTfLiteFloat32) {
        const float v = static_cast<float>(spoiled);
        std::memcpy(t.bytes.data() + 4 * i, &v, 4);
      } else if (quantized && t.type == kTfLiteUInt8) {
        StoreQuantized<uint8_t>(t, i, spoiled);
      } else if (quantized) {
        StoreQuantized<int8_t>(t, i, spoiled);
      }
    }
    if (zero && t.type != kTfLiteFloat32 && !quantized) {
      t.bytes.assign(t.bytes.size(), '\0');
    }
  }

  Road& road_;
  OutputFault fault_;
};

}  // namespace

std::unique_ptr<Road> SpoiledRoad(Road& road, OutputFault fault) {
  return std::make_unique<SpoiledOutputsRoad>(road, fault);
}

void RegisterFaultRoads() {
  RegisterRoad("nan_fault", [] { return std::make_unique<NanFault>(); });
  RegisterRoad("infinity_fault",
               [] { return std::make_unique<InfinityFault>(); });
  RegisterRoad("padding_lane_fault",
               [] { return std::make_unique<PaddingLaneFault>(); });
  RegisterRoad("right_border_fault",
               [] { return std::make_unique<RightBorderFault>(); });
}

}  // namespace orvanta::engine_oracle
