#ifndef UTIL_ANNOTATION_RENDERER_H_
#define UTIL_ANNOTATION_RENDERER_H_

#include "opencv2/core.hpp"
#include "util/render_data.pb.h"

namespace orvanta {

// Draws render data into an 8-bit RGB or RGBA matrix in place. Pixel-unit
// coordinates, strokes and text heights are multiplied by the scale factor;
// normalized coordinates follow the adopted matrix's size.
class AnnotationRenderer {
 public:
  // Draws into `input_image`'s pixels from now on; no copy.
  void AdoptImage(cv::Mat* input_image);
  int GetImageWidth() const { return image_width_; }
  int GetImageHeight() const { return image_height_; }
  // For targets stored bottom row first.
  void SetFlipTextVertically(bool flip) { flip_text_vertically_ = flip; }
  // Kept in (0, 1]: a factor above 1 becomes 1, one not above 0 is ignored.
  void SetScaleFactor(float scale_factor);
  float scale_factor() const { return scale_factor_; }
  // Draws every annotation in list order, each over the ones before. A kind
  // OpenCV cannot draw is logged and skipped.
  void RenderDataOnImage(const kavemi::RenderData& render_data);

 private:
  void DrawAnnotation(const kavemi::RenderAnnotation& annotation);
  void DrawRectangle(const kavemi::RenderAnnotation& annotation);
  void DrawFilledRectangle(const kavemi::RenderAnnotation& annotation);
  void DrawRoundedRectangle(const kavemi::RenderAnnotation& annotation);
  void DrawFilledRoundedRectangle(const kavemi::RenderAnnotation& annotation);
  void DrawOval(const kavemi::RenderAnnotation& annotation);
  void DrawFilledOval(const kavemi::RenderAnnotation& annotation);
  void DrawArrow(const kavemi::RenderAnnotation& annotation);
  void DrawPoint(const kavemi::RenderAnnotation::Point& point,
                 const kavemi::RenderAnnotation& annotation);
  void DrawLine(const kavemi::RenderAnnotation& annotation);
  void DrawGradientLine(const kavemi::RenderAnnotation& annotation);
  void DrawText(const kavemi::RenderAnnotation& annotation);

  // Pixel position of (x, y) in the shape's units.
  cv::Point ToPixel(double x, double y, bool normalized) const;
  // The rectangle's edges in pixels.
  void RectEdges(const kavemi::RenderAnnotation::Rectangle& rect, int* left,
                 int* top, int* right, int* bottom) const;
  // Stroke width for `thickness` at the scale, 1 to 32767.
  int ClampThickness(double thickness) const;
  cv::Scalar ToScalar(const kavemi::Color& color) const;

  int image_width_ = -1;
  int image_height_ = -1;
  cv::Mat mat_image_;
  bool flip_text_vertically_ = false;
  float scale_factor_ = 1.0f;
};

// The outline of an axis-aligned rectangle with quarter-arc corners of
// `corner_radius` (a negative radius draws as 0).
void DrawRoundedRectangle(cv::Mat src, cv::Point top_left,
                          cv::Point bottom_right, const cv::Scalar& line_color,
                          int thickness, int line_type, int corner_radius);

}  // namespace orvanta

#endif  // UTIL_ANNOTATION_RENDERER_H_
