#ifndef GPU_GL_GRAPH_FOR_TEST_H_
#define GPU_GL_GRAPH_FOR_TEST_H_

// Tests of GL calculators play the host: they make a GL context, give the
// graph GPU resources that share it, feed CPU frames and read the results
// back as CPU frames through the conversion calculators.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {

// RGBA bytes of one pixel.
struct Rgba {
  uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << int{p.r} << "," << int{p.g} << "," << int{p.b} << ","
              << int{p.a} << ")";
  }
};

// An SRGBA frame whose pixel (x, y) (row 0 first in memory) is `pixel(x, y)`.
inline std::unique_ptr<ImageFrame> MakeRgbaFrame(
    int width, int height, const std::function<Rgba(int x, int y)>& pixel) {
  auto frame = std::make_unique<ImageFrame>(
      kavemi::ImageFormat::SRGBA, width, height,
      ImageFrame::kGlDefaultAlignmentBoundary);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
    for (int x = 0; x < width; ++x) {
      const Rgba p = pixel(x, y);
      row[4 * x] = p.r;
      row[4 * x + 1] = p.g;
      row[4 * x + 2] = p.b;
      row[4 * x + 3] = p.a;
    }
  }
  return frame;
}

inline Rgba PixelAt(const ImageFrame& frame, int x, int y) {
  const uint8_t* p = frame.PixelData() + y * frame.WidthStep() + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// The pixels of an SRGBA frame, row 0 first, without row padding.
inline std::vector<Rgba> Pixels(const ImageFrame& frame) {
  std::vector<Rgba> pixels;
  for (int y = 0; y < frame.Height(); ++y) {
    for (int x = 0; x < frame.Width(); ++x) pixels.push_back(PixelAt(frame, x, y));
  }
  return pixels;
}

inline kavemi::CalculatorGraphConfig ParseGraph(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

class GlGraphTest : public testing::Test {
 protected:
  using PacketsByStream = std::map<std::string, std::vector<Packet>>;

  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    auto resources = GpuResources::Create(host_.context());
    ASSERT_TRUE(resources.ok()) << resources.status();
    resources_ = *resources;
  }

  // Runs one graph over `inputs` (each packet already timestamped) and
  // returns what arrived on `outputs`, or the run's error.
  absl::StatusOr<PacketsByStream> RunGraph(
      const std::string& config_text, const PacketsByStream& inputs,
      const std::vector<std::string>& outputs,
      const std::map<std::string, Packet>& side_packets = {}) {
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(ParseGraph(config_text));
    if (!status.ok()) return status;
    PacketsByStream received;
    for (const std::string& name : outputs) {
      // Each stream's callbacks run one at a time, perhaps on different
      // threads for different streams: each has its own vector.
      std::vector<Packet>* sink = &received[name];
      status = graph.ObserveOutputStream(name, [sink](const Packet& packet) {
        sink->push_back(packet);
        return absl::OkStatus();
      });
      if (!status.ok()) return status;
    }
    status = AddServices(graph);
    if (!status.ok()) return status;
    status = graph.StartRun(side_packets);
    if (!status.ok()) return status;
    for (const auto& [name, packets] : inputs) {
      for (const Packet& packet : packets) {
        status = graph.AddPacketToInputStream(name, packet);
        if (!status.ok()) break;
      }
      if (!status.ok()) break;
    }
    absl::Status closed = graph.CloseAllPacketSources();
    absl::Status done = graph.WaitUntilDone();
    if (!done.ok()) return done;
    if (!status.ok()) return status;
    if (!closed.ok()) return closed;
    return received;
  }

  // The services RunGraph's graphs get: the GPU resources, and whatever a
  // fixture adds.
  virtual absl::Status AddServices(CalculatorGraph& graph) {
    return graph.SetGpuResources(resources_);
  }

  HostContextForTest host_;
  std::shared_ptr<GpuResources> resources_;
};

}  // namespace orvanta

#endif  // GPU_GL_GRAPH_FOR_TEST_H_
