/*
 * Creates the default input stream handler, which puts every input stream of the tag map into a
 * single SyncSet. Create builds the handler and, only when the options carry the
 * DefaultInputStreamHandlerOptions extension, passes its batch size to SetBatchSize; if that is
 * refused, the error is returned instead of a handler. The sync set alone answers readiness and
 * fills the inputs. PrepareForRun resets the set before it hands the callbacks to the base class.
 */
#include "framework/stream_handler/default_input_stream_handler.h"

#include <utility>
#include <vector>

#include "framework/stream_handler/default_input_stream_handler.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Lists the ids from BeginId up to, but not including, EndId. For streams A and B that gives ids 0
// and 1; for a source node with no inputs the list is empty.
std::vector<CollectionItemId> AllStreamIds(const tool::TagMap& tag_map) {
  std::vector<CollectionItemId> ids;
  for (CollectionItemId id = tag_map.BeginId(); id < tag_map.EndId(); ++id) {
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

absl::StatusOr<std::unique_ptr<InputStreamHandler>>
DefaultInputStreamHandler::Create(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel) {
  std::unique_ptr<DefaultInputStreamHandler> handler(
      new DefaultInputStreamHandler(std::move(tag_map),
                                    calculator_context_manager, options,
                                    calculator_run_in_parallel));
  // Without the extension SetBatchSize is never called. The tests show that a size of zero,
  // batching with parallel runs and batching on a source node are all refused.
  if (options.HasExtension(kavemi::DefaultInputStreamHandlerOptions::ext)) {
    RETURN_IF_ERROR(handler->SetBatchSize(
        options.GetExtension(kavemi::DefaultInputStreamHandlerOptions::ext)
            .batch_size()));
  }
  return handler;
}

// The base receives a copy of the shared pointer, so tag_map still holds the map when the sync set
// is built from it.
DefaultInputStreamHandler::DefaultInputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : InputStreamHandler(tag_map, calculator_context_manager, options,
                         calculator_run_in_parallel),
      sync_set_(this, AllStreamIds(*tag_map)) {}

void DefaultInputStreamHandler::PrepareForRun(
    std::function<void()> headers_ready_callback,
    std::function<void()> notification_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback) {
  sync_set_.PrepareForRun();
  InputStreamHandler::PrepareForRun(
      std::move(headers_ready_callback), std::move(notification_callback),
      std::move(schedule_callback), std::move(error_callback));
}

InputStreamHandler::NodeReadiness DefaultInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  return sync_set_.GetReadiness(min_stream_timestamp);
}

void DefaultInputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                             InputStreamShardSet* input_set) {
  sync_set_.FillInputSet(input_timestamp, input_set);
}

REGISTER_INPUT_STREAM_HANDLER(DefaultInputStreamHandler);

}  // namespace orvanta
