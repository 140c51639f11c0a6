/*
 * Tests a scaling calculator by building small graphs from text, feeding them packets and checking
 * the frames, headers, error statuses and counters that come out. RunScale is the shared driver:
 * it parses the graph, attaches observers to "out" and "header_out" when some stream produces
 * them, starts the run with optional stream headers, pushes every input packet, and then reads the
 * node's counters. ScaleGraph wraps option text in a one-node graph, while ScaleFrame and Yuv
 * build deterministic input images so that expected pixels can be computed by hand.
 */
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/scale_image_calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/video_stream_header.h"
#include "framework/formats/yuv_image.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "libyuv/convert_argb.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace {

using kavemi::ImageFormat;
using ::testing::HasSubstr;

// Counter suffixes read back after each run; the full counter name is "scale-" plus one of these,
// so only a node named "scale" is measured.
constexpr const char* kCounters[] = {
    "Crops",     "Outputs Cropped", "Outputs Aligned", "Outputs Inputs",
    "Downscales", "Upscales",       "Pads",            "Outputs Scaled"};

struct RunResult {
  std::vector<Packet> out;
  std::vector<Packet> header_out;
  // Every packet that any observed stream produced lands in one of these vectors, in arrival
  // order.
  Packet out_header;
  // Zero counters are left out, so a test expects exactly the set of counters that fired.
  std::map<std::string, int64_t> counters;  // only the non-zero ones
};

// Runs `graph_text` over the packets of "in" (and other streams) and
// collects "out", "header_out" and the counters of the node "scale".
absl::StatusOr<RunResult> RunScale(
    const std::string& graph_text,
    const std::map<std::string, std::vector<Packet>>& inputs,
    const std::map<std::string, Packet>& headers = {}) {
  kavemi::CalculatorGraphConfig config;
  // A parse failure is reported as InvalidArgument before any graph is built.
  if (!google::protobuf::TextFormat::ParseFromString(graph_text, &config)) {
    return absl::InvalidArgumentError("bad graph text");
  }
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(config);
  if (!status.ok()) return status;
  RunResult result;
  for (const auto& stream : {std::pair{"out", &result.out},
                             std::pair{"header_out", &result.header_out}}) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const char* const name = stream.first;
    std::vector<Packet>* const sink = stream.second;
    bool has = false;
    // A stream counts as produced if it is a graph output or a node output, bare or tagged, as in
    // "VIDEO_HEADER:header_out". Observing a stream that nothing produces would make the graph
    // fail, so such streams are skipped.
    for (const auto& s : config.output_stream()) has |= s == name;
    for (const auto& node : config.node()) {
      for (const auto& s : node.output_stream()) {
        has |= s == name || absl::EndsWith(s, absl::StrCat(":", name));
      }
    }
    if (!has) continue;
    // Observers must be attached after Initialize and before StartRun.
    status = graph.ObserveOutputStream(name, [sink](const Packet& p) {
      sink->push_back(p);
      return absl::OkStatus();
    });
    if (!status.ok()) return status;
  }
  status = graph.StartRun({}, headers);
  if (!status.ok()) return status;
  for (const auto& [name, packets] : inputs) {
    for (const Packet& packet : packets) {
      status = graph.AddPacketToInputStream(name, packet);
      // A failed add stops only the current stream's packets; the graph is still closed and
      // drained below.
      if (!status.ok()) break;
    }
  }
  // Closing the sources lets the graph finish so that WaitUntilDone returns.
  graph.CloseAllPacketSources().IgnoreError();
  absl::Status done = graph.WaitUntilDone();
  // The graph's own error is returned before the add error, because a calculator failure is
  // usually what makes later adds fail, and tests match its message.
  if (!done.ok()) return done;
  if (!status.ok()) return status;
  for (const char* counter : kCounters) {
    const int64_t value = graph.GetCounterFactory()
                              ->GetCounter(absl::StrCat("scale-", counter))
                              ->Get();
    if (value != 0) result.counters[counter] = value;
  }
  return result;
}

std::string ScaleGraph(const std::string& options,
                       const std::string& extra = "") {
  // The extra text goes inside the node, so it can add tagged streams such as OVERRIDE_OPTIONS or
  // VIDEO_HEADER next to "in" and "out".
  return absl::StrCat(R"(input_stream: "in"
    node {
      name: "scale"
      calculator: "ScaleImageCalculator"
      input_stream: "in"
      output_stream: "out"
      )",
                      extra, R"(
      options { [kavemi.ScaleImageCalculatorOptions.ext] { )",
                      options, " } } }");
}

// An SRGB frame whose pixel (x, y) is (x, y, x + y) mod 256.
Packet ScaleFrame(int width, int height, int64_t ts = 1,
                  ImageFormat::Format format = ImageFormat::SRGB) {
  // Channel count follows the format: 3 for SRGB, 4 for SRGBA.
  auto frame = std::make_unique<ImageFrame>(format, width, height);
  const int channels = frame->NumberOfChannels();
  for (int y = 0; y < height; ++y) {
    // Rows start at WidthStep, which may be larger than width times channels because of padding.
    uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
    for (int x = 0; x < width; ++x) {
      const uint8_t pixel[4] = {static_cast<uint8_t>(x),
                                static_cast<uint8_t>(y),
                                static_cast<uint8_t>(x + y), 200};
      // Only `channels` bytes are copied, so the alpha value 200 appears only in four-channel
      // frames.
      std::memcpy(row + x * channels, pixel, channels);
    }
  }
  // Ownership of the frame passes to the packet, which is stamped with timestamp `ts`.
  return Adopt(frame.release()).At(Timestamp(ts));
}

using Counters = std::map<std::string, int64_t>;

// Each case scales a single frame. The test checks the output size, 16-byte row alignment, the
// kept timestamp, and exactly which counters fired.
TEST(ScaleImageCalculatorTest, CountersTellTheRoadTaken) {
  struct Case {
    const char* name;
    std::string options;
    int width, height;
    int out_width, out_height;
    Counters counters;
  };
  // Crop case: 2000x1000 is wider than the default limit allows, so it is cut to 1776x1000 without
  // scaling. Area case: 364x272 = 99008 pixels, which fits under target_max_area 100000. Mixed
  // case: the width shrinks from 640 to 320 while the height grows from 480 to 960, and this is
  // counted as an upscale.
  for (const Case& c : std::vector<Case>{
           {"aligned copy", "", 1920, 1080, 1920, 1080,
            {{"Outputs Aligned", 1}}},
           {"crop", "", 2000, 1000, 1776, 1000,
            {{"Crops", 1}, {"Outputs Cropped", 1}}},
           {"downscale", "target_width: 320", 640, 480, 320, 240,
            {{"Downscales", 1}, {"Pads", 1}, {"Outputs Scaled", 1}}},
           {"upscale", "target_width: 1280 algorithm: LINEAR", 640, 480, 1280,
            960,
            {{"Upscales", 1}, {"Pads", 1}, {"Outputs Scaled", 1}}},
           {"no upscale",
            "target_width: 800 target_height: 600 algorithm: "
            "DEFAULT_WITHOUT_UPSCALE",
            640, 480, 640, 480,
            {{"Outputs Aligned", 1}}},
           {"shrink one way, enlarge the other",
            "target_width: 320 target_height: 960 preserve_aspect_ratio: false",
            640, 480, 320, 960,
            {{"Upscales", 1}, {"Pads", 1}, {"Outputs Scaled", 1}}},
           {"area", "target_max_area: 100000", 640, 480, 364, 272,
            {{"Downscales", 1}, {"Pads", 1}, {"Outputs Scaled", 1}}},
       }) {
    SCOPED_TRACE(c.name);
    auto result = RunScale(ScaleGraph(c.options),
                           {{"in", {ScaleFrame(c.width, c.height)}}});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ(result->out.size(), 1u);
    const ImageFrame& out = result->out[0].Get<ImageFrame>();
    EXPECT_EQ(out.Width(), c.out_width);
    EXPECT_EQ(out.Height(), c.out_height);
    // Every output here is expected to have rows padded to a multiple of 16 bytes.
    EXPECT_EQ(out.WidthStep() % 16, 0);
    EXPECT_EQ(result->out[0].Timestamp(), Timestamp(1));
    EXPECT_EQ(result->counters, c.counters);
  }
}

TEST(ScaleImageCalculatorTest, CropIsCentred) {
  // With default options, a 2000-wide frame is cropped to 1776 columns.
  auto result = RunScale(ScaleGraph(""), {{"in", {ScaleFrame(2000, 1000)}}});
  ASSERT_TRUE(result.ok()) << result.status();
  const ImageFrame& out = result->out[0].Get<ImageFrame>();
  // A centred crop drops (2000 - 1776) / 2 = 112 columns on the left. Since ScaleFrame sets the
  // red byte to x mod 256, the first output byte is 112.
  EXPECT_EQ(out.PixelData()[0], 112);  // column 112 of the input
}

TEST(ScaleImageCalculatorTest, PassThroughSendsTheInputPacket) {
  const Packet input = ScaleFrame(640, 480);
  // With no alignment and no padding, nothing needs to change, so the calculator can forward the
  // input.
  auto result =
      RunScale(ScaleGraph("alignment_boundary: 0 set_alignment_padding: false"),
          {{"in", {input}}});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->out.size(), 1u);
  // Identical addresses show that the output packet shares the input's ImageFrame rather than
  // holding a copy.
  EXPECT_EQ(&result->out[0].Get<ImageFrame>(), &input.Get<ImageFrame>());
  EXPECT_EQ(result->counters, (Counters{{"Outputs Inputs", 1}}));
}

TEST(ScaleImageCalculatorTest, SrgbToSrgbaFromTheFirstFrame) {
  // Runs once with no target size and once with downscaling, so the SRGBA conversion is checked on
  // both paths.
  for (const char* target : {"", "target_width: 320"}) {
    SCOPED_TRACE(target);
    auto result =
        RunScale(ScaleGraph(absl::StrCat("output_format: SRGBA ", target)),
                 {{"in", {ScaleFrame(640, 480, 1), ScaleFrame(640, 480, 2)}}});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ(result->out.size(), 2u);
    for (const Packet& packet : result->out) {
      const ImageFrame& out = packet.Get<ImageFrame>();
      EXPECT_EQ(out.Format(), ImageFormat::SRGBA);
      // Byte 3 of the first pixel is its alpha, and it must be fully opaque after the conversion
      // from SRGB.
      EXPECT_EQ(out.PixelData()[3], 255);
    }
  }
}

TEST(ScaleImageCalculatorTest, StreamHeaderFixesTheGeometry) {
  const std::string graph = ScaleGraph(
      "target_width: 320", R"(output_stream: "VIDEO_HEADER:header_out")");
  // The header declares 640x480 input, so frames of any other size are refused.
  const std::map<std::string, Packet> headers = {
      {"in", MakePacket<VideoHeader>(
                 VideoHeader{ImageFormat::SRGB, 640, 480, 30.0f, 2.0})}};
  auto result = RunScale(graph, {{"in", {ScaleFrame(640, 480)}}}, headers);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->header_out.size(), 1u);
  const VideoHeader& header = result->header_out[0].Get<VideoHeader>();
  // The output header carries the scaled size, 640x480 to 320x240 at target_width 320, and keeps
  // the frame rate.
  EXPECT_EQ(header.width, 320);
  EXPECT_EQ(header.height, 240);
  EXPECT_EQ(header.frame_rate, 30.0f);
  EXPECT_EQ(result->header_out[0].Timestamp(), Timestamp::PreStream());

  auto mismatch = RunScale(graph, {{"in", {ScaleFrame(320, 240)}}}, headers);
  // A size that disagrees with the input header ends the run with kUnknown status.
  EXPECT_EQ(mismatch.status().code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(mismatch.status().message(),
              HasSubstr("Received frame of size 320x240 but expected 640x480"));

  // Without a header a new size is accepted; the header goes out once.
  auto resized = RunScale(
      graph, {{"in", {ScaleFrame(640, 480, 1), ScaleFrame(320, 240, 2)}}});
  ASSERT_TRUE(resized.ok()) << resized.status();
  ASSERT_EQ(resized->out.size(), 2u);
  EXPECT_EQ(resized->out[1].Get<ImageFrame>().Width(), 320);
  EXPECT_EQ(resized->header_out.size(), 1u);
}

TEST(ScaleImageCalculatorTest, OverrideOptions) {
  const std::string graph = ScaleGraph(
      "target_width: 320",
      R"(input_stream: "OVERRIDE_OPTIONS:override")");
  kavemi::ScaleImageCalculatorOptions override_options;
  override_options.set_target_width(160);
  // The override stream is declared as a graph input, and its PreStream packet replaces
  // target_width 320 with 160.
  auto result = RunScale(
      absl::StrCat("input_stream: \"override\"\n", graph),
      {{"override",
        {MakePacket<kavemi::ScaleImageCalculatorOptions>(override_options)
             .At(Timestamp::PreStream())}},
       {"in", {ScaleFrame(640, 480)}}});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->out.size(), 1u);
  EXPECT_EQ(result->out[0].Get<ImageFrame>().Width(), 160);

  const std::map<std::string, Packet> headers = {
      {"in", MakePacket<VideoHeader>(
                 VideoHeader{ImageFormat::SRGB, 640, 480, 30.0f, 2.0})}};
  // No override packet is sent here; having the override stream together with an input header is
  // enough to be refused.
  auto with_header =
      RunScale(absl::StrCat("input_stream: \"override\"\n", graph),
               {{"in", {ScaleFrame(640, 480)}}}, headers);
  EXPECT_EQ(with_header.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(with_header.status().message(),
              HasSubstr("OVERRIDE_OPTIONS stream can't be used when the main "
                        "input stream has a header."));
}

TEST(ScaleImageCalculatorTest, OptionErrors) {
  struct Case {
    const char* options;
    absl::StatusCode code;
    const char* message;
  };
  // Each case runs a 64x48 SRGB frame through one bad option and matches the status code and part
  // of the message.
  for (const Case& c : std::vector<Case>{
           {"max_aspect_ratio: \"2\"", absl::StatusCode::kInvalidArgument,
            "numerator/denominator"},
           {"scale_to_multiple_of: 4", absl::StatusCode::kInternal,
            "scale_to_multiple_of == 2"},
           {"output_format: GRAY8", absl::StatusCode::kInternal,
            "Outputting YCbCr420P images from SRGB input is not yet "
            "supported"},
           {"output_format: YCBCR420P", absl::StatusCode::kInternal,
            "ImageFormat::YCBCR420P == options.input_format()"},
       }) {
    SCOPED_TRACE(c.options);
    auto result =
        RunScale(ScaleGraph(c.options), {{"in", {ScaleFrame(64, 48)}}});
    EXPECT_EQ(result.status().code(), c.code);
    EXPECT_THAT(result.status().message(), HasSubstr(c.message));
  }
}

// A 6x4-chroma YCbCr image of `width` x `height` (even), owning its planes.
Packet Yuv(int width, int height, libyuv::FourCC fourcc) {
  // In 4:2:0 each chroma plane is a quarter of the luma plane: width/2 by height/2.
  const int luma = width * height;
  const int chroma = (width / 2) * (height / 2);
  auto buffer = std::make_unique<uint8_t[]>(luma + 2 * chroma);
  // The fill keeps every byte between 20 and 219 and varies it from byte to byte.
  for (int i = 0; i < luma + 2 * chroma; ++i) buffer[i] = (i * 37) % 200 + 20;
  // The plane pointer is taken before the buffer is moved into the YUVImage. The layout is Y
  // (stride width), then U, then V (each stride width/2), all in one allocation.
  uint8_t* y = buffer.get();
  return Adopt(new YUVImage(fourcc, std::move(buffer), y, width, y + luma,
                            width / 2, y + luma + chroma, width / 2, width,
                            height))
      .At(Timestamp(1));
}

TEST(ScaleImageCalculatorTest, YCbCrInput) {
  // To RGB with BT.709, whatever the FourCC.
  const Packet yuv = Yuv(64, 48, libyuv::FOURCC_YV12);
  // Alignment 0 is set so that output rows can be compared directly against the tightly packed
  // reference below.
  auto rgb = RunScale(ScaleGraph("input_format: YCBCR420P output_format: SRGB "
                            "use_bt709: true alignment_boundary: 0"),
                 {{"in", {yuv}}});
  ASSERT_TRUE(rgb.ok()) << rgb.status();
  ASSERT_EQ(rgb->out.size(), 1u);
  const YUVImage& image = yuv.Get<YUVImage>();
  std::vector<uint8_t> expected(64 * 48 * 3);
  // The reference comes from libyuv's BT.709 conversion to RAW, which stores bytes in R, G, B
  // order, the same order as SRGB.
  libyuv::H420ToRAW(image.data(0), image.stride(0), image.data(1),
                    image.stride(1), image.data(2), image.stride(2),
                    expected.data(), 64 * 3, 64, 48);
  const ImageFrame& frame = rgb->out[0].Get<ImageFrame>();
  for (int y = 0; y < 48; ++y) {
    // The comparison is row by row, because the output's WidthStep need not equal 64 * 3.
    ASSERT_EQ(std::memcmp(frame.PixelData() + y * frame.WidthStep(),
                          expected.data() + y * 64 * 3, 64 * 3),
              0);
  }

  // YCbCr to YCbCr at an odd size: chroma planes of ceil(w / 2).
  auto scaled = RunScale(
      ScaleGraph("input_format: YCBCR420P output_format: YCBCR420P "
                 "target_width: 33 target_height: 21 "
                 "preserve_aspect_ratio: false scale_to_multiple_of: 1"),
      {{"in", {Yuv(64, 48, libyuv::FOURCC_I420)}}});
  ASSERT_TRUE(scaled.ok()) << scaled.status();
  ASSERT_EQ(scaled->out.size(), 1u);
  const YUVImage& out = scaled->out[0].Get<YUVImage>();
  EXPECT_EQ(out.width(), 33);
  EXPECT_EQ(out.height(), 21);
  EXPECT_EQ(out.stride(1), 17);
  // The V plane follows the U plane directly, which is ceil(33 / 2) = 17 wide and ceil(21 / 2) =
  // 11 high, so the offset is 17 * 11 bytes.
  EXPECT_EQ(out.data(2) - out.data(1), 17 * 11);
  // The YCbCr path records no Pads counter.
  EXPECT_EQ(scaled->counters,
            (Counters{{"Outputs Scaled", 1}, {"Downscales", 1}}));

  // No cropping on the YCbCr road.
  auto cropped = RunScale(ScaleGraph("input_format: YCBCR420P output_format: "
                                "YCBCR420P max_aspect_ratio: \"1/1\""),
                     {{"in", {Yuv(64, 48, libyuv::FOURCC_I420)}}});
  EXPECT_THAT(cropped.status().message(),
              HasSubstr("ScaleImageCalculator only supports scaling on "
                        "YUVImages. To crop images, the output format must "
                        "be SRGB."));
}

// Options, stream headers and overrides that the streams or the frame
// allocator cannot take are refused with the value, not by ending the
// process.
TEST(ScaleImageCalculatorTest, RefusesWhatTheStreamsAndRowsCannotTake) {
  // Builds a PreStream override packet from option text, and fails the test if the text does not
  // parse.
  auto override_with = [](const std::string& text) {
    kavemi::ScaleImageCalculatorOptions options;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &options));
    return MakePacket<kavemi::ScaleImageCalculatorOptions>(options).At(
        Timestamp::PreStream());
  };
  const std::string with_override = absl::StrCat(
      "input_stream: \"override\"\n",
      ScaleGraph("", R"(input_stream: "OVERRIDE_OPTIONS:override")"));
  const std::string yuv_in_with_override = absl::StrCat(
      "input_stream: \"override\"\n",
      ScaleGraph("input_format: YCBCR420P output_format: SRGB",
                 R"(input_stream: "OVERRIDE_OPTIONS:override")"));
  struct Case {
    std::string name;
    std::string graph;
    std::map<std::string, std::vector<Packet>> inputs;
    std::map<std::string, Packet> headers;
    const char* message;
  };
  // Alignment must be a power of two no larger than 4096, so 24, 2^30 and 12 (given through an
  // override) are all refused. The remaining cases give a header or override whose format does not
  // match the type that the stream actually carries.
  const std::vector<Case> cases = {
      {"alignment 24", ScaleGraph("alignment_boundary: 24 target_width: 32"),
       {{"in", {ScaleFrame(64, 48)}}}, {},
       "alignment_boundary 24 is not a power of two up to 4096"},
      {"alignment 2^30", ScaleGraph("alignment_boundary: 1073741824"),
       {{"in", {ScaleFrame(64, 48)}}}, {},
       "alignment_boundary 1073741824"},
      {"alignment from an override", with_override,
       {{"override", {override_with("alignment_boundary: 12")}},
        {"in", {ScaleFrame(64, 48)}}},
       {},
       "alignment_boundary 12"},
      {"YCbCr header on a frame stream", ScaleGraph(""),
       {{"in", {ScaleFrame(64, 48)}}},
       {{"in", MakePacket<VideoHeader>(
                   VideoHeader{ImageFormat::YCBCR420P, 64, 48, 30.0f, 1.0})}},
       "input format YCBCR420P does not fit the input stream, which carries "
       "ImageFrame"},
      {"YCbCr override on a frame stream", with_override,
       {{"override", {override_with("input_format: YCBCR420P")}},
        {"in", {ScaleFrame(64, 48)}}},
       {},
       "input format YCBCR420P does not fit"},
      {"YCbCr output override on a frame stream", with_override,
       {{"override", {override_with("output_format: YCBCR420P")}},
        {"in", {ScaleFrame(64, 48)}}},
       {},
       "output format YCBCR420P does not fit the output stream"},
      {"SRGB override on a YCbCr stream", yuv_in_with_override,
       {{"override", {override_with("input_format: SRGB")}},
        {"in", {Yuv(64, 48, libyuv::FOURCC_I420)}}},
       {},
       "input format SRGB does not fit the input stream, which carries "
       "YUVImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunScale(c.graph, c.inputs, c.headers);
    // Every case must fail with InvalidArgument, not with any other code.
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(result.status().message(), HasSubstr(c.message));
  }
}

// The light estimator's image steps: crop a face out of a photograph by a
// normalized rectangle, then scale the crop to 256x256 with LANCZOS.
TEST(ScaleImageCalculatorTest, RelightingChainCropsAndScalesAFace) {
  // The source root comes from the environment; the test stops if it is not set or the image
  // cannot be read.
  const char* root = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  cv::Mat bgr = cv::imread(absl::StrCat(root, "/data/images/face.jpg"));
  ASSERT_FALSE(bgr.empty());
  auto frame = std::make_unique<ImageFrame>(ImageFormat::SRGB, bgr.cols,
                                            bgr.rows);
  // This Mat wraps the frame's own buffer, using WidthStep as its row step. Since it already has
  // the right size and type, cvtColor writes the RGB pixels straight into the frame.
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, frame->MutablePixelData(),
              frame->WidthStep());
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  NormalizedRect face;
  face.set_x_center(0.5f);
  face.set_y_center(0.45f);
  face.set_width(0.5f);
  face.set_height(0.5f);
  face.set_rotation(0.1f);

  // The cropping node's output feeds the node named "scale", so the counters are read from the
  // scaling step.
  auto result = RunScale(R"(
    input_stream: "in"
    input_stream: "face"
    node {
      calculator: "ImageCroppingCalculator"
      input_stream: "IMAGE:in"
      input_stream: "NORM_RECT:face"
      output_stream: "IMAGE:cropped"
    }
    node {
      name: "scale"
      calculator: "ScaleImageCalculator"
      input_stream: "cropped"
      output_stream: "out"
      options {
        [kavemi.ScaleImageCalculatorOptions.ext] {
          target_width: 256
          target_height: 256
          algorithm: LANCZOS
          preserve_aspect_ratio: false
        }
      }
    })",
                    {{"in", {Adopt(frame.release()).At(Timestamp(1))}},
                     {"face", {MakePacket<NormalizedRect>(face).At(
                                  Timestamp(1))}}});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->out.size(), 1u);
  const ImageFrame& out = result->out[0].Get<ImageFrame>();
  EXPECT_EQ(out.Width(), 256);
  EXPECT_EQ(out.Height(), 256);
  EXPECT_EQ(out.Format(), ImageFormat::SRGB);
  // A photograph, not a flat or empty frame.
  cv::Mat view(256, 256, CV_8UC3, const_cast<uint8_t*>(out.PixelData()),
               out.WidthStep());
  cv::Scalar mean, stddev;
  cv::meanStdDev(view, mean, stddev);
  // The statistics are on channel 0 (red). A spread above 10 and a mean above 20 rule out a flat
  // or black result.
  EXPECT_GT(stddev[0], 10);
  EXPECT_GT(mean[0], 20);
}

}  // namespace
}  // namespace orvanta
