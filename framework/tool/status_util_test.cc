/*
 * Tests how CombinedStatus picks its code and message and which failures it lists in the payload,
 * and how SetComponentStatuses replaces or skips that payload. Also covers the prefix and stop
 * helpers and checks that StatusList survives text and binary round trips. ListOf reads the
 * payload back and yields an empty list when none is attached.
 */
#include "framework/tool/status_util.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "framework/tool/status_list.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

StatusList ListOf(const absl::Status& status) {
  StatusList list;
  absl::optional<absl::Cord> payload = status.GetPayload(kStatusListUrl);
  if (payload.has_value()) {
    // A parse failure is recorded on the running test; the caller still gets a list and goes on.
    EXPECT_TRUE(list.ParseFromString(std::string(*payload)));
  }
  return list;
}

TEST(CombinedStatusTest, NoFailureIsOk) {
  for (const std::vector<absl::Status>& statuses :
       {std::vector<absl::Status>{},
        std::vector<absl::Status>{absl::OkStatus(), absl::OkStatus()}}) {
    absl::Status combined = CombinedStatus("c", statuses);
    EXPECT_TRUE(combined.ok());
    EXPECT_FALSE(combined.GetPayload(kStatusListUrl).has_value());
  }
}

TEST(CombinedStatusTest, CodeMessageAndComponents) {
  struct Case {
    std::vector<absl::Status> statuses;
    absl::StatusCode code;
    std::string message;
    int components;
  };
  // The cases trace the code rule: equal codes are kept, and any disagreement gives UNKNOWN even
  // when the first and last codes agree. OK entries add neither a message nor a component.
  for (const Case& c : std::vector<Case>{
           {{absl::InvalidArgumentError("m1"), absl::OkStatus(),
             absl::InvalidArgumentError("m2")},
            absl::StatusCode::kInvalidArgument, "c\nm1\nm2", 2},
           {{absl::InvalidArgumentError("m1"), absl::NotFoundError("m2")},
            absl::StatusCode::kUnknown, "c\nm1\nm2", 2},
           {{absl::NotFoundError("m1"), absl::InvalidArgumentError("m2"),
             absl::NotFoundError("m3")},
            absl::StatusCode::kUnknown, "c\nm1\nm2\nm3", 3},
           {{absl::OkStatus(), absl::AbortedError("m")},
            absl::StatusCode::kAborted, "c\nm", 1},
           // Raw codes outside the canonical range count as UNKNOWN.
           {{absl::Status(static_cast<absl::StatusCode>(42), "m")},
            absl::StatusCode::kUnknown, "c\nm", 1},
       }) {
    SCOPED_TRACE(c.message);
    absl::Status combined = CombinedStatus("c", c.statuses);
    EXPECT_EQ(combined.code(), c.code);
    EXPECT_EQ(combined.message(), c.message);
    // The component count follows the failures only, not the number of inputs.
    EXPECT_EQ(ListOf(combined).status_size(), c.components);
  }
}

TEST(CombinedStatusTest, ComponentsKeepCodeMessageAndPayloads) {
  absl::Status first = absl::InvalidArgumentError("m1");
  first.SetPayload("test/key", absl::Cord("v"));
  // `first` carries its own payload, to check that a component keeps its details inside the list.
  absl::Status combined = CombinedStatus(
      "c", {first, absl::OkStatus(), absl::NotFoundError("m2")});
  StatusList list = ListOf(combined);
  ASSERT_EQ(list.status_size(), 2);
  // 3 and 5 are the numeric canonical codes of INVALID_ARGUMENT and NOT_FOUND. The OK input
  // between them is skipped, so NOT_FOUND lands at index 1.
  EXPECT_EQ(list.status(0).code(), 3);
  EXPECT_EQ(list.status(0).message(), "m1");
  ASSERT_EQ(list.status(0).details_size(), 1);
  EXPECT_EQ(list.status(0).details(0).type_url(), "test/key");
  EXPECT_EQ(list.status(0).details(0).value(), "v");
  EXPECT_EQ(list.status(1).code(), 5);
  EXPECT_EQ(list.status(1).message(), "m2");
  // The combined status carries only the list, not the components' payloads.
  EXPECT_FALSE(combined.GetPayload("test/key").has_value());
}

TEST(SetComponentStatusesTest, AttachesOnlyToFailuresWithFailedComponents) {
  absl::Status ok = absl::OkStatus();
  // An OK target gets no payload even though a component failed.
  SetComponentStatuses(&ok, {absl::InternalError("x")});
  EXPECT_EQ(ok, absl::OkStatus());

  absl::Status target = absl::InternalError("t");
  SetComponentStatuses(&target, {absl::OkStatus()});
  EXPECT_FALSE(target.GetPayload(kStatusListUrl).has_value());

  // The second call's payload replaces the first, so only the DATA_LOSS entry remains.
  SetComponentStatuses(&target, {absl::AbortedError("a"), absl::CancelledError("b")});
  SetComponentStatuses(&target, {absl::DataLossError("d")});
  StatusList list = ListOf(target);
  ASSERT_EQ(list.status_size(), 1);
  EXPECT_EQ(list.status(0).message(), "d");
}

TEST(AddStatusPrefixTest, PrefixesMessageKeepsCodeDropsPayloads) {
  absl::Status status = absl::InternalError("m");
  status.SetPayload("test/key", absl::Cord("v"));
  absl::Status prefixed = AddStatusPrefix("p: ", status);
  // Status equality compares payloads too, so this also checks that none was carried over.
  EXPECT_EQ(prefixed, absl::InternalError("p: m"));
  EXPECT_TRUE(AddStatusPrefix("p: ", absl::OkStatus()).ok());
}

TEST(StatusHelpersTest, StopInvalidAndFail) {
  EXPECT_EQ(StatusStop().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(StatusStop().message(), "orvanta::tool::StatusStop()");
  // Status equality includes the message, so an OUT_OF_RANGE status with other text is not the
  // stop status.
  EXPECT_NE(StatusStop(), absl::OutOfRangeError("other"));
  EXPECT_TRUE(IsStatusStop(StatusStop()));
  for (const absl::Status& other :
       {absl::OkStatus(), absl::OutOfRangeError("other"),
        absl::InternalError("orvanta::tool::StatusStop()")}) {
    EXPECT_FALSE(IsStatusStop(other)) << other;
  }
  EXPECT_EQ(StatusInvalid("m"), absl::InvalidArgumentError("m"));
  EXPECT_EQ(StatusFail("m"), absl::UnknownError("m"));
}

TEST(StatusListTest, RoundTripsTextAndBinary) {
  StatusList list;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "status { code: 3 message: \"m\" details { type_url: \"t\" value: "
      "\"\\000\" } } status { }",
      &list));
  StatusList parsed;
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(list, parsed));
  EXPECT_EQ(parsed.status_size(), 2);
  // The payload key in the header ends with this full name.
  EXPECT_EQ(StatusList::descriptor()->full_name(), "orvanta.StatusList");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
