/*
 * Tests ReadSsdSpec and GetClassificationSpecs against small models built with the ssd_testing
 * helpers. One test checks every field copied from valid models. Another runs a table of broken or
 * edited models and matches each failure message. The last covers the key point fallback and a
 * class list taken as stored.
 */
#include "detection/ssd/ssd_model_utils.h"

#include <functional>
#include <string>
#include <vector>

#include "detection/ssd/ssd_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::model_tools::ModelEditor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fb = ::research::nubrix::api::fb;

// Wraps the string's bytes as a span without copying. The string outlives the call, and `spec`
// keeps only copied values.
absl::Status Read(const std::string& bytes, SsdModelSpec* spec) {
  return ReadSsdSpec(absl::MakeConstSpan(bytes.data(), bytes.size()), spec);
}

// The default metadata for most cases: one stride of 8 with one anchor, an input spec, and no
// range, key point or class fields set.
std::string V1Bytes() {
  return ssd_testing::MetadataBytes(ssd_testing::V1Metadata({8}, {1}));
}

// DetectorModel takes the width before the height and builds the input as [1, height, width, 3].
// Width 256 and height 192 therefore give a [1, 192, 256, 3] input, read back as input_width 256
// and input_height 192.
TEST(ReadSsdSpecTest, InputSizeRangeAndOutputSpec) {
  fb::FaceDetectorMetadataT metadata = ssd_testing::V1Metadata({8}, {1});
  metadata.input_spec->range_min = -0.5f;
  metadata.input_spec->range_max = 0.75f;
  metadata.nms_iou_threshold = 0.3f;
  SsdModelSpec spec;
  ASSERT_TRUE(
      Read(ssd_testing::DetectorModel(ssd_testing::MetadataBytes(metadata),
                                      /*width=*/256, /*height=*/192),
           &spec)
          .ok());
  EXPECT_EQ(spec.input_width, 256);
  EXPECT_EQ(spec.input_height, 192);
  EXPECT_EQ(spec.input_channels, 3);
  EXPECT_FLOAT_EQ(spec.range_min, -0.5f);
  EXPECT_FLOAT_EQ(spec.range_max, 0.75f);
  EXPECT_EQ(spec.border, Border::kZero);
  EXPECT_TRUE(spec.keep_aspect_ratio);
  EXPECT_FLOAT_EQ(spec.output.nms_iou_threshold, 0.3f);
  // The V1 metadata has no class list, so this is the single fallback class.
  ASSERT_EQ(spec.output.classifications.size(), 1u);

  // An input spec without range fields gives -1 to 1.
  ASSERT_TRUE(Read(ssd_testing::DetectorModel(V1Bytes()), &spec).ok());
  // The second read reuses `spec`, so each checked field must be overwritten: the default 128x128
  // replaces 256x192.
  EXPECT_EQ(spec.input_width, 128);
  EXPECT_EQ(spec.input_height, 128);
  EXPECT_FLOAT_EQ(spec.range_min, -1.0f);
  EXPECT_FLOAT_EQ(spec.range_max, 1.0f);
}

// A table of models that ReadSsdSpec must refuse. Each row pairs the bytes with a substring of the
// expected message, and the loop checks both the message and that the status is not OK.
TEST(ReadSsdSpecTest, RefusesModelsItCannotDescribe) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Builds the default 128x128 model and applies one ModelEditor change before it is serialized.
  auto edited = [](const std::function<void(ModelEditor&)>& edit) {
    return ssd_testing::DetectorModel(V1Bytes(), 128, 128, edit);
  };
  fb::FaceDetectorMetadataT no_input_spec = ssd_testing::V1Metadata({8}, {1});
  // Dropping input_spec leaves the packed metadata without one, while everything else stays valid.
  no_input_spec.input_spec.reset();
  // The fallback class would list every key point.
  fb::FaceDetectorMetadataT too_many_keypoints =
      ssd_testing::V1Metadata({8}, {1});
  // One past the cap gives 1025, the number the expected message quotes.
  too_many_keypoints.num_keypoints = kMaxKeypoints + 1;
  fb::FaceDetectorMetadataT negative_keypoints =
      ssd_testing::V1Metadata({8}, {1});
  // A negative count fails the lower bound of the same range check.
  negative_keypoints.num_keypoints = -1;
  const std::vector<Case> cases = {
      {"not a model", "not a model at all", "Model verification failed."},
      {"no metadata buffer", edited([](ModelEditor& e) {
         // metadata_buffer is cleared, so the lookup through it finds nothing even though the
         // bytes are still in the model under a name.
         e.model().metadata_buffer.clear();
         e.SetMetadata("named", V1Bytes());
       }),
       "Metadata is missing."},
      {"index equal to the number of buffers", edited([](ModelEditor& e) {
         // The empty buffer 0 and the metadata.
         EXPECT_EQ(e.model().buffers.size(), 2u);
         // Index 2 is one past the last of the two buffers.
         e.model().metadata_buffer = {2};
       }),
       "Invalid metadata buffer index 2"},
      {"metadata in the empty buffer",
       edited([](ModelEditor& e) { e.model().metadata_buffer = {0}; }),
       "Metadata buffer data was null"},
      {"broken metadata",
       ssd_testing::DetectorModel(std::string("\xff\xff\0\0FDMD\0\0\0\0", 12)),
       "Metadata buffer verification failed, identifier: FDMD"},
      {"no subgraph",
       edited([](ModelEditor& e) { e.model().subgraphs.clear(); }),
       "Incorrect model - must have at least one subgraph."},
      {"other identifier",
       ssd_testing::DetectorModel(ssd_testing::MetadataBytes(
           ssd_testing::V1Metadata({8}, {1}), "SEMD")),
       "Metadata has no identifier: FDMD"},
      {"one channel", edited([](ModelEditor& e) {
         // Rank and size stay valid, so only the channel check fails.
         e.subgraph().tensors[0]->shape = {1, 128, 128, 1};
       }),
       "Model input has to be 3 channels input."},
      {"run-time input size", edited([](ModelEditor& e) {
         // A run-time height of -1 passes the rank and channel checks and fails the fixed-size
         // check.
         e.subgraph().tensors[0]->shape = {1, -1, 128, 3};
       }),
       "must have a fixed, positive size"},
      {"three outputs",
       edited([](ModelEditor& e) { e.subgraph().outputs.push_back(0); }),
       "Model must have 2 tensors."},
      {"two inputs",
       edited([](ModelEditor& e) { e.subgraph().inputs.push_back(1); }),
       "Model must have only one input."},
      {"input of rank 3", edited([](ModelEditor& e) {
         // Rank 3 fails inside the NHWC shape reading, before the channel check is reached.
         e.subgraph().tensors[0]->shape = {128, 128, 3};
       }),
       "must have 4 dimensions"},
      {"no input spec",
       ssd_testing::DetectorModel(ssd_testing::MetadataBytes(no_input_spec)),
       "must have an input spec"},
      {"too many key points",
       ssd_testing::DetectorModel(
           ssd_testing::MetadataBytes(too_many_keypoints)),
       "num_keypoints 1025 is outside [0, 1024]"},
      {"negative key points",
       ssd_testing::DetectorModel(
           ssd_testing::MetadataBytes(negative_keypoints)),
       "num_keypoints -1 is outside [0, 1024]"},
  };
  // A fresh spec for each row, so no row sees fields left by another.
  for (const Case& c : cases) {
    SsdModelSpec spec;
    const absl::Status status = Read(c.bytes, &spec);
    // The case name labels whichever row failed.
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(status.ok()) << c.name;
  }
}

TEST(GetClassificationSpecsTest, ListOrKeyPointFallback) {
  fb::FaceDetectorMetadataT metadata = ssd_testing::V1Metadata({8}, {1});
  // With no class list, 6 key points give one class with indices 0 to 5.
  metadata.num_keypoints = 6;
  std::string bytes = ssd_testing::MetadataBytes(metadata);
  // Root reads the table in place from `bytes`. The returned specs are copies, so reassigning
  // `bytes` later leaves them intact.
  auto specs = GetClassificationSpecs(ssd_testing::Root(bytes));
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_FALSE(specs[0].ignored);
  EXPECT_THAT(specs[0].keypoint_indices, ElementsAre(0, 1, 2, 3, 4, 5));

  // Zero key points still give one class, only with an empty list, so the result is never empty.
  metadata.num_keypoints = 0;
  bytes = ssd_testing::MetadataBytes(metadata);
  specs = GetClassificationSpecs(ssd_testing::Root(bytes));
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_THAT(specs[0].keypoint_indices, IsEmpty());

  // A list is taken as it is, without the fallback.
  metadata.num_keypoints = 6;
  // The ignored class's {4} and the kept class's reversed {1, 0} show that values and order pass
  // through unsorted. num_keypoints 6 is not used once a list exists.
  auto ignored = std::make_unique<fb::DetectionClassificationSpecT>();
  ignored->ignored = true;
  ignored->keypoint_indices = {4};
  auto kept = std::make_unique<fb::DetectionClassificationSpecT>();
  kept->keypoint_indices = {1, 0};
  metadata.classification_specs.push_back(std::move(ignored));
  metadata.classification_specs.push_back(std::move(kept));
  bytes = ssd_testing::MetadataBytes(metadata);
  specs = GetClassificationSpecs(ssd_testing::Root(bytes));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_TRUE(specs[0].ignored);
  EXPECT_THAT(specs[0].keypoint_indices, ElementsAre(4));
  EXPECT_FALSE(specs[1].ignored);
  EXPECT_THAT(specs[1].keypoint_indices, ElementsAre(1, 0));
}

}  // namespace
}  // namespace kavemi::nubrix
