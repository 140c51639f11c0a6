#ifndef FRAMEWORK_INPUT_STREAM_HANDLER_H_
#define FRAMEWORK_INPUT_STREAM_HANDLER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/collection.h"
#include "framework/collection_item_id.h"
#include "framework/deps/registration.h"
#include "framework/input_stream_manager.h"
#include "framework/kavemi_options.pb.h"
#include "framework/packet.h"
#include "framework/profiler/trace_event.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

using InputStreamManagerSet =
    internal::Collection<InputStreamManager,
                         internal::CollectionStorage::kStorePointer>;

// Decides for one node when it can run and with which inputs. It owns no
// streams: it sees the node's input stream managers, receives what upstream
// output streams send them, tells the node when something changed, and fills
// a context's input shards for each invocation it schedules.
//
// AddPackets, MovePackets, SetNextTimestampBound and SetHeader run on
// upstream threads, concurrently with each other and with the node's single
// scheduling loop (ScheduleInvocations, ClearCurrentInputs); each touches one
// manager, which locks itself, and the node's callbacks, which are
// thread-safe.
class InputStreamHandler {
 public:
  enum class NodeReadiness {
    kNotReady = 0,
    kReadyForProcess = 1,
    kReadyForClose = 2,
  };

  // `calculator_context_manager` is borrowed and must outlive the handler.
  InputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                     CalculatorContextManager* calculator_context_manager,
                     const kavemi::KavemiOptions& options,
                     bool calculator_run_in_parallel);
  InputStreamHandler(const InputStreamHandler&) = delete;
  InputStreamHandler& operator=(const InputStreamHandler&) = delete;
  virtual ~InputStreamHandler() = default;

  // `flat_input_stream_managers` points to this node's consecutive
  // managers, one per entry of the tag map; borrowed.
  absl::Status InitializeInputStreamManagers(
      InputStreamManager* flat_input_stream_managers);

  // Names each shard after its stream and copies the stream's header.
  absl::Status SetupInputShards(InputStreamShardSet* input_shards);
  // Copies the streams' current headers into the shards.
  void UpdateInputShardHeaders(InputStreamShardSet* input_shards);

  // Resets the streams for a run and takes the node's callbacks.
  virtual void PrepareForRun(
      std::function<void()> headers_ready_callback,
      std::function<void()> notification_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback);

  void SetQueueSizeCallbacks(
      InputStreamManager::QueueSizeCallback becomes_full_callback,
      InputStreamManager::QueueSizeCallback becomes_not_full_callback);

  void SetHeader(CollectionItemId id, const Packet& header);
  void SetMaxQueueSize(CollectionItemId id, int max_queue_size);
  void SetMaxQueueSize(int max_queue_size);

  // Non-empty lists only. Errors go to the node's error callback; what was
  // accepted before an error is still announced.
  virtual void AddPackets(CollectionItemId id,
                          const std::vector<Packet>& packets);
  virtual void MovePackets(CollectionItemId id, std::vector<Packet>* packets);
  void SetNextTimestampBound(CollectionItemId id, Timestamp bound);

  // Schedules up to `max_allowance` invocations (a source node: one). When
  // the node is left not ready, `input_bound` receives the bound its
  // outputs may advance to without running the calculator, else Unset().
  // Returns whether anything was scheduled.
  bool ScheduleInvocations(int max_allowance, Timestamp* input_bound);

  // The input set is filled while scheduling; nothing is left to do here.
  void FinalizeInputSet(Timestamp /*input_timestamp*/,
                        InputStreamShardSet* /*input_set*/) {}

  // Drops the consumed timestamp and front packets after an invocation.
  void ClearCurrentInputs(CalculatorContext* calculator_context);

  void Close();

  // n consecutive ready timestamps go to one invocation. At least 1, and
  // neither parallel execution nor a node without inputs can batch.
  absl::Status SetBatchSize(int batch_size);

  int NumInputStreams() const { return input_stream_managers_.NumEntries(); }
  virtual int SyncSetCount() { return 1; }

  // Whether the node also runs for timestamps settled by bounds alone; set
  // from the calculator's contract before the first run.
  void SetProcessTimestampBounds(bool process_ts) {
    process_timestamp_bounds_ = process_ts;
  }
  bool ProcessTimestampBounds() const { return process_timestamp_bounds_; }

 protected:
  // A group of input streams whose packets are settled together.
  class SyncSet {
   public:
    SyncSet(InputStreamHandler* input_stream_handler,
            std::vector<CollectionItemId> stream_ids);

    void PrepareForRun();
    // `min_stream_timestamp` receives the timestamp the set is ready at, or
    // else its earliest packet or bound.
    NodeReadiness GetReadiness(Timestamp* min_stream_timestamp);
    Timestamp LastProcessed() const { return last_processed_ts_; }
    // Pops every stream at `input_timestamp` into `input_set`.
    void FillInputSet(Timestamp input_timestamp,
                      InputStreamShardSet* input_set);
    // Gives every shard an empty packet at its stream's settled timestamp.
    void FillInputBounds(InputStreamShardSet* input_set);

   private:
    InputStreamHandler* input_stream_handler_;
    std::vector<CollectionItemId> stream_ids_;
    Timestamp last_processed_ts_ = Timestamp::Unset();
  };

  virtual NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) = 0;
  virtual void FillInputSet(Timestamp input_timestamp,
                            InputStreamShardSet* input_set) = 0;

  InputStreamManagerSet input_stream_managers_;
  CalculatorContextManager* const calculator_context_manager_;
  const kavemi::KavemiOptions options_;
  const bool calculator_run_in_parallel_;

 private:
  void TracePacketQueued(const InputStreamManager& stream,
                         const Packet& packet);
  void TraceSchedulingEvent(TraceEvent::EventType event_type,
                            CalculatorContext* calculator_context);

  bool prepared_context_for_close_ = false;
  std::function<void()> notification_;
  std::function<void(CalculatorContext*)> schedule_callback_;
  std::function<void(absl::Status)> error_callback_;
  int batch_size_ = 1;
  bool process_timestamp_bounds_ = false;
  std::function<void()> headers_ready_callback_;
  std::atomic<int> unset_header_count_{0};
};

using InputStreamHandlerRegistry = GlobalFactoryRegistry<
    absl::StatusOr<std::unique_ptr<InputStreamHandler>>,
    std::shared_ptr<tool::TagMap>, CalculatorContextManager*,
    const kavemi::KavemiOptions&, bool>;

}  // namespace orvanta

// Registers an input stream handler class at load under its name as
// written. The class provides
//   static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
//       std::shared_ptr<tool::TagMap>, CalculatorContextManager*,
//       const kavemi::KavemiOptions&, bool calculator_run_in_parallel);
// so that bad options fail the graph's initialisation.
#define REGISTER_INPUT_STREAM_HANDLER(name)                              \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                   \
      ::orvanta::InputStreamHandlerRegistry,                             \
      input_stream_handler_registration, name, name::Create)

#endif  // FRAMEWORK_INPUT_STREAM_HANDLER_H_
