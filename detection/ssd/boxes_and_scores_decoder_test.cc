// The decoding calculator in a graph, with small models carrying the
// metadata that drives it.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/tflite/model.h"
#include "detection/ssd/ssd_test_util.h"
#include "framework/calculator_graph.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Tensor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fb = ::research::nubrix::api::fb;

// The model owns its bytes, as the model calculator's packets do.
orvanta::Packet ModelPacket(const std::string& bytes) {
  // The bytes are copied to the heap and freed by the packet's deleter after the model.
  // BuildFromBuffer reads the buffer in place, so the bytes must live as long as the model.
  auto* owned = new std::string(bytes);
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(owned->data(), owned->size());
  return orvanta::MakePacket<orvanta::TfLiteModelPtr>(
      model.release(), [owned](tflite::FlatBufferModel* m) {
        delete m;
        delete owned;
      });
}

// A {1, n} shape gives n elements, which is the total the node's size check compares.
Tensor FloatTensor(const std::vector<float>& values) {
  Tensor tensor(Tensor::ElementType::kFloat32,
                Tensor::Shape{1, static_cast<int>(values.size())});
  auto view = tensor.GetCpuWriteView();
  std::copy(values.begin(), values.end(), view.buffer<float>());
  return tensor;
}

// The node reads the box tensor at index 0 and the score tensor at index 1.
std::vector<Tensor> Tensors(const std::vector<float>& boxes,
                            const std::vector<float>& scores) {
  std::vector<Tensor> tensors;
  tensors.push_back(FloatTensor(boxes));
  tensors.push_back(FloatTensor(scores));
  return tensors;
}

// Runs "BoxesAndScoresDecoder" with `metadata` on one packet of `tensors`
// at timestamp 1, with the model input `width` x `height` (written into
// the options when positive).
absl::StatusOr<std::vector<std::vector<kavemi::Detection>>> Decode(
    const fb::FaceDetectorMetadataT& metadata, std::vector<Tensor> tensors,
    int width = 16, int height = 16) {
  // A width or height of zero or less leaves its field out, which lets a test reach Open's
  // positive-size check.
  std::string options;
  if (width > 0) absl::StrAppend(&options, "input_tensor_width: ", width, " ");
  if (height > 0) absl::StrAppend(&options, "input_tensor_height: ", height);
  kavemi::CalculatorGraphConfig config;
  // The trailing "} } }" closes the extension, options and node blocks opened in the raw string.
  if (!google::protobuf::TextFormat::ParseFromString(
          absl::StrCat(R"pb(
                         input_stream: "tensors"
                         input_side_packet: "model"
                         node {
                           calculator: "BoxesAndScoresDecoder"
                           input_stream: "BOXES_AND_SCORES_TENSORS:tensors"
                           input_side_packet: "SSD_MODEL:model"
                           output_stream: "DETECTIONS:detections"
                           options {
                             [kavemi.nubrix.BoxesAndScoresDecoderOptions.ext] {
                       )pb",
                       options, "} } }"),
          &config)) {
    return absl::InternalError("unparsable test graph");
  }
  orvanta::CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  // The observer may be called from a graph thread, so the shared vector is guarded by a mutex.
  absl::Mutex mu;
  std::vector<std::vector<kavemi::Detection>> received;
  RETURN_IF_ERROR(graph.ObserveOutputStream(
      "detections", [&](const orvanta::Packet& packet) {
        absl::MutexLock lock(&mu);
        // Each output carries the input's timestamp because the node declares a zero offset.
        EXPECT_EQ(packet.Timestamp(), orvanta::Timestamp(1));
        received.push_back(packet.Get<std::vector<kavemi::Detection>>());
        return absl::OkStatus();
      }));
  RETURN_IF_ERROR(
      graph.StartRun({{"model", ModelPacket(ssd_testing::DetectorModel(
                                    ssd_testing::MetadataBytes(metadata)))}}));
  // The add status is kept rather than returned at once, so the graph is always closed and drained
  // first. WaitUntilDone's error, which carries the node's message, is reported ahead of it.
  absl::Status status = graph.AddPacketToInputStream(
      "tensors", orvanta::MakePacket<std::vector<Tensor>>(std::move(tensors))
                     .At(orvanta::Timestamp(1)));
  const absl::Status closed = graph.CloseAllPacketSources();
  RETURN_IF_ERROR(graph.WaitUntilDone());
  RETURN_IF_ERROR(status);
  RETURN_IF_ERROR(closed);
  return received;
}

// A 16 x 16 input, stride 8, one anchor per cell: four rows, anchors at
// (4, 4), (12, 4), (4, 12), (12, 12).
fb::FaceDetectorMetadataT FourRows(float threshold, int num_keypoints = 0) {
  fb::FaceDetectorMetadataT m = ssd_testing::V1Metadata({8}, {1});
  m.score_threshold = threshold;
  // Box rows hold 4 values plus 2 per keypoint: 6 floats with one keypoint and 4 with none, as the
  // tests below supply.
  m.num_keypoints = num_keypoints;
  return m;
}

TEST(BoxesAndScoresDecoderTest, ThresholdNanAndNegativeSizes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows: kept (p = 0.5), below, NaN, kept but with a negative width.
  std::vector<float> boxes = {
      2, -4, 8,  4, 1, 1,   // (x, y, w, h) and one key point
      0, 0,  1,  1, 2, 2,   //
      0, 0,  0,  0, 0, 0,   //
      0, 0,  -2, 2, 0, 0};  // negative width
  // Scores 0, -0.1, NaN and 3 give one detection. 0 decodes to 0.5, equals the threshold and is
  // kept. -0.1 falls below. NaN is skipped. The last passes the threshold, but its width of -2
  // removes it.
  auto out = Decode(FourRows(0.5f, /*num_keypoints=*/1),
                    Tensors(boxes, {0.0f, -0.1f, nan, 3.0f}));
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  ASSERT_EQ((*out)[0].size(), 1u);
  const kavemi::Detection& d = (*out)[0][0];
  ASSERT_EQ(d.score_size(), 1);
  EXPECT_FLOAT_EQ(d.score(0), 0.5f);
  ASSERT_EQ(d.label_id_size(), 1);
  EXPECT_EQ(d.label_id(0), 0);
  const auto& location = d.location_data();
  EXPECT_EQ(location.format(), kavemi::LocationData::RELATIVE_BOUNDING_BOX);
  // The expected box reads row 0 as offsets from the anchor at (4, 4). The center is (6, 0) and
  // the size 8 x 4, so xmin = (6 - 4) / 16, ymin = (0 - 2) / 16, width = 8 / 16 and height = 4 /
  // 16.
  EXPECT_FLOAT_EQ(location.relative_bounding_box().xmin(), (6 - 4) / 16.0f);
  EXPECT_FLOAT_EQ(location.relative_bounding_box().ymin(), (0 - 2) / 16.0f);
  EXPECT_FLOAT_EQ(location.relative_bounding_box().width(), 0.5f);
  EXPECT_FLOAT_EQ(location.relative_bounding_box().height(), 0.25f);
  ASSERT_EQ(location.relative_keypoints_size(), 1);
  // The key point (1, 1) lands at 4 + 1 = 5 on each axis.
  EXPECT_FLOAT_EQ(location.relative_keypoints(0).x(), 5 / 16.0f);
  EXPECT_FLOAT_EQ(location.relative_keypoints(0).y(), 5 / 16.0f);
  // AddKeypoints sets only coordinates.
  EXPECT_FALSE(location.relative_keypoints(0).has_score());
}

TEST(BoxesAndScoresDecoderTest, VersionZeroThresholdIsALogit) {
  // Without an output spec the metadata takes the anchors-config form, and its threshold of 0 is
  // compared as a logit. Score 0 is kept at probability 0.5, -0.01 falls below, and 0.01 is kept
  // above 0.5. The twelve box floats are four for each of the three anchors.
  fb::FaceDetectorMetadataT m;
  m.anchors_config = std::make_unique<fb::AnchorsConfigT>();
  m.anchors_config->base_width = m.anchors_config->base_height = 16;
  m.anchors_config->width_factor = m.anchors_config->height_factor = 1;
  m.anchors_config->scales = {0.5f};
  m.anchors_config->aspect_ratios = {1.0f};
  m.anchors_config->strides = {16};
  m.anchors_config->offsets = {8};
  m.anchors_config->num_layers = m.anchors_config->num_scales = 1;
  m.score_threshold = 0.0f;  // probability 0.5
  // One cell, three anchors.
  auto out =
      Decode(m, Tensors(std::vector<float>(12, 0.0f), {0.0f, -0.01f, 0.01f}));
  ASSERT_TRUE(out.ok()) << out.status();
  // The two survivors come in the order of their anchors.
  ASSERT_EQ((*out)[0].size(), 2u);
  EXPECT_FLOAT_EQ((*out)[0][0].score(0), 0.5f);
  EXPECT_GT((*out)[0][1].score(0), 0.5f);
}

TEST(BoxesAndScoresDecoderTest, AllBackgroundSendsAnEmptyList) {
  // Every score of -5 is below 0.6, yet one packet holding an empty list still arrives.
  auto out = Decode(FourRows(0.6f), Tensors(std::vector<float>(16, 0.0f),
                                            std::vector<float>(4, -5.0f)));
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT((*out)[0], IsEmpty());
}

TEST(BoxesAndScoresDecoderTest, CenterNetKeepsTheLargerOfTwoNeighbours) {
  fb::FaceDetectorMetadataT m;
  m.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  m.output_spec->centernet_spec = std::make_unique<fb::CenterNetOutputSpecT>();
  m.output_spec->centernet_spec->strides = {8};
  m.output_spec->centernet_spec->score_thresholds = {0.5f};
  // The metadata threshold does not apply to CenterNet.
  m.score_threshold = 0.99f;
  // A 16 x 16 input at stride 8 gives a 2 x 2 grid: 4 scores and 16 box floats, 4 per cell. Scores
  // 1 and 2 sit in adjacent cells and only the cell scored 2 is kept. Raising the first to 1.9995
  // keeps both.
  std::vector<float> scores(4, -5.0f);
  scores[0] = 1.0f;
  scores[1] = 2.0f;
  auto out = Decode(m, Tensors(std::vector<float>(16, 0.5f), scores));
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)[0].size(), 1u);
  const auto& box = (*out)[0][0].location_data().relative_bounding_box();
  EXPECT_FLOAT_EQ(box.xmin(), 0.5f);
  EXPECT_FLOAT_EQ(box.width(), 0.5f);
  scores[0] = 1.9995f;
  out = Decode(m, Tensors(std::vector<float>(16, 0.5f), scores));
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0].size(), 2u);
}

TEST(BoxesAndScoresDecoderTest, Failures) {
  // Resetting v1_spec leaves an output spec with no CenterNet part. The anchor path runs, and the
  // expected message shows it found no decoder.
  fb::FaceDetectorMetadataT no_decoder = FourRows(0.5f);
  no_decoder.output_spec->v1_spec.reset();
  std::vector<Tensor> one;
  one.push_back(FloatTensor(std::vector<float>(16, 0.0f)));
  std::vector<Tensor> ints;
  // An Int32 box tensor with the right count, so the type check fails before the size check.
  ints.emplace_back(Tensor::ElementType::kInt32, Tensor::Shape{1, 16});
  ints.push_back(FloatTensor(std::vector<float>(4, 0.0f)));
  struct Case {
    const char* name;
    absl::StatusOr<std::vector<std::vector<kavemi::Detection>>> result;
    const char* message;
  };
  const std::vector<float> boxes(16, 0.0f), scores(4, 0.0f);
  // Each case runs a full graph when the array is built. The expected text must appear in the
  // status message; for RET_CHECK failures that text is the checked expression.
  Case cases[] = {
      {"one tensor", Decode(FourRows(0.5f), std::move(one)),
       "2 ssd output tensors are expected."},
      {"no width", Decode(FourRows(0.5f), Tensors(boxes, scores), 0, 16),
       "opts.input_tensor_width() > 0"},
      {"no decoder", Decode(no_decoder, Tensors(boxes, scores)),
       "ssd_decoder_ != nullptr"},
      {"short box tensor",
       Decode(FourRows(0.5f), Tensors(std::vector<float>(15), scores)),
       "The box tensor holds 15 floats where the model's metadata describes "
       "16."},
      {"long score tensor",
       Decode(FourRows(0.5f), Tensors(boxes, std::vector<float>(8))),
       "The score tensor holds 8"},
      {"integer boxes", Decode(FourRows(0.5f), std::move(ints)),
       "The box tensor must hold floats."},
  };
  // A case that unexpectedly succeeds has an OK status with an empty message, so HasSubstr fails
  // for it too.
  for (const Case& c : cases) {
    EXPECT_THAT(std::string(c.result.status().message()), HasSubstr(c.message))
        << c.name;
  }
}

}  // namespace
}  // namespace kavemi::nubrix
