#ifndef RELIGHTING_DOMINANT_LIGHT_SIDE_H_
#define RELIGHTING_DOMINANT_LIGHT_SIDE_H_

#include <cstdint>

namespace lumora {

// The side from which the scene light falls on the person, as seen in the
// image. Passed in packets by value.
enum DominantLightSide : int32_t {
  kLeft = 0,
  kRight = 1,
  // Neither side clearly dominates.
  kCenter = 2,
};

}  // namespace lumora

#endif  // RELIGHTING_DOMINANT_LIGHT_SIDE_H_
