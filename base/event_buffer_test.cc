/*
 * Tests ordering and overwriting in the string event ring, the failure dump of the process-wide
 * buffer, and when exported variables become visible.
 */
#include "base/event_buffer.h"

#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "base/captured_log.h"
#include "base/exported_variable.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(bool, suppress_failure_output);

namespace base {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EventBufferTest, KeepsTheNewestNewestFirst) {
  // Capacity 3: of the five adds, a and b are overwritten, and reads run newest first.
  EventBuffer buffer(3);
  EXPECT_THAT(buffer.Events(), IsEmpty());
  buffer.Add("a");
  buffer.Add("b");
  EXPECT_THAT(buffer.Events(), ElementsAre("b", "a"));
  buffer.Add("c");
  buffer.Add("d");
  buffer.Add("e");
  EXPECT_THAT(buffer.Events(), ElementsAre("e", "d", "c"));
}

// One test, as the global buffer only ever grows in number.
TEST(EventBufferTest, GlobalBufferIsDumpedOnFailureUnlessSuppressed) {
  {
    CapturedLog log;
    FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);  // no buffer yet
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  // Captured before InitEventBuffer so its log line is part of the expected output.
  CapturedLog log;
  InitEventBuffer(2);
  ASSERT_NE(GlobalEventBuffer(), nullptr);
  GlobalEventBuffer()->Add("first");
  GlobalEventBuffer()->Add("second");
  // Overwrites first in the two-entry ring.
  GlobalEventBuffer()->Add("third");
  absl::SetFlag(&FLAGS_suppress_failure_output, true);
  // Suppressed: this call logs nothing, so only the next call adds a line.
  FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);
  absl::SetFlag(&FLAGS_suppress_failure_output, false);
  FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);
  EXPECT_THAT(log.lines(),
              ElementsAre("I New global event buffer: 2 entries",
                          "I Global EventBuffer:\nthird\nsecond\nDone"));
}

TEST(ExportedVariableTest, PublishedOnInitialize) {
  ExportedVariableList variable("test_variable", "value");
  // Not visible under its name until Initialize is called.
  EXPECT_EQ(ExportedVariableList::Get("test_variable"), std::nullopt);
  variable.Initialize();
  EXPECT_EQ(ExportedVariableList::Get("test_variable"), "value");
}

}  // namespace
}  // namespace base
