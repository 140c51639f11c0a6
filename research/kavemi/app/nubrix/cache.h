#ifndef RESEARCH_KAVEMI_APP_NUBRIX_CACHE_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "compat/log/log.h"
#include "framework/calculator_context.h"
#include "framework/graph_service.h"
#include "framework/packet.h"

namespace kavemi::nubrix {

// Objects (model runners) that a calculator leaves behind at Close so that
// the same calculator type with the same key in a later graph takes them
// over. An entry is borrowed while someone holds its object or builds it;
// others wait for it up to a deadline or build their own. Entries are never
// removed. Thread-safe.
class Cache {
 public:
  enum State : int32_t {
    kAbsent = 0,     // no object, not reserved
    kAvailable = 1,  // the packet holds an object
    kBorrowed = 2,   // held or being built by someone
  };
  struct StatePacket {
    State state = kAbsent;
    orvanta::Packet packet;
  };
  template <typename T>
  struct StateValue {
    State state = kAbsent;
    std::unique_ptr<T> object;  // only with kAvailable
  };

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Logs entries still borrowed; does not wait for them.
  ~Cache();

  // Takes the object of (`calculator_type`, `key`), waiting up to `timeout`
  // while it is borrowed. With `reserve` the entry stays borrowed for the
  // caller: by the taken object, or, when the result is kAbsent, by the
  // object the caller is to build and Put (or Release on failure).
  template <typename T>
  StateValue<T> Borrow(const std::string& calculator_type,
                       const std::string& key, absl::Duration timeout,
                       bool reserve);

  // Makes `object` available under the key, replacing any earlier one.
  template <typename T>
  void Put(const std::string& calculator_type, const std::string& key,
           std::unique_ptr<T> object);

  // Drops a reservation whose object could not be built, so that waiters
  // stop waiting for it.
  void Release(const std::string& calculator_type, const std::string& key);

  // When set, a borrower that allows it is told to come back later instead
  // of building its own object.
  void set_defer_when_borrowed(bool defer) { defer_when_borrowed_ = defer; }
  bool defer_when_borrowed() const { return defer_when_borrowed_; }

  State StateForTest(const std::string& calculator_type,
                     const std::string& key);

 private:
  static std::string FullKey(const std::string& calculator_type,
                             const std::string& key) {
    return calculator_type + "::" + key;
  }
  // Waits while the entry is borrowed; then takes an available object out
  // as a packet (empty when none).
  std::pair<State, orvanta::Packet> BorrowPacket(const std::string& full_key,
                                                 absl::Duration timeout,
                                                 bool reserve);
  void PutPacket(const std::string& full_key, orvanta::Packet packet);

  absl::Mutex mu_;
  // Signalled whenever an entry stops being borrowed.
  absl::CondVar released_;
  absl::flat_hash_map<std::string, StatePacket> entries_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> defer_when_borrowed_{false};
};

// The graph's cache; only when its creator sets one.
inline constexpr orvanta::GraphService<Cache> kCacheService(
    "kCacheService", orvanta::GraphServiceBase::kDisallowDefaultInitialization);

template <typename T>
Cache::StateValue<T> Cache::Borrow(const std::string& calculator_type,
                                   const std::string& key,
                                   absl::Duration timeout, bool reserve) {
  auto [state, packet] =
      BorrowPacket(FullKey(calculator_type, key), timeout, reserve);
  StateValue<T> result;
  result.state = state;
  if (state != kAvailable) return result;
  absl::StatusOr<std::unique_ptr<T>> object = packet.Consume<T>();
  if (!object.ok()) {
    LOG(ERROR) << "Failed to take " << FullKey(calculator_type, key)
               << " out of the cache: " << object.status();
    result.state = kAbsent;
    return result;
  }
  result.object = *std::move(object);
  return result;
}

template <typename T>
void Cache::Put(const std::string& calculator_type, const std::string& key,
                std::unique_ptr<T> object) {
  PutPacket(FullKey(calculator_type, key), orvanta::Adopt(object.release()));
}

// The object under the calling node's type and `key`: taken from the cache
// (waiting up to `timeout` while another holds it) or made by `create`.
// Null (and OK) when another holds it, `allow_deferred` is set and the cache
// defers; the caller asks again later. A made object keeps the entry
// reserved until the caller saves it; a failed creation releases it.
template <typename T>
absl::StatusOr<std::unique_ptr<T>> TryGetFromCacheOrCreate(
    orvanta::CalculatorContext* cc,
    absl::AnyInvocable<absl::StatusOr<std::unique_ptr<T>>()> create,
    const std::string& key, absl::Duration timeout, bool allow_deferred) {
  orvanta::ServiceBinding<Cache> binding = cc->Service(kCacheService);
  if (!binding.IsAvailable()) {
    return absl::InternalError("Cache service is not available");
  }
  Cache& cache = binding.GetObject();
  const std::string& type = cc->CalculatorType();
  Cache::StateValue<T> borrowed =
      cache.Borrow<T>(type, key, timeout, /*reserve=*/true);
  if (borrowed.state == Cache::kAvailable) return std::move(borrowed.object);
  if (borrowed.state == Cache::kBorrowed && allow_deferred &&
      cache.defer_when_borrowed()) {
    return std::unique_ptr<T>();
  }
  if (borrowed.state == Cache::kBorrowed && timeout > absl::ZeroDuration()) {
    LOG(WARNING) << "Waited for max duration of cacheable object, but it "
                    "couldn't be acquired. Creating a new cacheable object to "
                    "resolve a potential deadlock";
  }
  absl::StatusOr<std::unique_ptr<T>> created = create();
  // Only a kAbsent result reserved the entry for us.
  if (!created.ok() && borrowed.state == Cache::kAbsent) {
    cache.Release(type, key);
  }
  return created;
}

// Leaves `object` in the cache under the calling node's type and `key`.
template <typename T>
absl::Status SaveIntoCache(orvanta::CalculatorContext* cc,
                           const std::string& key, std::unique_ptr<T> object) {
  orvanta::ServiceBinding<Cache> binding = cc->Service(kCacheService);
  if (!binding.IsAvailable()) {
    return absl::InternalError("Cache service is not available");
  }
  if (object == nullptr) {
    LOG(ERROR) << "Attempt to save a nullptr object in the cache";
    return absl::OkStatus();
  }
  binding.GetObject().Put(cc->CalculatorType(), key, std::move(object));
  return absl::OkStatus();
}

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_CACHE_H_
