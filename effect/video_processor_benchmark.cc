// Latency of one GPU frame through a running pass-through effect: the time
// from SendInputFramePacket to the output-frame callback, frame after frame.
//   video_processor_benchmark [--iterations=N]
// Prints the median and the 90th percentile in microseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/synchronization/notification.h"
#include "effect/effect.h"
#include "effect/video_processor.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_base.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/host_context_for_test.h"

namespace ombrix::effect {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Turns a callback-style call into a blocking one. The callback may run on another thread: it
// stores the status before it notifies, so `result` is complete once the wait returns. The
// notification and status live on this stack frame, so `op` must call its callback exactly once.
absl::Status Wait(const std::function<void(const StatusCallback&)>& op) {
  absl::Notification done;
  absl::Status result;
  op([&](const absl::Status& status) {
    result = status;
    done.Notify();
  });
  done.WaitForNotification();
  return result;
}

// Sends frames one at a time and waits for each frame's output before sending the next. Each
// sample is therefore the latency of a single frame with nothing else queued, not the throughput
// of the pipeline.
int Run(int iterations) {
  orvanta::HostContextForTest host;
  if (!host.ok() || !host.MakeCurrent()) {
    std::fprintf(stderr, "no host GL context\n");
    return 1;
  }
  // The host's camera texture.
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Allocated with no pixel data. A pass-through effect only needs the size and format, so the
  // contents are left undefined.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Makes the allocation finish before the processor starts, so its cost does not land in the
  // first frame's latency.
  glFinish();

  Clock::time_point sent;
  std::vector<double> latencies;
  // Replaced before every frame, because an absl::Notification can be notified only once.
  std::unique_ptr<absl::Notification> delivered;
  ExternalGraphComponents components;
  components.gl_context = host.context();
  auto made = VideoProcessor::Make(
      kAsynchronous,
      [&](const orvanta::Packet&) {
        // Runs on the processor's thread. The main thread reads `latencies` only after it has
        // waited on `delivered`, and that wait ends after this push.
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent)
                .count());
        delivered->Notify();
      },
      nullptr, nullptr, components);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.status().ToString().c_str());
    return 1;
  }
  std::unique_ptr<VideoProcessor> processor = *std::move(made);
  EffectProto proto;
  google::protobuf::TextFormat::ParseFromString(
      R"pb(
        graph {
          node {
            calculator: "PassThroughCalculator"
            input_stream: "input_image"
            output_stream: "output_image"
          }
        }
        input_frame_stream_name: "input_image"
        output_frame_stream_name: "output_image"
        max_frames_in_flight: 2
      )pb",
      &proto);
  auto effect = Effect::LoadLocalEffect(proto);
  if (!effect.ok()) {
    std::fprintf(stderr, "%s\n", effect.status().ToString().c_str());
    return 1;
  }
  absl::Status status = Wait([&](const StatusCallback& cb) {
    processor->StartProcessing(InputFrameSource(3), {}, cb);
  });
  if (status.ok()) {
    status = Wait(
        [&](const StatusCallback& cb) { processor->SetEffect(*effect, cb); });
  }
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  for (int i = 0; i < iterations; ++i) {
    // Wrapped without copying and without taking ownership, as the host's
    // frames are.
    orvanta::Packet frame =
        orvanta::MakePacket<orvanta::GpuBuffer>(
            std::shared_ptr<orvanta::GlTextureBuffer>(
                orvanta::GlTextureBuffer::Wrap(
                    GL_TEXTURE_2D, texture, kWidth, kHeight,
                    orvanta::GpuBufferFormat::kBGRA32, nullptr)))
            .At(orvanta::Timestamp(i * 33333));
    delivered = std::make_unique<absl::Notification>();
    sent = Clock::now();
    processor->SendInputFramePacket(frame, nullptr);
    delivered->WaitForNotification();
  }
  absl::Notification stopped;
  // The processor is stopped and waited for before it is destroyed and before the texture it wraps
  // is deleted.
  processor->StopProcessing([&] { stopped.Notify(); });
  stopped.WaitForNotification();
  processor.reset();
  glDeleteTextures(1, &texture);

  std::sort(latencies.begin(), latencies.end());
  // For n samples, the median is sorted[n/2] and p90 is sorted[n*9/10]. For n = 500 these are
  // indices 250 and 450; for n = 1 both are index 0.
  std::printf("%d frames of %dx%d: median %.1f us, p90 %.1f us\n", iterations,
              kWidth, kHeight, latencies[latencies.size() / 2],
              latencies[latencies.size() * 9 / 10]);
  return 0;
}

}  // namespace
}  // namespace ombrix::effect

int main(int argc, char** argv) {
  int iterations = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      // The 13 is the length of "--iterations=". atoi returns 0 for text that is not a number, and
      // max clamps that to 1, so `latencies` is never empty when it is indexed.
      iterations = std::max(1, std::atoi(argv[i] + 13));
    }
  }
  return ombrix::effect::Run(iterations);
}
