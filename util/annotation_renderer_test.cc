/*
 * Checks AnnotationRenderer by drawing text-format RenderData onto plain images and testing chosen
 * pixels. Most cases share one table: each PixelCase gives an image size, a scale factor, the
 * annotations and a check. The loop gives each case a fresh image and renderer, sets the scale,
 * adopts the image, renders and then runs the check. Separate tests cover scale factor limits,
 * gradient colours on a four-channel image and centred text against a cv::putText reference.
 * Colour expectations put r, g and b in channels 0, 1 and 2.
 */
#include "util/annotation_renderer.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace {

using kavemi::RenderData;

constexpr double kPi = 3.141592653589793;

// A parse failure is reported together with the offending text, but the message is still returned,
// so the case runs and its check reports as well.
RenderData Parse(const std::string& text) {
  RenderData data;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &data))
      << text;
  return data;
}

// Whether pixel (x, y) of a white target was drawn on.
bool Drawn(const cv::Mat& image, int x, int y) {
  // Points outside the image count as not drawn, so checks can probe just past an edge without
  // reading out of bounds.
  if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return false;
  // Any channel other than 255 counts as drawn, whatever the colour.
  const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
  return p != cv::Vec3b(255, 255, 255);
}

// One table row: `name` labels failures through SCOPED_TRACE, `width` and `height` size the white
// CV_8UC3 target, `scale` goes to SetScaleFactor, `data` is the RenderData text and `check`
// inspects the result.
struct PixelCase {
  const char* name;
  int width, height;
  float scale;
  std::string data;
  std::function<void(const cv::Mat&)> check;
};

TEST(AnnotationRendererTest, PixelCases) {
  const std::vector<PixelCase> cases = {
      {"scale 0.5 rectangle with a 2-pixel stroke", 200, 200, 0.5f,
       R"pb(render_annotations {
              thickness: 3
              rectangle { left: 10 top: 20 right: 110 bottom: 220 }
            })pb",
       [](const cv::Mat& m) {
         // Corners (5, 10)-(55, 110) with a stroke of round(1.5) = 2.
         cv::Mat expected(200, 200, CV_8UC3, cv::Scalar::all(255));
         cv::rectangle(expected, cv::Rect(5, 10, 50, 100),
                       cv::Scalar(0, 0, 0, 255), 2, cv::LINE_8);
         // Every channel of every pixel must match the reference; reshape(1) gives countNonZero a
         // single-channel mask.
         EXPECT_EQ(cv::countNonZero(cv::Mat(m != expected).reshape(1)), 0);
         // (5, 60) lies on the left edge halfway down, so the stroke is really present.
         EXPECT_TRUE(Drawn(m, 5, 60));
       }},
      {"thickness 0.4 draws 1 pixel", 50, 50, 1.0f,
       R"pb(render_annotations {
              thickness: 0.4
              line { x_start: 0 y_start: 25 x_end: 49 y_end: 25 }
            })pb",
       [](const cv::Mat& m) {
         // Thickness 0.4 still draws a stroke, one row wide: row 25 is marked and rows 24 and 26
         // are not.
         EXPECT_TRUE(Drawn(m, 10, 25));
         EXPECT_FALSE(Drawn(m, 10, 24));
         EXPECT_FALSE(Drawn(m, 10, 26));
       }},
      {"thickness 1e9 is clamped", 40, 40, 1.0f,
       R"pb(render_annotations {
              thickness: 1e9
              point { x: 20 y: 20 }
            })pb",
       [](const cv::Mat& m) {
         // Opposite corners of the 40x40 image are both covered, so the disc about (20, 20) spans
         // the whole image.
         EXPECT_TRUE(Drawn(m, 0, 0));
         EXPECT_TRUE(Drawn(m, 39, 39));
       }},
      {"normalized point rounds halves away from zero", 3, 3, 1.0f,
       R"pb(render_annotations {
              thickness: 0
              point { x: 0.5 y: 0 normalized: true }
            })pb",
       [](const cv::Mat& m) {
         // x = 0.5 of width 3 is 1.5, which must land on column 2; even thickness 0 is expected to
         // mark one pixel.
         EXPECT_TRUE(Drawn(m, 2, 0));
         EXPECT_FALSE(Drawn(m, 0, 2));
       }},
      {"normalized point on 640x480 and one outside", 640, 480, 0.5f,
       R"pb(render_annotations {
              thickness: 1
              point { x: 0.5 y: 0.5 normalized: true }
            }
            render_annotations {
              thickness: 1
              point { x: 1.2 y: 0.5 normalized: true }
            })pb",
       [](const cv::Mat& m) {
         // Normalized points are expected to ignore the 0.5 scale: 0.5 x 640 and 0.5 x 480 give
         // (320, 240).
         EXPECT_TRUE(Drawn(m, 320, 240));
         // x = 1.2 maps to 768, past the 640 columns, and must not be pulled back to the last
         // column.
         EXPECT_FALSE(Drawn(m, 639, 240));
       }},
      {"pixel -2.7 truncates to -2", 10, 10, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              line { x_start: -2.7 y_start: 3 x_end: 5 y_end: 3 }
            }
            render_annotations {
              thickness: 3
              point { x: -2.7 y: 8 }
            })pb",
       [](const cv::Mat& m) {
         // The line starting at x = -2 reaches the left edge on row 3.
         EXPECT_TRUE(Drawn(m, 0, 3));
         // A disc of radius 3 at x = -2 reaches column 1 but not 2.
         EXPECT_TRUE(Drawn(m, 1, 8));
         EXPECT_FALSE(Drawn(m, 2, 8));
       }},
      {"top-left disc on an upright rectangle", 100, 100, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              rectangle {
                left: 20
                top: 30
                right: 80
                bottom: 60
                top_left_thickness: 4
              }
            })pb",
       [](const cv::Mat& m) {
         // The disc about the top-left corner (20, 30) has radius 4: (24, 30), (20, 34) and (22,
         // 32) lie within it, while (26, 32) is about 6.3 away.
         EXPECT_TRUE(Drawn(m, 24, 30));
         EXPECT_TRUE(Drawn(m, 20, 34));
         EXPECT_TRUE(Drawn(m, 22, 32));
         EXPECT_FALSE(Drawn(m, 26, 32));
         // A point just inside the top-right corner stays blank, so only the top-left corner gets
         // a disc.
         EXPECT_FALSE(Drawn(m, 80 - 2, 30 + 2));
       }},
      {"top-left disc on a rectangle turned by pi/2", 100, 100, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              rectangle {
                left: 20
                top: 30
                right: 80
                bottom: 60
                rotation: 1.5707963267948966
                top_left_thickness: 4
              }
            })pb",
       [](const cv::Mat& m) {
         // Centre (50, 45), size 60x30 turned a quarter: the unturned
         // top-left corner (20, 30) goes to (65, 15).
         EXPECT_TRUE(Drawn(m, 63, 17));
         // The unturned corner's neighbourhood stays blank, because the disc moved with the turned
         // corner.
         EXPECT_FALSE(Drawn(m, 22, 32));
       }},
      {"arrow head points (80, 20) and (80, -20)", 120, 60, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              arrow { x_start: 0 y_start: 30 x_end: 100 y_end: 30 }
            })pb",
       [](const cv::Mat& m) {
         // Shifted 30 down: head points (80, 50) and (80, 10).
         EXPECT_TRUE(Drawn(m, 80, 50));
         EXPECT_TRUE(Drawn(m, 80, 10));
         // (90, 40) lies on the side running from the head point (80, 50) to the tip (100, 30).
         EXPECT_TRUE(Drawn(m, 90, 40));
         EXPECT_FALSE(Drawn(m, 79, 51));
       }},
      {"rounded rectangle edges and arcs", 120, 70, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              rounded_rectangle {
                rectangle { left: 10 top: 10 right: 110 bottom: 60 }
                corner_radius: 10
                line_type: 8
              }
            })pb",
       [](const cv::Mat& m) {
         // The top edge runs from left + R to right - R, here x = 20 to 100; the side edges
         // likewise run from y = 20 to 50.
         EXPECT_TRUE(Drawn(m, 20, 10));
         EXPECT_TRUE(Drawn(m, 100, 10));
         EXPECT_TRUE(Drawn(m, 110, 20));
         EXPECT_TRUE(Drawn(m, 10, 50));
         EXPECT_FALSE(Drawn(m, 10, 10));  // the corner itself is cut
         // The arc about (20, 20) passes 45 degrees out at about (13, 13).
         EXPECT_TRUE(Drawn(m, 13, 13) || Drawn(m, 12, 13) || Drawn(m, 13, 12));
       }},
      {"filled rounded rectangle is filled completely", 120, 70, 1.0f,
       R"pb(render_annotations {
              filled_rounded_rectangle {
                rounded_rectangle {
                  rectangle { left: 10 top: 10 right: 110 bottom: 60 }
                  corner_radius: 10
                  line_type: 8
                }
              }
            })pb",
       [](const cv::Mat& m) {
         // The centre and the middles of the left and top edges are filled; (14, 14), about 8.5
         // from the arc centre (20, 20), is inside radius 10, while (10, 10), about 14.1 away, is
         // cut.
         EXPECT_TRUE(Drawn(m, 60, 35));
         EXPECT_TRUE(Drawn(m, 10, 35));
         EXPECT_TRUE(Drawn(m, 60, 10));
         EXPECT_TRUE(Drawn(m, 14, 14));
         EXPECT_FALSE(Drawn(m, 10, 10));
       }},
      {"negative half axes and radii draw as 0", 50, 50, 1.0f,
       R"pb(render_annotations {
              oval { rectangle { left: 40 top: 40 right: 10 bottom: 10 } }
            }
            render_annotations {
              rounded_rectangle {
                rectangle { left: 10 top: 10 right: 40 bottom: 40 }
                corner_radius: -5
              }
            })pb",
       [](const cv::Mat& m) { EXPECT_TRUE(Drawn(m, 25, 10)); }},
      {"later annotations cover earlier ones", 60, 30, 1.0f,
       R"pb(render_annotations {
              color { r: 255 }
              thickness: 2
              text { display_text: "HI" left: 5 baseline: 25 font_height: 20 }
            }
            render_annotations {
              color { b: 255 }
              filled_rectangle {
                rectangle { left: 0 top: 0 right: 60 bottom: 30 }
              }
            })pb",
       [](const cv::Mat& m) {
         // The blue rectangle drawn second covers the whole 60x30 image, so no trace of the red
         // text may remain.
         for (int y = 0; y < m.rows; ++y) {
           for (int x = 0; x < m.cols; ++x) {
             ASSERT_EQ(m.at<cv::Vec3b>(y, x), cv::Vec3b(0, 0, 255));
           }
         }
       }},
      {"a line to x = 1e10 crosses the whole row", 20, 10, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              line { x_start: 0 y_start: 5 x_end: 1e10 y_end: 5 }
            })pb",
       [](const cv::Mat& m) {
         // An end point at 1e10 still gives a one-row stroke out to the last column.
         EXPECT_TRUE(Drawn(m, 19, 5));
         EXPECT_FALSE(Drawn(m, 19, 4));
       }},
      {"edges at -2e9 and 2e9 leave the top edge in view", 20, 10, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              rectangle { left: -2e9 top: 2 right: 2e9 bottom: 8 }
            }
            render_annotations {
              thickness: 1
              oval { rectangle { left: -2e9 top: -2e9 right: 2e9 bottom: 2e9 } }
            }
            render_annotations {
              thickness: 1
              arrow { x_start: -2e9 y_start: 9 x_end: 2e9 y_end: 9 }
            })pb",
       [](const cv::Mat& m) {
         // Only the rectangle's top edge at y = 2 crosses the view; its sides and the oval outline
         // lie far outside, so (10, 5) is blank, while the arrow shaft on row 9 is drawn.
         EXPECT_TRUE(Drawn(m, 10, 2));
         EXPECT_FALSE(Drawn(m, 10, 5));
         EXPECT_TRUE(Drawn(m, 10, 9));
       }},
      {"values that are not numbers draw nothing", 20, 20, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              filled_rectangle {
                rectangle { left: 1 top: 1 right: nan bottom: 10 }
              }
            }
            render_annotations {
              thickness: 1
              rectangle { left: 2 top: 2 right: 12 bottom: 12 rotation: inf }
            }
            render_annotations {
              thickness: nan
              point { x: 10 y: 10 }
            })pb",
       [](const cv::Mat& m) {
         // A NaN edge, an infinite rotation and a NaN thickness each leave every channel at 255.
         EXPECT_EQ(cv::countNonZero(cv::Mat(m != 255).reshape(1)), 0);
       }},
      {"huge text and corner radius are clamped", 20, 20, 1.0f,
       R"pb(render_annotations {
              thickness: 1
              text { display_text: "x" left: 5 baseline: 15 font_height: 1e10 }
            }
            render_annotations {
              thickness: 1
              rounded_rectangle {
                rectangle { left: 2 top: 2 right: 12 bottom: 12 }
                corner_radius: 2147483647
              }
            })pb",
       [](const cv::Mat& m) {
         // The font size is kept at 2^24 pixels: the glyph passes far
         // outside the image. The corner radius is kept at 2^24 pixels too:
         // the corner arcs lie far outside, and each side, drawn from one
         // corner + R to the other - R, runs across the whole image.
         int wrong = 0;
         // Only the lines x = 2, x = 12, y = 2 and y = 12 may be drawn; any other marked pixel, or
         // a gap in those lines, counts as wrong.
         for (int y = 0; y < m.rows; ++y) {
           for (int x = 0; x < m.cols; ++x) {
             wrong +=
                 Drawn(m, x, y) != (x == 2 || x == 12 || y == 2 || y == 12);
           }
         }
         EXPECT_EQ(wrong, 0);
       }},
      {"unset shape and bad font face draw nothing", 20, 20, 1.0f,
       R"pb(render_annotations { thickness: 5 }
            render_annotations {
              text { display_text: "x" left: 5 baseline: 15 font_face: 16 }
            })pb",
       [](const cv::Mat& m) {
         // An annotation with no shape and text with font face 16 both leave the image white.
         EXPECT_EQ(cv::countNonZero(cv::Mat(m != 255).reshape(1)), 0);
       }},
  };
  // Each case gets its own white image and a new renderer, so one case's scale factor and drawing
  // cannot reach the next.
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar::all(255));
    AnnotationRenderer renderer;
    renderer.SetScaleFactor(c.scale);
    renderer.AdoptImage(&image);
    renderer.RenderDataOnImage(Parse(c.data));
    c.check(image);
  }
}

TEST(AnnotationRendererTest, ScaleFactorStaysInZeroToOne) {
  AnnotationRenderer renderer;
  // 2.0 is clamped down to 1.0.
  renderer.SetScaleFactor(2.0f);
  EXPECT_EQ(renderer.scale_factor(), 1.0f);
  renderer.SetScaleFactor(0.5f);
  // 0, -1 and NaN are ignored and the earlier 0.5 is kept, so accepted values lie in (0, 1].
  renderer.SetScaleFactor(0.0f);
  renderer.SetScaleFactor(-1.0f);
  renderer.SetScaleFactor(std::nanf(""));
  EXPECT_EQ(renderer.scale_factor(), 0.5f);
}

TEST(AnnotationRendererTest, GradientPixelFiveIsHalfWay) {
  // The image starts all zero, so untouched pixels keep alpha 0 and drawn pixels show alpha 255.
  cv::Mat image(3, 12, CV_8UC4, cv::Scalar::all(0));
  AnnotationRenderer renderer;
  renderer.AdoptImage(&image);
  renderer.RenderDataOnImage(Parse(R"pb(
    render_annotations {
      thickness: 1
      gradient_line {
        x_start: 0 y_start: 1 x_end: 9 y_end: 1
        color1 { r: 255 } color2 { b: 255 }
      }
    })pb"));
  // Pixel 0 carries color1 alone, with red in channel 0.
  EXPECT_EQ(image.at<cv::Vec4b>(1, 0), cv::Vec4b(255, 0, 0, 255));
  // 127.5 each, rounded by OpenCV's saturation to even.
  EXPECT_EQ(image.at<cv::Vec4b>(1, 5), cv::Vec4b(128, 0, 128, 255));
  EXPECT_EQ(image.at<cv::Vec4b>(1, 9)[2], 230);  // 9/10 of the way
  // The line ends at x = 9, so column 10 keeps its zeros.
  EXPECT_EQ(image.at<cv::Vec4b>(1, 10), cv::Vec4b(0, 0, 0, 0));
}

TEST(AnnotationRendererTest, TextScaleAndCentring) {
  // Face 1, height 18, stroke 1: font scale (18 - 1) / 9.
  const double font_scale = 17.0 / 9.0;
  // The reference is centred by hand: its left end is the given left, 100, minus half the measured
  // width.
  const cv::Size size =
      cv::getTextSize("Hello", cv::FONT_HERSHEY_PLAIN, font_scale, 1, nullptr);
  cv::Mat expected(60, 200, CV_8UC3, cv::Scalar::all(255));
  cv::putText(expected, "Hello", cv::Point(100 - size.width / 2, 40),
              cv::FONT_HERSHEY_PLAIN, font_scale, cv::Scalar(1, 2, 3), 1,
              cv::LINE_8);
  cv::Mat image(60, 200, CV_8UC3, cv::Scalar::all(255));
  AnnotationRenderer renderer;
  renderer.AdoptImage(&image);
  renderer.RenderDataOnImage(Parse(R"pb(
    render_annotations {
      thickness: 1
      color { r: 1 g: 2 b: 3 }
      text {
        display_text: "Hello"
        left: 100
        baseline: 40
        font_height: 18
        font_face: 1
        center_horizontally: true
      }
    })pb"));
  // Every channel must match the putText reference exactly.
  EXPECT_EQ(cv::countNonZero(cv::Mat(image != expected).reshape(1)), 0);
  // Some pixel must differ from white, so the text is really drawn.
  EXPECT_GT(cv::countNonZero(cv::Mat(image != 255).reshape(1)), 0);
}

}  // namespace
}  // namespace orvanta
