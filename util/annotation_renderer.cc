/*
 * Draws the annotations of a kavemi::RenderData message onto the matrix held by
 * AnnotationRenderer. RenderDataOnImage walks the annotations in order and skips any whose
 * message, nested messages included, holds a NaN float or double. It hands the rest through
 * DrawAnnotation to one drawing method per kind, catching OpenCV exceptions so one bad annotation
 * does not stop the others. Each drawer converts positions with ToPixel or RectEdges, bounds them
 * with ToCoordinate, and turns thickness into a stroke width with ClampThickness. AdoptImage has
 * to come first: until then the width and height are -1 and the matrix is empty.
 */
#include "util/annotation_renderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compat/log/log.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace {

using kavemi::RenderAnnotation;

// Upper bound for every stroke width from ClampThickness, and so also for point radii and the
// top-left corner disc.
constexpr int kMaxThickness = 32767;  // OpenCV's limit
// Arrow barbs reach back this fraction of the shaft and sideways by the same amount: a 100 px
// shaft gives barb ends 20 px back and 20 px to each side.
constexpr double kArrowHeadFraction = 0.2;
constexpr double kPi = 3.141592653589793;

// Coordinates, radii and font sizes are kept within this many pixels of the
// origin before they become ints: far outside any image, yet small enough
// that sums and differences of two of them stay within int.
constexpr double kMaxCoordinate = 1 << 24;

// `v` truncated toward zero to an int within kMaxCoordinate; NaN gives 0.
int ToCoordinate(double v) {
  // Clamping NaN gives NaN back, and casting NaN to int is undefined, so it is caught first.
  if (std::isnan(v)) return 0;
  // The cast truncates toward zero: 3.7 gives 3, -3.7 gives -3, and 1e30 or infinity gives
  // 16777216.
  return static_cast<int>(std::clamp(v, -kMaxCoordinate, kMaxCoordinate));
}

// Whether a float or double field anywhere in `message` is NaN.
bool HasNotANumber(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  // Only fields that are set are listed, so unset defaults are never read.
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    // A singular field is visited once, and `i` is then ignored.
    const int count = repeated ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const bool is_double =
              field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE;
          // A float is widened to double, and NaN stays NaN.
          const double value =
              repeated ? (is_double
                              ? reflection->GetRepeatedDouble(message, field, i)
                              : reflection->GetRepeatedFloat(message, field, i))
                       : (is_double ? reflection->GetDouble(message, field)
                                    : reflection->GetFloat(message, field));
          if (std::isnan(value)) return true;
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Recurses into each sub-message, so a NaN at any depth is found.
          if (HasNotANumber(
                  repeated ? reflection->GetRepeatedMessage(message, field, i)
                           : reflection->GetMessage(message, field))) {
            return true;
          }
          break;
        default:
          break;
      }
    }
  }
  return false;
}

// OpenCV takes angles in degrees: pi / 2 gives 90.
double Degrees(double radians) { return radians / kPi * 180.0; }

// Corners of the turned rectangle in OpenCV's order (for angle 0:
// bottom-left, top-left, top-right, bottom-right), ties rounded to even.
// False when an infinite rotation leaves them undefined.
bool RotatedCorners(int left, int top, int right, int bottom, double rotation,
                    cv::Point corners[4]) {
  // Reversed edges give a negative width or height here, which RotatedRect keeps as given.
  const cv::RotatedRect rect(
      cv::Point2f(static_cast<float>(left + right) * 0.5f,
                  static_cast<float>(top + bottom) * 0.5f),
      cv::Size2f(static_cast<float>(right - left),
                 static_cast<float>(bottom - top)),
      static_cast<float>(Degrees(rotation)));
  cv::Point2f points[4];
  rect.points(points);
  for (int i = 0; i < 4; ++i) {
    // An infinite rotation turns into NaN corner positions, which cannot become pixels.
    if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) {
      return false;
    }
    // nearbyint under the default rounding mode sends 2.5 to 2 and 3.5 to 4.
    corners[i] = cv::Point(ToCoordinate(std::nearbyint(points[i].x)),
                           ToCoordinate(std::nearbyint(points[i].y)));
  }
  return true;
}

// Base line plus cap line of the Hershey faces 0 to 7; -1 for others.
int FontMetricSum(int face) {
  // DrawText divides the wanted pixel height by this sum to get OpenCV's font scale.
  switch (face) {
    case cv::FONT_HERSHEY_PLAIN:
      return 9;
    case cv::FONT_HERSHEY_COMPLEX_SMALL:
      return 13;
    case cv::FONT_HERSHEY_SIMPLEX:
    case cv::FONT_HERSHEY_DUPLEX:
    case cv::FONT_HERSHEY_COMPLEX:
    case cv::FONT_HERSHEY_TRIPLEX:
    case cv::FONT_HERSHEY_SCRIPT_SIMPLEX:
    case cv::FONT_HERSHEY_SCRIPT_COMPLEX:
      return 21;
    default:
      return -1;
  }
}

}  // namespace

void AnnotationRenderer::AdoptImage(cv::Mat* input_image) {
  image_width_ = input_image->cols;
  image_height_ = input_image->rows;
  // cv::Mat assignment shares the pixel buffer, so every drawing call writes into the caller's
  // pixels.
  mat_image_ = *input_image;  // shares the pixels
}

void AnnotationRenderer::SetScaleFactor(float scale_factor) {
  // NaN and values not above 0 fail the test and leave the factor unchanged. 2.5 becomes 1, and
  // 0.5 stays 0.5.
  if (scale_factor > 0.0f) scale_factor_ = std::min(1.0f, scale_factor);
}

void AnnotationRenderer::RenderDataOnImage(
    const kavemi::RenderData& render_data) {
  // List order is paint order, so later annotations cover earlier ones.
  for (const RenderAnnotation& annotation : render_data.render_annotations()) {
    // Checked up front so that no shape is drawn at the origin from a NaN that ToCoordinate would
    // turn into 0.
    if (HasNotANumber(annotation)) {
      VLOG(1) << "Annotation of type " << annotation.data_case()
              << " not drawn: it holds a value that is not a number";
      continue;
    }
    // Only cv::Exception is caught here; any other exception leaves this loop.
    try {
      DrawAnnotation(annotation);
    } catch (const cv::Exception& e) {
      LOG(WARNING) << "Cannot draw annotation of type " << annotation.data_case()
                   << ": " << e.what();
    }
  }
}

void AnnotationRenderer::DrawAnnotation(const RenderAnnotation& annotation) {
  // An unset oneof or an unlisted kind falls to the default branch and draws nothing.
  switch (annotation.data_case()) {
    case RenderAnnotation::kRectangle:
      DrawRectangle(annotation);
      break;
    case RenderAnnotation::kFilledRectangle:
      DrawFilledRectangle(annotation);
      break;
    case RenderAnnotation::kOval:
      DrawOval(annotation);
      break;
    case RenderAnnotation::kFilledOval:
      DrawFilledOval(annotation);
      break;
    case RenderAnnotation::kPoint:
      DrawPoint(annotation.point(), annotation);
      break;
    case RenderAnnotation::kLine:
      DrawLine(annotation);
      break;
    case RenderAnnotation::kArrow:
      DrawArrow(annotation);
      break;
    case RenderAnnotation::kText:
      DrawText(annotation);
      break;
    case RenderAnnotation::kRoundedRectangle:
      DrawRoundedRectangle(annotation);
      break;
    case RenderAnnotation::kFilledRoundedRectangle:
      DrawFilledRoundedRectangle(annotation);
      break;
    case RenderAnnotation::kGradientLine:
      DrawGradientLine(annotation);
      break;
    case RenderAnnotation::kScribble:
      // Each scribble point is a separate filled disc, and no lines join them.
      for (const auto& point : annotation.scribble().point()) {
        DrawPoint(point, annotation);
      }
      break;
    default:
      VLOG(1) << "Unknown annotation type: " << annotation.data_case();
      break;
  }
}

cv::Point AnnotationRenderer::ToPixel(double x, double y,
                                      bool normalized) const {
  // Normalized values are scaled by the adopted size and rounded half away from zero: x = 0.5 with
  // width 257 gives 128.5, then 129. Values outside [0, 1] are only logged and are still drawn.
  if (normalized) {
    if (x < 0.0 || x > 1.0 || y < 0.0 || y > 1.0) {
      VLOG(1) << "Normalized coordinates must be between 0.0 and 1.0";
    }
    return cv::Point(ToCoordinate(std::round(x * image_width_)),
                     ToCoordinate(std::round(y * image_height_)));
  }
  // Pixel values are scaled and truncated: x = 101 at scale 0.5 gives 50.5, then 50.
  return cv::Point(ToCoordinate(x * scale_factor_),
                   ToCoordinate(y * scale_factor_));
}

void AnnotationRenderer::RectEdges(const RenderAnnotation::Rectangle& rect,
                                   int* left, int* top, int* right,
                                   int* bottom) const {
  // Edges are not reordered, so left > right passes through and gives negative widths downstream.
  const cv::Point top_left = ToPixel(rect.left(), rect.top(), rect.normalized());
  const cv::Point bottom_right =
      ToPixel(rect.right(), rect.bottom(), rect.normalized());
  *left = top_left.x;
  *top = top_left.y;
  *right = bottom_right.x;
  *bottom = bottom_right.y;
}

int AnnotationRenderer::ClampThickness(double thickness) const {
  // Thickness 3 at scale 0.5 rounds 1.5 up to 2. Anything that rounds below 2, such as 0, a
  // negative value or 1.4, gives 1.
  const double rounded = std::round(scale_factor_ * thickness);
  // NaN and huge values compare false or clamp here before any int cast.
  if (!(rounded >= 2.0)) return 1;
  return static_cast<int>(std::min(rounded, static_cast<double>(kMaxThickness)));
}

cv::Scalar AnnotationRenderer::ToScalar(const kavemi::Color& color) const {
  // Drawn pixels are opaque on four-channel targets.
  return cv::Scalar(color.r(), color.g(), color.b(), 255);
}

void AnnotationRenderer::DrawRectangle(const RenderAnnotation& annotation) {
  const auto& rect = annotation.rectangle();
  int left, top, right, bottom;
  RectEdges(rect, &left, &top, &right, &bottom);
  const cv::Scalar color = ToScalar(annotation.color());
  const int thickness = ClampThickness(annotation.thickness());
  // Only an exact 0 takes the axis-aligned path; any other rotation is drawn as four lines between
  // the turned corners.
  if (rect.rotation() != 0.0) {
    cv::Point corners[4];
    if (!RotatedCorners(left, top, right, bottom, rect.rotation(), corners)) {
      return;
    }
    for (int i = 0; i < 4; ++i) {
      cv::line(mat_image_, corners[i], corners[(i + 1) % 4], color, thickness,
               cv::LINE_8);
    }
  } else {
    cv::rectangle(mat_image_,
                  cv::Rect(left, top, right - left, bottom - top), color,
                  thickness, cv::LINE_8);
  }
  if (rect.has_top_left_thickness()) {
    cv::Point corners[4];
    // RotatedCorners is reused only to locate the corner; an infinite rotation has already
    // returned above.
    if (!RotatedCorners(left, top, right, bottom, rect.rotation(), corners)) {
      return;
    }
    // The disc radius is never below 1, and corners[1] is the top-left corner when the rotation is
    // 0.
    const int radius = ClampThickness(rect.top_left_thickness());
    cv::ellipse(mat_image_, corners[1], cv::Size(radius, radius), 0, 0, 360,
                color, cv::FILLED, cv::LINE_8);
  }
}

void AnnotationRenderer::DrawFilledRectangle(
    const RenderAnnotation& annotation) {
  const auto& rect = annotation.filled_rectangle().rectangle();
  int left, top, right, bottom;
  RectEdges(rect, &left, &top, &right, &bottom);
  const cv::Scalar color = ToScalar(annotation.color());
  if (rect.rotation() != 0.0) {
    cv::Point corners[4];
    if (!RotatedCorners(left, top, right, bottom, rect.rotation(), corners)) {
      return;
    }
    // The four turned corners form a convex quadrilateral, so fillConvexPoly fills it in one call.
    cv::fillConvexPoly(mat_image_, corners, 4, color, cv::LINE_8);
  } else {
    cv::rectangle(mat_image_,
                  cv::Rect(left, top, right - left, bottom - top), color,
                  cv::FILLED, cv::LINE_8);
  }
}

void DrawRoundedRectangle(cv::Mat src, cv::Point top_left,
                          cv::Point bottom_right, const cv::Scalar& line_color,
                          int thickness, int line_type, int corner_radius) {
  // No check keeps `r` within half the width or height. With top_left (10, 10), bottom_right (50,
  // 30) and r = 5, the top edge runs from (15, 10) to (45, 10).
  const int r = std::max(0, corner_radius);
  const cv::Point p1 = top_left;
  const cv::Point p3 = bottom_right;
  const cv::Point p2(p3.x, p1.y);
  const cv::Point p4(p1.x, p3.y);
  cv::line(src, cv::Point(p1.x + r, p1.y), cv::Point(p2.x - r, p2.y),
           line_color, thickness, line_type);
  cv::line(src, cv::Point(p2.x, p2.y + r), cv::Point(p3.x, p3.y - r),
           line_color, thickness, line_type);
  cv::line(src, cv::Point(p4.x + r, p4.y), cv::Point(p3.x - r, p3.y),
           line_color, thickness, line_type);
  cv::line(src, cv::Point(p1.x, p1.y + r), cv::Point(p4.x, p4.y - r),
           line_color, thickness, line_type);
  const cv::Size axes(r, r);
  // The four quarter arcs are turned 180, 270, 0 and 90 degrees, placing them at the top-left,
  // top-right, bottom-right and bottom-left corners.
  cv::ellipse(src, p1 + cv::Point(r, r), axes, 180.0, 0, 90, line_color,
              thickness, line_type);
  cv::ellipse(src, p2 + cv::Point(-r, r), axes, 270.0, 0, 90, line_color,
              thickness, line_type);
  cv::ellipse(src, p3 + cv::Point(-r, -r), axes, 0.0, 0, 90, line_color,
              thickness, line_type);
  cv::ellipse(src, p4 + cv::Point(r, -r), axes, 90.0, 0, 90, line_color,
              thickness, line_type);
}

void AnnotationRenderer::DrawRoundedRectangle(
    const RenderAnnotation& annotation) {
  const auto& rounded = annotation.rounded_rectangle();
  int left, top, right, bottom;
  RectEdges(rounded.rectangle(), &left, &top, &right, &bottom);
  // The radius is rounded, and a negative result becomes 0 inside the free DrawRoundedRectangle.
  const int radius = ToCoordinate(
      std::round(scale_factor_ * static_cast<float>(rounded.corner_radius())));
  orvanta::DrawRoundedRectangle(mat_image_, cv::Point(left, top),
                                cv::Point(right, bottom),
                                ToScalar(annotation.color()),
                                ClampThickness(annotation.thickness()),
                                rounded.line_type(), radius);
}

void AnnotationRenderer::DrawFilledRoundedRectangle(
    const RenderAnnotation& annotation) {
  const auto& rounded =
      annotation.filled_rounded_rectangle().rounded_rectangle();
  int left, top, right, bottom;
  RectEdges(rounded.rectangle(), &left, &top, &right, &bottom);
  // Here the radius is truncated: radius 5 at scale 0.3 gives 1.5, then 1, where the outline
  // version gives 2.
  const int r = std::max(
      0, ToCoordinate(scale_factor_ *
                      static_cast<float>(rounded.corner_radius())));
  const cv::Scalar color = ToScalar(annotation.color());
  const int line_type = rounded.line_type();
  // The interior and straight edges as two crossing bands, the corners as
  // filled quarter discs.
  cv::rectangle(mat_image_, cv::Point(left + r, top),
                cv::Point(right - r, bottom), color, cv::FILLED, line_type);
  // This band spans the full width, while the one before spans the full height; the quarter discs
  // below fill the corners they leave out.
  cv::rectangle(mat_image_, cv::Point(left, top + r),
                cv::Point(right, bottom - r), color, cv::FILLED, line_type);
  const cv::Size axes(r, r);
  cv::ellipse(mat_image_, cv::Point(left + r, top + r), axes, 180.0, 0, 90,
              color, cv::FILLED, line_type);
  cv::ellipse(mat_image_, cv::Point(right - r, top + r), axes, 270.0, 0, 90,
              color, cv::FILLED, line_type);
  cv::ellipse(mat_image_, cv::Point(right - r, bottom - r), axes, 0.0, 0, 90,
              color, cv::FILLED, line_type);
  cv::ellipse(mat_image_, cv::Point(left + r, bottom - r), axes, 90.0, 0, 90,
              color, cv::FILLED, line_type);
}

void AnnotationRenderer::DrawOval(const RenderAnnotation& annotation) {
  const auto& rect = annotation.oval().rectangle();
  int left, top, right, bottom;
  RectEdges(rect, &left, &top, &right, &bottom);
  // Integer halves truncate toward zero: left 3 and right 8 put the centre at 5. Sums stay within
  // int because ToCoordinate bounds each edge.
  const cv::Point center((left + right) / 2, (top + bottom) / 2);
  // Reversed edges give zero axes rather than negative ones.
  const cv::Size axes(std::max(0, (right - left) / 2),
                      std::max(0, (bottom - top) / 2));
  cv::ellipse(mat_image_, center, axes, Degrees(rect.rotation()), 0, 360,
              ToScalar(annotation.color()),
              ClampThickness(annotation.thickness()), cv::LINE_8);
}

void AnnotationRenderer::DrawFilledOval(const RenderAnnotation& annotation) {
  const auto& rect = annotation.filled_oval().oval().rectangle();
  int left, top, right, bottom;
  RectEdges(rect, &left, &top, &right, &bottom);
  const cv::Point center((left + right) / 2, (top + bottom) / 2);
  const cv::Size axes(std::max(0, (right - left) / 2),
                      std::max(0, (bottom - top) / 2));
  cv::ellipse(mat_image_, center, axes, Degrees(rect.rotation()), 0, 360,
              ToScalar(annotation.color()), cv::FILLED, cv::LINE_8);
}

void AnnotationRenderer::DrawPoint(const RenderAnnotation::Point& point,
                                   const RenderAnnotation& annotation) {
  // The radius is the clamped thickness, so each point is at least a 1 px disc.
  cv::circle(mat_image_, ToPixel(point.x(), point.y(), point.normalized()),
             ClampThickness(annotation.thickness()),
             ToScalar(annotation.color()), cv::FILLED, cv::LINE_8);
}

void AnnotationRenderer::DrawLine(const RenderAnnotation& annotation) {
  const auto& line = annotation.line();
  cv::line(mat_image_,
           ToPixel(line.x_start(), line.y_start(), line.normalized()),
           ToPixel(line.x_end(), line.y_end(), line.normalized()),
           ToScalar(annotation.color()), ClampThickness(annotation.thickness()),
           cv::LINE_8);
}

void AnnotationRenderer::DrawArrow(const RenderAnnotation& annotation) {
  const auto& arrow = annotation.arrow();
  const cv::Point start =
      ToPixel(arrow.x_start(), arrow.y_start(), arrow.normalized());
  const cv::Point end = ToPixel(arrow.x_end(), arrow.y_end(), arrow.normalized());
  const cv::Scalar color = ToScalar(annotation.color());
  const int thickness = ClampThickness(annotation.thickness());
  cv::line(mat_image_, start, end, color, thickness, cv::LINE_8);

  // Computed in double so that squaring differences of up to 2^25 does not overflow.
  const double dx = static_cast<double>(end.x) - start.x;
  const double dy = static_cast<double>(end.y) - start.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  // A zero-length arrow gives a zero direction and a zero head, so both barbs shrink to the end
  // point.
  const double ux = length > 0 ? dx / length : 0.0;
  const double uy = length > 0 ? dy / length : 0.0;
  const double head = kArrowHeadFraction * length;
  const double base_x = end.x - head * ux;
  const double base_y = end.y - head * uy;
  // For start (0, 0) and end (100, 0): head 20, base (80, 0), p1 (80, 20), p2 (80, -20).
  const cv::Point p1(ToCoordinate(std::round(base_x - head * uy)),
                     ToCoordinate(std::round(base_y + head * ux)));
  const cv::Point p2(ToCoordinate(std::round(base_x + head * uy)),
                     ToCoordinate(std::round(base_y - head * ux)));
  cv::line(mat_image_, p1, end, color, thickness, cv::LINE_8);
  cv::line(mat_image_, p2, end, color, thickness, cv::LINE_8);
}

void AnnotationRenderer::DrawGradientLine(const RenderAnnotation& annotation) {
  const auto& line = annotation.gradient_line();
  const cv::Point start =
      ToPixel(line.x_start(), line.y_start(), line.normalized());
  const cv::Point end = ToPixel(line.x_end(), line.y_end(), line.normalized());
  const int thickness = ClampThickness(annotation.thickness());
  // Connectivity is 4, and leftToRight is false so the walk runs from start to end and the colour
  // blend keeps its direction.
  cv::LineIterator it(mat_image_, start, end, 4, false);
  const int n = it.count;
  // A walk with no pixels draws nothing.
  if (n <= 0) return;
  const auto& c1 = line.color1();
  const auto& c2 = line.color2();
  for (int i = 0; i < n; ++i, ++it) {
    // `f` stays in [0, 1), so the last pixel never quite reaches color2. With n = 4, f is 0, 0.25,
    // 0.5 and 0.75.
    const double f = static_cast<double>(i) / n;
    const cv::Scalar color(f * c2.r() + (1.0 - f) * c1.r(),
                           f * c2.g() + (1.0 - f) * c1.g(),
                           f * c2.b() + (1.0 - f) * c1.b(), 255);
    const cv::Point p = it.pos();
    // Each square grows right and down from the line pixel, so thick lines are not centred on the
    // line.
    cv::rectangle(mat_image_, cv::Rect(p.x, p.y, thickness, thickness), color,
                  cv::FILLED, cv::LINE_4);
  }
}

void AnnotationRenderer::DrawText(const RenderAnnotation& annotation) {
  const auto& text = annotation.text();
  cv::Point origin;
  int font_size;
  if (text.normalized()) {
    origin = ToPixel(text.left(), text.baseline(), /*normalized=*/true);
    // The height is a fraction of the image height: 0.05 of 720 gives 36 px.
    font_size = ToCoordinate(std::round(image_height_ * text.font_height()));
  } else {
    origin = cv::Point(ToCoordinate(text.left() * scale_factor_),
                       ToCoordinate(text.baseline() * scale_factor_));
    // The pixel height is scaled and truncated like pixel coordinates.
    font_size = ToCoordinate(text.font_height() * scale_factor_);
  }
  const int thickness = ClampThickness(annotation.thickness());
  const int face = text.font_face();
  const int metric = FontMetricSum(face);
  // An unknown face would have no metric to divide by, so the text is skipped.
  if (metric < 0) {
    LOG(WARNING) << "Text not drawn: font face " << face
                 << " is not one of the faces 0 to 7";
    return;
  }
  // Half the stroke is taken off the height first. Height 36, thickness 2 and a simplex face give
  // (36 - 1.5) / 21, about 1.64.
  const double font_scale = (font_size - (thickness + 1) * 0.5) / metric;
  const cv::Size size = cv::getTextSize(text.display_text(), face, font_scale,
                                        thickness, /*baseLine=*/nullptr);
  // The measured size of a huge text may be anything OpenCV makes of it.
  if (text.center_horizontally()) {
    // The origin is the baseline's left end, so half the measured width is taken off to centre
    // horizontally.
    origin.x = ToCoordinate(static_cast<double>(origin.x) - size.width / 2);
  }
  if (text.center_vertically()) {
    // Moving down by half the height centres the text vertically on the given baseline.
    origin.y = ToCoordinate(static_cast<double>(origin.y) + size.height / 2);
  }
  // The outline is drawn first with the wider stroke, 2 * outline + thickness, so the main text
  // then covers its middle.
  if (text.outline_thickness() > 0.0) {
    cv::putText(mat_image_, text.display_text(), origin, face, font_scale,
                ToScalar(text.outline_color()),
                ClampThickness(2 * text.outline_thickness() +
                               annotation.thickness()),
                cv::LINE_8, flip_text_vertically_);
  }
  cv::putText(mat_image_, text.display_text(), origin, face, font_scale,
              ToScalar(annotation.color()), thickness, cv::LINE_8,
              flip_text_vertically_);
}

}  // namespace orvanta
