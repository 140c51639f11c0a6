/*
 * Exercises the presentation-timestamp input and `MakeGraphInputProvider` directly. It calls
 * `GetPackets` and `GetGraphInput` with hand-built timestamps and packet maps, without running any
 * graph.
 */
#include "effect/internal/graph_input.h"

#include <map>
#include <memory>
#include <string>

#include "effect/internal/presentation_timestamp_input.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using orvanta::Timestamp;

TEST(PresentationTimestampInputTest, SendsTheSuppliedTimestampAtTheTick) {
  auto input = MakePresentationTimestampGraphInputForEffectProtoEffect("pts");
  GraphInputPackets packets;
  // An earlier input of the same tick wrote the stream: it is replaced.
  packets["pts"] = orvanta::MakePacket<int>(0).At(Timestamp(7));
  // A stream written by another input earlier in the same tick must survive this input's write.
  packets["other"] = orvanta::MakePacket<int>(1).At(Timestamp(7));
  ASSERT_TRUE(input
                  ->GetPackets(Timestamp(7),
                               PresentationTimestamps(
                                   std::optional<Timestamp>(Timestamp(1234))),
                               &packets)
                  .ok());
  // Two entries means "pts" was overwritten in place and "other" was kept.
  ASSERT_EQ(packets.size(), 2u);
  // The packet sits at the tick timestamp 7, while its payload is the supplied presentation
  // timestamp 1234; the two are kept apart.
  EXPECT_EQ(packets["pts"].Timestamp(), Timestamp(7));
  EXPECT_EQ(packets["pts"].Get<Timestamp>(), Timestamp(1234));
  EXPECT_EQ(packets["other"].Get<int>(), 1);
  // Recording changes nothing for this input.
  input->PrepareInputToStartRecording();
  input->PrepareInputToStopRecording();
}

TEST(PresentationTimestampInputTest, FailsWithoutASingleSuppliedTimestamp) {
  auto input = MakePresentationTimestampGraphInputForEffectProtoEffect("pts");
  GraphInputPackets packets;

  // An empty optional means the caller supplied no timestamp, which is reported as an internal
  // error.
  absl::Status none = input->GetPackets(
      Timestamp(7), PresentationTimestamps(std::optional<Timestamp>()),
      &packets);
  EXPECT_EQ(none.code(), absl::StatusCode::kInternal);
  // The message carries the failing check's expression in the middle and the stream name near the
  // end.
  EXPECT_THAT(std::string(none.message()),
              ::testing::AllOf(
                  HasSubstr(") timestamp_optional->has_value() "),
                  EndsWith("Presentation timestamp requested for stream: pts "
                           "but none was provided")));

  // The per-stream map form is refused even when it holds an entry for this very stream.
  absl::Status multistream = input->GetPackets(
      Timestamp(7),
      PresentationTimestamps(
          std::map<std::string, Timestamp>{{"pts", Timestamp(1)}}),
      &packets);
  EXPECT_EQ(multistream,
            absl::InternalError(
                "Incompatible multistream presenation timestamp data supplied"));
  // Neither failed call wrote anything, not even a partial entry.
  EXPECT_TRUE(packets.empty());
}

// Stamps its constructor argument into the "count" packet, so a test can tell which factory call
// built a given input.
class CountingInput : public GraphInput {
 public:
  explicit CountingInput(int id) : id_(id) {}
  absl::Status GetPackets(const Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    (*output)["count"] = orvanta::MakePacket<int>(id_).At(timestamp);
    return absl::OkStatus();
  }

 private:
  const int id_;
};

TEST(MakeGraphInputProviderTest, NoSidePacketsAndAFreshInputEachTime) {
  int made = 0;
  auto provider = MakeGraphInputProvider(
      [&made] { return std::make_unique<CountingInput>(++made); });

  std::map<std::string, orvanta::Packet> side_packets = {
      {"kept", orvanta::MakePacket<int>(1)}};
  // Asks for "kept" and "x"; the provider neither adds "x" nor removes the existing "kept".
  ASSERT_TRUE(provider
                  ->GetSidePackets({"kept", "x"}, RuntimeSuppliedValues(),
                                   std::nullopt, &side_packets)
                  .ok());
  EXPECT_EQ(side_packets.size(), 1u);

  // The two calls differ in frame source and pass null managers and effect; the provider ignores
  // all of them.
  auto first = provider->GetGraphInput({}, RuntimeSuppliedValues(),
                                       InputFrameSource{3}, nullptr, nullptr,
                                       nullptr);
  auto second = provider->GetGraphInput({}, RuntimeSuppliedValues(),
                                        std::nullopt, nullptr, nullptr,
                                        nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(made, 2);
  EXPECT_NE(first->get(), second->get());
  GraphInputPackets packets;
  // The empty optional converts implicitly to `PresentationTimestamps`.
  ASSERT_TRUE((*second)
                  ->GetPackets(Timestamp(5), std::optional<Timestamp>(),
                               &packets)
                  .ok());
  // Id 2 shows this input came from the second factory call.
  EXPECT_EQ(packets["count"].Get<int>(), 2);
}

}  // namespace
}  // namespace ombrix::effect::internal
