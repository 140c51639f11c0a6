/*
 * Runs TweenCalculator in a one-node graph and checks its outputs. Tween builds the graph text
 * with TweenGraph, sends each (microseconds, value) pair as a float packet at that timestamp, and
 * collects the OUTPUT values in order. The cases cover easing on packet timestamps, time read from
 * a CLOCK side packet, and animation times that Open refuses.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/deps/clock.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gtest/gtest.h"

namespace lumora {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::RunGraphForTest;
using ::orvanta::Timestamp;

// Config text for a one-node graph; `extra_lines` go inside the node before its options, for
// example an input_side_packet line.
std::string TweenGraph(const std::string& options,
                       const std::string& extra_lines = "") {
  return absl::StrCat(R"(
    input_stream: "in"
    node {
      calculator: "TweenCalculator"
      input_stream: "INPUT:in"
      output_stream: "OUTPUT:out"
      )",
                      extra_lines, R"(
      options { [kavemi.TweenCalculatorOptions.ext] { )",
                      options, R"( } }
    })");
}

// (microseconds, value) inputs; the outputs' values.
absl::StatusOr<std::vector<float>> Tween(
    const std::string& options,
    const std::vector<std::pair<int64_t, float>>& inputs,
    const std::map<std::string, Packet>& side_packets = {},
    const std::string& extra_lines = "") {
  std::vector<Packet> packets;
  for (const auto& [t, v] : inputs) {
    // Each value is sent at its given timestamp in microseconds, which the calculator reads when
    // use_packet_timestamp is set.
    packets.push_back(MakePacket<float>(v).At(Timestamp(t)));
  }
  auto out = RunGraphForTest(TweenGraph(options, extra_lines),
                             {{"in", packets}}, {"out"}, side_packets);
  if (!out.ok()) return out.status();
  std::vector<float> values;
  for (const Packet& p : (*out)["out"]) values.push_back(p.Get<float>());
  return values;
}

constexpr char kOneSecondOnTimestamps[] =
    "animation_time { seconds: 1 } use_packet_timestamp: true";

TEST(TweenCalculatorTest, GlidesOnPacketTimestamps) {
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::pair<int64_t, float>> inputs;
    std::vector<float> expected;
  };
  // The first input of each run comes out unchanged, because the tween starts out already ended;
  // with a zero animation time, a new target is reached in the same call.
  for (const Case& c : std::vector<Case>{
           {"first packet", kOneSecondOnTimestamps, {{0, 0.3f}}, {0.3f}},
           // The tween starts at 0.25 s from 0; t is 0, 0.25, 0.75 and 1,
           // and at 1.5 s the input equals the output and passes through.
           {"smoothstep",
            kOneSecondOnTimestamps,
            {{0, 0.0f},
             {250000, 1.0f},
             {500000, 1.0f},
             {1000000, 1.0f},
             {1250000, 1.0f},
             {1500000, 1.0f}},
            {0.0f, 0.0f, 0.15625f, 0.84375f, 1.0f, 1.0f}},
           // A new target at 1.75 s restarts from the output 0.5 with the
           // full second: halfway, at 2.25 s, it is 0.25.
           {"restart",
            kOneSecondOnTimestamps,
            {{0, 0.0f},
             {1000000, 1.0f},
             {1500000, 1.0f},
             {1750000, 0.0f},
             {2250000, 0.0f}},
            {0.0f, 0.0f, 0.5f, 0.5f, 0.25f}},
           // Within the margins of the output: out at once, no tween.
           {"equal to the output",
            kOneSecondOnTimestamps,
            {{0, 1.0f}, {100000, 1.0000025f}, {200000, 1.0f}},
            {1.0f, 1.0000025f, 1.0f}},
           {"zero animation time",
            "animation_time { seconds: 0 } use_packet_timestamp: true",
            {{0, 0.0f}, {1000000, 1.0f}, {1000001, 1.0f}},
            {0.0f, 1.0f, 1.0f}},
           // Unset: half a second.
           {"default animation time",
            "use_packet_timestamp: true",
            {{0, 0.0f}, {1000000, 1.0f}, {1250000, 1.0f}, {1500000, 1.0f}},
            {0.0f, 0.0f, 0.5f, 1.0f}},
       }) {
    SCOPED_TRACE(c.name);
    auto out = Tween(c.options, c.inputs);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), c.expected.size());
    for (size_t i = 0; i < out->size(); ++i) {
      // The tolerance is four units in the last place, so 1.0000025 is told apart from 1.0, and
      // that case checks that the input passes through exactly.
      EXPECT_FLOAT_EQ((*out)[i], c.expected[i]) << i;
    }
  }
}

// Steps 250 ms at every reading, whatever the packets' timestamps.
class SteppingClock : public orvanta::Clock {
 public:
  // Each call advances 250 ms before returning, so the n-th reading is 1000 s plus n quarter
  // seconds; the mutex keeps readings from different threads apart.
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    now_ += absl::Milliseconds(250);
    return now_;
  }
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}

 private:
  absl::Mutex mu_;
  absl::Time now_ = absl::FromUnixSeconds(1000);
};

// Packets at 1 to 4 µs would give t near zero, so the clock must be in use. Each Process reads it
// once: the second input starts the tween at 1000.5 s, and readings at 1000.75 s and 1001 s give t
// = 0.25 and 0.5, that is 0.15625 and 0.5.
TEST(TweenCalculatorTest, ReadsTheClockSidePacket) {
  auto out = Tween("animation_time { seconds: 1 }",
                   {{1, 0.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}},
                   {{"clock", MakePacket<std::shared_ptr<orvanta::Clock>>(
                                  std::make_shared<SteppingClock>())}},
                   R"(input_side_packet: "CLOCK:clock")");
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_FLOAT_EQ((*out)[0], 0.0f);
  EXPECT_FLOAT_EQ((*out)[1], 0.0f);
  EXPECT_FLOAT_EQ((*out)[2], 0.15625f);
  EXPECT_FLOAT_EQ((*out)[3], 0.5f);
}

// Open refuses each option with InvalidArgument: the first three while decoding the duration, the
// last at the negative check; only part of each message is matched.
TEST(TweenCalculatorTest, RefusesBadAnimationTimes) {
  struct Case {
    std::string options;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"animation_time { seconds: 315576000001 }", "seconds="},
           {"animation_time { nanos: 1000000000 }", "nanos="},
           {"animation_time { seconds: 1 nanos: -1 }", "sign mismatch"},
           {"animation_time { seconds: -1 }", "must not be negative"},
       }) {
    SCOPED_TRACE(c.options);
    // The graph fails to open, so this single input is never processed.
    auto out = Tween(c.options, {{0, 1.0f}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument)
        << out.status();
    EXPECT_TRUE(absl::StrContains(out.status().message(), c.message))
        << out.status();
  }
}

}  // namespace
}  // namespace lumora
