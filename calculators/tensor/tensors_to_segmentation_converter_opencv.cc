/*
 * Produces masks on the CPU with OpenCV. Convert reads the first tensor through a CPU view and
 * writes one activated float per pixel into a matrix of tensor size. A single channel is passed
 * through or put through a sigmoid; two channels go through Activate. The matrix is then resized
 * bilinearly into a VEC32F1 frame of the output size, wrapped in an Image. OpenCV exceptions
 * become internal errors.
 */
#include "calculators/tensor/tensors_to_segmentation_converter_opencv.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/tensors_to_segmentation_utils.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Options = ::kavemi::TensorsToSegmentationCalculatorOptions;

// The sigmoid is computed in double and then narrowed to float; for example, 0 gives 0.5.
float Sigmoid(float value) {
  return static_cast<float>(1.0 /
                            (std::exp(-static_cast<double>(value)) + 1.0));
}

class OpenCvProcessor : public TensorsToSegmentationConverter {
 public:
  explicit OpenCvProcessor(const Options &options) : options_(options) {}

  absl::StatusOr<std::unique_ptr<Image>> Convert(
      const std::vector<Tensor> &input_tensors, int output_width,
      int output_height) override {
    // OpenCV signals failures by throwing cv::Exception, which is turned into a status here.
    try {
      return ConvertOrThrow(input_tensors, output_width, output_height);
    } catch (const cv::Exception &e) {
      return absl::InternalError(
          absl::StrCat("OpenCV failed making a mask: ", e.what()));
    }
  }

 private:
  absl::StatusOr<std::unique_ptr<Image>> ConvertOrThrow(
      const std::vector<Tensor> &input_tensors, int output_width,
      int output_height) {
    if (input_tensors.empty()) {
      return absl::InvalidArgumentError("input_tensors vector is empty.");
    }
    ASSIGN_OR_RETURN((auto [tensor_height, tensor_width, tensor_channels]),
                     tensors_to_segmentation_utils::GetHwcFromDims(
                         input_tensors[0].shape().dims));
    // A freshly allocated Mat is continuous, so rows can be filled through the flat index
    // `out[i]`.
    cv::Mat small_mask(tensor_height, tensor_width, CV_32FC1);
    {
      ASSIGN_OR_RETURN(auto view,
                       input_tensors[0].GetCpuReadView({"Input tensor", 0}));
      const float *input = view.buffer<float>();
      const int count = tensor_height * tensor_width;
      float *out = small_mask.ptr<float>();
      if (tensor_channels == 1) {
        // SOFTMAX with a single channel is refused here as well as in the calculator.
        RET_CHECK(Options::SOFTMAX != options_.activation());
        for (int i = 0; i < count; ++i) {
          out[i] = options_.activation() == Options::SIGMOID ? Sigmoid(input[i])
                                                             : input[i];
        }
      } else if (tensor_channels == 2) {
        // Pixel i's two channel values sit at 2i and 2i + 1.
        for (int i = 0; i < count; ++i) {
          out[i] = Activate(input[2 * i], input[2 * i + 1]);
        }
      } else {
        return absl::InvalidArgumentError(absl::StrCat(
            "Unsupported number of tensor channels ", tensor_channels));
      }
    }

    auto frame = std::make_shared<ImageFrame>(kavemi::ImageFormat::VEC32F1,
                                              output_width, output_height);
    auto image = std::make_unique<Image>(frame);
    // The output view already has the requested size and a float type, so resize writes directly
    // into the frame's pixels.
    cv::Mat output = formats::MatView(frame.get());
    cv::resize(small_mask, output, cv::Size(output_width, output_height), 0, 0,
               cv::INTER_LINEAR);
    return image;
  }

  // NONE and SIGMOID use only channel 0. For SOFTMAX, the larger score's term becomes exp(0) = 1.
  // With s0 = 0, s1 = ln 3 and index 1, the result is 1 / (1/3 + 1) = 0.75; index 0 gives (1/3) /
  // (4/3) = 0.25.
  float Activate(float s0, float s1) const {
    switch (options_.activation()) {
      case Options::NONE:
        return s0;
      case Options::SIGMOID:
        return Sigmoid(s0);
      case Options::SOFTMAX: {
        const float max = std::max(s0, s1);
        const float min = std::min(s0, s1);
        const float chosen = options_.output_layer_index() == 0 ? s0 : s1;
        return std::exp(chosen - max) / (std::exp(min - max) + 1.0f);
      }
    }
    // Reached only for activation values that the switch does not list.
    return s0;
  }

  const Options options_;
};

}  // namespace

// Creation cannot fail, because the converter only stores a copy of the options.
absl::StatusOr<std::unique_ptr<TensorsToSegmentationConverter>>
CreateOpenCvConverter(const Options &options) {
  return std::make_unique<OpenCvProcessor>(options);
}

}  // namespace orvanta
