#ifndef FRAMEWORK_STREAM_HANDLER_INPUT_STREAM_HANDLER_HARNESS_FOR_TEST_H_
#define FRAMEWORK_STREAM_HANDLER_INPUT_STREAM_HANDLER_HARNESS_FOR_TEST_H_

// Drives a registered input stream handler over real input stream managers,
// without a graph, so that tests can pin the order in which packets, bounds
// and scheduling happen.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "compat/log/check.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/kavemi_options.pb.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

class InputStreamHandlerHarness {
 public:
  // `entries` are the node's input streams (TAG:name); all carry int.
  InputStreamHandlerHarness(
      const std::string& handler_name, const std::vector<std::string>& entries,
      const kavemi::KavemiOptions& options = kavemi::KavemiOptions(),
      bool process_timestamp_bounds = false)
      : state_("node", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr),
        streams_(entries.size()) {
    type_.Set<int>();
    auto tag_map = tool::TagMap::Create(entries);
    CHECK_OK(tag_map.status());
    for (CollectionItemId id = (*tag_map)->BeginId(); id < (*tag_map)->EndId();
         ++id) {
      CHECK_OK(streams_[id.value()].Initialize(
          (*tag_map)->Names()[id.value()], &type_, false));
    }
    contexts_.Initialize(&state_, *tag_map, *tag_map, false);
    auto handler = InputStreamHandlerRegistry::functions()->Invoke(
        handler_name, *tag_map, &contexts_, options, false);
    CHECK_OK(handler.status());
    handler_ = *std::move(handler);
    handler_->SetProcessTimestampBounds(process_timestamp_bounds);
    CHECK_OK(handler_->InitializeInputStreamManagers(streams_.data()));
    CHECK_OK(contexts_.PrepareForRun([this](CalculatorContext* cc) {
      return handler_->SetupInputShards(&cc->Inputs());
    }));
    handler_->PrepareForRun(
        [] {}, [] {}, [this](CalculatorContext* cc) { scheduled_.push_back(cc); },
        [this](absl::Status status) { errors_.push_back(status); });
  }

  InputStreamHandler& handler() { return *handler_; }
  InputStreamManager& stream(int i) { return streams_[i]; }
  const std::vector<absl::Status>& errors() const { return errors_; }
  CalculatorContext* DefaultContext() {
    return contexts_.GetDefaultCalculatorContext();
  }
  // The queued timestamps of stream `i`, oldest first.
  std::vector<int64_t> Queue(int i) {
    std::vector<int64_t> queue;
    for (int n = streams_[i].QueueSize(); n > 0; --n) {
      queue.push_back(streams_[i].GetMinTimestampAmongNLatest(n).Value());
    }
    return queue;
  }

  // An int packet holding `value` at `t` (`value` defaults to `t`).
  void Add(int stream, int64_t t) { Add(stream, static_cast<int>(t), t); }
  void Add(int stream, int value, int64_t t) {
    handler_->AddPackets(CollectionItemId(stream),
                         {MakePacket<int>(value).At(Timestamp(t))});
  }
  void Bound(int stream, Timestamp bound) {
    handler_->SetNextTimestampBound(CollectionItemId(stream), bound);
  }

  // Schedules at most one invocation and returns it, or null. The caller
  // reads the context and then calls Finish() on it.
  CalculatorContext* Schedule() {
    const size_t before = scheduled_.size();
    Timestamp input_bound;
    handler_->ScheduleInvocations(1, &input_bound);
    return scheduled_.size() > before ? scheduled_.back() : nullptr;
  }
  void Finish(CalculatorContext* cc) { handler_->ClearCurrentInputs(cc); }

 private:
  PacketType type_;
  CalculatorState state_;
  CalculatorContextManager contexts_;
  std::vector<InputStreamManager> streams_;
  std::unique_ptr<InputStreamHandler> handler_;
  std::vector<CalculatorContext*> scheduled_;
  std::vector<absl::Status> errors_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_STREAM_HANDLER_INPUT_STREAM_HANDLER_HARNESS_FOR_TEST_H_
