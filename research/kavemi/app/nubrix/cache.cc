#include "research/kavemi/app/nubrix/cache.h"

namespace kavemi::nubrix {

Cache::~Cache() {
  absl::MutexLock lock(&mu_);
  for (const auto& [full_key, entry] : entries_) {
    if (entry.state == kBorrowed) {
      LOG(ERROR) << "Cached " << full_key << " still borrowed at destruction.";
    }
  }
}

std::pair<Cache::State, orvanta::Packet> Cache::BorrowPacket(
    const std::string& full_key, absl::Duration timeout, bool reserve) {
  const absl::Time deadline = absl::Now() + timeout;
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(full_key);
  if (it == entries_.end() || it->second.state == kAbsent) {
    // Nothing there: the first borrower reserves the entry to build it.
    if (reserve) entries_[full_key] = StatePacket{kBorrowed, orvanta::Packet()};
    return {kAbsent, orvanta::Packet()};
  }
  // The map may rehash while we wait: look the entry up again each time.
  while (entries_[full_key].state == kBorrowed) {
    if (released_.WaitWithDeadline(&mu_, deadline)) break;
  }
  StatePacket& entry = entries_[full_key];
  if (entry.state == kBorrowed) return {kBorrowed, orvanta::Packet()};
  if (entry.state == kAbsent) {
    // Released while we waited: build it ourselves.
    if (reserve) entry.state = kBorrowed;
    return {kAbsent, orvanta::Packet()};
  }
  entry.state = reserve ? kBorrowed : kAbsent;
  return {kAvailable, std::exchange(entry.packet, orvanta::Packet())};
}

void Cache::PutPacket(const std::string& full_key, orvanta::Packet packet) {
  orvanta::Packet replaced;
  {
    absl::MutexLock lock(&mu_);
    StatePacket& entry = entries_[full_key];
    entry.state = kAvailable;
    replaced = std::exchange(entry.packet, std::move(packet));
    // Waiters of other keys share the condition: wake them all.
    released_.SignalAll();
  }
  // A replaced object is destroyed outside the lock.
}

void Cache::Release(const std::string& calculator_type,
                    const std::string& key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(FullKey(calculator_type, key));
  if (it == entries_.end() || it->second.state != kBorrowed) return;
  it->second.state = kAbsent;
  released_.SignalAll();
}

Cache::State Cache::StateForTest(const std::string& calculator_type,
                                 const std::string& key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(FullKey(calculator_type, key));
  return it == entries_.end() ? kAbsent : it->second.state;
}

}  // namespace kavemi::nubrix
