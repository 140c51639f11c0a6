/*
 * Checks that CreateStatusWithPayload keeps the given code and message and stores the support
 * status as its decimal number. It also checks that an OK code yields a bare OK status with no
 * message and no payload.
 */
#include "image_search/task/common/tflite_support_status.h"

#include "gtest/gtest.h"

namespace tflite::support {
namespace {

TEST(CreateStatusWithPayloadTest, CarriesTheSupportStatusAsDecimalText) {
  const absl::Status status =
      CreateStatusWithPayload(absl::StatusCode::kUnknown, "backend failed",
                              TfLiteSupportStatus::kImageProcessingBackendError);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "backend failed");
  // kImageProcessingBackendError is 502 in the enum, and it is stored as text rather than as
  // binary.
  EXPECT_EQ(status.GetPayload(kTfLiteSupportPayload), absl::Cord("502"));
}

TEST(CreateStatusWithPayloadTest, OkDropsMessageAndPayload) {
  const absl::Status status = CreateStatusWithPayload(
      absl::StatusCode::kOk, "ignored", TfLiteSupportStatus::kError);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.message(), "");
  EXPECT_FALSE(status.GetPayload(kTfLiteSupportPayload).has_value());
}

}  // namespace
}  // namespace tflite::support
