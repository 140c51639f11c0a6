#ifndef FRAMEWORK_TOOL_TESTDATA_EQUALS_PROTO_H_
#define FRAMEWORK_TOOL_TESTDATA_EQUALS_PROTO_H_

// Test helper: a matcher for messages that explains the difference.

#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"

namespace orvanta {
namespace tool {

MATCHER_P(EqualsProto, expected, "") {
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(expected, arg)) return true;
  *result_listener << diff;
  return false;
}

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TESTDATA_EQUALS_PROTO_H_
