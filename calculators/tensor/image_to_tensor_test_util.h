#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_TEST_UTIL_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_TEST_UTIL_H_

// Tensor tests on llvmpipe: a node that runs a test's function in Process,
// with the graph's GPU service at hand, and tensor read-back.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_graph_for_test.h"
#include "util/task/status_macros.h"

namespace orvanta {

// What RunInProcessCalculator runs, once per "TICK" packet.
using RunInProcess = std::function<absl::Status(CalculatorContext *)>;

// "RunInProcessCalculator": input "TICK" (any), side packet "FN" holding a
// RunInProcess; its status is the node's.
class RunInProcessCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract *cc) {
    cc->Inputs().Get("TICK", 0).SetAny();
    cc->InputSidePackets().Get("FN", 0).Set<RunInProcess>();
    return GlCalculatorHelper::UpdateContract(cc);
  }
  absl::Status Process(CalculatorContext *cc) override {
    return cc->InputSidePackets().Get("FN", 0).Get<RunInProcess>()(cc);
  }
};

class TensorGlTest : public GlGraphTest {
 protected:
  // Runs `fn` once in a node of a graph with GPU resources.
  absl::Status RunInNode(RunInProcess fn) {
    return RunGraph(R"pb(
                      input_stream: "tick"
                      node {
                        calculator: "RunInProcessCalculator"
                        input_stream: "TICK:tick"
                        input_side_packet: "FN:fn"
                      }
                    )pb",
                    {{"tick", {MakePacket<int>(0).At(Timestamp(0))}}}, {},
                    {{"fn", MakePacket<RunInProcess>(std::move(fn))}})
        .status();
  }
};

// A GPU image holding a copy of `frame`; call from a node's Process.
inline absl::StatusOr<Image> UploadFrame(CalculatorContext *cc,
                                         const ImageFrame &frame) {
  GlCalculatorHelper helper;
  RETURN_IF_ERROR(helper.Open(cc));
  GpuBuffer buffer;
  RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
    buffer = helper.GpuBufferCopyingImageFrame(frame);
    return absl::OkStatus();
  }));
  RET_CHECK(buffer);
  return Image(std::move(buffer));
}

// A CPU image holding a copy of `frame`.
inline absl::StatusOr<Image> CopyToCpuImage(const ImageFrame &frame) {
  auto copy = std::make_shared<ImageFrame>();
  RETURN_IF_ERROR(copy->CopyFrom(frame, ImageFrame::kDefaultAlignmentBoundary));
  return Image(std::move(copy));
}

// The tensor's elements as T, read back from wherever they are.
template <typename T>
std::vector<T> TensorValues(const Tensor &tensor) {
  std::vector<T> values(tensor.shape().num_elements());
  auto view = tensor.GetCpuReadView();
  std::memcpy(values.data(), view.buffer<T>(), tensor.bytes());
  return values;
}

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_TEST_UTIL_H_
