/*
 * Tests the options helpers and the wire form of Options. It checks that Defaults() is one empty
 * instance that every thread shares, and that StatMask sets only the mask. It then round-trips a
 * fully populated message through fixed bytes. Finally it shows how a missing required field makes
 * every enclosing message uninitialised.
 */
#include "file/base/options.h"

#include <latch>
#include <thread>
#include <vector>

#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"

namespace file {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;

// The latch releases all eight threads at once, so the first calls to Defaults() race with each
// other; every thread must still get the same address.
TEST(DefaultsTest, OneEmptyInstanceForEveryThread) {
  constexpr int kThreads = 8;
  std::vector<const Options*> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &Defaults();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Options* options : seen) EXPECT_EQ(options, &Defaults());
  // A serialized size of zero shows that no field is set. The test also expects an unset
  // traffic_class to read as BE1.
  EXPECT_EQ(Defaults().ByteSizeLong(), 0u);
  EXPECT_FALSE(Defaults().has_stat());
  EXPECT_EQ(Defaults().traffic_class(), net_base::qos::BE1);
}

// WireHex compares the exact serialized bytes, so any field other than stat.statmask would change
// the expected hex.
TEST(StatMaskTest, OnlyTheMaskIsSet) {
  struct Case {
    tech::file::StatMask mask;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           // All 31 bits of STAT_ALL, not the 64 of the unset default.
           {tech::file::STAT_ALL, "c2 01 06 08 ff ff ff ff 07"},
           {tech::file::STAT_NONE, "c2 01 02 08 00"},
           {static_cast<tech::file::StatMask>(tech::file::STAT_OWNER |
                                              tech::file::STAT_MODE),
            "c2 01 03 08 c0 02"},
       }) {
    SCOPED_TRACE(c.mask);
    Options options = StatMask(c.mask);
    // Casting the enum straight to uint64_t equals StatMask's sign widening because every mask in
    // the table is non-negative.
    EXPECT_EQ(options.stat().statmask(), static_cast<uint64_t>(c.mask));
    EXPECT_EQ(WireHex(options), c.hex);
    // A null arena means the returned message is heap-owned, not arena-allocated.
    EXPECT_EQ(options.GetArena(), nullptr);
  }
}

// kelpar, stat, traffic_class, priority, copy and an RPC authority carrying
// one SID cookie, in field-number order.
constexpr char kWholeOptionsHex[] =
    "b2 01 03 12 01 6b "                          // 22 kelpar
    "c2 01 03 08 c0 02 "                          // 24 stat
    "d0 01 02 "                                   // 26 traffic_class
    "d8 01 05 "                                   // 27 priority
    "e2 01 07 08 01 2a 03 12 01 64 "              // 28 copy
    "92 02 0b 1a 09 0a 07 08 02 1a 03 0a 01 73";  // 34 rpc_authority

// Fields are set out of field-number order on purpose; the expected bytes show that serialization
// still emits them in field-number order.
Options WholeOptions() {
  Options options;
  options.mutable_kelpar()->set_one_hop_message("k");
  security::credentials::AuthenticatorProto* credential =
      options.mutable_rpc_authority()
          ->mutable_end_user_creds()
          ->add_credential();
  credential->set_type(
      security::credentials::AuthenticatorProto::PONDRA_SID_COOKIE);
  credential->mutable_pondra_sid_cookie()->set_sid_cookie("s");
  options.set_traffic_class(net_base::qos::AF2);
  options.set_priority(5);
  options.mutable_stat()->set_statmask(tech::file::STAT_OWNER |
                                       tech::file::STAT_MODE);
  options.mutable_copy()->set_overwrite(true);
  options.mutable_copy()->mutable_destination_kelpar()->set_one_hop_message(
      "d");
  return options;
}

// Checks both directions: the encoding must equal the fixed bytes, and parsing those bytes must
// give a message equal to the built one. It also reads the deeply nested cookie to check that the
// innermost field survived.
TEST(WholeOptionsTest, EncodesToFixedBytesAndBack) {
  Options options = WholeOptions();
  EXPECT_EQ(WireHex(options), kWholeOptionsHex);
  Options parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes(kWholeOptionsHex)));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(parsed, options));
  EXPECT_EQ(parsed.rpc_authority()
                .end_user_creds()
                .credential(0)
                .pondra_sid_cookie()
                .sid_cookie(),
            "s");
}

// Clearing sid_cookie makes the cookie message uninitialised, so sid_cookie behaves as a required
// field. That state spreads up through the credential, the end-user creds, the authority and the
// options.
TEST(WholeOptionsTest, AMissingCookieFieldUninitialisesEveryLevel) {
  Options options = WholeOptions();
  auto* credential = options.mutable_rpc_authority()
                         ->mutable_end_user_creds()
                         ->mutable_credential(0);
  credential->mutable_pondra_sid_cookie()->clear_sid_cookie();
  EXPECT_FALSE(credential->pondra_sid_cookie().IsInitialized());
  EXPECT_FALSE(credential->IsInitialized());
  EXPECT_FALSE(options.rpc_authority().end_user_creds().IsInitialized());
  EXPECT_FALSE(options.rpc_authority().IsInitialized());
  EXPECT_FALSE(options.IsInitialized());

  // SerializePartialAsString skips the required-field check. ParseFromString then rejects the
  // bytes, while ParsePartialFromString accepts them and leaves the message uninitialised.
  const std::string bytes = options.SerializePartialAsString();
  Options parsed;
  EXPECT_FALSE(parsed.ParseFromString(bytes));
  ASSERT_TRUE(parsed.ParsePartialFromString(bytes));
  EXPECT_FALSE(parsed.IsInitialized());

  // Without an authority, nothing else of the options can be uninitialised.
  options.clear_rpc_authority();
  // Dropping the authority removes the only missing required field, so the options become
  // initialised again.
  EXPECT_TRUE(options.IsInitialized());
}

}  // namespace
}  // namespace file
