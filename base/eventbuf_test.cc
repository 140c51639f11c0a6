/*
 * Tests the event ring in two ways: through EventBufferPeer, which sets slots, base time and
 * cursor directly so dumps have known times and order, and through the public recorders. It then
 * tests replacing and removing the global buffer, the failure dump, concurrent use, and the module
 * initializer in a child process. Events checks and strips the rate line, so the tests compare
 * only event lines.
 */
#include "base/eventbuf.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "base/captured_log.h"
#include "base/init_tavoro.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(bool, suppress_failure_output);
// Written directly by the death test to choose what the initializer sees.
extern int32_t FLAGS_event_buffer_size;

// Writes slots directly, with chosen times, and formats no recorder takes.
class EventBufferPeer {
 public:
  static void Set(EventBuffer* buffer, int slot, std::int64_t time,
                  const char* format, std::int64_t a = 0, std::int64_t b = 0,
                  std::int64_t c = 0, std::int64_t d = 0) {
    absl::MutexLock lock(&buffer->lock_);
    // owned is false, so the ring never frees these literal formats.
    buffer->entries_[slot] = EventBuffer::Entry{time, format, false,
                                                {a, b, c, d}};
  }
  static void SetClock(EventBuffer* buffer, std::int64_t base_time,
                       int next) {
    // Moves the cursor without recording, so a test picks which slot is newest.
    absl::MutexLock lock(&buffer->lock_);
    buffer->base_time_ = base_time;
    buffer->next_ = next;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

static_assert(eventbuf_internal::IsEventFormat("plain"));
// Flags, width, precision and length are skipped, and %% is not a conversion.
static_assert(eventbuf_internal::IsEventFormat("%d %5lld %-x %08lX %%"));
static_assert(eventbuf_internal::IsEventFormat("%c%i%o%u"));
static_assert(!eventbuf_internal::IsEventFormat("%s"));
static_assert(!eventbuf_internal::IsEventFormat("%f"));
// A * width is rejected because only digits are accepted as width.
static_assert(!eventbuf_internal::IsEventFormat("%*d"));
static_assert(!eventbuf_internal::IsEventFormat("%d %d %d %d %d"));
// The % is followed by the terminating NUL, which is not a conversion letter.
static_assert(!eventbuf_internal::IsEventFormat("ends in %"));

// The dump without its first line, which gives the cycle rate; that line is
// checked on its own.
std::string Events(const EventBuffer& buffer, int n, bool reverse) {
  std::string out;
  buffer.DumpLastN(&out, n, reverse);
  const size_t line = out.find('\n');
  EXPECT_THAT(out.substr(0, line + 1), MatchesRegex("Cycles/Sec: [0-9]+\n"));
  return out.substr(line + 1);
}

TEST(EventBufferTest, DumpText) {
  EventBuffer buffer(4);
  // Base time 1000 turns slot times 1010 and 1020 into 10 and 20, and time 0 into -1000. With
  // next_ 3 the oldest slot is 3, which is empty and skipped.
  EventBufferPeer::SetClock(&buffer, 1000, 3);
  EventBufferPeer::Set(&buffer, 0, 1010, "opened %d of %lld", 3,
                       std::int64_t{1} << 40);
  EventBufferPeer::Set(&buffer, 1, 1020, "%x|%5d|%c", 255, -7, 'z');
  EventBufferPeer::Set(&buffer, 2, 0, "time zero");
  EXPECT_EQ(Events(buffer, 4, false),
            "E 10 opened 3 of 1099511627776\n"
            "E 20 ff|   -7|z\n"
            "E -1000 time zero\n");
  EXPECT_EQ(Events(buffer, 4, true),
            "E -1000 time zero\n"
            "E 20 ff|   -7|z\n"
            "E 10 opened 3 of 1099511627776\n");
}

TEST(EventBufferTest, SlotOrder) {
  struct Case {
    int next;
    int n;
    bool reverse;
    std::vector<std::string> slots;
  };
  // Each case lists the slot names printed; an n above 4 is clamped, and an n of 0 or below prints
  // none.
  for (const Case& c : std::vector<Case>{
           {0, 2, false, {"s2", "s3"}},
           {0, 2, true, {"s3", "s2"}},
           {1, 3, false, {"s2", "s3", "s0"}},
           {1, 3, true, {"s0", "s3", "s2"}},
           {2, 9, false, {"s2", "s3", "s0", "s1"}},
           {2, 9, true, {"s1", "s0", "s3", "s2"}},
           {0, 0, false, {}},
           {0, -3, true, {}},
       }) {
    SCOPED_TRACE(testing::Message()
                 << c.next << " " << c.n << " " << c.reverse);
    EventBuffer buffer(4);
    EventBufferPeer::SetClock(&buffer, 0, c.next);
    for (const char* name : {"s0", "s1", "s2", "s3"}) {
      // Each name's digit is its slot, so each line shows where it came from.
      EventBufferPeer::Set(&buffer, name[1] - '0', 1, name);
    }
    std::vector<std::string> slots;
    for (absl::string_view line :
         absl::StrSplit(Events(buffer, c.n, c.reverse), '\n',
                        absl::SkipEmpty())) {
      slots.emplace_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_THAT(slots, ElementsAreArray(c.slots));
  }
}

TEST(EventBufferTest, RecordsOverwriteTheOldestAndClearEmpties) {
  EventBuffer buffer(2);
  EXPECT_EQ(Events(buffer, 2, false), "");
  buffer.Add("first %d", 1);
  buffer.AddText("second, owned");
  buffer.AddText("third, owned");  // frees nothing yet: slot 0 held a format
  buffer.AddText("fourth, owned");  // frees "second, owned"
  std::vector<std::string> texts;
  for (absl::string_view line :
       absl::StrSplit(Events(buffer, 2, true), '\n', absl::SkipEmpty())) {
    EXPECT_THAT(std::string(line), MatchesRegex("E [0-9]+ .*"));
    // Skips "E " and the time, keeping only the event text.
    texts.emplace_back(line.substr(line.find(' ', 2) + 1));
  }
  EXPECT_THAT(texts, ElementsAre("fourth, owned", "third, owned"));
  buffer.Clear();  // the leak checker sees owned texts it does not free
  // After Clear every slot is empty, so only the rate line remains.
  EXPECT_EQ(Events(buffer, 2, true), "");
  buffer.AddText("after clear");  // left for the destructor to free
}

TEST(EventBufferTest, FormatThatDoesNotFitPrintsRawText) {
  EventBuffer buffer(1);
  EventBufferPeer::SetClock(&buffer, 0, 0);
  EventBufferPeer::Set(&buffer, 0, 5, "%s and %f", 1, 2, 3, 4);
  // FormatUntyped rejects %s and %f for integers, so the raw format and all four values are
  // printed.
  EXPECT_EQ(Events(buffer, 1, false), "E 5 %s and %f 1 2 3 4\n");
}

TEST(EventBufferTest, EmptyRingRecordsNothing) {
  for (const int n : {0, -1}) {
    // Both sizes give capacity 0, so recording does nothing and dumps hold only the rate line.
    EventBuffer buffer(n);
    EXPECT_EQ(buffer.capacity(), 0);
    buffer.Add("x");
    buffer.AddText("y");
    EXPECT_EQ(Events(buffer, 5, false), "");
    EXPECT_EQ(Events(buffer, 5, true), "");
  }
}

TEST(GlobalEventBufferTest, InitReplacesOrRemovesIt) {
  base::CapturedLog log;
  // No log line: only a positive size creates a buffer.
  InitEventBuffer(0);
  EXPECT_EQ(GlobalEventBuffer(), nullptr);
  EXPECT_EQ(ShowGlobalEventbufferReverse(), "(no event buffer)");

  InitEventBuffer(3);
  EventBuffer* first = GlobalEventBuffer();
  ASSERT_NE(first, nullptr);
  first->Add("kept %d", 1);
  InitEventBuffer(2);
  EXPECT_NE(GlobalEventBuffer(), first);
  EXPECT_EQ(GlobalEventBuffer()->capacity(), 2);
  EXPECT_THAT(first->capacity(), 3);  // still there for a late reader
  EXPECT_THAT(log.lines(), ElementsAre("I New global event buffer: 3 entries",
                                       "I New global event buffer: 2 entries"));
  // A negative size removes the buffer just as 0 does.
  InitEventBuffer(-1);
  EXPECT_EQ(GlobalEventBuffer(), nullptr);
}

TEST(GlobalEventBufferTest, FailureHandlerLogsUnlessSuppressed) {
  // Puts suppress_failure_output back after the test.
  absl::FlagSaver saver;
  InitEventBuffer(0);
  base::CapturedLog log;
  FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);
  EXPECT_THAT(log.lines(), IsEmpty());

  InitEventBuffer(2);
  GlobalEventBuffer()->AddText("one");
  GlobalEventBuffer()->AddText("two");
  absl::SetFlag(&FLAGS_suppress_failure_output, true);
  FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);
  absl::SetFlag(&FLAGS_suppress_failure_output, false);
  FailureHandlerDumpGlobalEventbuf(nullptr, nullptr);
  const std::vector<std::string> lines = log.lines();
  // One line from InitEventBuffer(2) and one from the unsuppressed dump.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], MatchesRegex("I Global EventBuffer:\nCycles/Sec: "
                                     "[0-9]+\nE [0-9]+ two\nE [0-9]+ one\n\n"
                                     "Done"));
  // Leaves no global buffer for later tests.
  InitEventBuffer(0);
}

TEST(GlobalEventBufferTest, InitRacesDumps) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each reader dumps and records while the main thread replaces the buffer 50 times with sizes
    // 0 to 4. A dump is never empty: it is either the no-buffer text or starts at the rate line. A
    // pointer taken just before a replacement still refers to a retired buffer that is not
    // deleted.
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        const std::string dump = ShowGlobalEventbufferReverse();
        EXPECT_FALSE(dump.empty());
        if (EventBuffer* buffer = GlobalEventBuffer()) buffer->Add("r %d", i);
      }
    });
  }
  for (int i = 0; i < 50; ++i) InitEventBuffer(i % 5);
  for (std::thread& thread : threads) thread.join();
  InitEventBuffer(0);
}

// Run in a child: the failure handler it registers stays for the process.
TEST(GlobalEventBufferDeathTest, InitialiserRegistersTheHandlerInEveryCase) {
  // The body is fetched by name and called directly in the child.
  ASSERT_TRUE(
      TavoroInitializer::IsRegistered("module", "global_eventbuf_initialized"));
  // In the child, a run with the flag at 0 must install no buffer (exit 1). A run at 4 must
  // install a four-entry buffer (exit 2) and log the line matched below. Each run registers the
  // handler, so the registration after both runs returns before + 3 (exit 3).
  EXPECT_EXIT(
      {
        const auto body = TavoroInitializer::FunctionOf(
            "module", "global_eventbuf_initialized");
        InitEventBuffer(0);
        FLAGS_event_buffer_size = 0;
        const int32_t before = RunOnFailure(
            [](const FailureContext*, void*) {}, nullptr);
        body();
        if (GlobalEventBuffer() != nullptr) std::_Exit(1);
        FLAGS_event_buffer_size = 4;
        body();
        if (GlobalEventBuffer() == nullptr ||
            GlobalEventBuffer()->capacity() != 4) {
          std::_Exit(2);
        }
        // Each run took one ticket.
        if (RunOnFailure([](const FailureContext*, void*) {}, nullptr) !=
            before + 3) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "New global event buffer: 4 entries");
}

}  // namespace
