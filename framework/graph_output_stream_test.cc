/*
 * Tests the observer that hands an observed output stream's packets to a host callback. The
 * fixture owns an OutputStreamManager and one shard and feeds packets and bounds through them as a
 * node's output would. The observer's notification callback calls Notify() in place, so the tests
 * expect delivery to be finished when Add or SetBound returns. Each delivered timestamp and its
 * emptiness goes to seen_, and each error goes to errors_, both under mu_. Every test calls
 * Observe, then PrepareForRun, then feeds the stream.
 */
#include "framework/graph_output_stream.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/output_stream_manager.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An observed output stream fed the way a node's output stream handler
// feeds it, with the observer wired up as the graph wires it.
class ObserverTest : public ::testing::Test {
 protected:
  // One delivery as the host saw it; `empty` marks a timestamp-bound notification rather than
  // data, as in Seen{24, true}.
  struct Seen {
    Timestamp timestamp;
    bool empty;
    bool operator==(const Seen& other) const {
      return timestamp == other.timestamp && empty == other.empty;
    }
  };

  // SetAny lets the int packets from MakePacket<int> pass validation; the shard takes the
  // manager's spec so its packets belong to stream "out".
  ObserverTest() {
    type_.SetAny();
    CHECK_OK(manager_.Initialize("out", &type_));
    shard_.SetSpec(manager_.Spec());
  }

  // The callback goes through OnPacket, so a test can set on_packet_ after initialisation, even
  // during a run.
  void Observe(bool observe_timestamp_bounds) {
    ASSERT_TRUE(observer_
                    .Initialize(
                        "out", &type_,
                        [this](const Packet& packet) { return OnPacket(packet); },
                        &manager_, observe_timestamp_bounds)
                    .ok());
  }

  // Starts a run of the observer and the stream.
  void PrepareForRun() {
    // A failing Notify is recorded rather than returned; the callback-error test expects exactly
    // one such entry.
    observer_.PrepareForRun(
        [this] {
          absl::Status status = observer_.Notify();
          if (!status.ok()) RecordError(status);
        },
        [this](absl::Status status) { RecordError(status); });
    manager_.PrepareForRun([this](absl::Status status) { RecordError(status); });
    // Resetting the shard per run lets the second run of the callback-error test add 30 again
    // after the first run already added 30.
    manager_.ResetShard(&shard_);
  }

  // Propagates with the shard's own next bound, so mirrors see the packet together with the bound
  // it implies.
  void Add(int64_t timestamp) {
    shard_.AddPacket(MakePacket<int>(0).At(Timestamp(timestamp)));
    manager_.PropagateUpdatesToMirrors(shard_.NextTimestampBound(), &shard_);
  }
  // With bound observation the observer reports a settled bound as an empty packet one below it:
  // bound 25 gives Seen{24, true}.
  void SetBound(Timestamp bound) {
    shard_.SetNextTimestampBound(bound);
    manager_.PropagateUpdatesToMirrors(bound, &shard_);
  }

  // Returns a copy under the lock, so a test may read while other threads still deliver.
  std::vector<Seen> seen() {
    absl::MutexLock lock(&mu_);
    return seen_;
  }
  std::vector<absl::Status> errors() {
    absl::MutexLock lock(&mu_);
    return errors_;
  }

  // Per-test behaviour inside the callback: it may fail or add packets; null means accept every
  // packet.
  std::function<absl::Status(const Packet&)> on_packet_;
  OutputStreamManager manager_;
  OutputStreamObserver observer_;

 private:
  // Records before calling on_packet_, so a refused packet still appears in seen(), as 20 does in
  // the callback-error test.
  absl::Status OnPacket(const Packet& packet) {
    {
      absl::MutexLock lock(&mu_);
      seen_.push_back({packet.Timestamp(), packet.IsEmpty()});
    }
    return on_packet_ ? on_packet_(packet) : absl::OkStatus();
  }
  void RecordError(const absl::Status& status) {
    absl::MutexLock lock(&mu_);
    errors_.push_back(status);
  }

  PacketType type_;
  OutputStreamShard shard_;
  absl::Mutex mu_;
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mu_);
};

// Packets 10 and 20, then bound 25 settles up to 24, reported once although set twice; PostStream
// is reported as its own timestamp.
TEST_F(ObserverTest, DeliversPacketsAndSettledBoundsOnce) {
  Observe(/*observe_timestamp_bounds=*/true);
  PrepareForRun();
  Add(10);
  Add(20);
  SetBound(Timestamp(25));
  SetBound(Timestamp(25));
  SetBound(Timestamp::PostStream());
  manager_.Close();
  EXPECT_THAT(seen(), ElementsAre(Seen{Timestamp(10), false},
                                  Seen{Timestamp(20), false},
                                  Seen{Timestamp(24), true},
                                  Seen{Timestamp::PostStream(), true}));
  EXPECT_TRUE(errors().empty());
}

// Bounds 5 and 25 reach the stream but only the data packet at 10 reaches the host.
TEST_F(ObserverTest, WithoutBoundObservationBoundsDeliverNothing) {
  Observe(/*observe_timestamp_bounds=*/false);
  PrepareForRun();
  SetBound(Timestamp(5));
  Add(10);
  SetBound(Timestamp(25));
  manager_.Close();
  EXPECT_THAT(seen(), ElementsAre(Seen{Timestamp(10), false}));
}

// The packet arrives, while the callback runs, at exactly the bound the
// delivering thread saw last; its own notification returns at once, so the
// delivering thread must notice it.
TEST_F(ObserverTest, PacketAtTheBoundSeenLastIsNotLost) {
  Observe(/*observe_timestamp_bounds=*/true);
  PrepareForRun();
  // Trace: SetBound(15) delivers empty 14; the callback adds 15 on the same thread, so the outer
  // delivery loop must pick up 15 before it returns.
  on_packet_ = [this](const Packet& packet) {
    if (packet.IsEmpty() && packet.Timestamp() == Timestamp(14)) Add(15);
    return absl::OkStatus();
  };
  SetBound(Timestamp(15));
  EXPECT_THAT(seen(), ElementsAre(Seen{Timestamp(14), true},
                                  Seen{Timestamp(15), false}));
}

TEST_F(ObserverTest, CallbackErrorStopsDeliveryUntilTheNextRun) {
  Observe(/*observe_timestamp_bounds=*/true);
  PrepareForRun();
  // Refuses only 20: 10 is delivered, 20 is seen and fails, and neither 30 nor bound 40 reaches
  // the host.
  on_packet_ = [](const Packet& packet) {
    return packet.Timestamp() == Timestamp(20)
               ? absl::DataLossError("host refused")
               : absl::OkStatus();
  };
  Add(10);
  Add(20);
  Add(30);
  SetBound(Timestamp(40));
  EXPECT_THAT(seen(), ElementsAre(Seen{Timestamp(10), false},
                                  Seen{Timestamp(20), false}));
  // The single error is the status Notify returned, recorded through the notification callback;
  // the stream itself reports none.
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code(), absl::StatusCode::kDataLoss);

  // The next run delivers again. The last delivered timestamp (10) is kept,
  // so a bound that settles nothing beyond it delivers nothing.
  on_packet_ = nullptr;
  PrepareForRun();
  SetBound(Timestamp(11));
  Add(30);
  SetBound(Timestamp(35));
  // seen_ is never cleared, so the first run's two entries come first.
  EXPECT_THAT(seen(), ElementsAre(Seen{Timestamp(10), false},
                                  Seen{Timestamp(20), false},
                                  Seen{Timestamp(30), false},
                                  Seen{Timestamp(34), true}));
}

// A producer and other notifying threads race; the host still sees every
// packet once, in order, one call at a time.
TEST_F(ObserverTest, ConcurrentNotificationsDeliverEachPacketOnceInOrder) {
  // Without bound observation only data packets arrive, so seen() holds exactly kPackets entries.
  Observe(/*observe_timestamp_bounds=*/false);
  PrepareForRun();
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlapped{false};
  on_packet_ = [&](const Packet&) {
    // A second caller inside the callback sets overlapped; yield widens the window in which such
    // an overlap could happen.
    if (in_callback.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    in_callback.fetch_sub(1);
    return absl::OkStatus();
  };
  constexpr int kPackets = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> notifiers;
  // Two threads call Notify in a loop while each Add on the main thread also notifies, so three
  // threads compete to deliver.
  for (int i = 0; i < 2; ++i) {
    notifiers.emplace_back([&] {
      while (!done) CHECK_OK(observer_.Notify());
    });
  }
  for (int i = 1; i <= kPackets; ++i) Add(i);
  done = true;
  for (std::thread& thread : notifiers) thread.join();
  // After the notifiers stop, one more call picks up any packet the racing calls left undelivered.
  CHECK_OK(observer_.Notify());
  const std::vector<Seen> packets = seen();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(packets[i].timestamp, Timestamp(i + 1));
  }
  EXPECT_FALSE(overlapped);
}

// Initialize fails with kInternal naming the missing manager; no run is prepared.
TEST(GraphOutputStreamTest, InitializeNeedsTheObservedStream) {
  PacketType type;
  type.SetAny();
  OutputStreamObserver observer;
  const absl::Status status = observer.Initialize(
      "out", &type, [](const Packet&) { return absl::OkStatus(); },
      /*output_stream_manager=*/nullptr);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()), HasSubstr("output_stream_manager"));
}

}  // namespace
}  // namespace internal
}  // namespace orvanta
