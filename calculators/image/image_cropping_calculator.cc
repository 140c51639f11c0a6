/*
 * Crops each CPU or GPU frame to a rectangle that may be rotated or resized and may extend past
 * the frame. GetContract admits exactly one size source. For each frame, GetCropSpec turns RECT,
 * NORM_RECT, WIDTH/HEIGHT packets or the options into a CropSpec in source pixels, checking
 * finiteness and the kMaxCropScale bound. RenderCpu maps the rectangle's corners onto the output
 * with a perspective warp. RenderGpu turns them into texture coordinates and draws onto a new
 * texture, with a program built on the first GPU frame. Both shrink the output to the max width
 * and height options but never enlarge it.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/gl_quad.h"
#include "calculators/image/image_cropping_calculator.pb.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/rect.pb.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using kavemi::ImageCroppingCalculatorOptions;

constexpr char kImageTag[] = "IMAGE";
constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kRectTag[] = "RECT";
constexpr char kNormRectTag[] = "NORM_RECT";
constexpr char kWidthTag[] = "WIDTH";
constexpr char kHeightTag[] = "HEIGHT";

// The rectangle cut out of one frame, in pixels.
struct CropSpec {
  // Size of the crop, and of the output before any shrinking.
  int width;
  int height;
  // Centre in source pixels; it can fall outside the frame.
  float center_x;
  float center_y;
  float rotation;  // radians
};

// Rounds half away from zero in single precision.
float RoundF(float v) { return std::round(v); }

// A crop may reach beyond the frame, but each side at most this many times
// the frame's longer side, and its area at most the square of it times the
// frame's: more only allocates memory for border.
constexpr int64_t kMaxCropScale = 4;

// Rejects NaN and infinities before they reach arithmetic, casts or OpenCV.
absl::Status CheckFinite(const char* what, float value) {
  if (!std::isfinite(value)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ImageCroppingCalculator: ", what, " ", value, " is not finite"));
  }
  return absl::OkStatus();
}

// `width` x `height` (floats, so that nothing has been cast yet) against
// the bound tied to a `src_width` x `src_height` frame.
absl::Status CheckCropSize(double width, double height, int src_width,
                           int src_height) {
  // For a 100x50 frame, longer is 400 and area is 100 * 50 * 16 = 80000. So 400x200 passes, while
  // 401x10 and 300x300 fail. Sizes of zero or less pass here; GetCropSpec refuses them later.
  const double longer =
      static_cast<double>(std::max(src_width, src_height)) * kMaxCropScale;
  const double area = static_cast<double>(src_width) * src_height *
                      kMaxCropScale * kMaxCropScale;
  if (width > longer || height > longer || width * height > area) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ImageCroppingCalculator: a crop of ", width, "x", height,
        " pixels is too large for a ", src_width, "x", src_height,
        " frame; each side may be at most ", kMaxCropScale,
        " times its longer side, the area ", kMaxCropScale * kMaxCropScale,
        " times its own"));
  }
  return absl::OkStatus();
}

// Normalized sides `norm_width` x `norm_height` of a `src_width` x
// `src_height` frame in whole pixels, checked against the bound before they
// are cast.
absl::Status ScaleCropSize(float norm_width, float norm_height, int src_width,
                           int src_height, int* width, int* height) {
  // E.g. 0.5 of a 101-pixel side is 50.5, which rounds to 51.
  const float scaled_width = RoundF(norm_width * src_width);
  const float scaled_height = RoundF(norm_height * src_height);
  RETURN_IF_ERROR(
      CheckCropSize(scaled_width, scaled_height, src_width, src_height));
  *width = static_cast<int>(scaled_width);
  *height = static_cast<int>(scaled_height);
  return absl::OkStatus();
}

}  // namespace

// Cuts a possibly rotated rectangle out of each frame and sends it upright:
// on the CPU with a perspective warp, on the GPU as a textured quad.
class ImageCroppingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  // The rectangle for a frame of that size; Invalid when the rectangle's
  // size comes from WIDTH/HEIGHT packets that are not positive. Sets
  // `*skip` when the frame has no WIDTH/HEIGHT packets to go by.
  absl::Status GetCropSpec(CalculatorContext* cc, int src_width,
                           int src_height, CropSpec* spec, bool* skip) const;
  absl::StatusOr<int> CvBorderMode() const;
  absl::Status RenderCpu(CalculatorContext* cc);
  absl::Status InitGpu();
  absl::Status RenderGpu(CalculatorContext* cc);

  ImageCroppingCalculatorOptions options_;
  bool use_gpu_ = false;
  // Unset limits stay at the float maximum, so the scale factor min(limit / size, 1) is 1.
  float output_max_width_ = std::numeric_limits<float>::max();
  float output_max_height_ = std::numeric_limits<float>::max();
  // Texture coordinates of the crop's four corners, refilled by RenderGpu for each frame.
  GLfloat texture_vertices_[8] = {};
  // Set once InitGpu succeeds inside the GL context; cleared in Close.
  bool gpu_initialized_ = false;
  // 0 while no program exists.
  GLuint program_ = 0;
  // Read in InitGpu; bounds the output texture size.
  GLint max_texture_size_ = 0;
  GlCalculatorHelper gpu_helper_;
};
REGISTER_CALCULATOR(ImageCroppingCalculator);

// The image input and output must both be CPU ImageFrame or both GpuBuffer. The XORs require
// exactly one of each, and the branches below require that they agree.
absl::Status ImageCroppingCalculator::GetContract(CalculatorContract* cc) {
  RET_CHECK(cc->Inputs().HasTag(kImageTag) ^
            cc->Inputs().HasTag(kImageGpuTag));
  RET_CHECK(cc->Outputs().HasTag(kImageTag) ^
            cc->Outputs().HasTag(kImageGpuTag));
  const bool use_gpu = cc->Inputs().HasTag(kImageGpuTag);
  if (!use_gpu) {
    RET_CHECK(cc->Outputs().HasTag(kImageTag));
    cc->Inputs().Get(kImageTag, 0).Set<ImageFrame>();
    cc->Outputs().Get(kImageTag, 0).Set<ImageFrame>();
  } else {
    RET_CHECK(cc->Outputs().HasTag(kImageGpuTag));
    cc->Inputs().Get(kImageGpuTag, 0).Set<GpuBuffer>();
    cc->Outputs().Get(kImageGpuTag, 0).Set<GpuBuffer>();
  }

  const auto& options = cc->Options<ImageCroppingCalculatorOptions>();
  // Exactly one crop size source may be present: RECT, WIDTH with HEIGHT, NORM_RECT, the
  // normalized option pair or the pixel option pair. WIDTH alone counts as none, and RECT plus
  // options width/height counts as two; both fail. The centre and rotation options do not count.
  int flags = 0;
  if (cc->Inputs().HasTag(kRectTag)) ++flags;
  if (cc->Inputs().HasTag(kWidthTag) && cc->Inputs().HasTag(kHeightTag)) {
    ++flags;
  }
  if (cc->Inputs().HasTag(kNormRectTag)) ++flags;
  if (options.has_norm_width() && options.has_norm_height()) ++flags;
  if (options.has_width() && options.has_height()) ++flags;
  RET_CHECK(flags == 1) << "Illegal combination of input streams/options.";

  if (cc->Inputs().HasTag(kRectTag)) cc->Inputs().Get(kRectTag, 0).Set<Rect>();
  if (cc->Inputs().HasTag(kNormRectTag)) {
    cc->Inputs().Get(kNormRectTag, 0).Set<NormalizedRect>();
  }
  if (cc->Inputs().HasTag(kWidthTag)) cc->Inputs().Get(kWidthTag, 0).Set<int>();
  if (cc->Inputs().HasTag(kHeightTag)) cc->Inputs().Get(kHeightTag, 0).Set<int>();
  if (use_gpu) {
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  return absl::OkStatus();
}

absl::Status ImageCroppingCalculator::Open(CalculatorContext* cc) {
  // Each crop goes out at its frame's timestamp.
  cc->SetOffset(TimestampDiff(0));
  use_gpu_ = cc->Inputs().HasTag(kImageGpuTag);
  options_ = cc->Options<ImageCroppingCalculatorOptions>();
  if (options_.has_output_max_width()) {
    output_max_width_ = options_.output_max_width();
  }
  if (options_.has_output_max_height()) {
    output_max_height_ = options_.output_max_height();
  }
  // A size from the options is fixed for the node's life: check it once.
  if (options_.has_width() && options_.has_height() &&
      (options_.width() <= 0 || options_.height() <= 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("ImageCroppingCalculator: crop size ", options_.width(),
                     "x", options_.height(), " is not positive"));
  }
  if (use_gpu_) {
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
    // The GPU draw takes only BORDER_REPLICATE. BORDER_ZERO is accepted with a warning, and any
    // other mode fails Open.
    switch (options_.border_mode()) {
      case ImageCroppingCalculatorOptions::BORDER_REPLICATE:
        break;
      case ImageCroppingCalculatorOptions::BORDER_ZERO:
        LOG(WARNING) << "BORDER_ZERO mode is not supported by GPU "
                     << "implementation and will fall back into "
                        "BORDER_REPLICATE";
        break;
      default:
        RET_CHECK_FAIL() << "Unsupported border mode for GPU: "
                         << options_.border_mode();
    }
  } else {
    // The CPU mode is checked here so that a bad option fails at Open, not on the first frame;
    // RenderCpu maps it again for each frame.
    RETURN_IF_ERROR(CvBorderMode().status());
  }
  return absl::OkStatus();
}

absl::StatusOr<int> ImageCroppingCalculator::CvBorderMode() const {
  switch (options_.border_mode()) {
    case ImageCroppingCalculatorOptions::BORDER_ZERO:
      return cv::BORDER_CONSTANT;
    case ImageCroppingCalculatorOptions::BORDER_REPLICATE:
      return cv::BORDER_REPLICATE;
    default:
      RET_CHECK_FAIL() << "Unsupported border mode for CPU: "
                       << options_.border_mode();
  }
}

// A RECT or NORM_RECT missing at this timestamp means no crop and no output. The check comes
// before the GPU branch, so no GL work is done.
absl::Status ImageCroppingCalculator::Process(CalculatorContext* cc) {
  if (cc->Inputs().HasTag(kRectTag) && cc->Inputs().Get(kRectTag, 0).IsEmpty()) {
    VLOG(1) << "RECT is empty for timestamp: " << cc->InputTimestamp();
    return absl::OkStatus();
  }
  if (cc->Inputs().HasTag(kNormRectTag) &&
      cc->Inputs().Get(kNormRectTag, 0).IsEmpty()) {
    VLOG(1) << "NORM_RECT is empty for timestamp: " << cc->InputTimestamp();
    return absl::OkStatus();
  }
  if (use_gpu_) {
    // The program is built lazily on the first frame, inside the GL context. gpu_initialized_ is
    // set only after InitGpu succeeds, so a failed build is tried again on the next frame.
    return gpu_helper_.RunInGlContext([this, cc]() -> absl::Status {
      if (!gpu_initialized_) {
        RETURN_IF_ERROR(InitGpu());
        gpu_initialized_ = true;
      }
      return RenderGpu(cc);
    });
  }
  return RenderCpu(cc);
}

absl::Status ImageCroppingCalculator::GetCropSpec(CalculatorContext* cc,
                                                  int src_width,
                                                  int src_height,
                                                  CropSpec* spec,
                                                  bool* skip) const {
  *skip = false;
  // The defaults are the whole frame, centred and unrotated; each source below overrides only what
  // it supplies.
  int width = src_width;
  int height = src_height;
  float center_x = static_cast<float>(src_width) / 2;
  float center_y = static_cast<float>(src_height) / 2;
  float rotation = 0.0f;
  if (cc->Inputs().HasTag(kRectTag)) {
    const Rect& rect = cc->Inputs().Get(kRectTag, 0).Get<Rect>();
    // A RECT of zero or negative size keeps the whole frame and ignores its centre and rotation.
    if (rect.width() > 0 && rect.height() > 0) {
      RETURN_IF_ERROR(CheckFinite("RECT rotation", rect.rotation()));
      RETURN_IF_ERROR(CheckCropSize(rect.width(), rect.height(), src_width,
                                    src_height));
      width = rect.width();
      height = rect.height();
      center_x = rect.x_center();
      center_y = rect.y_center();
      rotation = rect.rotation();
    }
  } else if (cc->Inputs().HasTag(kNormRectTag)) {
    const NormalizedRect& rect =
        cc->Inputs().Get(kNormRectTag, 0).Get<NormalizedRect>();
    // Checked before the positivity test, because a NaN fails that test and would fall back to the
    // whole frame.
    RETURN_IF_ERROR(CheckFinite("NORM_RECT width", rect.width()));
    RETURN_IF_ERROR(CheckFinite("NORM_RECT height", rect.height()));
    if (rect.width() > 0.0f && rect.height() > 0.0f) {
      RETURN_IF_ERROR(CheckFinite("NORM_RECT x_center", rect.x_center()));
      RETURN_IF_ERROR(CheckFinite("NORM_RECT y_center", rect.y_center()));
      RETURN_IF_ERROR(CheckFinite("NORM_RECT rotation", rect.rotation()));
      // E.g. an x_center of 0.25 in a 640-pixel frame puts the centre at 160.
      center_x = rect.x_center() * src_width;
      center_y = rect.y_center() * src_height;
      rotation = rect.rotation();
      RETURN_IF_ERROR(ScaleCropSize(rect.width(), rect.height(), src_width,
                                    src_height, &width, &height));
    }
  } else {
    if (cc->Inputs().HasTag(kWidthTag) && cc->Inputs().HasTag(kHeightTag)) {
      // Sets skip, so the caller sends nothing for this frame rather than an error.
      if (cc->Inputs().Get(kWidthTag, 0).IsEmpty() ||
          cc->Inputs().Get(kHeightTag, 0).IsEmpty()) {
        *skip = true;
        return absl::OkStatus();
      }
      width = cc->Inputs().Get(kWidthTag, 0).Get<int>();
      height = cc->Inputs().Get(kHeightTag, 0).Get<int>();
      if (width <= 0 || height <= 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "ImageCroppingCalculator: WIDTH and HEIGHT must be positive, got ",
            width, "x", height));
      }
    } else if (options_.has_width() && options_.has_height()) {
      width = options_.width();
      height = options_.height();
    } else if (options_.has_norm_width() && options_.has_norm_height() &&
               options_.norm_width() > 0.0f && options_.norm_height() > 0.0f) {
      RETURN_IF_ERROR(ScaleCropSize(options_.norm_width(),
                                    options_.norm_height(), src_width,
                                    src_height, &width, &height));
    }
    // Every size in this branch is bounded here, including option sizes and the whole frame.
    RETURN_IF_ERROR(CheckCropSize(width, height, src_width, src_height));
    // The centre options apply to WIDTH/HEIGHT and option sizes alike; without both of them, the
    // frame centre stays.
    if (options_.has_norm_center_x() && options_.has_norm_center_y()) {
      center_x = options_.norm_center_x() * src_width;
      center_y = options_.norm_center_y() * src_height;
    }
    if (options_.has_rotation()) rotation = options_.rotation();
    // Option centres and rotation come unchecked from the config, so they are tested here.
    RETURN_IF_ERROR(CheckFinite("centre x", center_x));
    RETURN_IF_ERROR(CheckFinite("centre y", center_y));
    RETURN_IF_ERROR(CheckFinite("rotation", rotation));
  }
  // A tiny normalized size can round to nothing.
  if (width <= 0 || height <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ImageCroppingCalculator: the crop of a ", src_width, "x", src_height,
        " frame would be ", width, "x", height));
  }
  // E.g. width 4 and centre 10.3 give 10, spanning pixels 8 to 12. Width 5 gives round(10.8) - 0.5
  // = 10.5, spanning 8 to 13.
  if (rotation == 0.0f) {
    // Snap the centre so that an upright crop takes whole pixels.
    center_x = width % 2 == 0 ? RoundF(center_x) : RoundF(center_x + 0.5f) - 0.5f;
    center_y =
        height % 2 == 0 ? RoundF(center_y) : RoundF(center_y + 0.5f) - 0.5f;
  }
  *spec = {width, height, center_x, center_y, rotation};
  return absl::OkStatus();
}

absl::Status ImageCroppingCalculator::RenderCpu(CalculatorContext* cc) {
  // No image at this timestamp means nothing to crop.
  if (cc->Inputs().Get(kImageTag, 0).IsEmpty()) return absl::OkStatus();
  const ImageFrame& input = cc->Inputs().Get(kImageTag, 0).Get<ImageFrame>();
  CropSpec spec;
  bool skip = false;
  RETURN_IF_ERROR(
      GetCropSpec(cc, input.Width(), input.Height(), &spec, &skip));
  if (skip) return absl::OkStatus();
  // Open already refused unsupported modes, so this succeeds.
  ASSIGN_OR_RETURN(const int border_mode, CvBorderMode());

  // RotatedRect takes degrees, while the spec holds radians.
  const float angle = static_cast<float>(spec.rotation * 180.0f / M_PI);
  const cv::RotatedRect rotated_rect(cv::Point2f(spec.center_x, spec.center_y),
                                     cv::Size2f(spec.width, spec.height),
                                     angle);
  cv::Point2f src_points[4];
  rotated_rect.points(src_points);  // bottom-left, top-left, top-right, ...
  // Shrink only: an 800x400 crop with output_max_width 400 gets scale 0.5 and a 400x200 output.
  // Without limits, the scale is 1.
  const float scale = std::min({output_max_width_ / spec.width, 1.0f,
                                output_max_height_ / spec.height});
  const float dst_width = scale * spec.width;
  const float dst_height = scale * spec.height;
  // These follow the order of src_points, so the rotated rectangle's top-left lands at (0, 0) and
  // the result is upright.
  const cv::Point2f dst_points[4] = {{0.0f, dst_height},
                                     {0.0f, 0.0f},
                                     {dst_width, 0.0f},
                                     {dst_width, dst_height}};
  // Truncation could give 0 for a tiny scaled side, so each side is at least one pixel.
  const int out_width = std::max(1, static_cast<int>(dst_width));
  const int out_height = std::max(1, static_cast<int>(dst_height));

  auto output = std::make_unique<ImageFrame>();
  try {
    const cv::Mat projection =
        cv::getPerspectiveTransform(src_points, dst_points, cv::DECOMP_LU);
    // Map pixel centres, not pixel corners.
    const cv::Mat to_corner =
        (cv::Mat_<double>(3, 3) << 1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
    const cv::Mat to_center =
        (cv::Mat_<double>(3, 3) << 1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    // Read right to left: a source pixel index is shifted by 0.5 to its centre, projected, then
    // shifted back to a destination index.
    const cv::Mat transform = to_center * projection * to_corner;
    cv::Mat cropped;
    // Sampling is nearest. Outside the frame, BORDER_ZERO fills 0 and BORDER_REPLICATE repeats the
    // edge.
    cv::warpPerspective(formats::MatView(&input), cropped, transform,
                        cv::Size(out_width, out_height), cv::INTER_NEAREST,
                        border_mode, cv::Scalar::all(0));
    // The output keeps the input's format at the warped size, and copyTo moves the rows into the
    // frame's own aligned buffer.
    RETURN_IF_ERROR(output->Reset(input.Format(), cropped.cols, cropped.rows,
                                  ImageFrame::kDefaultAlignmentBoundary));
    cv::Mat output_mat = formats::MatView(output.get());
    cropped.copyTo(output_mat);
  } catch (const cv::Exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("ImageCroppingCalculator: ", e.what()));
  }
  cc->Outputs().Get(kImageTag, 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status ImageCroppingCalculator::InitGpu() {
  static constexpr char kFragmentBody[] = R"(
#ifdef GL_ES
precision highp float;
#endif
in highp vec2 sample_coordinate;
uniform sampler2D input_frame;
void main() {
  vec4 pix = texture2D(input_frame, sample_coordinate);
  gl_FragColor = pix;
}
)";
  const std::string fragment =
      absl::StrCat(kavemi::kKavemiFragmentShaderPreamble, kFragmentBody);
  // Attribute locations 0 and 1 match the ones DrawQuad feeds: square positions and texture
  // coordinates.
  const GLint attr_location[] = {0, 1};
  const GLchar* attr_name[] = {"position", "texture_coordinate"};
  kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment.c_str(), 2,
                           attr_name, attr_location, &program_);
  RET_CHECK(program_) << "Problem initializing the program.";
  glUseProgram(program_);
  // The sampler reads texture unit 1, which RenderGpu binds the source to.
  glUniform1i(glGetUniformLocation(program_, "input_frame"), 1);
  // Queried once per program build; RenderGpu uses it to refuse outputs too large for a texture.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);
  return absl::OkStatus();
}

absl::Status ImageCroppingCalculator::RenderGpu(CalculatorContext* cc) {
  if (cc->Inputs().Get(kImageGpuTag, 0).IsEmpty()) return absl::OkStatus();
  const GpuBuffer& input = cc->Inputs().Get(kImageGpuTag, 0).Get<GpuBuffer>();
  GlTexture src = gpu_helper_.CreateSourceTexture(input);
  if (src.name() == 0) return absl::OkStatus();  // the helper reports why
  const int src_width = src.width();
  const int src_height = src.height();

  CropSpec spec;
  bool skip = false;
  RETURN_IF_ERROR(GetCropSpec(cc, src_width, src_height, &spec, &skip));
  if (skip) return absl::OkStatus();
  // Corners relative to the centre are rotated by spec.rotation, moved to the centre and divided
  // by the source size. E.g. a 50x50 unrotated crop centred in a 100x100 frame spans texture
  // coordinates 0.25 to 0.75.
  const float half_width = spec.width / 2.0f;
  const float half_height = spec.height / 2.0f;
  const float corners[4][2] = {{-half_width, -half_height},
                               {half_width, -half_height},
                               {-half_width, half_height},
                               {half_width, half_height}};
  const float cos_r = std::cos(spec.rotation);
  const float sin_r = std::sin(spec.rotation);
  for (int i = 0; i < 4; ++i) {
    const float x = cos_r * corners[i][0] - sin_r * corners[i][1];
    const float y = sin_r * corners[i][0] + cos_r * corners[i][1];
    texture_vertices_[2 * i] = (x + spec.center_x) / src_width;
    texture_vertices_[2 * i + 1] = (y + spec.center_y) / src_height;
  }
  // The rectangle's own size, as on the CPU: the quad maps the rotated
  // rectangle upright onto the whole output.
  const float scale = std::min({output_max_width_ / spec.width, 1.0f,
                                output_max_height_ / spec.height});
  const int out_width = std::max(1, static_cast<int>(scale * spec.width));
  const int out_height = std::max(1, static_cast<int>(scale * spec.height));
  // The output becomes a texture, which GL cannot make larger than this limit.
  if (out_width > max_texture_size_ || out_height > max_texture_size_) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ImageCroppingCalculator: a crop of ", out_width, "x", out_height,
        " pixels exceeds GL_MAX_TEXTURE_SIZE ", max_texture_size_));
  }

  // The output is always BGRA32, whatever the input's format.
  GlTexture dst = gpu_helper_.CreateDestinationTexture(
      out_width, out_height, GpuBufferFormat::kBGRA32);
  if (dst.name() == 0) return absl::OkStatus();  // the helper reports why
  // Draws into the destination with the source on unit 1, as InitGpu's sampler expects. It then
  // unbinds the source and flushes before the error check.
  gpu_helper_.BindFramebuffer(dst);
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), src.name());
  DrawQuad(texture_vertices_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), 0);
  glFlush();
  RETURN_IF_ERROR(kavemi::GlhErrorStatus("cropping a frame"));

  // The destination's contents become the output buffer, owned by the packet.
  std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
  cc->Outputs().Get(kImageGpuTag, 0).Add(output.release(), cc->InputTimestamp());
  // Both textures are released once the output is sent.
  src.Release();
  dst.Release();
  return absl::OkStatus();
}

absl::Status ImageCroppingCalculator::Close(CalculatorContext* /*cc*/) {
  // The program is deleted in the GL context, if it was built.
  gpu_helper_.RunInGlContext([this] {
    if (program_ != 0) glDeleteProgram(program_);
    program_ = 0;
  });
  // Cleared along with the program so that the two stay in step.
  gpu_initialized_ = false;
  return absl::OkStatus();
}

}  // namespace orvanta
