#ifndef FRAMEWORK_STREAM_HANDLER_FIXED_SIZE_INPUT_STREAM_HANDLER_H_
#define FRAMEWORK_STREAM_HANDLER_FIXED_SIZE_INPUT_STREAM_HANDLER_H_

#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/collection_item_id.h"
#include "framework/input_stream_handler.h"
#include "framework/kavemi_options.pb.h"
#include "framework/packet.h"
#include "framework/stream_handler/default_input_stream_handler.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// The default handler with short queues: the oldest packets are dropped so
// that a slow node works on recent data instead of falling behind, and its
// producers are never held back by its backlog. Options:
// kavemi.FixedSizeInputStreamHandlerOptions.
//
// Packets earlier than the kept timestamp are erased. While a ready answer
// waits for its fill nothing is erased, so the input set being prepared is
// not disturbed. Lock order: `erase_mutex_` before the streams' own locks.
class FixedSizeInputStreamHandler : public DefaultInputStreamHandler {
 public:
  static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  void AddPackets(CollectionItemId id,
                  const std::vector<Packet>& packets) override
      ABSL_LOCKS_EXCLUDED(erase_mutex_);
  void MovePackets(CollectionItemId id, std::vector<Packet>* packets) override
      ABSL_LOCKS_EXCLUDED(erase_mutex_);

  // Public for tests; the framework calls them through the base.
  NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override
      ABSL_LOCKS_EXCLUDED(erase_mutex_);
  // Fills at the earliest timestamp left to process; the argument is not
  // used, since erasing may have moved past it.
  void FillInputSet(Timestamp input_timestamp,
                    InputStreamShardSet* input_set) override
      ABSL_LOCKS_EXCLUDED(erase_mutex_);

 private:
  FixedSizeInputStreamHandler(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  // `keep_one`: leave at least one timestamp that can still be processed.
  void EraseSurplusPackets(bool keep_one)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(erase_mutex_);
  void EraseAnySurplus(bool keep_one)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(erase_mutex_);
  void EraseAllSurplus() ABSL_EXCLUSIVE_LOCKS_REQUIRED(erase_mutex_);
  // The least next-allowed timestamp after a stream's newest packet (its
  // bound when empty).
  Timestamp MinStreamBound() const;
  // The earliest timestamp any stream can still deliver.
  Timestamp MinTimestampToProcess() const;

  int trigger_queue_size_ = 2;
  int target_queue_size_ = 1;
  bool fixed_min_size_ = false;

  absl::Mutex erase_mutex_;
  Timestamp kept_timestamp_ ABSL_GUARDED_BY(erase_mutex_) = Timestamp::Unset();
  // Between a ready-for-process answer and the fill that follows it.
  bool pending_ ABSL_GUARDED_BY(erase_mutex_) = false;
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_FIXED_SIZE_INPUT_STREAM_HANDLER_H_
