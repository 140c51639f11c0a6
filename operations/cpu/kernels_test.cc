/*
 * Runs the custom pooling, unpooling and transposed-convolution kernels through a resolver, once
 * per family through the boolean test parameter. The tests check output values, output shapes, and
 * the refusal of bad options. Options are packed as raw records of 32-bit members. A last test
 * compares the two families' report wording for the same failed check.
 */
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/cpu/registrations.h"
#include "operations/cpu/test_model.h"

namespace orvanta::tflite_operations {
namespace {

namespace toolkit = ::research::nubrix::tflite_operations::regular_tflite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Copies the members in native byte order into the raw record of 32-bit members that OptionsMember
// reads back by index.
std::vector<uint8_t> RawOptions(const std::vector<int32_t>& members) {
  std::vector<uint8_t> bytes(members.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), members.data(), bytes.size());
  return bytes;
}

// A resolver holding one family's registration of the pooling pair and the
// transposed convolution.
tflite::MutableOpResolver FamilyResolver(bool toolkit_family) {
  // Both branches register the same three names, so tests address the ops the same way and only
  // the family differs.
  tflite::MutableOpResolver r;
  if (toolkit_family) {
    r.AddCustom("MaxPoolingWithArgmax2D",
                toolkit::RegisterMaxPoolingWithArgmax2D());
    r.AddCustom("MaxUnpooling2D", toolkit::RegisterMaxUnpooling2D());
    r.AddCustom("Convolution2DTransposeBias",
                toolkit::RegisterConvolution2DTransposeBias());
  } else {
    r.AddCustom("MaxPoolingWithArgmax2D", RegisterMaxPoolingWithArgmax2D());
    r.AddCustom("MaxUnpooling2D", RegisterMaxUnpooling2D());
    r.AddCustom("Convolution2DTransposeBias",
                RegisterConvolution2DTransposeBias());
  }
  return r;
}

// padding, strides (w, h), filter (w, h), activation.
std::vector<uint8_t> PoolOptions(int padding, int stride, int filter,
                                 int activation = 0) {
  // Six members: padding, stride width and height, filter width and height, and activation; stride
  // and filter are square here.
  return RawOptions({padding, stride, stride, filter, filter, activation});
}

class FamilyTest : public ::testing::TestWithParam<bool> {
 protected:
  // Built for each test from the parameter; true selects the toolkit registrations.
  tflite::MutableOpResolver resolver_ = FamilyResolver(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           // Names the instantiations Toolkit and Framework instead of by
                           // parameter index.
                           return info.param ? "Toolkit" : "Framework";
                         });

TEST_P(FamilyTest, PoolThenUnpoolRestoresTheMaxima) {
  // 4x4 single channel, distinct values with the maxima at varied places.
  const std::vector<float> image = {1,  9, 2, 3,   //
                                    4,  5, 8, 7,   //
                                    10, 0, 6, 11,  //
                                    2,  3, 1, 12};
  // SAME padding with stride 2 and filter 2 on 4x4 input gives four non-overlapping 2x2 windows.
  const OpRun pool = RunOp(resolver_, "MaxPoolingWithArgmax2D", 1,
                           PoolOptions(/*SAME*/ 1, 2, 2),
                           {{{1, 4, 4, 1}, image}}, {{1, 2, 2, 1}, {1, 2, 2, 1}});
  ASSERT_EQ(pool.invoke, kTfLiteOk) << pool.report;
  EXPECT_THAT(pool.output_shapes[0], ElementsAre(1, 2, 2, 1));
  // Maximum of each 2x2 block, with the blocks taken in row-major order.
  EXPECT_THAT(pool.outputs[0], ElementsAre(9, 8, 10, 12));
  // Argmax is the row-major position inside the window plus 0.1: 9 sits at position 1 of the first
  // block, giving 1.1, and 12 at position 3 of the last, giving 3.1.
  EXPECT_THAT(pool.outputs[1], ElementsAre(1.1f, 2.1f, 0.1f, 3.1f));

  const OpRun unpool =
      RunOp(resolver_, "MaxUnpooling2D", 1, PoolOptions(1, 2, 2),
            {{{1, 2, 2, 1}, pool.outputs[0]}, {{1, 2, 2, 1}, pool.outputs[1]}},
            {{1, 4, 4, 1}});
  ASSERT_EQ(unpool.invoke, kTfLiteOk) << unpool.report;
  EXPECT_THAT(unpool.output_shapes[0], ElementsAre(1, 4, 4, 1));
  // Each maximum returns to its recorded position and every other element is zero, so the image
  // comes back with its non-maxima cleared.
  EXPECT_THAT(unpool.outputs[0], ElementsAreArray<float>({0,  9, 0, 0,  //
                                                          0,  0, 8, 0,  //
                                                          10, 0, 0, 0,  //
                                                          0,  0, 0, 12}));
}

TEST_P(FamilyTest, PoolingTiesActivationAndUnknownPadding) {
  {
    SCOPED_TRACE("equal maxima keep the first; ReLU6 clamps");
    const OpRun run = RunOp(resolver_, "MaxPoolingWithArgmax2D", 1,
                            PoolOptions(2, 2, 2, /*ReLU6*/ 3),
                            {{{1, 2, 2, 1}, {7, 9, 9, 1}}},
                            {{1, 1, 1, 1}, {1, 1, 1, 1}});
    ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
    EXPECT_THAT(run.outputs[0], ElementsAre(6));
    EXPECT_THAT(run.outputs[1], ElementsAre(1.1f));
  }
  {
    SCOPED_TRACE("all -inf gives the lowest float at index 0.1");
    const float inf = std::numeric_limits<float>::infinity();
    const OpRun run = RunOp(resolver_, "MaxPoolingWithArgmax2D", 1,
                            PoolOptions(2, 2, 2),
                            {{{1, 2, 2, 1}, {-inf, -inf, -inf, -inf}}},
                            {{1, 1, 1, 1}, {1, 1, 1, 1}});
    ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
    // No element exceeds the starting value -FLT_MAX, so the maximum stays -FLT_MAX and the index
    // stays at position 0.
    EXPECT_THAT(run.outputs[0], ElementsAre(-FLT_MAX));
    EXPECT_THAT(run.outputs[1], ElementsAre(0.1f));
  }
  {
    SCOPED_TRACE("unrecognised padding: empty outputs");
    const OpRun run = RunOp(resolver_, "MaxPoolingWithArgmax2D", 1,
                            PoolOptions(7, 2, 2), {{{1, 4, 4, 1}, {}}},
                            {{1, 2, 2, 1}, {1, 2, 2, 1}});
    ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
    // Prepare and invoke both succeed; only the spatial size collapses to 0x0.
    EXPECT_THAT(run.output_shapes[0], ElementsAre(1, 0, 0, 1));
  }
}

TEST_P(FamilyTest, UnpoolingSizeUsesTheFilterAndSkipsOutsidePositions) {
  // Filter 2, stride 1: output 4x4 for a 2x2 input; index 3 of the last
  // window lands at (2, 2); a bogus index 40 lands outside and is skipped.
  const OpRun run = RunOp(
      resolver_, "MaxUnpooling2D", 1,
      RawOptions({2, 1, 1, 2, 2, 0}),
      {{{1, 2, 2, 1}, {1, 2, 3, 4}}, {{1, 2, 2, 1}, {0.1f, 1.1f, 40.1f, 3.1f}}},
      {{1, 4, 4, 1}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  EXPECT_THAT(run.output_shapes[0], ElementsAre(1, 4, 4, 1));
  // Each element goes to its window's origin (window row and column times stride 1) plus the local
  // offset (index / 2, index % 2). Index 40 gives row 20, off the 4x4 output.
  std::vector<float> expected(16, 0);
  expected[0] = 1;       // (0, 0) + (0, 0)
  expected[2] = 2;       // (0, 1) + (0, 1)
  expected[2 * 4 + 2] = 4;  // (1, 1) + (1, 1)
  EXPECT_THAT(run.outputs[0], ElementsAreArray(expected));
}

TEST_P(FamilyTest, TransposedConvolutionSizesAndBias) {
  struct Case {
    int padding, kernel;
    int out;
  };
  for (const Case c : {Case{1, 3, 8}, Case{1, 4, 8}, Case{1, 2, 8},
                       Case{2, 3, 9}}) {
    SCOPED_TRACE(testing::Message() << "padding " << c.padding << " kernel "
                                    << c.kernel);
    // Weights are two output channels of kernel x kernel ones over one input channel.
    const int k2 = c.kernel * c.kernel;
    // The checked output shape differs from the one declared here, so the test sees the size the
    // op computes.
    const OpRun run = RunOp(
        resolver_, "Convolution2DTransposeBias", 1,
        RawOptions({c.padding, 2, 2}),
        {{{1, 4, 4, 1}, std::vector<float>(16, 0)},
         {{2, c.kernel, c.kernel, 1}, std::vector<float>(2 * k2, 1)},
         {{2}, {0.5f, -3}}},
        {{1, 1, 1, 2}});
    ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
    EXPECT_THAT(run.output_shapes[0], ElementsAre(1, c.out, c.out, 2));
    // A zero input contributes nothing, so every position carries only the bias: even flat indices
    // are channel 0 (0.5) and odd ones channel 1 (-3).
    for (size_t i = 0; i < run.outputs[0].size(); ++i) {
      ASSERT_EQ(run.outputs[0][i], i % 2 == 0 ? 0.5f : -3.0f) << i;
    }
  }
}

TEST_P(FamilyTest, TransposedConvolutionScattersWithPadding) {
  // 2x2 input, kernel 3 of ones, SAME stride 2: total padding
  // 3 - 1 % 2 - 1 = 1, applied pad 0, output 4x4. Each input adds its value
  // to the 3x3 block at (2y, 2x), cut at the bottom-right edge.
  const OpRun run = RunOp(resolver_, "Convolution2DTransposeBias", 1,
                          RawOptions({1, 2, 2}),
                          {{{1, 2, 2, 1}, {1, 10, 100, 1000}},
                           {{1, 3, 3, 1}, std::vector<float>(9, 1)},
                           {{1}, {0}}},
                          {{1, 1, 1, 1}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  ASSERT_THAT(run.output_shapes[0], ElementsAre(1, 4, 4, 1));
  std::vector<float> expected(16, 0);
  const float in[2][2] = {{1, 10}, {100, 1000}};
  // Replays the scatter: input (iy, ix) adds to output (2iy+ky, 2ix+kx) for each tap, dropping
  // taps past 3. For example, output (2, 2) gathers all four inputs, 1111.
  for (int iy = 0; iy < 2; ++iy)
    for (int ix = 0; ix < 2; ++ix)
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
          const int oy = iy * 2 + ky, ox = ix * 2 + kx;
          if (oy >= 0 && oy < 4 && ox >= 0 && ox < 4)
            expected[oy * 4 + ox] += in[iy][ix];
        }
  EXPECT_THAT(run.outputs[0], ElementsAreArray(expected));
}

// Options that would divide by zero or read past the record are refused.
TEST_P(FamilyTest, BadOptionsFailCleanly) {
  struct Case {
    const char* op;
    std::vector<uint8_t> options;
  };
  // Stride 0 would divide by zero, and filter -1 or 0 gives no window. Three members or none leave
  // the six-member pooling record short, and two members leave the convolution's three short.
  // Strides and filters of 2^30 push sizes beyond 32 bits.
  const std::vector<Case> cases = {
      {"MaxPoolingWithArgmax2D", PoolOptions(1, 0, 2)},
      {"MaxPoolingWithArgmax2D", PoolOptions(1, 2, -1)},
      {"MaxPoolingWithArgmax2D", RawOptions({1, 2, 2})},
      {"MaxPoolingWithArgmax2D", {}},
      {"MaxUnpooling2D", PoolOptions(1, 2, 0)},
      {"Convolution2DTransposeBias", RawOptions({1, 0, 2})},
      {"Convolution2DTransposeBias", RawOptions({1, 2})},
      // Sizes beyond 32 bits.
      {"MaxUnpooling2D", PoolOptions(1, 1 << 30, 1 << 30)},
      {"Convolution2DTransposeBias", RawOptions({2, 1 << 30, 1 << 30})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The tensors match each op's arity (two outputs for pooling, an index tensor for unpooling,
    // weights and bias for convolution), so only the options can make Prepare fail.
    std::vector<TestTensor> inputs = {{{1, 4, 4, 1}, {}}};
    std::vector<std::vector<int>> outputs = {{1, 2, 2, 1}};
    if (std::string(c.op) == "MaxPoolingWithArgmax2D") {
      outputs.push_back({1, 2, 2, 1});
    } else if (std::string(c.op) == "MaxUnpooling2D") {
      inputs.push_back({{1, 4, 4, 1}, {}});
    } else {
      inputs.push_back({{1, 3, 3, 1}, {}});
      inputs.push_back({{1}, {}});
    }
    const OpRun run = RunOp(resolver_, c.op, 1, c.options, inputs, outputs);
    // Every case must fail in Prepare and leave a report.
    EXPECT_NE(run.prepare, kTfLiteOk);
    EXPECT_FALSE(run.report.empty());
  }
}

TEST(FamilyMessagesTest, EachFamilyKeepsItsFormat) {
  // Pooling with two inputs: the input-count check fails.
  const std::vector<TestTensor> inputs = {{{1, 4, 4, 1}, {}},
                                          {{1, 4, 4, 1}, {}}};
  // The same two-input mistake in both families. The toolkit report uses its path, a colon after
  // the line and its opaque input-count text; the framework report uses its path, no colon, and
  // ::tflite::NumInputs.
  const OpRun toolkit_run =
      RunOp(FamilyResolver(true), "MaxPoolingWithArgmax2D", 1,
            PoolOptions(1, 2, 2), inputs, {{1, 2, 2, 1}, {1, 2, 2, 1}});
  EXPECT_THAT(toolkit_run.report,
              testing::MatchesRegex(
                  "research/nubrix/tflite/operations/max_pool_argmax:[0-9]+: "
                  "TfLiteOpaqueNodeNumberOfInputs\\(node\\) != 1 \\(2 != 1\\)"));
  const OpRun framework_run =
      RunOp(FamilyResolver(false), "MaxPoolingWithArgmax2D", 1,
            PoolOptions(1, 2, 2), inputs, {{1, 2, 2, 1}, {1, 2, 2, 1}});
  EXPECT_THAT(framework_run.report,
              testing::MatchesRegex(
                  "orvanta/util/tflite/operations/max_pool_argmax:[0-9]+ "
                  "::tflite::NumInputs\\(node\\) != 1 \\(2 != 1\\)"));
  // Transposed convolution without its bias tensor type.
  const OpRun missing = RunOp(
      FamilyResolver(false), "Convolution2DTransposeBias", 1,
      RawOptions({1, 2, 2}), {{{1, 4, 4, 2}, {}}, {{1, 3, 3, 1}, {}}, {{1}, {}}},
      {{1, 1, 1, 1}});
  // The input has 2 channels and the weights 1, so the dimension-3 equality fails, worded with the
  // framework's SizeOfDimension text.
  EXPECT_THAT(missing.report,
              HasSubstr("::tflite::SizeOfDimension(input, 3) != "
                        "::tflite::SizeOfDimension(weights, 3) (2 != 1)"));
}

}  // namespace
}  // namespace orvanta::tflite_operations
