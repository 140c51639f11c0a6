/*
 * Tests the callback calculator end to end. Each test registers a target packet or vector and
 * writes its pointer text into a graph whose two CallbackCalculator sinks share the one produced
 * callback. It then runs the graph through RunGraph and inspects the target. A POST_STREAM_PACKET
 * target ends up holding the side packet 99 at Timestamp::PostStream(), and a VECTOR_PACKET target
 * gathers all four packets. Bad options come back from the run as kInvalidArgument.
 */
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/internal/callback_packet_calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/callback_target.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::orvanta::tool::CallbackTargetRegistration;

// The callback made by the calculator serves two sinks: one fed by the
// graph input stream "in" at ordinary timestamps, one fed with the side
// packet "last" re-stamped at Timestamp::PostStream().
std::string Config(const std::string& type, const std::string& pointer) {
  // `type` is spliced in bare, as an enum name, while `pointer` goes inside quotes. So a
  // non-pointer text such as "here" still parses and is only rejected once the calculator reads
  // it.
  return absl::StrCat(R"pb(
    input_stream: "in"
    node {
      calculator: "CallbackPacketCalculator"
      output_side_packet: "callback"
      options {
        [kavemi.CallbackPacketCalculatorOptions.ext] {
          type: )pb",
                      type, R"pb(
          pointer: ")pb", pointer, R"pb("
        }
      }
    }
    node {
      calculator: "KavemiInternalSidePacketToPacketStreamCalculator"
      input_side_packet: "last"
      output_stream: "post"
    }
    node {
      calculator: "CallbackCalculator"
      input_stream: "in"
      input_side_packet: "CALLBACK:callback"
    }
    node {
      calculator: "CallbackCalculator"
      input_stream: "post"
      input_side_packet: "CALLBACK:callback"
    }
  )pb");
}

// Any failure in Initialize comes back from here before the graph starts, and that includes errors
// from GetContract. Sources are always closed and waited on, even after a failed feed, so the
// graph has stopped before it is destroyed. The first error in the order feed, close, run is
// returned.
absl::Status RunGraph(const std::string& config_text) {
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("unparsable test configuration");
  }
  CalculatorGraph graph;
  absl::Status status =
      graph.Initialize(std::move(config), {{"last", MakePacket<int>(99)}});
  if (!status.ok()) return status;
  status = graph.StartRun({});
  if (!status.ok()) return status;
  // Feeds the ints 1, 2, 3 at timestamps 1, 2, 3 and stops at the first failed add.
  for (int i = 1; i <= 3 && status.ok(); ++i) {
    status = graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i)));
  }
  absl::Status close_status = graph.CloseAllPacketSources();
  absl::Status done_status = graph.WaitUntilDone();
  if (!status.ok()) return status;
  if (!close_status.ok()) return close_status;
  return done_status;
}

// Only 99 at PostStream is accepted, so none of the packets 1..3 fed on "in" may be what remains
// in the target.
TEST(CallbackPacketCalculatorTest, PostStreamPacketKeepsOnlyThePostStreamOne) {
  Packet target;
  CallbackTargetRegistration registration(&target);
  ASSERT_TRUE(
      RunGraph(Config("POST_STREAM_PACKET", registration.PointerText())).ok());
  ASSERT_FALSE(target.IsEmpty());
  EXPECT_EQ(target.Get<int>(), 99);
  EXPECT_EQ(target.Timestamp(), Timestamp::PostStream());
}

// The four values come from "in" (1, 2, 3) and from the side packet "last" (99) through the post
// sink.
TEST(CallbackPacketCalculatorTest, VectorPacketCollectsEveryPacket) {
  std::vector<Packet> target;
  CallbackTargetRegistration registration(&target);
  ASSERT_TRUE(RunGraph(Config("VECTOR_PACKET", registration.PointerText())).ok());
  // The two sinks run concurrently; only the content is fixed.
  std::multiset<int> values;
  for (const Packet& packet : target) values.insert(packet.Get<int>());
  EXPECT_EQ(values, (std::multiset<int>{1, 2, 3, 99}));
}

// The "UNKNOWN" type fails in GetContract while contracts are filled. The other cases pass the
// contract and are rejected when Open builds the callback from the pointer text. A vector
// registered here but asked for as POST_STREAM_PACKET is refused, so the registered target type
// must match the option.
TEST(CallbackPacketCalculatorTest, RejectsBadOptions) {
  std::vector<Packet> vector;
  CallbackTargetRegistration registration(&vector);
  std::vector<Packet> unregistered;
  // The registration is a temporary destroyed at the end of this statement; only its pointer text
  // outlives it.
  const std::string unregistered_text =
      CallbackTargetRegistration(&unregistered).PointerText();
  struct Case {
    const char* label;
    std::string type;
    std::string pointer;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown type, while filling contracts", "UNKNOWN",
            registration.PointerText(), "Invalid type of callback to produce."},
           {"not a pointer", "VECTOR_PACKET", "here",
            "Stored pointer value in options is invalid."},
           {"unregistered address", "VECTOR_PACKET", unregistered_text,
            "is not a callback target that this library registered."},
           {"registered as the other type", "POST_STREAM_PACKET",
            registration.PointerText(),
            "is not a callback target that this library registered."},
       }) {
    SCOPED_TRACE(c.label);
    absl::Status status = RunGraph(Config(c.type, c.pointer));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
  }
  // No case reaches a sink, so the registered vector must stay untouched.
  EXPECT_TRUE(vector.empty());
}

}  // namespace
}  // namespace orvanta
