#ifndef FRAMEWORK_STREAM_HANDLER_MUX_INPUT_STREAM_HANDLER_H_
#define FRAMEWORK_STREAM_HANDLER_MUX_INPUT_STREAM_HANDLER_H_

#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/input_stream_handler.h"
#include "framework/kavemi_options.pb.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// For multiplexers: the last input stream is the control stream, whose int
// packets select one of the other (data) streams by index. The node waits
// only for the control stream and the data stream it selects; packets of
// unselected data streams are discarded once the control stream has moved
// past them and are never delivered. A control value that selects no data
// stream still runs the node, so that the calculator can report it. The
// node closes when the control stream is done.
//
// Lock order: `mutex_` before the stream managers' own locks.
class MuxInputStreamHandler : public InputStreamHandler {
 public:
  static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

 protected:
  NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override
      ABSL_LOCKS_EXCLUDED(mutex_);
  void FillInputSet(Timestamp input_timestamp,
                    InputStreamShardSet* input_set) override
      ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  MuxInputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                        CalculatorContextManager* calculator_context_manager,
                        const kavemi::KavemiOptions& options,
                        bool calculator_run_in_parallel);

  // The data stream that `control` selects; invalid when it selects none
  // (not an int, or out of range).
  CollectionItemId SelectedStream(const Packet& control) const;

  // Serialises queue inspection and popping for the node.
  absl::Mutex mutex_;
  // One per input stream, in id order: each pops just its stream.
  std::vector<SyncSet> streams_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_MUX_INPUT_STREAM_HANDLER_H_
