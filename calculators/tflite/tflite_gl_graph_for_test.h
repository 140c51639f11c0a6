#ifndef CALCULATORS_TFLITE_TFLITE_GL_GRAPH_FOR_TEST_H_
#define CALCULATORS_TFLITE_TFLITE_GL_GRAPH_FOR_TEST_H_

// Graphs of the older TensorFlow Lite nodes on llvmpipe: packets fed one at
// a time (the nodes' fixed-size handlers drop queued surplus), GL buffers
// made and read in the graph's shared context, and records read as floats.

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "calculators/tflite/gl_buffers_packet.h"
#include "compat/tflite/c_api.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "gpu/gl_context.h"
#include "gpu/gl_graph_for_test.h"
#include "util/task/status_macros.h"

namespace orvanta {

inline std::vector<float> RecordFloats(const TfLiteTensor& t) {
  return std::vector<float>(t.data.f, t.data.f + t.bytes / sizeof(float));
}

inline std::vector<int> RecordDims(const TfLiteTensor& t) {
  return std::vector<int>(t.dims->data, t.dims->data + t.dims->size);
}

class TfLiteGlGraphTest : public GlGraphTest {
 protected:
  const std::shared_ptr<GlContext>& context() {
    return resources_->gl_context(nullptr);
  }

  // Runs `config_text`, feeding the packets of "in" one at a time and
  // waiting for the graph to go idle after each; what arrived on `outputs`,
  // or the run's first error.
  absl::StatusOr<PacketsByStream> RunFed(
      const std::string& config_text, const std::vector<Packet>& packets,
      const std::vector<std::string>& outputs,
      const std::map<std::string, Packet>& side_packets = {}) {
    CalculatorGraph graph;
    RETURN_IF_ERROR(graph.Initialize(ParseGraph(config_text)));
    PacketsByStream received;
    for (const std::string& name : outputs) {
      std::vector<Packet>* sink = &received[name];
      RETURN_IF_ERROR(
          graph.ObserveOutputStream(name, [sink](const Packet& packet) {
            sink->push_back(packet);
            return absl::OkStatus();
          }));
    }
    RETURN_IF_ERROR(AddServices(graph));
    RETURN_IF_ERROR(graph.StartRun(side_packets));
    absl::Status status;
    for (size_t i = 0; i < packets.size() && status.ok(); ++i) {
      status = graph.AddPacketToInputStream(
          "in", packets[i].At(Timestamp(static_cast<int64_t>(i))));
      if (status.ok()) status = graph.WaitUntilIdle();
    }
    absl::Status closed = graph.CloseAllPacketSources();
    absl::Status done = graph.WaitUntilDone();
    RETURN_IF_ERROR(done);
    RETURN_IF_ERROR(status);
    RETURN_IF_ERROR(closed);
    return received;
  }

  // The floats of every buffer of a "TENSORS_GPU" packet.
  absl::StatusOr<std::vector<std::vector<float>>> ReadBuffers(
      const Packet& packet) {
    std::vector<std::vector<float>> values;
    RETURN_IF_ERROR(context()->Run([&]() -> absl::Status {
      for (const auto& buffer : packet.Get<TfLiteGlBuffers>()) {
        values.emplace_back(buffer.bytes_size() / sizeof(float));
        RETURN_IF_ERROR(buffer.Read(absl::MakeSpan(values.back())));
      }
      return absl::OkStatus();
    }));
    return values;
  }

  // A packet of one buffer per vector, made in the graph's shared context.
  absl::StatusOr<Packet> MakeBuffers(
      const std::vector<std::vector<float>>& values) {
    auto buffers = std::make_unique<TfLiteGlBuffers>(values.size());
    RETURN_IF_ERROR(context()->Run([&]() -> absl::Status {
      for (size_t i = 0; i < values.size(); ++i) {
        RETURN_IF_ERROR(tflite::gpu::gl::CreateReadOnlyShaderStorageBuffer(
            absl::MakeConstSpan(values[i]), &(*buffers)[i]));
      }
      return absl::OkStatus();
    }));
    return Adopt(buffers.release());
  }
};

}  // namespace orvanta

#endif  // CALCULATORS_TFLITE_TFLITE_GL_GRAPH_FOR_TEST_H_
