// The chains of calculator_graph_benchmark as GStreamer pipelines, for a
// side-by-side reference: appsrc, N identity elements (each behind a queue,
// so on a thread of its own, or all on one streaming thread), appsink.
//   gstreamer_pipeline_benchmark [--packets=N] [--latency_packets=N]
//                                [--shape=TEXT]
// --shape runs only the shapes whose name contains TEXT, as in
// calculator_graph_benchmark.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/pipeline_benchmark_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the appsink's streaming thread, which counts and stamps each buffer, and the latency
// loop, which waits on `arrived`; both touch it under `mutex`.
struct Sink {
  std::mutex mutex;
  std::condition_variable arrived;
  int64_t received = 0;
  Clock::time_point arrival;
};

// The arrival time is taken before locking, so waiting for the lock is not counted as pipeline
// latency; the sample is released at once since only its arrival matters.
GstFlowReturn OnSample(GstAppSink *app_sink, gpointer data) {
  GstSample *sample = gst_app_sink_pull_sample(app_sink);
  const Clock::time_point now = Clock::now();
  if (sample != nullptr) gst_sample_unref(sample);
  Sink *sink = static_cast<Sink *>(data);
  std::lock_guard<std::mutex> lock(sink->mutex);
  ++sink->received;
  sink->arrival = now;
  sink->arrived.notify_one();
  return GST_FLOW_OK;
}

// The shapes' names, as the rows print them; --shape selects by them.
std::string ShapeName(int nodes, bool queues) {
  return "chain " + std::to_string(nodes) +
         (queues ? ", queue per element" : ", one thread");
}
std::string LatencyName(int nodes) {
  return "chain " + std::to_string(nodes) + " with queues";
}

// A running pipeline of `nodes` identity elements.
class Pipeline {
 public:
  Pipeline(int nodes, bool queues) {
    // block=true with max-bytes=400 makes Push wait once about 400 bytes are queued, 100 buffers
    // of 4-byte ints; with queues each identity gets its own thread, e.g. nodes 2 gives "! queue !
    // identity ! queue ! identity".
    std::string text =
        "appsrc name=src is-live=false block=true format=time "
        "max-bytes=400 ";
    for (int i = 0; i < nodes; ++i) {
      text += queues ? "! queue ! identity " : "! identity ";
    }
    text += "! appsink name=sink sync=false";
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(text.c_str(), &error);
    // A parse error leaves pipeline_ null, which ok() reports and the destructor skips.
    if (error != nullptr) {
      std::fprintf(stderr, "pipeline: %s\n", error->message);
      g_error_free(error);
      pipeline_ = nullptr;
      return;
    }
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = OnSample;
    // Sink holds a mutex, so Pipeline can be neither copied nor moved and &sink_ stays valid for
    // the callback.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &sink_, nullptr);
    // Only the reference gst_bin_get_by_name returned is dropped; the pipeline still holds the
    // sink, while source_ is kept until the destructor.
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr; }
  Sink &sink() { return sink_; }

  bool Push(int value) {
    GstBuffer *buffer =
        gst_buffer_new_allocate(nullptr, sizeof(value), nullptr);
    gst_buffer_fill(buffer, 0, &value, sizeof(value));
    // The PTS is the value in microseconds, so buffer 3 gets 3 µs; with sync=false the sink does
    // not wait for these times.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(value) * GST_USECOND;
    return gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK;
  }
  // Until every pushed buffer reached the sink.
  bool Finish() {
    // EOS follows the last buffer through the pipeline, so waiting for it on the bus waits until
    // every buffer has passed; an ERROR message ends the wait with false.
    gst_app_src_end_of_stream(GST_APP_SRC(source_));
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    gst_message_unref(message);
    gst_object_unref(bus);
    return eos;
  }

 private:
  GstElement *pipeline_ = nullptr;
  GstElement *source_ = nullptr;
  Sink sink_;
};

// Times from the first push to EOS and takes process CPU usage over the same span; a short buffer
// count fails the run instead of printing a row.
bool RunThroughput(int nodes, bool queues, int packets) {
  Pipeline pipeline(nodes, queues);
  if (!pipeline.ok()) return false;
  const orvanta::benchmark::Usage usage_start =
      orvanta::benchmark::ProcessUsage();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < packets; ++i) {
    if (!pipeline.Push(i)) return false;
  }
  if (!pipeline.Finish()) return false;
  const double wall =
      std::chrono::duration<double>(Clock::now() - start).count();
  const orvanta::benchmark::Usage used =
      orvanta::benchmark::UsageSince(usage_start);
  if (pipeline.sink().received != packets) {
    std::fprintf(stderr, "%lld of %d buffers arrived\n",
                 static_cast<long long>(pipeline.sink().received), packets);
    return false;
  }
  orvanta::benchmark::PrintRow(ShapeName(nodes, queues).c_str(), nodes, packets,
                               wall, used);
  return true;
}

// Keeps one buffer in flight: each round waits until the sink has counted buffer i (received > i)
// and measures from just before Push to the sink's arrival stamp.
bool RunLatency(int nodes, int packets) {
  Pipeline pipeline(nodes, /*queues=*/true);
  if (!pipeline.ok()) return false;
  Sink &sink = pipeline.sink();
  std::vector<double> micros;
  micros.reserve(packets);
  for (int i = 0; i < packets; ++i) {
    const Clock::time_point sent = Clock::now();
    if (!pipeline.Push(i)) return false;
    std::unique_lock<std::mutex> lock(sink.mutex);
    // The predicate also covers a buffer that arrived before this thread started waiting.
    sink.arrived.wait(lock, [&sink, i] { return sink.received > i; });
    micros.push_back(
        std::chrono::duration<double, std::micro>(sink.arrival - sent).count());
  }
  if (!pipeline.Finish()) return false;
  orvanta::benchmark::PrintLatency(LatencyName(nodes).c_str(),
                                   std::move(micros));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // No arguments are passed to GStreamer; ParseArguments handles all of argv, returning 2 for bad
  // arguments, while a failed run returns 1.
  gst_init(nullptr, nullptr);
  int packets = 200000;
  int latency_packets = 20000;
  std::string only;
  if (!orvanta::benchmark::ParseArguments(argc, argv, &packets,
                                          &latency_packets, &only)) {
    return 2;
  }
  std::printf("%s, %d buffers\n", gst_version_string(), packets);
  orvanta::benchmark::PrintHeader();
  // Six throughput shapes: 1, 10 and 50 elements, each on one thread and with a queue per element.
  for (int nodes : {1, 10, 50}) {
    for (bool queues : {false, true}) {
      if (orvanta::benchmark::Selected(only, ShapeName(nodes, queues)) &&
          !RunThroughput(nodes, queues, packets)) {
        return 1;
      }
    }
  }
  // Selected by the name its row prints, as in calculator_graph_benchmark.
  if (!orvanta::benchmark::Selected(only, "latency, " + LatencyName(10))) {
    return 0;
  }
  // Only the 10-element chain is measured for latency.
  return RunLatency(10, latency_packets) ? 0 : 1;
}
