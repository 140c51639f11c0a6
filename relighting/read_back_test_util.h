#ifndef RELIGHTING_READ_BACK_TEST_UTIL_H_
#define RELIGHTING_READ_BACK_TEST_UTIL_H_

// Reading GPU buffers of formats that have no image frame counterpart
// (RGBA half-float) back in tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/packet.h"
#include "segmentation/gl_test_util.h"

namespace kavemi::nubrix {

// Where a read-back node puts the images of its stream, RGBA floats with
// row 0 of the buffer's memory first, in arrival order.
using ReadBackImages = std::shared_ptr<std::vector<cv::Mat>>;

// A node reading the GPU buffers of `stream` into the images of the side
// packet "read_back" (ReadBackSidePacket).
inline std::string ReadBackNode(const std::string& stream) {
  return absl::StrCat(
      "node { calculator: \"RunInProcessCalculator\" input_stream: \"TICK:",
      stream, "\" input_side_packet: \"FN:read_back\" }");
}

inline orvanta::Packet ReadBackSidePacket(ReadBackImages images) {
  orvanta::RunInProcess read =
      [images](orvanta::CalculatorContext* cc) -> absl::Status {
    orvanta::GlCalculatorHelper helper;
    RETURN_IF_ERROR(helper.Open(cc));
    const auto& buffer = cc->Inputs().Get("TICK", 0).Get<orvanta::GpuBuffer>();
    return helper.RunInGlContext([&]() -> absl::Status {
      ASSIGN_OR_RETURN(cv::Mat rgba, ReadRgba(helper, buffer, true));
      images->push_back(rgba);
      return absl::OkStatus();
    });
  };
  return orvanta::MakePacket<orvanta::RunInProcess>(std::move(read));
}

}  // namespace kavemi::nubrix

#endif  // RELIGHTING_READ_BACK_TEST_UTIL_H_
