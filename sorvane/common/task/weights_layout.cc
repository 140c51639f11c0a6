/*
 * Answers questions about a WeightsDescription: which layouts group output slices, which store 4x4
 * blocks as i4-major runs, which live in textures, when two descriptions match, and how many
 * elements or texels a layout takes for a weights shape. Both size functions start from the
 * effective group size of GetOutputGroupSize, so a stored output_group_size is ignored for layouts
 * that do not group. The OHWI overloads only forward through the OHWDI conversion.
 */
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {
namespace {

// Layouts 1 to 5 and 8 to 10; for 6, 7 and kUnknown the output_group_size field is never read.
bool UsesGroups(WeightsLayout layout) {
  switch (layout) {
    case WeightsLayout::kOSpatialIOGroupI4O4:
    case WeightsLayout::kOSpatialIOGroupO4I4:
    case WeightsLayout::kSpatialOIOGroupI4O4:
    case WeightsLayout::kSpatialOIOGroupO4I4:
    case WeightsLayout::kOSpatialIOGroupI8O8:
    case WeightsLayout::k2DI4SpatialIOOGroupO4:
    case WeightsLayout::k2DO4SpatialIOOGroupI4:
    case WeightsLayout::k2DSpatialIOOGroupI4O4:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsI4O4(WeightsLayout layout) {
  switch (layout) {
    case WeightsLayout::kOSpatialIOGroupI4O4:
    case WeightsLayout::kSpatialOIOGroupI4O4:
    case WeightsLayout::kOICustomSpatialI4O4:
    case WeightsLayout::k2DI4SpatialIOOGroupO4:
    case WeightsLayout::k2DSpatialIOOGroupI4O4:
      return true;
    default:
      return false;
  }
}

int WeightsDescription::GetOutputGroupSize() const {
  // Non-grouped layouts report 1 whatever the field holds.
  return UsesGroups(layout) ? output_group_size : 1;
}

bool WeightsDescription::IsLinearLayout() const {
  // kUnknown and layouts 1 to 7 all count as linear.
  return layout != WeightsLayout::k2DI4SpatialIOOGroupO4 &&
         layout != WeightsLayout::k2DO4SpatialIOOGroupI4 &&
         layout != WeightsLayout::k2DSpatialIOOGroupI4O4;
}

bool operator==(const WeightsDescription& a, const WeightsDescription& b) {
  // Group sizes compare through GetOutputGroupSize, so two non-grouped descriptions whose
  // output_group_size fields differ still compare equal.
  if (a.type != b.type || a.layout != b.layout ||
      a.GetOutputGroupSize() != b.GetOutputGroupSize()) {
    return false;
  }
  // Only the custom-spatial layouts read the remap; for any other layout a filled vector is
  // ignored.
  if (a.layout == WeightsLayout::kOICustomSpatialI4O4 ||
      a.layout == WeightsLayout::kOICustomSpatialO4I4) {
    return a.spatial_remap == b.spatial_remap;
  }
  return true;
}

int64_t GetTotalElementsCountForLayout(const WeightsDescription& desc,
                                       const OHWDI& shape) {
  const int64_t g = desc.GetOutputGroupSize();
  // A group size below 1 would make DivideRoundUp divide by zero or count nothing, so it gives -1;
  // non-grouped layouts always have g = 1 here.
  if (UsesGroups(desc.layout) && g < 1) return -1;
  const int64_t os = DivideRoundUp(shape.o, 4);
  const int64_t is = DivideRoundUp(shape.i, 4);
  const int64_t spatial = static_cast<int64_t>(shape.h) * shape.w * shape.d;
  switch (desc.layout) {
    case WeightsLayout::kOSpatialIOGroupI4O4:
    case WeightsLayout::kOSpatialIOGroupO4I4:
    case WeightsLayout::kSpatialOIOGroupI4O4:
    case WeightsLayout::kSpatialOIOGroupO4I4:
    case WeightsLayout::k2DI4SpatialIOOGroupO4:
    case WeightsLayout::k2DO4SpatialIOOGroupI4:
      // O = 10, I = 6, 3x3x1, g = 2: os = 3 is padded to 2 groups of 2 slices (16 channels), is =
      // 2 (8 channels), so 16 * 8 * 9 = 1152.
      return 4 * is * 4 * g * DivideRoundUp(os, g) * spatial;
    case WeightsLayout::kOSpatialIOGroupI8O8:
      return 8 * DivideRoundUp(shape.i, 8) * 8 * g *
             DivideRoundUp(DivideRoundUp(shape.o, 8), g) * spatial;
    case WeightsLayout::kOICustomSpatialI4O4:
    case WeightsLayout::kOICustomSpatialO4I4:
      // The spatial count comes from the remap's length, not from shape.h * w * d.
      return 16 * os * is * static_cast<int64_t>(desc.spatial_remap.size());
    case WeightsLayout::k2DSpatialIOOGroupI4O4:
      // No spatial factor: a kernel larger than 1x1 is counted as if it were 1x1.
      return 16 * is * g * DivideRoundUp(os, g);
    default:
      return -1;
  }
}

int64_t GetTotalElementsCountForLayout(const WeightsDescription& desc,
                                       const OHWI& shape) {
  return GetTotalElementsCountForLayout(desc, OHWDI(shape));
}

Resource2dSize Get2dResourceSize(const WeightsDescription& desc,
                                 const OHWDI& shape) {
  const int64_t g = desc.GetOutputGroupSize();
  // Checked before the layout switch, although non-grouped layouts always have g = 1 and then
  // reach the default branch.
  if (g < 1) return {};
  const int64_t os = DivideRoundUp(shape.o, 4);
  const int64_t is = DivideRoundUp(shape.i, 4);
  switch (desc.layout) {
    case WeightsLayout::k2DI4SpatialIOOGroupO4:
    case WeightsLayout::k2DO4SpatialIOOGroupI4:
      return {g * DivideRoundUp(os, g),
              is * shape.h * shape.w * static_cast<int64_t>(shape.d)};
    case WeightsLayout::k2DSpatialIOOGroupI4O4:
      // O = 10, I = 6, g = 2: os = 3, Og = 2, is = 2, so the texture is 8 texels wide and 4 high.
      return {4 * g, is * DivideRoundUp(os, g)};
    default:
      return {};
  }
}

Resource2dSize Get2dResourceSize(const WeightsDescription& desc,
                                 const OHWI& shape) {
  return Get2dResourceSize(desc, OHWDI(shape));
}

}  // namespace sorvane
