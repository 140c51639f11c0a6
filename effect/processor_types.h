#ifndef EFFECT_PROCESSOR_TYPES_H_
#define EFFECT_PROCESSOR_TYPES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "framework/graph_service.h"
#include "framework/packet.h"

namespace kavemi::nubrix {
class Cache;
}  // namespace kavemi::nubrix

namespace ombrix::effect {

// How a processor runs its work.
enum ProcessingMode : int32_t {
  // One worker thread per queue; sessions drop frames beyond the effect's
  // frames-in-flight limit.
  kAsynchronous = 0,
  // Every operation runs inline on the calling thread. Any value other than
  // kAsynchronous behaves like this one.
  kSynchronous = 1,
};

// Where input frames come from. Not interpreted by the processor: handed to
// the graph inputs as given.
enum InputFrameSource : int32_t {};

// Values only the caller of StartProcessing knows.
struct RuntimeSuppliedValues {
  struct AudioFormat {
    int32_t num_channels = 0;
    double sample_rate = 0;  // samples per second; > 0 when supplied
  };

  // Width and height of the input frames.
  std::optional<std::pair<int32_t, int32_t>> frame_size;
  // Required before any audio packet is sent.
  std::optional<AudioFormat> input_audio_format;
};

// What the host lends to every graph the processor builds.
struct ExternalGraphComponents {
  // The host's native GL context (an EGLContext); null runs graphs without
  // GPU resources. Not owned.
  void* gl_context = nullptr;
  // A model cache shared by every graph; may be empty.
  std::shared_ptr<kavemi::nubrix::Cache> cache;
  // Service objects installed in every graph, keyed by their service
  // declarations (static storage).
  absl::flat_hash_map<const orvanta::GraphServiceBase*, orvanta::Packet>
      service_packets;
};

}  // namespace ombrix::effect

#endif  // EFFECT_PROCESSOR_TYPES_H_
