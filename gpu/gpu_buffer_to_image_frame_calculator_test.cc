// The conversion calculators and the waiter, run in real graphs on the GL
// contexts the GPU resources give their nodes.

#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tracing/json_trace_for_test.h"
#include "framework/calculator_profile.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/profiler/perfetto_scoped_memory_object_counters.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Three nodes run in a chain: upload, GL wait, read back. The waiter gets the GPU resources
// through the GPU_SHARED side packet.
constexpr char kRoundTrip[] = R"pb(
  input_stream: "frames"
  node {
    calculator: "ImageFrameToGpuBufferCalculator"
    input_stream: "frames"
    output_stream: "uploaded"
  }
  node {
    calculator: "GlWaiterCalculator"
    input_stream: "VIDEO:uploaded"
    output_stream: "VIDEO:waited"
    # The graph still hands out the GPU resources the old way.
    input_side_packet: "GPU_SHARED:gpu_shared"
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "waited"
    output_stream: "read_back"
  }
)pb";

using ConversionTest = GlGraphTest;

// Three frames of sizes 3x2, 5x7 and 64x1 are sent at timestamps 0, 10 and 20. Each pixel depends
// on the frame index. For frame 1, pixel (2,3) is R 81, G 90, B 195, A 235.
TEST_F(ConversionTest, RoundTripReproducesTheFrames) {
  // Odd sizes catch row, stride and orientation mix-ups.
  std::vector<Packet> frames;
  std::vector<std::unique_ptr<ImageFrame>> expected;
  const int sizes[][2] = {{3, 2}, {5, 7}, {64, 1}};
  for (int i = 0; i < 3; ++i) {
    const int w = sizes[i][0], h = sizes[i][1];
    // For the 64-wide frame the red value wraps modulo 256: x=7 gives 282, stored as 26. Expected
    // and sent frames use the same function, so they still agree.
    auto pixel = [i](int x, int y) {
      return Rgba{static_cast<uint8_t>(x * 40 + i), static_cast<uint8_t>(y * 30),
                  static_cast<uint8_t>(200 - x - y),
                  static_cast<uint8_t>(255 - 20 * i)};
    };
    // Two identical frames are made because the graph takes ownership of the one it adopts.
    expected.push_back(MakeRgbaFrame(w, h, pixel));
    frames.push_back(
        Adopt(MakeRgbaFrame(w, h, pixel).release()).At(Timestamp(10 * i)));
  }
  // All three streams are collected, so each stage can be checked.
  auto result = RunGraph(kRoundTrip, {{"frames", frames}},
                         {"uploaded", "waited", "read_back"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& uploaded = (*result)["uploaded"];
  const auto& waited = (*result)["waited"];
  const auto& read_back = (*result)["read_back"];
  ASSERT_EQ(read_back.size(), 3u);
  ASSERT_EQ(uploaded.size(), 3u);
  ASSERT_EQ(waited.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_back[i].Timestamp(), Timestamp(10 * i));
    // The waiter passes the very packets on.
    EXPECT_EQ(waited[i].Timestamp(), uploaded[i].Timestamp());
    // The same address shows the waiter passed the packet itself, not a copy.
    EXPECT_EQ(&waited[i].Get<GpuBuffer>(), &uploaded[i].Get<GpuBuffer>());
    EXPECT_EQ(uploaded[i].Get<GpuBuffer>().width(), sizes[i][0]);
    EXPECT_EQ(uploaded[i].Get<GpuBuffer>().height(), sizes[i][1]);
    const ImageFrame& frame = read_back[i].Get<ImageFrame>();
    EXPECT_EQ(frame.Format(), kavemi::ImageFormat::SRGBA);
    // Read-back rows are padded to a multiple of 4 bytes.
    EXPECT_EQ(frame.WidthStep() % 4, 0);
    EXPECT_EQ(Pixels(frame), Pixels(*expected[i]));
  }
}

TEST_F(ConversionTest, ReadBackPadsRowsToFourBytes) {
  // One-byte pixels: rows of 3 bytes are padded to 4. GL ES cannot read a
  // one-channel texture directly, so this also takes the other read path.
  auto frame = std::make_unique<ImageFrame>(kavemi::ImageFormat::GRAY8, 3, 2,
                                            ImageFrame::kGlDefaultAlignmentBoundary);
  // Each byte is 10x+y, so pixel (2,1) holds 21.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Indexing by WidthStep skips the padding byte at the end of each row.
      frame->MutablePixelData()[y * frame->WidthStep() + x] = 10 * x + y;
    }
  }
  auto result = RunGraph(kRoundTrip,
                         {{"frames", {Adopt(frame.release()).At(Timestamp(1))}}},
                         {"read_back"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& read_back = (*result)["read_back"];
  ASSERT_EQ(read_back.size(), 1u);
  const ImageFrame& back = read_back[0].Get<ImageFrame>();
  EXPECT_EQ(back.Format(), kavemi::ImageFormat::GRAY8);
  // Three one-byte pixels are padded to a 4-byte row.
  EXPECT_EQ(back.WidthStep(), 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(back.PixelData()[y * back.WidthStep() + x], 10 * x + y);
    }
  }
}

// Both checks use a graph that has only the reading calculator.
TEST_F(ConversionTest, ImageFramesPassThroughUnchanged) {
  constexpr char kGraph[] = R"pb(
    input_stream: "frames"
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "frames"
      output_stream: "out"
    }
  )pb";
  Packet input =
      Adopt(MakeRgbaFrame(2, 2, [](int, int) { return Rgba{1, 2, 3, 4}; })
                .release())
          .At(Timestamp(7));
  auto result = RunGraph(kGraph, {{"frames", {input}}}, {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  const Packet& output = (*result)["out"][0];
  EXPECT_EQ(output.Timestamp(), Timestamp(7));
  // The same address shows the ImageFrame packet was forwarded without a copy.
  EXPECT_EQ(&output.Get<ImageFrame>(), &input.Get<ImageFrame>());

  // An int packet makes Process fail, and the graph run reports that error.
  auto wrong = RunGraph(kGraph, {{"frames", {MakePacket<int>(3).At(Timestamp(1))}}},
                        {"out"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().message(),
              HasSubstr("Input packets must be ImageFrame or GpuBuffer."));
}

// The graph has only the upload calculator.
TEST_F(ConversionTest, UploadFailuresAreErrorsNotCrashes) {
  constexpr char kGraph[] = R"pb(
    input_stream: "frames"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "frames"
      output_stream: "out"
    }
  )pb";
  // A frame without pixels cannot be uploaded.
  auto result = RunGraph(
      kGraph, {{"frames", {MakePacket<ImageFrame>().At(Timestamp(1))}}},
      {"out"});
  ASSERT_FALSE(result.ok());
  // The upload's failure reaches the caller as the graph's status.
  EXPECT_THAT(result.status().message(), HasSubstr("could not upload"));
}

// Reads the whole file as raw bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// With tracing on, the GPU time of the nodes shows up in the graph's traces
// and their textures on the counter tracks of the track-event file.
TEST_F(ConversionTest, GpuTimeAndTexturesAreTraced) {
  // The counters are process-wide, so a baseline is taken before the run.
  PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap& counters =
      PerfettoScopedMemoryObjectCounters::GetThreadSafeCounterMapSingleton();
  const int64_t bytes_before = counters.Get("GlTextureBuffer").bytes;
  std::string dir = ::testing::TempDir() + "/gl_profiling_XXXXXX";
  // mkdtemp fills in the XXXXXX inside dir's own buffer, so dir becomes the created directory.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Trace file names start with this prefix, for example run_0.binarypb and run_track_events.json.
  const std::string prefix = dir + "/run_";
  std::vector<Packet> frames;
  constexpr int kFrames = 3;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(Adopt(MakeRgbaFrame(8, 4,
                                         [](int x, int y) {
                                           return Rgba{
                                               static_cast<uint8_t>(x), 0,
                                               static_cast<uint8_t>(y), 255};
                                         })
                               .release())
                         .At(Timestamp(i)));
  }
  // The profiler settings are appended to the graph text as a profiler_config block.
  auto result =
      RunGraph(absl::StrCat(kRoundTrip,
                            "profiler_config { trace_enabled: true "
                            "trace_log_interval_usec: -1 trace_log_path: \"",
                            prefix, "\" }"),
               {{"frames", frames}}, {"read_back"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["read_back"].size(), static_cast<size_t>(kFrames));

  // Every GL call of a node was timed: each frame's start events at least
  // were logged while the run went on.
  kavemi::GraphProfile profile;
  // The first binary profile written under the prefix.
  ASSERT_TRUE(profile.ParseFromString(ReadFile(prefix + "0.binarypb")));
  int gpu_tasks = 0;
  for (const kavemi::GraphTrace& trace : profile.graph_trace()) {
    for (const kavemi::GraphTrace::CalculatorTrace& task :
         trace.calculator_trace()) {
      // The comparison counts as 1 for every GPU_TASK event.
      gpu_tasks += task.event_type() == kavemi::GraphTrace::GPU_TASK;
    }
  }
  // At least one GPU task event per frame.
  EXPECT_GE(gpu_tasks, kFrames);

  const tracing_test::JsonTrace trace =
      tracing_test::ParseJsonTrace(ReadFile(prefix + "track_events.json"));
  std::map<std::string, int> slices;
  std::vector<int64_t> bytes;
  for (const tracing_test::JsonTraceEvent& event : trace.traceevents()) {
    // "B" events open slices and are counted by name. "C" events are counter samples, and only the
    // texture-bytes ones are kept.
    if (event.ph() == "B") ++slices[event.name()];
    if (event.ph() == "C" &&
        event.name() == "GlTextureBuffer - Allocated Bytes") {
      bytes.push_back(event.args().value());
    }
  }
  // Each node's Process appears once per frame.
  EXPECT_EQ(slices["PROCESS::ImageFrameToGpuBufferCalculator"], kFrames);
  EXPECT_EQ(slices["PROCESS::GpuBufferToImageFrameCalculator"], kFrames);
  ASSERT_FALSE(bytes.empty());
  // The first sample already exceeds the baseline, so texture memory was allocated during the run.
  EXPECT_GT(bytes.front(), bytes_before);

  // Once the graph and its GPU resources are gone, so are its textures.
  resources_.reset();
  // The counter drops back to the baseline once the GPU resources are reset.
  EXPECT_EQ(counters.Get("GlTextureBuffer").bytes, bytes_before);
}

}  // namespace
}  // namespace orvanta
