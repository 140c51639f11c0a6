/*
 * Collects touches and gestures from a UserInteractionManager as they arrive, and hands them to
 * the graph once per tick. The manager calls Update through a callback registered in the
 * constructor and removed in the destructor, and Update appends each item to a pending touch list
 * or a pending gesture list. GetPackets copies these lists into one packet per configured stream
 * and then empties them. Because the callback and the tick can run on different threads, both
 * lists are guarded by one mutex.
 */
#include "effect/internal/user_interaction_graph_input.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "framework/packet.h"

namespace ombrix::effect::internal {
namespace {

using input::GestureInputProto;
using input::TouchInputProto;

class UserInteractionGraphInput : public GraphInput {
 public:
  UserInteractionGraphInput(std::map<std::string, UserInteractionDataType>&&
                                streams,
                            std::shared_ptr<UserInteractionManager> manager)
      : streams_(std::move(streams)), manager_(std::move(manager)) {
    // The callback captures this, so it has to be removed before the object is gone, and the
    // destructor does that.
    registration_id_ = manager_->RegisterForUpdates(
        [this](const UserInteractionUpdate& update) { Update(update); });
  }

  ~UserInteractionGraphInput() override {
    manager_->UnregisterForUpdates(registration_id_);
  }

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    absl::MutexLock lock(&mutex_);
    // Each stream of a kind gets its own copy of the same pending list. The lists are only cleared
    // after the loop, so every stream sees the same items.
    for (const auto& [name, type] : streams_) {
      orvanta::Packet packet;
      switch (type) {
        case UserInteractionDataType::kGestures:
          packet = orvanta::MakePacket<GestureInputProto>(*pending_gestures_);
          break;
        case UserInteractionDataType::kTouches:
          packet = orvanta::MakePacket<TouchInputProto>(*pending_touches_);
          break;
        default:
          // This returns before the lists are cleared, so the items that are waiting are kept for
          // a later tick.
          return absl::UnimplementedError("No impl for data type");
      }
      (*output)[name] = std::move(packet).At(timestamp);
    }
    // Clearing under the same lock as the copies means an item that arrives during a tick goes
    // either into this tick or into the next one, and is never lost between them.
    pending_touches_->Clear();
    pending_gestures_->Clear();
    return absl::OkStatus();
  }

 private:
  void Update(const UserInteractionUpdate& update) {
    absl::MutexLock lock(&mutex_);
    // Every data type other than kTouches is handled as a gesture. std::get throws if the variant
    // does not hold the pointer that matches data_type.
    if (update.data_type == UserInteractionDataType::kTouches) {
      *pending_touches_->add_touches() =
          *std::get<const input::TouchInputProto_Touch*>(update.data);
    } else {
      *pending_gestures_->add_gestures() =
          *std::get<const input::GestureInputProto_Gesture*>(update.data);
    }
  }

  const std::map<std::string, UserInteractionDataType> streams_;
  // This holds the id that the manager returned when the callback was registered, and the
  // destructor needs it to unregister.
  int32_t registration_id_ = 0;
  absl::Mutex mutex_;
  // The lists are allocated once and only cleared afterwards, so the pointers stay the same for
  // the whole life of the object.
  const std::unique_ptr<GestureInputProto> pending_gestures_ ABSL_GUARDED_BY(
      mutex_) = std::make_unique<GestureInputProto>();
  const std::unique_ptr<TouchInputProto> pending_touches_ ABSL_GUARDED_BY(
      mutex_) = std::make_unique<TouchInputProto>();
  const std::shared_ptr<UserInteractionManager> manager_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<GraphInput>> MakeUserInteractionGraphInput(
    std::map<std::string, UserInteractionDataType>&& streams,
    const std::shared_ptr<UserInteractionManager>& manager) {
  return std::make_unique<UserInteractionGraphInput>(std::move(streams),
                                                     manager);
}

}  // namespace ombrix::effect::internal
