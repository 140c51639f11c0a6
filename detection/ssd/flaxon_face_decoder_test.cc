/*
 * Tests for the face decoders and their factories. Each test builds a metadata object tree,
 * serializes it with MetadataBytes and reads it back through Root, so every decoder is built from
 * real serialized metadata. The tests cover anchor layout, the choice of version, decoding of
 * boxes, key points and scores, and the refusal of metadata that would index out of range or make
 * oversized tensors. The CenterNet tests do the same for heat-map cells, including local-maximum
 * scoring.
 */
#include "detection/ssd/flaxon_face_decoder.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detection/ssd/ssd_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace research::nubrix::api::internal {
namespace {

using ::kavemi::nubrix::ssd_testing::MetadataBytes;
using ::kavemi::nubrix::ssd_testing::Root;
using ::kavemi::nubrix::ssd_testing::V1Metadata;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a decoder through the factory and records a failed status as a non-fatal test failure. It
// returns null on error, and also when the factory succeeds without naming a version, so callers
// can tell those cases apart with ASSERT_NE or EXPECT_EQ.
std::unique_ptr<FlaxonFaceDecoder> Make(const fb::FaceDetectorMetadataT& m,
                                        int width, int height) {
  const std::string bytes = MetadataBytes(m);
  auto decoder = MakeFlaxonFaceDecoder(Root(bytes), width, height);
  EXPECT_TRUE(decoder.ok()) << decoder.status();
  return decoder.ok() ? std::move(*decoder) : nullptr;
}

// Version-2 metadata with one configuration per (stride, count) pair; each configuration gets
// `count` anchor params, which is how version 2 expresses anchors per cell.
fb::FaceDetectorMetadataT V2Metadata(
    const std::vector<std::pair<int, int>>& strides_and_counts) {
  fb::FaceDetectorMetadataT m;
  m.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  m.output_spec->v2_spec = std::make_unique<fb::FlaxonFaceOutputSpecV2T>();
  m.output_spec->v2_spec->anchors_scheme =
      std::make_unique<fb::FlaxonFaceOutputSpecV2AnchorsSchemeT>();
  for (const auto& [stride, count] : strides_and_counts) {
    auto configuration =
        std::make_unique<fb::FlaxonFaceOutputSpecV2ConfigurationT>();
    configuration->stride = stride;
    for (int i = 0; i < count; ++i) {
      // Only the number of params counts, not their values.
      auto params = std::make_unique<
          fb::FlaxonFaceOutputSpecV2AnchorSchemeAnchorParamsT>();
      params->unused_width = i * 7;
      configuration->anchor_params.push_back(std::move(params));
    }
    m.output_spec->v2_spec->anchors_scheme->configurations.push_back(
        std::move(configuration));
  }
  return m;
}

// Version 0 with one layer over a 128 x 128 input.
fb::FaceDetectorMetadataT V0Metadata() {
  // The stride of 64 on 128 pixels gives a 2 x 2 grid, and the offset of 32 puts cell centres at
  // 0.25 and 0.75 of the input.
  fb::FaceDetectorMetadataT m;
  m.anchors_config = std::make_unique<fb::AnchorsConfigT>();
  fb::AnchorsConfigT& a = *m.anchors_config;
  a.base_width = 128;
  a.base_height = 128;
  a.width_factor = 1;
  a.height_factor = 1;
  a.scales = {0.1f};
  a.aspect_ratios = {1.0f};
  a.strides = {64};
  a.offsets = {32};
  a.num_layers = 1;
  a.num_scales = 1;
  // With every scale at 1, raw box offsets act directly in anchor-size units, so the expected
  // values in the tests need no scaling.
  m.x_scale = m.y_scale = m.w_scale = m.h_scale = 1;
  return m;
}

// Anchors are laid out stride by stride, row-major, with each cell's copies next to each other.
// Stride 8 on 128 pixels gives 16 x 16 cells times 2 anchors, which is 512, and stride 16 gives 8
// x 8 times 6, which is 384.
TEST(AnchorSsdDecoderTest, VersionOneAnchorsAndTheirCount) {
  const std::vector<AnchorSsdDecoder::AnchorConfig> configs = {{8, 2}, {16, 6}};
  const auto anchors = AnchorSsdDecoder::GenerateAnchors(configs, 128, 128);
  ASSERT_EQ(anchors.size(), 16u * 16 * 2 + 8 * 8 * 6);  // 896
  // The first cell's centre is (0 + 0.5) * 8 = 4 on both axes, and both of its copies share it.
  for (int i : {0, 1}) {
    EXPECT_FLOAT_EQ(anchors[i].x, 4);
    EXPECT_FLOAT_EQ(anchors[i].y, 4);
  }
  // The next cell in the row moves x by one stride, to 12.
  for (int i : {2, 3}) {
    EXPECT_FLOAT_EQ(anchors[i].x, 12);
    EXPECT_FLOAT_EQ(anchors[i].y, 4);
  }
  // Grids round up: 130 pixels with stride 16 are 9 columns.
  EXPECT_EQ(AnchorSsdDecoder::GenerateAnchors({{16, 1}}, 130, 16).size(), 9u);
  // The factory must yield the same count from serialized version-1 metadata.
  EXPECT_EQ(Make(V1Metadata({8, 16}, {2, 6}), 128, 128)->num_faces(), 896);
}

// Input sizes up to the largest int: grids and row counts stay in range, and
// a grid without anchors is not walked.
TEST(AnchorSsdDecoderTest, LargestInputs) {
  // With kMax = 2^31 - 1 and a stride of 2^30, rounding up gives 2 cells per axis.
  constexpr int kMax = std::numeric_limits<int>::max();
  // 2 x 2 cells of 2^30 pixels.
  auto coarse = Make(V1Metadata({1 << 30}, {1}), kMax, kMax);
  ASSERT_NE(coarse, nullptr);
  EXPECT_EQ(coarse->num_faces(), 4);
  // 2^62 cells, without anchors.
  auto empty = Make(V1Metadata({1 << 30, 1}, {1, 0}), kMax, kMax);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->num_faces(), 4);
  // A zero anchor count must return at once, since walking 2^62 cells would never finish.
  EXPECT_TRUE(AnchorSsdDecoder::GenerateAnchors({{1, 0}}, kMax, kMax).empty());
  // 2^62 cells times 2^31 anchors per cell.
  const std::string bytes = MetadataBytes(V1Metadata({1}, {kMax}));
  EXPECT_EQ(MakeFlaxonFaceDecoder(Root(bytes), kMax, kMax).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// Version 2 with the same strides and per-stride counts must decode every row to bit-identical
// boxes.
TEST(AnchorSsdDecoderTest, VersionTwoEqualsVersionOne) {
  auto v1 = Make(V1Metadata({8, 16}, {2, 6}), 128, 128);
  auto v2 = Make(V2Metadata({{8, 2}, {16, 6}}), 128, 128);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  ASSERT_EQ(v2->num_faces(), v1->num_faces());
  std::vector<float> boxes(v1->expected_boxes_output_size());
  // Values cycle through -3..3 so that neighbouring rows and fields differ.
  for (size_t i = 0; i < boxes.size(); ++i) boxes[i] = (i % 7) - 3.0f;
  for (int i = 0; i < v1->num_faces(); ++i) {
    Bound a, b;
    ASSERT_TRUE(v1->DecodeBound(boxes.data(), i, &a));
    ASSERT_TRUE(v2->DecodeBound(boxes.data(), i, &b));
    EXPECT_EQ(a.xmin, b.xmin);
    EXPECT_EQ(a.ymin, b.ymin);
    EXPECT_EQ(a.xmax, b.xmax);
    EXPECT_EQ(a.ymax, b.ymax);
  }
}

TEST(AnchorSsdDecoderTest, DecodesPixelBoxesAgainstTheAnchor) {
  fb::FaceDetectorMetadataT m = V1Metadata({8}, {1});
  m.num_keypoints = 1;
  // Stride 8 over 16 x 32 gives 2 columns by 4 rows, one anchor each. With one key point each row
  // has 4 + 2 = 6 floats.
  auto decoder = Make(m, 16, 32);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(decoder->num_faces(), 2 * 4);
  EXPECT_EQ(decoder->expected_boxes_output_size(), 8 * 6);
  EXPECT_EQ(decoder->expected_scores_output_size(), 8);
  std::vector<float> boxes(48, 0.0f);
  // Row 3: anchor (12, 12); box centre 2 right, 4 up, 8 x 16 pixels.
  const float row[6] = {2, -4, 8, 16, 1, 3};
  // Row 3 is grid row 1, column 1, so its anchor is ((1 + 0.5) * 8, (1 + 0.5) * 8) = (12, 12).
  std::copy(row, row + 6, boxes.begin() + 3 * 6);
  Bound bound;
  ASSERT_TRUE(decoder->DecodeBound(boxes.data(), 3, &bound));
  // The centre is (12 + 2, 12 - 4) = (14, 8) in pixels. Half the width and height are added on
  // each side, then x is divided by the input width 16 and y by the height 32.
  EXPECT_FLOAT_EQ(bound.xmin, (14 - 4) / 16.0f);
  EXPECT_FLOAT_EQ(bound.xmax, (14 + 4) / 16.0f);
  EXPECT_FLOAT_EQ(bound.ymin, (8 - 8) / 32.0f);
  EXPECT_FLOAT_EQ(bound.ymax, (8 + 8) / 32.0f);
  std::vector<Landmark> landmarks;
  ASSERT_TRUE(decoder->DecodeLandmarks(boxes.data(), 3, 0, &landmarks));
  ASSERT_EQ(landmarks.size(), 1u);
  // The key point offsets (1, 3) are added to the anchor, giving (13, 15), which is normalized the
  // same way.
  EXPECT_FLOAT_EQ(landmarks[0].x, 13 / 16.0f);
  EXPECT_FLOAT_EQ(landmarks[0].y, 15 / 32.0f);
  // A single score column means only class 0 exists, so score index 1 is refused.
  EXPECT_FALSE(decoder->DecodeLandmarks(boxes.data(), 3, 1, &landmarks));
  // Index 8 equals num_faces(), one past the last row.
  EXPECT_FALSE(decoder->DecodeBound(boxes.data(), 8, &bound));

  // The threshold is a probability; scores go through the sigmoid.
  float value = 0, score = 0;
  int index = -1;
  // Versions 1 and 2 take the metadata threshold unchanged.
  ASSERT_TRUE(decoder->DecodeScoreThreshold(0.6f, &value));
  EXPECT_FLOAT_EQ(value, 0.6f);
  const std::vector<float> scores(8, 0.0f);
  // A raw score of 0 gives sigmoid(0) = 0.5, always in class 0.
  ASSERT_TRUE(decoder->DecodeScore(scores.data(), 7, &score, &index));
  EXPECT_FLOAT_EQ(score, 0.5f);
  EXPECT_EQ(index, 0);
}

// For each cell of layer 0 the first anchor keeps a fixed 0.1 x 0.1 size. The other two follow the
// scale at ratios 2:1 and 1:2, even though the metadata lists only ratio 1.
TEST(FlaxonFaceDecoderV0Test, LayerZeroSizesDoNotDependOnTheScale) {
  for (float scale : {0.1f, 0.5f}) {
    fb::FaceDetectorMetadataT m = V0Metadata();
    m.anchors_config->scales = {scale};
    const std::string bytes = MetadataBytes(m);
    std::vector<Anchor> anchors;
    ASSERT_TRUE(
        GenerateAnchors(128, 128, Root(bytes).anchors_config(), &anchors).ok());
    ASSERT_EQ(anchors.size(), 2u * 2 * 3);
    EXPECT_FLOAT_EQ(anchors[0].width, 0.1f);
    EXPECT_FLOAT_EQ(anchors[0].height, 0.1f);
    EXPECT_NEAR(anchors[1].width, scale * std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(anchors[1].height, scale / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(anchors[2].width, scale / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(anchors[2].height, scale * std::sqrt(2.0), 1e-6);
    // Anchor 3 is the first anchor of the second cell in row 0, so its centre is (0.75, 0.25).
    EXPECT_FLOAT_EQ(anchors[0].x, 0.25f);
    EXPECT_FLOAT_EQ(anchors[3].x, 0.75f);
    EXPECT_FLOAT_EQ(anchors[3].y, 0.25f);
  }
}

TEST(FlaxonFaceDecoderV0Test, ScoresSkipIgnoredClassesAndThresholdIsALogit) {
  fb::FaceDetectorMetadataT m = V0Metadata();
  m.num_keypoints = 1;
  auto ignored = std::make_unique<fb::DetectionClassificationSpecT>();
  ignored->ignored = true;
  auto kept = std::make_unique<fb::DetectionClassificationSpecT>();
  kept->keypoint_indices = {0};
  m.classification_specs.push_back(std::move(ignored));
  m.classification_specs.push_back(std::move(kept));
  auto decoder = Make(m, 128, 128);
  ASSERT_NE(decoder, nullptr);
  // A score column per class, whether ignored or not.
  EXPECT_EQ(decoder->expected_scores_output_size(), 2 * decoder->num_faces());
  float threshold = 0;
  // The version-0 threshold is a logit, turned into a probability by the sigmoid: sigmoid(0) =
  // 0.5.
  ASSERT_TRUE(decoder->DecodeScoreThreshold(0.0f, &threshold));
  EXPECT_FLOAT_EQ(threshold, 0.5f);
  // Two columns per row; column 0 is far higher but ignored.
  std::vector<float> scores(2 * decoder->num_faces(), 0.0f);
  scores[0] = 10.0f;
  scores[1] = -1.0f;
  float score = 0;
  int index = -1;
  // Row 0 uses floats 0 and 1, one per class. The ignored column 0 is skipped even though it holds
  // 10, so class 1 wins with sigmoid(-1).
  ASSERT_TRUE(decoder->DecodeScore(scores.data(), 0, &score, &index));
  EXPECT_EQ(index, 1);
  EXPECT_FLOAT_EQ(score, 1.0f / (1.0f + std::exp(1.0f)));

  // All ignored: the lowest float's sigmoid, no class, no key points.
  m.classification_specs[1]->ignored = true;
  auto none = Make(m, 128, 128);
  // With every class ignored the score is exactly 0 and the index -1. The same -1 then makes
  // DecodeLandmarks fail.
  ASSERT_TRUE(none->DecodeScore(scores.data(), 0, &score, &index));
  EXPECT_EQ(score, 0.0f);
  EXPECT_EQ(index, -1);
  std::vector<float> boxes(none->expected_boxes_output_size(), 0.0f);
  std::vector<Landmark> landmarks;
  EXPECT_FALSE(none->DecodeLandmarks(boxes.data(), 0, index, &landmarks));
}

// Anchor 1 is the second size of cell (0, 0). Each row holds 4 box floats and then 2 per key
// point, so row 1 starts at float 6.
TEST(FlaxonFaceDecoderV0Test, BoxesComeAsYXLogHeightLogWidth) {
  fb::FaceDetectorMetadataT m = V0Metadata();
  m.num_keypoints = 1;
  m.keypoint_x_scale = m.keypoint_y_scale = 1;
  auto decoder = Make(m, 128, 128);
  ASSERT_NE(decoder, nullptr);
  // Anchor 1: centre (0.25, 0.25), size (0.1414, 0.0707).
  std::vector<float> boxes(decoder->expected_boxes_output_size(), 0.0f);
  // The fields are read y, x, log h, log w, and the key point likewise y then x. Here the centre
  // shifts by 1 h down and 0.5 w right, the height stays h (exp 0), and the width doubles (exp log
  // 2).
  const float row[6] = {1.0f, 0.5f, 0.0f, std::log(2.0f), 2.0f, -1.0f};
  std::copy(row, row + 6, boxes.begin() + 6);
  Bound bound;
  ASSERT_TRUE(decoder->DecodeBound(boxes.data(), 1, &bound));
  const double w = 0.1 * std::sqrt(2.0), h = 0.1 / std::sqrt(2.0);
  EXPECT_NEAR((bound.xmin + bound.xmax) / 2, 0.25 + 0.5 * w, 1e-6);
  EXPECT_NEAR((bound.ymin + bound.ymax) / 2, 0.25 + 1.0 * h, 1e-6);
  EXPECT_NEAR(bound.xmax - bound.xmin, 2 * w, 1e-6);
  EXPECT_NEAR(bound.ymax - bound.ymin, h, 1e-6);
  std::vector<Landmark> landmarks;
  ASSERT_TRUE(decoder->DecodeLandmarks(boxes.data(), 1, 0, &landmarks));
  ASSERT_EQ(landmarks.size(), 1u);
  // The key point pair (2, -1) is read as y = 2 and x = -1 in anchor-size units from the anchor
  // centre.
  EXPECT_NEAR(landmarks[0].x, 0.25 - w, 1e-6);
  EXPECT_NEAR(landmarks[0].y, 0.25 + 2 * h, 1e-6);
}

// No output spec selects version 0. An output spec naming no version gives an ok status holding
// null.
TEST(MakeFlaxonFaceDecoderTest, ChoosesTheVersionTheMetadataNames) {
  EXPECT_NE(
      dynamic_cast<FlaxonFaceDecoderV0*>(Make(V0Metadata(), 128, 128).get()),
      nullptr);
  fb::FaceDetectorMetadataT empty_spec;
  empty_spec.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  EXPECT_EQ(Make(empty_spec, 128, 128), nullptr);
  // Fewer anchor counts than strides.
  EXPECT_EQ(Make(V1Metadata({8, 16}, {2}), 128, 128), nullptr);
  // Version 1 wins over version 2.
  fb::FaceDetectorMetadataT both = V2Metadata({{8, 1}});
  both.output_spec->v1_spec = std::make_unique<fb::FlaxonFaceOutputSpecV1T>();
  both.output_spec->v1_spec->strides = {16};
  both.output_spec->v1_spec->num_anchors = {2};
  // Version 1 with stride 16 gives 8 x 8 cells times 2, so the version-2 config of stride 8 is
  // ignored.
  EXPECT_EQ(Make(both, 128, 128)->num_faces(), 8 * 8 * 2);
}

// Metadata that a decoder would read out of bounds or divide by zero with.
TEST(MakeFlaxonFaceDecoderTest, RefusesUnusableMetadata) {
  struct Case {
    const char* name;
    std::function<void(fb::FaceDetectorMetadataT&)> edit;
    fb::FaceDetectorMetadataT base;
  };
  std::vector<Case> cases;
  auto v0 = [&](const char* name,
                std::function<void(fb::FaceDetectorMetadataT&)> edit) {
    cases.push_back({name, std::move(edit), V0Metadata()});
  };
  v0("no anchors config", [](auto& m) { m.anchors_config.reset(); });
  v0("no aspect ratios",
     [](auto& m) { m.anchors_config->aspect_ratios.clear(); });
  // Two layers and two scales are declared, but only one scale value remains.
  v0("short scales", [](auto& m) {
    m.anchors_config->num_layers = m.anchors_config->num_scales = 2;
    m.anchors_config->strides = {64, 64};
    m.anchors_config->offsets = {0, 0};
  });
  v0("short strides", [](auto& m) { m.anchors_config->strides.clear(); });
  v0("short offsets", [](auto& m) { m.anchors_config->offsets.clear(); });
  v0("zero stride", [](auto& m) { m.anchors_config->strides = {0}; });
  // With num_keypoints 2 the valid indices are 0 and 1, so 2 is past the end.
  v0("key point past num_keypoints", [](auto& m) {
    m.num_keypoints = 2;
    m.classification_specs.push_back(
        std::make_unique<fb::DetectionClassificationSpecT>());
    m.classification_specs[0]->keypoint_indices = {0, 2};
  });
  v0("negative key point", [](auto& m) {
    m.num_keypoints = 2;
    m.classification_specs.push_back(
        std::make_unique<fb::DetectionClassificationSpecT>());
    m.classification_specs[0]->keypoint_indices = {-1};
  });
  cases.push_back(
      {"version 1 zero stride", nullptr, V1Metadata({8, 0}, {1, 1})});
  // 16 x 16 anchors per cell on 1024 x 1024 cells: too many rows.
  cases.push_back({"version 1 too many rows", nullptr, V1Metadata({1}, {16})});
  cases.push_back(
      {"version 1 negative anchor count", nullptr, V1Metadata({8}, {-1})});
  // 128 x 128 rows with 10004 floats each stays under the float limit, so this refusal does not
  // come from tensor size.
  cases.push_back({"version 1 too many key points",
                   [](auto& m) { m.num_keypoints = 5000; },
                   V1Metadata({8}, {1})});
  cases.push_back({"version 1 negative key points",
                   [](auto& m) { m.num_keypoints = -1; },
                   V1Metadata({8}, {1})});
  cases.push_back({"version 2 without anchor params",
                   [](auto& m) {
                     m.output_spec->v2_spec->anchors_scheme->configurations[0]
                         ->anchor_params.clear();
                   },
                   V2Metadata({{8, 0}})});
  for (Case& c : cases) {
    // A case without an edit uses its base metadata unchanged.
    if (c.edit) c.edit(c.base);
    const std::string bytes = MetadataBytes(c.base);
    auto decoder = MakeFlaxonFaceDecoder(Root(bytes), 1024, 1024);
    EXPECT_EQ(decoder.status().code(), absl::StatusCode::kInvalidArgument)
        << c.name;
  }
}

fb::FaceDetectorMetadataT CenterNetMetadata(std::vector<int> strides,
                                            std::vector<float> thresholds) {
  fb::FaceDetectorMetadataT m;
  m.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  m.output_spec->centernet_spec = std::make_unique<fb::CenterNetOutputSpecT>();
  m.output_spec->centernet_spec->strides = std::move(strides);
  m.output_spec->centernet_spec->score_thresholds = std::move(thresholds);
  return m;
}

// Same as Make, for the CenterNet factory.
std::unique_ptr<CenterNetDecoder> MakeCenterNet(
    const fb::FaceDetectorMetadataT& m, int width, int height) {
  const std::string bytes = MetadataBytes(m);
  auto decoder = MakeCenterNetDecoder(Root(bytes), width, height);
  EXPECT_TRUE(decoder.ok()) << decoder.status();
  return decoder.ok() ? std::move(*decoder) : nullptr;
}

// Box and score tensors must stay within what an int index reaches: with
// 1022 key points a row is 2048 floats, and 2^21 rows would wrap an int
// size to 0.
TEST(MakeFlaxonFaceDecoderTest, RefusesTensorsPastAnIntIndex) {
  // Takes the metadata by value, so each case gets its own edited copy.
  auto with_keypoints = [](fb::FaceDetectorMetadataT m, int keypoints) {
    m.num_keypoints = keypoints;
    return m;
  };
  struct Case {
    const char* name;
    fb::FaceDetectorMetadataT metadata;
    int width, height;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"2^21 rows of 2048", with_keypoints(V1Metadata({1}, {1}), 1022),
                   2048, 1024, false});
  // 2^20 rows of 2^11 floats is 2^31, one past the largest int.
  cases.push_back({"2^20 rows of 2048", with_keypoints(V1Metadata({1}, {1}), 1022),
                   1024, 1024, false});
  // 1023 * 1025 = 2^20 - 1 rows, so the tensor is 2^31 - 2048 floats, just under the limit.
  cases.push_back({"2^20 - 1 rows of 2048",
                   with_keypoints(V1Metadata({1}, {1}), 1022), 1023, 1025,
                   true});
  cases.push_back({"version 2", with_keypoints(V2Metadata({{1, 1}}), 1022),
                   2048, 1024, false});
  // Version 0: three anchors per cell of layer 0.
  fb::FaceDetectorMetadataT v0 = with_keypoints(V0Metadata(), 1022);
  v0.anchors_config->strides = {1};
  v0.anchors_config->offsets = {0};
  // Three anchors on each of 2^20 cells is 3 * 2^20 rows. That is under kMaxDecoderRows, but 2048
  // floats per row is far past the float limit.
  cases.push_back({"version 0 boxes", std::move(v0), 1024, 1024, false});
  fb::FaceDetectorMetadataT classes = V0Metadata();
  classes.anchors_config->strides = {1};
  classes.anchors_config->offsets = {0};
  // 3 * 2^20 rows times 700 score columns is about 2.2 * 10^9 floats, past 2^31 - 1, while the box
  // tensor with no key points stays small.
  for (int i = 0; i < 700; ++i) {
    classes.classification_specs.push_back(
        std::make_unique<fb::DetectionClassificationSpecT>());
  }
  cases.push_back({"version 0 scores", std::move(classes), 1024, 1024, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = MetadataBytes(c.metadata);
    auto decoder = MakeFlaxonFaceDecoder(Root(bytes), c.width, c.height);
    if (c.accepted) {
      ASSERT_TRUE(decoder.ok()) << decoder.status();
      EXPECT_EQ((*decoder)->expected_boxes_output_size(),
                int64_t{1023} * 1025 * 2048);
    } else {
      EXPECT_EQ(decoder.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(decoder.status().message(),
                  HasSubstr("exceeds the decoder's limit of 2147483647 floats"));
    }
  }
  // Stride 1 over 2048 x 1024 is 2^21 cells with 1022 landmarks, the same size the version-1 case
  // refuses.
  fb::FaceDetectorMetadataT centernet = CenterNetMetadata({1}, {0.5f});
  centernet.num_keypoints = 1022;
  const std::string bytes = MetadataBytes(centernet);
  EXPECT_THAT(MakeCenterNetDecoder(Root(bytes), 2048, 1024).status().message(),
              HasSubstr("exceeds the decoder's limit"));
}

TEST(CenterNetDecoderTest, GridsTruncateAndRefuseBadMetadata) {
  auto decoder =
      MakeCenterNet(CenterNetMetadata({16, 32}, {0.5f, 0.5f}), 130, 64);
  ASSERT_NE(decoder, nullptr);
  // CenterNet grids truncate where anchor grids round up: 130 / 16 is 8 columns, and 130 / 32 is
  // 4.
  EXPECT_EQ(decoder->grid_width(0), 8);
  EXPECT_EQ(decoder->grid_height(0), 4);
  EXPECT_EQ(decoder->grid_width(1), 4);
  EXPECT_EQ(decoder->num_cells(), 8 * 4 + 4 * 2);
  // Thresholds not one per stride, a zero stride, too many cells.
  for (const auto& m :
       {CenterNetMetadata({16, 32}, {0.5f}), CenterNetMetadata({0}, {0.5f}),
        CenterNetMetadata({1}, {0.5f})}) {
    const std::string bytes = MetadataBytes(m);
    // The third case has 4096 x 4096 cells at stride 1, which is 2^24 and past kMaxDecoderRows.
    EXPECT_EQ(MakeCenterNetDecoder(Root(bytes), 4096, 4096).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

TEST(CenterNetDecoderTest, OnlyLocalMaximaAboveTheThresholdPass) {
  // One 4 x 3 grid (stride 1).
  auto decoder = MakeCenterNet(CenterNetMetadata({1}, {0.5f}), 4, 3);
  ASSERT_NE(decoder, nullptr);
  std::vector<float> scores(12, -5.0f);
  // Cells are row-major: index = x + 4 * y.
  auto at = [&](int x, int y) -> float& { return scores[x + 4 * y]; };
  at(1, 1) = 2.0f;
  at(2, 1) = 3.0f;     // beats its neighbour (1, 1)
  at(0, 2) = 1.0f;     // on the border: (1, 1) is its neighbour
  at(3, 0) = 2.9995f;  // next to 3.0 but within 0.001
  float score = 0;
  EXPECT_FALSE(decoder->DecodeScore(scores.data(), 1, 1, 0, score));
  ASSERT_TRUE(decoder->DecodeScore(scores.data(), 2, 1, 0, score));
  EXPECT_FLOAT_EQ(score, 1.0f / (1.0f + std::exp(-3.0f)));
  EXPECT_FALSE(decoder->DecodeScore(scores.data(), 0, 2, 0, score));
  // (3, 0) touches (2, 1) diagonally and is lower by 0.0005, which still counts as a maximum.
  EXPECT_TRUE(decoder->DecodeScore(scores.data(), 3, 0, 0, score));
  // Only the in-grid neighbours (1, 0), (0, 1) and (1, 1) of the corner are pooled, and the
  // largest is 2.
  EXPECT_FLOAT_EQ(decoder->GetMaxPooledValue(scores.data(), 0, 0, 0), 2.0f);
  // Below the threshold (p < 0.5) even as a maximum.
  at(3, 0) = at(2, 1) = -1.0f;
  at(1, 1) = -0.5f;
  EXPECT_FALSE(decoder->DecodeScore(scores.data(), 1, 1, 0, score));
  // x = 4 is outside the 4-column grid, so the cell is refused.
  EXPECT_FALSE(decoder->DecodeScore(scores.data(), 4, 0, 0, score));
}

// Stride 2 over 8 x 4 gives 4 x 2 cells. Each cell holds 4 box distances and then 2 floats per
// landmark.
TEST(CenterNetDecoderTest, BoxesAndLandmarksInGridCells) {
  fb::FaceDetectorMetadataT m = CenterNetMetadata({2}, {0.5f});
  m.num_keypoints = 1;
  auto decoder = MakeCenterNet(m, 8, 4);  // 4 x 2 cells
  ASSERT_NE(decoder, nullptr);
  std::vector<float> boxes(8 * 6, 0.0f);
  // Cell (1, 1): 1 cell left, 0.5 up, 2 right, 0 down; landmark (0.5, -0.5).
  const float cell[6] = {1.0f, 0.5f, 2.0f, 0.0f, 0.5f, -0.5f};
  // Cell (1, 1) has index 1 + 4 * 1 = 5.
  std::copy(cell, cell + 6, boxes.begin() + 5 * 6);
  Bound bound;
  ASSERT_TRUE(decoder->DecodeBoundingBox(boxes.data(), 1, 1, 0, bound));
  // The cell centre is (1 + 0.5) cells, which is pixel 3. Its left edge is (1.5 - 1) * 2 = 1
  // pixel, and 1 / 8 = 0.125. Its right edge is (1.5 + 2) * 2 = 7 pixels, and 7 / 8 = 0.875.
  EXPECT_FLOAT_EQ(bound.xmin, 0.125f);
  EXPECT_FLOAT_EQ(bound.xmax, 0.875f);
  EXPECT_FLOAT_EQ(bound.ymin, 0.5f);
  EXPECT_FLOAT_EQ(bound.ymax, 0.75f);
  std::vector<Landmark> landmarks;
  ASSERT_TRUE(decoder->DecodeLandmarks(boxes.data(), 1, 1, 0, &landmarks));
  ASSERT_EQ(landmarks.size(), 1u);
  // The landmark is (1.5 + 0.5) * 2 = 4 pixels, and 4 / 8 = 0.5. Its y is (1.5 - 0.5) * 2 = 2
  // pixels, and 2 / 4 = 0.5.
  EXPECT_FLOAT_EQ(landmarks[0].x, 0.5f);
  EXPECT_FLOAT_EQ(landmarks[0].y, 0.5f);
  // A zero-size box passes; crossed edges do not.
  EXPECT_TRUE(decoder->DecodeBoundingBox(boxes.data(), 0, 0, 0, bound));
  // A left distance of -1 puts xmin at 1.5 cells and xmax at 0.5 cells, so the edges cross.
  boxes[0] = -1.0f;
  EXPECT_FALSE(decoder->DecodeBoundingBox(boxes.data(), 0, 0, 0, bound));
  EXPECT_FALSE(decoder->DecodeBoundingBox(boxes.data(), 4, 0, 0, bound));
}

}  // namespace
}  // namespace research::nubrix::api::internal
