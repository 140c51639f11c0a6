/*
 * Tests which custom operations each resolver can find, and that found kernels pass or fail
 * TFLite's Prepare and Invoke stages. ExpectLookups checks a table of name, version and expected
 * presence against one resolver. RunOp takes a resolver, an op name and version, options bytes,
 * inputs given as shape and data, and output shapes. Its OpRun result carries the prepare and
 * invoke statuses, the output values and a report string. The toolkit resolver, the framework CPU
 * resolver and the GPU OpResolver are compared version by version, and KeepIfMax2D is run end to
 * end with FlexBuffers options.
 */
#include "operations/cpu_op_resolver.h"

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "flatbuffers/flexbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/cpu/test_model.h"

namespace orvanta {
namespace {

using ::orvanta::tflite_operations::OpRun;
using ::orvanta::tflite_operations::RunOp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One expected outcome: whether the resolver returns a registration for this exact custom name and
// version.
struct Lookup {
  const char* name;
  int version;
  bool found;
};

void ExpectLookups(const tflite::OpResolver& resolver,
                   const std::vector<Lookup>& table) {
  for (const Lookup& l : table) {
    // Labels any failure with the name and version, since one loop checks the whole table.
    SCOPED_TRACE(testing::Message() << l.name << " v" << l.version);
    // Only presence is compared; the registration's contents are not looked at here.
    EXPECT_EQ(resolver.FindOp(l.name, l.version) != nullptr, l.found);
  }
}

// The toolkit resolver has TransformTensorBilinear only at version 2, so a v1 lookup must miss;
// Resampler and MaxPoolingWithArgmax2D v2 must also be absent.
TEST(OpResolversTest, ToolkitResolverTable) {
  research::nubrix::CpuOpResolver resolver;
  ExpectLookups(resolver, {{"MaxPoolingWithArgmax2D", 1, true},
                           {"MaxUnpooling2D", 1, true},
                           {"Convolution2DTransposeBias", 1, true},
                           {"RoIToTransformMatrix", 1, true},
                           {"RoIToTransformMatrix", 2, true},
                           {"TransformTensor", 1, true},
                           {"TransformTensorBilinear", 2, true},
                           {"TransformTensorBilinear", 1, false},
                           {"TransformLandmarks", 1, true},
                           {"TransformLandmarks", 2, true},
                           {"Landmarks2TransformMatrix", 1, true},
                           {"Landmarks2TransformMatrix", 2, true},
                           {"AlignmentPointsToTransformMatrix", 1, true},
                           {"KeepIfMax2D", 1, true},
                           {"Resampler", 1, false},
                           {"MaxPoolingWithArgmax2D", 2, false}});
  // The table above already requires this lookup to succeed, so the pointer is used directly.
  const TfLiteRegistration* keep = resolver.FindOp("KeepIfMax2D", 1);
  EXPECT_EQ(keep->builtin_code, 32);
  EXPECT_STREQ(keep->custom_name, "KeepIfMax2D");
}

// The framework CPU resolver holds the version-2 transform ops and Resampler but none of the
// toolkit's version-1-only ops; the GPU OpResolver holds just the pooling, unpooling and
// transposed-convolution names.
TEST(OpResolversTest, FrameworkResolverTables) {
  CpuOpResolver cpu;
  ExpectLookups(cpu, {{"MaxPoolingWithArgmax2D", 1, true},
                      {"MaxUnpooling2D", 1, true},
                      {"Convolution2DTransposeBias", 1, true},
                      {"TransformTensorBilinear", 2, true},
                      {"TransformLandmarks", 2, true},
                      {"Landmarks2TransformMatrix", 2, true},
                      {"Resampler", 1, true},
                      {"TransformLandmarks", 1, false},
                      {"Landmarks2TransformMatrix", 1, false},
                      {"TransformTensor", 1, false},
                      {"KeepIfMax2D", 1, false},
                      {"RoIToTransformMatrix", 1, false},
                      {"AlignmentPointsToTransformMatrix", 1, false}});
  OpResolver gpu;
  ExpectLookups(gpu, {{"MaxPoolingWithArgmax2D", 1, true},
                      {"MaxUnpooling2D", 1, true},
                      {"Convolution2DTransposeBias", 1, true},
                      {"Resampler", 1, false},
                      {"TransformLandmarks", 2, false}});
}

TEST(OpResolversTest, ToolkitKeepIfMaxRunsThroughTheResolver) {
  research::nubrix::CpuOpResolver resolver;
  flexbuffers::Builder fbb;
  fbb.Map([&] {
    fbb.Int("kernel_width", 3);
    fbb.Int("kernel_height", 1);
    fbb.Double("replace_value", -1.0);
  });
  fbb.Finish();
  // Row-wise local maxima of width 3; the plateau of 5s is kept whole and
  // a value within 2^-18 relative of the maximum counts as the maximum.
  const OpRun run = RunOp(resolver, "KeepIfMax2D", 1, fbb.GetBuffer(),
                          {{{1, 1, 6, 1}, {1, 3, 2, 5, 5, 4.99999f}}},
                          {{1, 1, 6, 1}});
  ASSERT_EQ(run.invoke, kTfLiteOk) << run.report;
  // Tracing width 3: index 0 sees {1,3}, so 1 becomes -1; index 1 sees {1,3,2} and keeps 3; index
  // 2 sees {3,2,5} and becomes -1; the last sees {5,4.99999}, a relative gap of 2e-6, under 2^-18
  // (about 3.8e-6), so it stays.
  EXPECT_THAT(run.outputs[0], ElementsAre(-1, 3, -1, 5, 5, 4.99999f));

  flexbuffers::Builder extra;
  extra.Map([&] { extra.Int("stride", 2); });
  extra.Finish();
  // The input carries a shape but no values; only the Prepare status and the report are checked.
  const OpRun bad = RunOp(resolver, "KeepIfMax2D", 1, extra.GetBuffer(),
                          {{{1, 1, 6, 1}, {}}}, {{1, 1, 6, 1}});
  EXPECT_NE(bad.prepare, kTfLiteOk);
  // The report is compared as the whole text, not as a substring.
  EXPECT_EQ(bad.report, "Unrecognised options key in KeepIfMax op stride");

  // Windows below one element or beyond the input are refused at Prepare.
  struct Case {
    int64_t width, height;
  };
  // Each case breaks one bound for the 1x1x6x1 input: width 0, height -1, width 7 against 6
  // columns, height 2 against 1 row, and the largest int32 width.
  for (const Case& c : std::vector<Case>{
           {0, 1}, {3, -1}, {7, 1}, {3, 2}, {2147483647, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    flexbuffers::Builder sizes;
    sizes.Map([&] {
      sizes.Int("kernel_width", c.width);
      sizes.Int("kernel_height", c.height);
    });
    sizes.Finish();
    const OpRun refused = RunOp(resolver, "KeepIfMax2D", 1, sizes.GetBuffer(),
                                {{{1, 1, 6, 1}, {1, 3, 2, 5, 5, 4}}},
                                {{1, 1, 6, 1}});
    EXPECT_NE(refused.prepare, kTfLiteOk);
    // The report names the refused kernel as width x height, for example "KeepIfMax2D kernel 7x1".
    EXPECT_THAT(refused.report,
                HasSubstr(absl::StrCat("KeepIfMax2D kernel ", c.width, "x",
                                       c.height)));
  }
}

// Nodes resolved to registrations without CPU kernels fail with a status.
TEST(OpResolversTest, NameOnlyRegistrationsFailCleanlyOnTheCpu) {
  OpResolver gpu;
  // The GPU resolver's registration is found and Prepare accepts the node with 24 zero bytes of
  // options; only Invoke reports that the op needs the GPU.
  const OpRun pool =
      RunOp(gpu, "MaxPoolingWithArgmax2D", 1, std::vector<uint8_t>(24, 0),
            {{{1, 2, 2, 1}, {1, 2, 3, 4}}}, {{1, 1, 1, 1}, {1, 1, 1, 1}});
  EXPECT_EQ(pool.prepare, kTfLiteOk);
  EXPECT_EQ(pool.invoke, kTfLiteError);
  EXPECT_THAT(pool.report,
              HasSubstr("MaxPoolingWithArgmax2D is only available on the GPU."));
  const OpRun unpool =
      RunOp(gpu, "MaxUnpooling2D", 1, {}, {{{1, 2, 2, 1}, {}}, {{1, 2, 2, 1}, {}}},
            {{1, 4, 4, 1}});
  // Either stage may refuse; the test only requires that the run does not succeed through both.
  EXPECT_TRUE(unpool.prepare != kTfLiteOk || unpool.invoke != kTfLiteOk);

  research::nubrix::CpuOpResolver toolkit;
  // The toolkit's registration for this op is likewise expected not to get through both stages on
  // the CPU.
  const OpRun alignment = RunOp(toolkit, "AlignmentPointsToTransformMatrix", 1,
                                {}, {{{1, 4}, {1, 2, 3, 4}}}, {{1, 4, 4}});
  EXPECT_TRUE(alignment.prepare != kTfLiteOk || alignment.invoke != kTfLiteOk);
}

// A null resolver is expected to end the process with a message containing the failed check.
TEST(OpResolversDeathTest, NullResolverIsOurOwnMisuse) {
  EXPECT_DEATH(Orvanta_RegisterTfLiteOpResolver(nullptr), "resolver != nullptr");
}

}  // namespace
}  // namespace orvanta
