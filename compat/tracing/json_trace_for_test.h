#ifndef COMPAT_TRACING_JSON_TRACE_FOR_TEST_H_
#define COMPAT_TRACING_JSON_TRACE_FOR_TEST_H_

// Test helper: parses a JSON trace-event file with protobuf's JSON parser.

#include <string>

#include "compat/tracing/json_trace_for_test.pb.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"

namespace orvanta::tracing_test {

// Fails the test when `json` does not parse.
inline JsonTrace ParseJsonTrace(const std::string& json) {
  JsonTrace trace;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status =
      google::protobuf::util::JsonStringToMessage(json, &trace, options);
  EXPECT_TRUE(status.ok()) << status << "\n" << json;
  return trace;
}

}  // namespace orvanta::tracing_test

#endif  // COMPAT_TRACING_JSON_TRACE_FOR_TEST_H_
