/*
 * Runs PacketThinnerCalculator in graphs built from an options string and optional side-packet
 * lines. Each packet's value equals its timestamp, so every output shows where it was stamped and
 * which input it came from. One table covers ASYNC and SYNC thinning with start and end times.
 * Other tests cover the PERIOD and OPTIONS side packets, refused configurations, and the output
 * header's frame rate, which a helper node reads back as a packet.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/packet_thinner_calculator.pb.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/calculator_graph.h"
#include "framework/formats/video_stream_header.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Sends the frame rate of its input's video header (-1: no header) at each
// packet, so tests can read the header the thinner set.
class TestFrameRateCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).Set<double>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& header = cc->Inputs().Get("", 0).Header();
    // The header is read with Get<VideoHeader> and no type check, so any header that reaches this
    // node has to be a VideoHeader.
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<double>(
            header.IsEmpty() ? -1.0 : header.Get<VideoHeader>().frame_rate)
            .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(TestFrameRateCalculator);

kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  // A parse failure is reported through EXPECT_TRUE, and the config is returned anyway.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// side_packets holds raw node lines, such as input_side_packet entries, placed before the options
// block.
std::string Config(const std::string& options,
                   const std::string& side_packets = "") {
  return absl::StrCat(R"(
    input_stream: "in"
    node {
      calculator: "PacketThinnerCalculator"
      input_stream: "in"
      output_stream: "out"
      )",
                      side_packets, R"(
      options { [kavemi.PacketThinnerCalculatorOptions.ext] { )",
                      options, R"( } }
    })");
}

// Each packet carries its own input timestamp; the result is
// "output timestamp:input timestamp" per output packet.
absl::StatusOr<std::vector<std::string>> Thin(
    const std::string& options, const std::vector<int64_t>& timestamps,
    const std::map<std::string, Packet>& side_packets = {},
    const std::string& side_packet_lines = "") {
  std::vector<Packet> inputs;
  for (int64_t t : timestamps) {
    // The value equals the timestamp, so "out:in" in the result shows both where a packet was
    // stamped and which input it was.
    inputs.push_back(MakePacket<int64_t>(t).At(Timestamp(t)));
  }
  auto result = RunGraphForTest(Config(options, side_packet_lines),
                                {{"in", inputs}}, {"out"}, side_packets);
  if (!result.ok()) return result.status();
  std::vector<std::string> out;
  for (const Packet& p : (*result)["out"]) {
    out.push_back(absl::StrCat(p.Timestamp().Value(), ":", p.Get<int64_t>()));
  }
  return out;
}

using Strings = std::vector<std::string>;

// With period 100, ASYNC passes 0 and opens again at 100, then passes 100, and then 210 because
// 150 is below 200. SYNC holds 10 at grid 0 and keeps it over 40 (distance 10 against 40). It
// sends 10 when 60 maps to 100, then holds 90 over 60 and sends it when 160 maps to 200. It swaps
// 160 for 240 on the tie, and Close sends 240 at 200.
TEST(PacketThinnerCalculatorTest, ThinsAsTheModeSays) {
  struct Case {
    const char* name;
    std::string options;
    std::vector<int64_t> timestamps;
    Strings expected;
  };
  // Shared by the two SYNC cases that differ only in sync_output_timestamps.
  const std::vector<int64_t> sync_input = {10, 40, 60, 90, 160, 240};
  for (const Case& c : std::vector<Case>{
           {"async",
            "thinner_type: ASYNC period: 100",
            {0, 50, 100, 150, 210, 250},
            {"0:0", "100:100", "210:210"}},
           {"async start time",
            "period: 100 start_time: 1000",
            {900, 999, 1000, 1050},
            {"1000:1000"}},
           {"async end time closes the output",
            "period: 1 end_time: 500",
            {100, 499, 500, 501, 700},
            {"100:100", "499:499"}},
           // 160 and 240 are equally far from 200: the newer one wins.
           {"sync",
            "thinner_type: SYNC period: 100",
            sync_input,
            {"0:10", "100:90", "200:240"}},
           {"sync own timestamps",
            "thinner_type: SYNC period: 100 sync_output_timestamps: false",
            sync_input,
            {"10:10", "90:90", "240:240"}},
           {"sync 50 goes to 100",
            "thinner_type: SYNC period: 100",
            {50},
            {"100:50"}},
           {"sync 49 goes to 0",
            "thinner_type: SYNC period: 100",
            {49},
            {"0:49"}},
           {"sync period 5",
            "thinner_type: SYNC period: 5",
            {2, 3},
            {"0:2", "5:3"}},
           {"sync drops negatives",
            "thinner_type: SYNC period: 100",
            {-50, -1, 20},
            {"0:20"}},
           // The held packet's grid point (200) is before the end time: it
           // goes out before the output closes.
           {"sync end time sends held",
            "thinner_type: SYNC period: 100 "
            "end_time: 250",
            {10, 90, 160, 250, 260},
            {"0:10", "100:90", "200:160"}},
           // Grid point 200 is past the end time 180: dropped, no error.
           {"sync end time drops late held",
            "thinner_type: SYNC period: 100 end_time: 180",
            {10, 160, 180},
            {"0:10"}},
           {"sync end time own timestamps",
            "thinner_type: SYNC period: 100 end_time: 180 "
            "sync_output_timestamps: false",
            {10, 160, 180},
            {"10:10", "160:160"}},
           // Far from the start the grid arithmetic leaves 64 bits.
           {"sync far from start",
            "thinner_type: SYNC period: 3 start_time: -9000000000000000000",
            {9000000000000000000},
            {"9000000000000000000:9000000000000000000"}},
       }) {
    SCOPED_TRACE(c.name);
    // With period 5, period / 2 is 2, so 2 maps to 0 and 3 maps to 5. In the far case, now minus
    // start is 1.8e19, beyond int64. x = 1.8e19 + 1 leaves remainder 1 mod 3, so the grid point is
    // 9e18 itself.
    auto out = Thin(c.options, c.timestamps);
    ASSERT_TRUE(out.ok()) << out.status();
    // With end_time 250, input 250 flushes 160 at grid 200 before the output closes. With end_time
    // 180 that grid point is past the end, so 160 is dropped. With own timestamps, 160 is before
    // 180 and goes out.
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(PacketThinnerCalculatorTest, SidePacketsOverrideTheOptions) {
  // "PERIOD" replaces the option's period.
  auto out = Thin("period: 100", {0, 100, 200, 300, 400},
                  {{"period", MakePacket<int64_t>(200)}},
                  R"(input_side_packet: "PERIOD:period")");
  // PERIOD 200 puts 100 and 300 before the next allowed timestamp, which leaves 0, 200 and 400.
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, (Strings{"0:0", "200:200", "400:400"}));

  // "OPTIONS" merges over the node's options: its period wins, the node's
  // SYNC mode stays (with period 100, 90 would pass at 100).
  kavemi::CalculatorOptions options;
  options.MutableExtension(kavemi::PacketThinnerCalculatorOptions::ext)
      ->set_period(200);
  out = Thin("thinner_type: SYNC period: 100", {10, 90, 160},
             {{"options", MakePacket<kavemi::CalculatorOptions>(options)}},
             R"(input_side_packet: "OPTIONS:options")");
  // With period 200 from OPTIONS, 10 and 90 both map to grid 0 and 10 is nearer. So 10 goes out at
  // 0 when 160 maps to 200, and Close sends 160 at 200.
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, (Strings{"0:10", "200:160"}));
}

TEST(PacketThinnerCalculatorTest, RefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::string options;
    const char* message;
  };
  // In the SYNC case with no start_time, the start is 0, which is not before end_time -10. The
  // reserved end time fails the range check in ConfiguredTimestamp, the only source of that
  // message.
  for (const Case& c : std::vector<Case>{
           {"period 0", "period: 0", "Specified period must be positive."},
           {"negative period", "period: -5",
            "Specified period must be positive."},
           {"start at end", "start_time: 100 end_time: 100",
            "start_time must be earlier than end_time"},
           {"start after end", "thinner_type: SYNC end_time: -10",
            "start_time must be earlier than end_time"},
           {"reserved end time", "end_time: 9223372036854775804",
            "reserved timestamp"},
       }) {
    SCOPED_TRACE(c.name);
    // Every failure here comes from Open, so the single input packet plays no part.
    auto out = Thin(c.options, {0});
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(absl::StrContains(out.status().message(), c.message))
        << out.status();
  }
}

// The frame rate of the thinner's output header for an input header.
absl::StatusOr<double> ThinnedFrameRate(
    const std::string& options, const Packet& header,
    const std::map<std::string, Packet>& side_packets = {},
    const std::string& side_packet_lines = "") {
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(
      ParseConfig(absl::StrCat(Config(options, side_packet_lines), R"(
        node {
          calculator: "TestFrameRateCalculator"
          input_stream: "out"
          output_stream: "rate"
        })")),
      side_packets);
  if (!status.ok()) return status;
  // -2 stays if no rate packet arrives. It differs from the -1 that means no header.
  double rate = -2;
  status = graph.ObserveOutputStream("rate", [&rate](const Packet& p) {
    rate = p.Get<double>();
    return absl::OkStatus();
  });
  if (!status.ok()) return status;
  // The header goes in as the in stream's header, which the thinner reads in Open.
  status = graph.StartRun({}, {{"in", header}});
  if (status.ok()) {
    status = graph.AddPacketToInputStream(
        "in", MakePacket<int64_t>(0).At(Timestamp(0)));
  }
  // Closing and waiting run even after a failure so that the graph ends. An error from starting or
  // feeding is returned before one from the run.
  graph.CloseAllPacketSources().IgnoreError();
  absl::Status done = graph.WaitUntilDone();
  if (!status.ok()) return status;
  if (!done.ok()) return done;
  return rate;
}

TEST(PacketThinnerCalculatorTest, RewritesTheFrameRate) {
  VideoHeader video;
  video.width = 640;
  video.height = 480;
  video.frame_rate = 30;
  const Packet header = MakePacket<VideoHeader>(video);
  struct Case {
    std::string options;
    double expected;
  };
  // Seconds() makes 100000 into 0.1 s here, so ASYNC gives 30 / ceil(3) = 10 and SYNC gives
  // min(30, 10) = 10. 40000 is 0.04 s, which gives min(30, 25) = 25 for SYNC.
  for (const Case& c : std::vector<Case>{
           {"thinner_type: ASYNC period: 100000", 10},
           {"thinner_type: SYNC period: 100000", 10},
           {"thinner_type: ASYNC period: 40000", 15},  // 30 / ceil(1.2)
           {"thinner_type: SYNC period: 40000", 25},
           {"period: 40000", 30},  // update_frame_rate off: unchanged
       }) {
    SCOPED_TRACE(c.options);
    // Only the case that expects 30 runs without update_frame_rate, so its input header passes
    // through unchanged.
    const bool update = c.expected != 30;
    auto rate = ThinnedFrameRate(
        absl::StrCat(c.options, update ? " update_frame_rate: true" : ""),
        header);
    ASSERT_TRUE(rate.ok()) << rate.status();
    EXPECT_DOUBLE_EQ(*rate, c.expected);
  }

  // The rate of the period in force: "PERIOD" 200000 over the option's
  // 100000 gives 30 / ceil(6).
  auto rate = ThinnedFrameRate("period: 100000 update_frame_rate: true", header,
                               {{"period", MakePacket<int64_t>(200000)}},
                               R"(input_side_packet: "PERIOD:period")");
  ASSERT_TRUE(rate.ok()) << rate.status();
  EXPECT_DOUBLE_EQ(*rate, 5);

  // A header that is not a video header: an error, not a crash.
  rate = ThinnedFrameRate("update_frame_rate: true", MakePacket<int>(3));
  // GetAs<VideoHeader> in Open turns the type mismatch into an InvalidArgument status, so the run
  // fails with that message.
  ASSERT_FALSE(rate.ok());
  EXPECT_TRUE(
      absl::StrContains(rate.status().message(), "Packet::Get() failed: "))
      << rate.status();
}

}  // namespace
}  // namespace orvanta
