#ifndef FRAMEWORK_GRAPH_OUTPUT_STREAM_H_
#define FRAMEWORK_GRAPH_OUTPUT_STREAM_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/output_stream_manager.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace internal {

// The graph's end of one output stream: a private input stream mirroring
// the observed output stream, served by a handler that never schedules and
// only notifies.
class GraphOutputStream {
 public:
  GraphOutputStream() = default;
  GraphOutputStream(const GraphOutputStream&) = delete;
  GraphOutputStream& operator=(const GraphOutputStream&) = delete;
  virtual ~GraphOutputStream();

  // `packet_type` and `output_stream_manager` are borrowed and must outlive
  // this object.
  absl::Status Initialize(const std::string& stream_name,
                          const PacketType* packet_type,
                          OutputStreamManager* output_stream_manager,
                          bool observe_timestamp_bounds = false);

  // Before every run. Headers reach the private stream but not the host.
  virtual void PrepareForRun(std::function<void()> notification_callback,
                             std::function<void(absl::Status)> error_callback);

  // Delivers what arrived on the private stream; any thread.
  virtual absl::Status Notify() = 0;
  // The graph recorded an error.
  virtual void NotifyError() = 0;

  // The graph closes it at the end of every run.
  InputStreamManager* observed_input_stream() { return input_stream_.get(); }

 protected:
  class GraphOutputStreamHandler : public InputStreamHandler {
   public:
    GraphOutputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                             CalculatorContextManager* context_manager,
                             const kavemi::KavemiOptions& options,
                             bool calculator_run_in_parallel)
        : InputStreamHandler(std::move(tag_map), context_manager, options,
                             calculator_run_in_parallel) {}

   protected:
    NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override;
    void FillInputSet(Timestamp input_timestamp,
                      InputStreamShardSet* input_set) override;
  };

  bool observe_timestamp_bounds_ = false;
  absl::Mutex mutex_;
  bool notifying_ ABSL_GUARDED_BY(mutex_) = false;
  // Only the notifying thread touches it; kept across runs.
  Timestamp last_processed_ts_ = Timestamp::Unstarted();
  std::unique_ptr<GraphOutputStreamHandler> input_stream_handler_;
  std::unique_ptr<InputStreamManager> input_stream_;
};

// Hands every packet of one output stream, in timestamp order, to the
// host's callback on the thread that produced it; one packet at a time.
class OutputStreamObserver : public GraphOutputStream {
 public:
  ~OutputStreamObserver() override = default;

  absl::Status Initialize(
      const std::string& stream_name, const PacketType* packet_type,
      std::function<absl::Status(const Packet&)> packet_callback,
      OutputStreamManager* output_stream_manager,
      bool observe_timestamp_bounds = false);

  // Also lets an observer that stopped on a callback error deliver again.
  void PrepareForRun(std::function<void()> notification_callback,
                     std::function<void(absl::Status)> error_callback) override;

  // A failing callback ends delivery for the rest of the run; its status
  // is returned.
  absl::Status Notify() override;
  void NotifyError() override {}

 private:
  std::function<absl::Status(const Packet&)> packet_callback_;
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_GRAPH_OUTPUT_STREAM_H_
