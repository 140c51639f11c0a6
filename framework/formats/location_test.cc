/*
 * Tests Location and the Rectangle it produces. The cases cover which location data counts as
 * valid, and the conversion of every format to a relative box. They include mask intervals at the
 * ends of the int range and the error for asking a non-relative location for its relative box.
 * They also cover empty rectangles from negative widths, rectangle operations, and packet
 * registration.
 */
#include "framework/formats/location.h"

#include <limits>

#include "framework/packet.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::geometry3d::Point2;
using ::geometry3d::Rectangle;
using ::kavemi::LocationData;

// Builds data that is valid for the relative format, which the cases then alter.
LocationData RelativeBox(float xmin, float ymin, float width, float height) {
  LocationData data;
  data.set_format(LocationData::RELATIVE_BOUNDING_BOX);
  auto* box = data.mutable_relative_bounding_box();
  box->set_xmin(xmin);
  box->set_ymin(ymin);
  box->set_width(width);
  box->set_height(height);
  return data;
}

void ExpectRect(const Rectangle<float>& r, float xmin, float ymin, float xmax,
                float ymax) {
  EXPECT_FLOAT_EQ(r.min().x, xmin);
  EXPECT_FLOAT_EQ(r.min().y, ymin);
  EXPECT_FLOAT_EQ(r.max().x, xmax);
  EXPECT_FLOAT_EQ(r.max().y, ymax);
}

TEST(LocationTest, ValidityNeedsEveryPartOfTheFormatsField) {
  LocationData pixel_box;
  pixel_box.set_format(LocationData::BOUNDING_BOX);
  pixel_box.mutable_bounding_box()->set_xmin(1);
  pixel_box.mutable_bounding_box()->set_ymin(1);
  pixel_box.mutable_bounding_box()->set_width(1);
  LocationData mask_without_raster;
  mask_without_raster.set_format(LocationData::MASK);
  mask_without_raster.mutable_mask()->set_width(4);
  mask_without_raster.mutable_mask()->set_height(4);
  LocationData relative_as_pixels = RelativeBox(0, 0, 1, 1);
  // The relative box is present, but the format now names the pixel box, which is absent.
  relative_as_pixels.set_format(LocationData::BOUNDING_BOX);
  LocationData unknown_format;
  unknown_format.set_format(static_cast<LocationData::Format>(7));

  struct Case {
    const char* name;
    LocationData data;
    bool valid;
  };
  for (const Case& c : {
           // Default-constructed data counts as valid global data. The negative width is valid
           // because validity checks only presence.
           Case{"global", LocationData(), true},
           Case{"negative relative box", RelativeBox(0, 0, -0.1f, 1), true},
           Case{"pixel box without height", pixel_box, false},
           Case{"mask without rasterization", mask_without_raster, false},
           Case{"format without its field", relative_as_pixels, false},
           Case{"unknown format", unknown_format, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Location::IsValidLocationData(c.data), c.valid);
    EXPECT_EQ(Location::Create(c.data).ok(), c.valid);
  }
  // Invalid data gives an error status, not a stop.
  EXPECT_EQ(Location::Create(pixel_box).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(LocationTest, ConvertsEveryFormatToRelative) {
  ExpectRect(Location::Create(LocationData())->ConvertToRelativeBBox(7, 3), 0,
             0, 1, 1);

  LocationData pixels;
  pixels.set_format(LocationData::BOUNDING_BOX);
  auto* box = pixels.mutable_bounding_box();
  box->set_xmin(10);
  box->set_ymin(20);
  box->set_width(30);
  box->set_height(40);
  // The box at 10, 20 of size 30 x 40 over 100 x 200 gives min 0.1, 0.1 and max 40 / 100 = 0.4, 60
  // / 200 = 0.3.
  ExpectRect(Location::Create(pixels)->ConvertToRelativeBBox(100, 200), 0.1f,
             0.1f, 0.4f, 0.3f);

  LocationData mask;
  mask.set_format(LocationData::MASK);
  mask.mutable_mask()->set_width(10);
  mask.mutable_mask()->set_height(10);
  auto* raster = mask.mutable_mask()->mutable_rasterization();
  // An empty rasterization is the zero rectangle at the origin.
  ExpectRect(Location::Create(mask)->ConvertToRelativeBBox(10, 10), 0, 0, 0, 0);
  auto* a = raster->add_interval();
  a->set_y(5);
  a->set_left_x(2);
  a->set_right_x(4);
  auto* b = raster->add_interval();
  b->set_y(6);
  b->set_left_x(3);
  b->set_right_x(7);
  // Pixel rectangle (2, 5) to (8, 7).
  ExpectRect(Location::Create(mask)->ConvertToRelativeBBox(10, 10), 0.2f, 0.5f,
             0.8f, 0.7f);

  const auto relative = Location::Create(RelativeBox(0.1f, 0.2f, 0.3f, 0.4f));
  // The relative format ignores the 5 x 5 image size; max is min plus size: 0.1 + 0.3 and 0.2 +
  // 0.4.
  ExpectRect(relative->ConvertToRelativeBBox(5, 5), 0.1f, 0.2f, 0.4f, 0.6f);
  ExpectRect(*relative->GetRelativeBBox(), 0.1f, 0.2f, 0.4f, 0.6f);
}

// Intervals at the ends of the int range: the exclusive right end and the
// width are counted without overflow.
TEST(LocationTest, MaskIntervalsAtTheEndsOfTheIntRange) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  LocationData mask;
  mask.set_format(LocationData::MASK);
  mask.mutable_mask()->set_width(10);
  mask.mutable_mask()->set_height(10);
  auto* interval = mask.mutable_mask()->mutable_rasterization()->add_interval();
  interval->set_y(kMax);
  interval->set_left_x(kMin);
  interval->set_right_x(kMax);
  const auto location = Location::Create(mask);
  ASSERT_TRUE(location.ok());
  // The pixel rectangle (kMin, kMax) to (kMax + 1, kMax + 1).
  ExpectRect(location->ConvertToRelativeBBox(1, 1), -2147483648.0f,
             2147483647.0f, 2147483648.0f, 2147483648.0f);
}

TEST(LocationTest, RelativeBoxOfAnotherFormatIsAnError) {
  const auto global = Location::Create(LocationData());
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(global->GetRelativeBBox().status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(LocationTest, NegativeWidthGivesAnEmptyRectangleThatIntersectsNothing) {
  // From xmin 0.5 with width -0.1 the box ends at 0.4, before its start, and stays that way,
  // unlike the two-point constructor below, which reorders corners.
  const auto rect =
      Location::Create(RelativeBox(0.5f, 0, -0.1f, 1))->GetRelativeBBox();
  ASSERT_TRUE(rect.ok());
  EXPECT_TRUE(rect->IsEmpty());
  const Rectangle<float> unit(Point2<float>{0, 0}, Point2<float>{1, 1});
  EXPECT_FALSE(rect->Intersects(unit));
  EXPECT_FALSE(unit.Intersects(*rect));
}

TEST(RectangleTest, Operations) {
  const Rectangle<float> a(Point2<float>{1, 1}, Point2<float>{0, 0});
  ExpectRect(a, 0, 0, 1, 1);  // corners reordered
  const Rectangle<float> touching(Point2<float>{1, 0}, Point2<float>{2, 1});
  EXPECT_TRUE(a.Intersects(touching));
  // Rectangles sharing only an edge count as intersecting, with a zero-area intersection.
  EXPECT_EQ(a.Intersect(touching).Area(), 0.0f);
  const Rectangle<float> apart(Point2<float>{2, 2}, Point2<float>{3, 3});
  EXPECT_FALSE(a.Intersects(apart));
  const Rectangle<float> none = a.Intersect(apart);
  EXPECT_TRUE(none.IsEmpty());
  // A disjoint intersection is marked by inverted extremes: min at the float maximum and max at
  // its negative.
  EXPECT_EQ(none.min().x, std::numeric_limits<float>::max());
  EXPECT_EQ(none.max().y, -std::numeric_limits<float>::max());
  // The union is the enclosing rectangle.
  ExpectRect(a.Union(apart), 0, 0, 3, 3);
  EXPECT_TRUE(Rectangle<float>().IsEmpty());
}

TEST(LocationTest, PacketTypeIsRegistered) {
  const auto location = Location::Create(LocationData());
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(MakePacket<Location>(*location).RegisteredTypeName(),
            "::orvanta::Location");
}

}  // namespace
}  // namespace orvanta
