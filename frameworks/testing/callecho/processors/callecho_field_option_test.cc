/*
 * Checks the CallechoFieldOptions message through its generated accessors. The tests cover the
 * state field's default and its return after Clear, and the annotation oneof keeping only the last
 * action set while fields outside it survive when it is cleared. They also cover the message's use
 * as the processing extension of field options. Each test builds its own messages, so they share
 * no state.
 */
#include "frameworks/testing/callecho/processors/callecho_field_option.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "proto2/testing/extension_table.h"

namespace callecho {
namespace {

TEST(CallechoFieldOptionsTest, StateDefaultsToEnabledRemoveOverrides) {
  CallechoFieldOptions options;
  EXPECT_FALSE(options.has_state());
  EXPECT_EQ(options.state(), ROLLOUT_ENABLED_REMOVE_OVERRIDES);
  options.set_state(ROLLOUT_DISABLED_KEEP_OVERRIDES);
  // Clear drops the value just set, so state falls back to its default rather than to the last
  // value.
  options.Clear();
  EXPECT_EQ(options.state(), ROLLOUT_ENABLED_REMOVE_OVERRIDES);
}

TEST(CallechoFieldOptionsTest, OneActionAtATimeAndClearingKeepsTheRest) {
  CallechoFieldOptions options;
  options.set_clear_field(true);
  options.set_state(ROLLOUT_DISABLED_REMOVE_OVERRIDES);
  options.mutable_validation()->set_save_to_metadata(true);
  // Setting the regex action last replaces clear_field in the oneof, while state and validation
  // lie outside it.
  options.mutable_set_regex_to_value()->set_regex("[0-9]+");
  EXPECT_EQ(options.annotation_oneof_case(),
            CallechoFieldOptions::kSetRegexToValue);
  EXPECT_FALSE(options.has_clear_field());

  options.clear_annotation_oneof();
  EXPECT_EQ(options.annotation_oneof_case(),
            CallechoFieldOptions::ANNOTATION_ONEOF_NOT_SET);
  EXPECT_FALSE(options.has_set_regex_to_value());
  EXPECT_TRUE(options.has_state());
  EXPECT_EQ(options.state(), ROLLOUT_DISABLED_REMOVE_OVERRIDES);
  EXPECT_TRUE(options.validation().save_to_metadata());
}

TEST(CallechoFieldOptionsTest, IsTheProcessingOptionOfFields) {
  // The expected entry pairs FieldOptions with number 198108359, the full name callecho.processing
  // and a message type.
  orvanta::prototest::ExpectExtensionsByNumber(
      {{google::protobuf::FieldOptions::descriptor(), 198108359,
        "callecho.processing",
        google::protobuf::FieldDescriptor::TYPE_MESSAGE}});

  google::protobuf::FieldOptions field_options;
  field_options.MutableExtension(processing)->set_rewrite_time(NANOSECONDS);
  google::protobuf::FieldOptions parsed;
  // A serialize-and-parse round trip shows the extension's value survives as bytes, not only in
  // memory.
  ASSERT_TRUE(parsed.ParseFromString(field_options.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(processing).rewrite_time(), NANOSECONDS);

  // The proto file declaring these options must carry this logs annotation among its file options.
  EXPECT_TRUE(
      CallechoFieldOptions::descriptor()->file()->options().GetExtension(
          logs_proto::file_not_used_for_logging_except_enums));
}

}  // namespace
}  // namespace callecho
