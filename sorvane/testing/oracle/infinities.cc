// Rows with an infinity planted in their input, where kernels that multiply
// a lane or tap they mean to leave out by 0 turn it into NaN.

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta::engine_oracle {

std::vector<Case> InfinityRows(const std::vector<Case>& rows) {
  struct Plant {
    float value;
    bool last;  // the last position's last slice, else the first's first
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<Case> out;
  for (const Case& row : rows) {
    if (row.must_refuse || row.inputs.empty()) continue;
    const TensorData& x = row.inputs[0];
    if (x.type != kTfLiteFloat32 || x.shape.empty() || x.elements() == 0) {
      continue;
    }
    const int64_t channels = x.shape.back();
    const int64_t positions = x.elements() / channels;
    for (const Plant& plant : {Plant{-kInf, false}, Plant{kInf, false},
                               Plant{-kInf, true}, Plant{kInf, true}}) {
      // Lane x of a slice of four channels. The first and last positions lie
      // on the spatial edges, where taps outside the source read the edge.
      const int64_t index =
          plant.last ? (positions - 1) * channels + (channels - 1) / 4 * 4 : 0;
      Case c = row;
      std::memcpy(&c.inputs[0].bytes[index * sizeof(float)], &plant.value,
                  sizeof(float));
      c.family = "inf_" + row.family;
      c.infinity_planted = true;
      c.name = absl::StrCat(row.name, ", ", plant.value < 0 ? "-" : "+",
                            "Inf in lane x of the ",
                            plant.last ? "last slice at the last position"
                                       : "first slice at the first position");
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace orvanta::engine_oracle
