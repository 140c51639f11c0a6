#ifndef FRAMEWORK_TOOL_TESTDATA_PARSE_TEXT_PROTO_H_
#define FRAMEWORK_TOOL_TESTDATA_PARSE_TEXT_PROTO_H_

// Test helper: a message from its text form; a parse failure fails the test.

#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {

template <typename T>
T ParseTextProto(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TESTDATA_PARSE_TEXT_PROTO_H_
