/*
 * Collects events broadcast by an EventManager into one pending EventListProto per stream and
 * hands each list to the graph once per tick. The constructor first builds, for every stream, a
 * set of accepted type URLs that view into `filters_`, and only then registers a callback with the
 * manager. That callback runs `ProcessUpdate` on whatever thread sends the event and appends
 * copies under `mutex_`. `GetPackets` swaps every pending list out under the same lock and stamps
 * it at the tick timestamp. Recording start and stop are fed straight into `ProcessUpdate` rather
 * than through the manager.
 */
#include "effect/internal/event_graph_input.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "effect/event_list.pb.h"
#include "effect/event_manager.h"
#include "effect/system_events.pb.h"
#include "framework/packet.h"

namespace ombrix::effect::internal {
namespace {

using Filter = GraphInputConfigProto_EventsValue_Filter;

class EventGraphInput : public GraphInput {
 public:
  EventGraphInput(std::map<std::string, Filter>&& filters,
                  std::shared_ptr<EffectBase> effect,
                  std::shared_ptr<EventManager> event_manager)
      : filters_(std::move(filters)),
        effect_(std::move(effect)),
        event_manager_(std::move(event_manager)) {
    // Views into filters_, which never changes after this.
    for (const auto& [name, filter] : filters_) {
      // Both the key and the type URLs stay valid because `filters_` is a const map that is never
      // modified. A stream whose filter lists no event types, whether the list is unset or empty,
      // ends up with an empty set.
      absl::flat_hash_set<absl::string_view>& types = accepted_types_[name];
      for (const google::protobuf::Any& type :
           filter.filtered_event_type().event()) {
        types.insert(type.type_url());
      }
    }
    // Registration comes last because the callback reads `accepted_types_`, which must already be
    // complete. The callback captures `this`, so the object has to unregister before it dies.
    registration_id_ = event_manager_->RegisterForUpdates(
        [this](const EventUpdate& update) { ProcessUpdate(update); });
  }

  ~EventGraphInput() override {
    // Runs before any member is destroyed, so the manager stops calling into this object while
    // `accepted_types_` and `pending_events_` still exist.
    event_manager_->UnregisterForUpdates(registration_id_);
  }

  void PrepareInputToStartRecording() override {
    SendRecordingStateChangeEvent(
        RecordingStateChangedEventProto::RECORDING_STATE_STARTED);
  }
  void PrepareInputToStopRecording() override {
    SendRecordingStateChangeEvent(
        RecordingStateChangedEventProto::RECORDING_STATE_STOPPED);
  }

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    // `ProcessUpdate` can run at the same time on an event sender's thread; this lock keeps each
    // event in exactly one tick's list.
    absl::MutexLock lock(&mutex_);
    // Iterates `filters_` rather than `pending_events_`, so every stream gets a packet each tick.
    // `operator[]` creates an empty list for a stream that has received nothing yet.
    for (const auto& [name, filter] : filters_) {
      auto list = std::make_unique<EventListProto>();
      // The swap moves the accumulated events into the packet without copying them. It also leaves
      // the pending list empty, so the next tick starts fresh.
      list->Swap(&pending_events_[name]);
      (*output)[name] = orvanta::Adopt(list.release()).At(timestamp);
    }
    return absl::OkStatus();
  }

 private:
  void ProcessUpdate(const EventUpdate& update) {
    // An update with no target effect is broadcast to every input. A targeted update is kept only
    // when its pointer equals this input's effect, compared by address.
    if (update.effect != nullptr && update.effect != effect_.get()) return;
    absl::MutexLock lock(&mutex_);
    // A single event can be copied into several streams, once for each stream whose filter accepts
    // it.
    for (const auto& [name, types] : accepted_types_) {
      // An empty set accepts every type; otherwise the event's type URL must match one listed URL
      // exactly.
      if (!types.empty() && !types.contains(update.event->type_url())) {
        continue;
      }
      *pending_events_[std::string(name)].add_event() = *update.event;
    }
  }

  void SendRecordingStateChangeEvent(
      RecordingStateChangedEventProto::State state) {
    RecordingStateChangedEventProto event;
    event.set_state(state);
    google::protobuf::Any any;
    any.PackFrom(event);
    // Bypasses the event manager, so other inputs registered on the same manager never see this
    // event. A null target passes the effect check.
    ProcessUpdate(EventUpdate{&any, nullptr});
  }

  const std::map<std::string, Filter> filters_;
  // Declared after `filters_`, whose keys and packed type URLs these views point into.
  std::map<absl::string_view, absl::flat_hash_set<absl::string_view>>
      accepted_types_;
  int32_t registration_id_ = 0;
  absl::Mutex mutex_;
  absl::flat_hash_map<std::string, EventListProto> pending_events_
      ABSL_GUARDED_BY(mutex_);
  // Used only for address comparison against an event's target effect.
  const std::shared_ptr<EffectBase> effect_;
  // Shared ownership keeps the manager alive until the destructor has unregistered.
  const std::shared_ptr<EventManager> event_manager_;
};

}  // namespace

// Always returns an input; the status type is never used for an error here.
absl::StatusOr<std::unique_ptr<GraphInput>> MakeEventGraphInput(
    std::map<std::string, Filter>&& filters,
    const std::shared_ptr<EffectBase>& effect,
    const std::shared_ptr<EventManager>& event_manager) {
  return std::make_unique<EventGraphInput>(std::move(filters), effect,
                                           event_manager);
}

}  // namespace ombrix::effect::internal
