/*
 * Tests the conversions from Operation to Options and Context: a null operation, which fields
 * survive a trip through OperationFromContextAndOptions and OptionsFromOperation, how deadlines
 * are merged, and whether the context id or the label is used. Deadlines are put on the current
 * context with ContextWithDeadline and base::WithContext. Private fields are reached through
 * OperationTestPeer.
 */
#include "file/base/operation_compat.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "file/base/operation.h"
#include "file/base/operation_test_peer.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using Peer = OperationTestPeer;

// Copies the current context with its deadline replaced; callers install the result with
// base::WithContext.
base::Context ContextWithDeadline(absl::Time deadline) {
  base::ContextBuilder builder(base::CurrentContext());
  builder.set_deadline(deadline);
  return builder.BuildValue();
}

TEST(OperationCompatTest, NullOperationGivesEmptyOptionsAndTheCurrentContext) {
  // A byte size of zero means no field is set at all.
  EXPECT_EQ(OptionsFromOperation(nullptr).ByteSizeLong(), 0u);
  const absl::Time deadline = absl::FromUnixSeconds(100);
  base::WithContext with(ContextWithDeadline(deadline));
  EXPECT_EQ(ContextFromOperation(nullptr).deadline(), deadline);
  std::unique_ptr<base::Context> context = NewContextFromOperation(nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->deadline(), deadline);
}

TEST(OperationCompatTest, OptionsCarryWhatTheOperationHolds) {
  Options stale;
  stale.mutable_stat()->set_allow_stale_metadata(true);
  Operation op;
  OperationFromContextAndOptions(&op, stale);
  Options expected;
  expected.mutable_open_file()->set_allow_stale_metadata(true);
  expected.mutable_stat()->set_allow_stale_metadata(true);
  // Setting only stat's permission comes back under both open_file and stat, since the operation
  // keeps a single bit for it.
  EXPECT_EQ(OptionsFromOperation(&op).SerializeAsString(),
            expected.SerializeAsString());

  kelpar::Kelpar caller, destination;
  caller.set_one_hop_message("caller");
  destination.set_one_hop_message("destination");
  Options full;
  *full.mutable_kelpar() = caller;
  *full.mutable_copy()->mutable_destination_kelpar() = destination;
  full.set_priority(50);
  full.set_traffic_class(net_base::qos::LLQ);
  full.mutable_write()->set_data_crc(99);
  Operation rich;
  OperationFromContextAndOptions(&rich, full);
  const Options options = OptionsFromOperation(&rich);
  EXPECT_EQ(options.kelpar().one_hop_message(), "caller");
  EXPECT_EQ(options.rename_options().destination_kelpar().one_hop_message(),
            "destination");
  EXPECT_EQ(options.snapshot().destination_kelpar().one_hop_message(),
            "destination");
  // The copy destination reappears under rename and snapshot, never under copy.
  EXPECT_FALSE(options.has_copy());
  EXPECT_EQ(options.priority(), 50);
  EXPECT_EQ(options.traffic_class(), net_base::qos::LLQ);
  EXPECT_EQ(options.resources().network().traffic_class(), net_base::qos::LLQ);
  EXPECT_EQ(options.write().data_crc(), 99u);
  // No stale-metadata permission was given, so neither message is created.
  EXPECT_FALSE(options.has_open_file());
  EXPECT_FALSE(options.has_stat());
}

TEST(OperationCompatTest, TheEarlierDeadlineWins) {
  const absl::Time early = absl::FromUnixSeconds(10);
  const absl::Time late = absl::FromUnixSeconds(20);
  struct Case {
    absl::Time context, operation, expected;
  };
  // Each row is a context deadline, an operation deadline and the expected result; InfiniteFuture
  // on either side yields the other side's deadline.
  for (const Case& c : std::vector<Case>{
           {late, early, early},
           {early, late, early},
           {absl::InfiniteFuture(), late, late},
           {early, absl::InfiniteFuture(), early},
       }) {
    base::WithContext with(ContextWithDeadline(c.context));
    Operation op;
    Peer::set_deadline(op, c.operation);
    EXPECT_EQ(ContextFromOperation(&op).deadline(), c.expected);
    EXPECT_EQ(NewContextFromOperation(&op)->deadline(), c.expected);
  }
}

TEST(OperationCompatTest, ContextIdFromTheOperationOrItsLabel) {
  // The id built from the label is freed again (the leak checker would see
  // it); the operation keeps no id of its own.
  Operation labelled;
  Peer::set_cid_label(labelled, "label");
  EXPECT_EQ(ContextFromOperation(&labelled).deadline(), absl::InfiniteFuture());
  EXPECT_NE(NewContextFromOperation(&labelled), nullptr);
  // The id built from the label is temporary and is never stored back in the operation.
  EXPECT_TRUE(Peer::cid(labelled).Empty());

  Operation with_id;
  Peer::cid(with_id).Build("a", "b", "c");
  Peer::set_cid_label(with_id, "unused");
  EXPECT_NE(NewContextFromOperation(&with_id), nullptr);
  // An existing id wins over the label, and the operation's id is left unchanged.
  EXPECT_EQ(Peer::cid(with_id).text(), "a+b+c");
}

}  // namespace
}  // namespace file
