#ifndef FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_
#define FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_

#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/input_stream_handler.h"
#include "framework/kavemi_options.pb.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// Runs the node at a timestamp once every input stream has settled it: each
// has a packet there or a bound beyond it. All inputs form one sync set.
class DefaultInputStreamHandler : public InputStreamHandler {
 public:
  // Applies the batch size of the options; fails on one the node cannot
  // use.
  static absl::StatusOr<std::unique_ptr<InputStreamHandler>> Create(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  void PrepareForRun(
      std::function<void()> headers_ready_callback,
      std::function<void()> notification_callback,
      std::function<void(CalculatorContext*)> schedule_callback,
      std::function<void(absl::Status)> error_callback) override;

 protected:
  DefaultInputStreamHandler(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const kavemi::KavemiOptions& options, bool calculator_run_in_parallel);

  NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override;
  void FillInputSet(Timestamp input_timestamp,
                    InputStreamShardSet* input_set) override;

 private:
  SyncSet sync_set_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_
