// Profile and trace messages as profile files store them.

#include <string>

#include "framework/calculator_profile.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "research/kavemi/framework/calculator_profile.pb.h"

namespace kavemi {
namespace {

using ::google::protobuf::util::MessageDifferencer;

// Uses EXPECT rather than ASSERT, so a parse failure reports the text and still returns the partly
// filled message.
template <typename T>
T ParseText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

// `count` (field 4 of TimeHistogram) holding 7 and 300, packed or one tag
// per element.
std::string HistogramCounts(bool packed) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  if (packed) {
    // Field 4 shifted left by 3, ORed with wire type 2 (length-delimited), gives tag 34. A packed
    // repeated field uses that wire type.
    out.WriteTag((4 << 3) | 2);
    out.WriteVarint32(1 + 2);  // 7 takes one byte, 300 two
    out.WriteVarint64(7);
    out.WriteVarint64(300);
  } else {
    for (uint64_t value : {7, 300}) {
      // Wire type 0 (varint), which gives tag 32, written once per element.
      out.WriteTag(4 << 3);
      out.WriteVarint64(value);
    }
  }
  // Flushes the coded stream's buffer into `bytes` before it is returned.
  out.Trim();
  return bytes;
}

TEST(CalculatorProfileTest, ProfileRoundTripsWithUnknownFieldsAndPacketId) {
  GraphProfile profile = ParseText<GraphProfile>(R"pb(
    graph_trace {
      base_time: 1700000000000000
      base_timestamp: 100
      calculator_name: "scaler"
      stream_name: ""
      stream_name: "frames"
      calculator_trace {
        node_id: 0
        input_timestamp: 0
        event_type: PROCESS
        start_time: 10
        finish_time: 25
        input_trace { finish_time: 10 packet_timestamp: 0 stream_id: 1
                      packet_id: 77 event_data: 3 }
        thread_id: 2
      }
    }
    calculator_profiles {
      name: "scaler"
      open_runtime: 5
      process_runtime { total: 40 interval_size_usec: 10 num_intervals: 2
                        count: 1 count: 3 }
      input_stream_profiles { name: "frames" back_edge: true
                              latency { total: 4 } }
    }
    config { node { calculator: "ScaleCalculator" } }
  )pb");
  // Overwritten below, once unknown fields have been added.
  std::string bytes = profile.SerializeAsString();
  // A field of a newer writer, inside a nested message and at the top.
  GraphTrace::StreamTrace with_unknown;
  // Bytes appended after a complete message are parsed as an unknown field of that message and
  // kept.
  ASSERT_TRUE(with_unknown.ParseFromString(
      profile.graph_trace(0).calculator_trace(0).input_trace(0)
          .SerializeAsString() +
      std::string("\xa0\x06\x2a", 3)));  // field 100, varint 42
  *profile.mutable_graph_trace(0)
       ->mutable_calculator_trace(0)
       ->mutable_input_trace(0) = with_unknown;
  // The suffix goes after the whole profile, so it becomes an unknown field of GraphProfile
  // itself.
  bytes = profile.SerializeAsString() + std::string("\xa8\x06\x01", 3);

  GraphProfile parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // The deprecated field is read through reflection, as outside tools do.
  const GraphTrace::StreamTrace& input =
      parsed.graph_trace(0).calculator_trace(0).input_trace(0);
  EXPECT_EQ(input.GetReflection()->GetInt64(
                input, input.GetDescriptor()->FindFieldByName("packet_id")),
            77);
  // The nested unknown field survived inside the nested message, and the top-level one stayed on
  // the outer message.
  EXPECT_EQ(input.GetReflection()->GetUnknownFields(input).field_count(), 1);
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 1);
  // Reserialising gives the input bytes back exactly, so neither unknown field was dropped or
  // moved.
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  EXPECT_TRUE(parsed.IsInitialized());
  EXPECT_TRUE(MessageDifferencer::Equals(parsed.config(), profile.config()));
}

TEST(CalculatorProfileTest, HistogramCountsParseBothEncodingsAndWriteUnpacked) {
  TimeHistogram unpacked;
  TimeHistogram packed;
  ASSERT_TRUE(unpacked.ParseFromString(HistogramCounts(/*packed=*/false)));
  ASSERT_TRUE(packed.ParseFromString(HistogramCounts(/*packed=*/true)));
  // Both encodings parse to the same two values.
  for (const TimeHistogram* histogram : {&unpacked, &packed}) {
    ASSERT_EQ(histogram->count_size(), 2);
    EXPECT_EQ(histogram->count(0), 7);
    EXPECT_EQ(histogram->count(1), 300);
  }
  // After reading the packed form, the message writes one tag per element.
  EXPECT_EQ(packed.SerializeAsString(), HistogramCounts(/*packed=*/false));
}

TEST(CalculatorProfileTest, AbsentHistogramSettingsReadAsOneSecondBucket) {
  TimeHistogram histogram;
  ASSERT_TRUE(histogram.ParseFromString(HistogramCounts(/*packed=*/false)));
  // The fields are unset, yet their getters return the values checked below.
  EXPECT_FALSE(histogram.has_interval_size_usec());
  EXPECT_FALSE(histogram.has_num_intervals());
  EXPECT_EQ(histogram.interval_size_usec(), 1000000);
  EXPECT_EQ(histogram.num_intervals(), 1);
  EXPECT_EQ(histogram.total(), 0);
}

TEST(CalculatorProfileTest, EventTypesAndOldImportPath) {
  EXPECT_EQ(GraphTrace::EventType_MIN, GraphTrace::UNKNOWN);
  // Pins the enum's range and two of its values.
  EXPECT_EQ(GraphTrace::EventType_MAX, GraphTrace::TPU_TASK_INVOKE_ASYNC);
  EXPECT_EQ(GraphTrace::TPU_TASK_INVOKE_ASYNC, 20);
  EXPECT_EQ(GraphTrace::PACKET_QUEUED, 15);
  // The field is still readable, as the round-trip test shows, but it carries the deprecated
  // option.
  EXPECT_TRUE(GraphTrace::StreamTrace::descriptor()
                  ->FindFieldByName("packet_id")
                  ->options()
                  .deprecated());
  // The old path's file defines nothing and re-exports the profile schema.
  const google::protobuf::FileDescriptor* old_file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "research/kavemi/framework/calculator_profile.proto");
  ASSERT_NE(old_file, nullptr);
  EXPECT_EQ(old_file->message_type_count(), 0);
  ASSERT_EQ(old_file->public_dependency_count(), 1);
  // The single public import is the file that defines GraphProfile.
  EXPECT_EQ(old_file->public_dependency(0), GraphProfile::descriptor()->file());
}

}  // namespace
}  // namespace kavemi
