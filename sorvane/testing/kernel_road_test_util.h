#ifndef SORVANE_TESTING_KERNEL_ROAD_TEST_UTIL_H_
#define SORVANE_TESTING_KERNEL_ROAD_TEST_UTIL_H_

// What the kernel road's tests share: the roads each family runs on, a
// family run tallied, and a small kernel that reads run-time weights.

#include <functional>
#include <string>
#include <vector>

#include "sorvane/common/task/weights_layout.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {

// Unknown vendor on textures (local reduction) and faked Mali, AMD and
// Apple on buffers; `all_precisions` runs each at F32 and F16, otherwise
// the precisions are spread over them.
std::vector<KernelRoadOptions> FullyConnectedRoads(bool all_precisions = false);
// Faked AMD (buffers) and the unknown vendor (textures), at F32 and with
// explicit and packed F16; `all` gives all six, otherwise three.
std::vector<KernelRoadOptions> ConvolutionRoads(bool all = false);

// The generic convolution's vendor branches, each on another storage and
// precision: the unknown vendor, NVIDIA, AMD, Mali (Midgard, Bifrost,
// Valhall), Intel, Adreno, PowerVR and Apple (local and global memory).
std::vector<KernelRoadOptions> ConvGenericRoads();
// The four roads ("kernel_f32", "kernel_f32_f16", "kernel_f16",
// "kernel_f16_packed" as on the unknown vendor, on textures) and faked AMD,
// Mali and Intel on buffers.
std::vector<KernelRoadOptions> ElementwiseRoads();

// The generic transposed convolution's roads: the unknown vendor and faked
// Intel (textures), PowerVR BXM (textures, dot products), Mali Midgard and
// Valhall, AMD and Apple (buffers). `all` gives each at F32, F32_F16,
// explicit and packed F16, on both storages in turn; otherwise one
// precision each, rotating.
std::vector<KernelRoadOptions> TransposedRoads(bool all = false);
// The roads a specialised transposed kernel ("3x3", "4x4", "3x3_thin",
// "thin") is forced on: 3x3 and 4x4 with faked NVIDIA, Intel, Apple and the
// unknown vendor, the thin ones with the unknown vendor and Apple; F32 and
// F16 in turn.
std::vector<KernelRoadOptions> ForcedTransposedRoads(const std::string& kernel);

// A TRANSPOSE_CONV of `in` [batch, h, w, cin] to `out` [batch, oh, ow,
// cout] with SAME padding, `weights` [cout, k, k, cin] and a constant bias;
// with `runtime_weights` the weights are the model's first input (the
// values then only give the size).
std::string TransposedModel(const std::vector<int>& in,
                            const std::vector<int>& out, int k, int stride,
                            const std::vector<float>& weights,
                            bool runtime_weights);

// The window kernels' roads: the four roads as on the unknown vendor
// (textures) and faked Mali, Adreno and Apple (buffers), whose work-group
// branches differ.
std::vector<KernelRoadOptions> WindowRoads();

// The data-movement kernels' roads: the unknown vendor on textures at F32
// and F16, faked Mali (a slice per split output) on buffers at F32 and
// faked PowerVR on buffers at F32_F16.
std::vector<KernelRoadOptions> MovementRoads();

struct FamilyTally {
  int passed = 0;
  // Unimplemented: the road has no kernel for the row.
  int refused = 0;
  std::vector<std::string> refusals;
  std::vector<std::string> failures;
  // Counts a row: passed, refused or failed.
  void Add(const orvanta::engine_oracle::RowResult& r);
  std::string Summary() const;
};
// The refusal a row must meet on a road (the status message, Unimplemented),
// empty where the road must run it.
using RefusalFor =
    std::function<std::string(const orvanta::engine_oracle::Case&)>;
// Every `stride`-th row of the family from row `first` on. With `refusal`,
// a row refused otherwise than it says, or run where it says refuse, is a
// failure.
FamilyTally RunFamily(orvanta::engine_oracle::Road& road,
                      const std::string& family, int stride = 1,
                      int first = 0, const RefusalFor& refusal = nullptr);

// What the constant-memory convolution's predicate refuses of a "conv" row
// (its CONV_2D) on a road of ConvolutionRoads(), as the kernel road reports
// it: more than one group, more than 32 output channels, or weights past
// the vendor's constant-memory budget at the road's precision. Empty where
// it takes the row.
std::string ConvConstantsRefusal(const orvanta::engine_oracle::Case& row,
                                 const KernelRoadOptions& road);

// Every case table the kernel road runs: the oracle's families (but the
// must-refuse rows) and the tables outside them.
std::vector<std::string> KernelRoadTables();

// Rows on `road` with its outputs spoiled by `fault` (the road is wrapped
// here): a row is caught where the comparison fails it. Must-refuse rows are
// skipped and rows the road refuses listed. Of the rows the spoiled road
// still passes, those whose reference is near zero (no value above 2^-14 in
// size, half precision's smallest normal number) are set apart, and so are,
// for 1 %, those without a finite float value to move: integers keep their
// value, NaN and infinities stay, and 8-bit values move by at most the one
// step of rounding the bound allows. `missed` names the others, and rows
// that failed otherwise than in the comparison.
struct FaultTally {
  int caught = 0;
  std::vector<std::string> refused;
  std::vector<std::string> near_zero;
  std::vector<std::string> unmoved;
  std::vector<std::string> missed;
  std::string Summary() const;
};
FaultTally RunSpoiled(orvanta::engine_oracle::Road& road,
                      orvanta::engine_oracle::OutputFault fault,
                      const std::vector<orvanta::engine_oracle::Case>& rows);
// The rows whose reference is zero whatever their data: the one-channel
// normalizations, where x less its mean over one channel is 0.
bool ZeroByConstruction(const std::string& row);

// A 1x1 convolution kernel that reads its weights, re-laid at run time, in
// `layout` (kOSpatialIOGroupI4O4 or k2DI4SpatialIOOGroupO4, group size 1).
KernelMaker RuntimeWeightsMaker(WeightsLayout layout);
// A fully connected layer whose weights are a model input: x [batch, in],
// w [out, in], a constant bias.
std::string RuntimeWeightsModel(int batch, int in, int out);
// Seeded inputs for such a model.
orvanta::engine_oracle::Tensors RuntimeWeightsInputs(const std::string& model);

// For the LSTM rows until the road has a concatenation kernel: B x 1 x 1
// tensors joined along channels, each lane read from its source channel.
// Other shapes are refused (Unimplemented).
KernelMaker ChannelConcatMaker();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_TEST_UTIL_H_
