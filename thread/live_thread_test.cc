/*
 * Tests the live-thread registry, stack capture, the stack dump and the raw printer. Registry
 * contents are read through Thread_ForEachLiveThread. Threads registered with
 * Thread_RegisterExternalThread are held on notifications, so their records stay live while the
 * test reads the registry; they are then released and joined. Capture tests use a filter to narrow
 * Thread_ProcessStackTraces to one thread, chosen by OS tid, and record what the printer receives.
 * The dump test collects WARNING log entries through a sink, and it restores the process-wide flag
 * symbolize_stacktrace to true when it ends.
 */
#include "thread/live_thread.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/sysinfo.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "thread/options.h"
#include "thread/raw_printer.h"
#include "thread/thread.h"

ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);

namespace {

// Returns each record's "<prefix>/<tid>" name in visit order. The unary + turns the capture-free
// lambda into the plain function pointer that the callback parameter needs.
std::vector<std::string> RegistryNames() {
  std::vector<std::string> names;
  Thread_ForEachLiveThread(
      +[](void* v, const LiveThread* thread) {
        static_cast<std::vector<std::string>*>(v)->push_back(thread->name());
      },
      &names);
  return names;
}

// The first record visited is the main thread. Its name ends in getpid(), because on Linux the
// main thread's tid equals the process id.
TEST(LiveThreadTest, LoadingThreadIsMain) {
  const std::vector<std::string> names = RegistryNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], absl::StrCat("main/", getpid()));
  EXPECT_EQ(Thread_GetMyLiveThread()->name_prefix(), std::string("main"));
}

// Each thread starts only after the previous one has registered, so the order in which they become
// live is fixed as first, second, third.
TEST(LiveThreadTest, VisitsInOrderOfBecomingLive) {
  absl::Notification release;
  absl::Notification registered[3];
  std::vector<std::thread> threads;
  const char* names[] = {"first", "second", "third"};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      Thread_RegisterExternalThread(names[i]);
      registered[i].Notify();
      release.WaitForNotification();
    });
    registered[i].WaitForNotification();
  }
  std::vector<std::string> order;
  for (const std::string& name : RegistryNames()) {
    // A name such as "second/1234" gives the prefix "second". Other threads, such as main and the
    // watchers, are dropped by the check below.
    const std::string prefix = name.substr(0, name.find('/'));
    if (prefix == "first" || prefix == "second" || prefix == "third") {
      order.push_back(prefix);
    }
  }
  // The threads must be released before the joins, or each join would block forever.
  release.Notify();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  // After the joins, the exited threads' records must be gone, so no name may still start with
  // "first/".
  for (const std::string& name : RegistryNames()) {
    EXPECT_EQ(name.find("first/"), std::string::npos) << "left on exit";
  }
}

// The visit callback reaches the target's record, tells the target to leave, sleeps 100 ms and
// samples whether the join has finished. The join only completes once the thread has fully exited,
// and that includes destroying its record, which must wait for this visit.
TEST(LiveThreadTest, ExitingThreadWaitsForVisitThatUsesIt) {
  absl::Notification registered, leave;
  std::atomic<int> tid{0};
  std::thread target([&] {
    Thread_RegisterExternalThread("leaving");
    tid = static_cast<int>(absl::base_internal::GetTID());
    registered.Notify();
    leave.WaitForNotification();
  });
  registered.WaitForNotification();
  std::atomic<bool> joined{false};
  std::thread joiner;
  struct Visit {
    int tid;
    absl::Notification* leave;
    std::atomic<bool>* joined;
    // This starts as true, so the test also fails if the callback never finds the target's record.
    bool joined_during_visit = true;
  } visit{tid.load(), &leave, &joined};
  joiner = std::thread([&] {
    target.join();
    joined = true;
  });
  Thread_ForEachLiveThread(
      +[](void* v, const LiveThread* thread) {
        auto* visit = static_cast<Visit*>(v);
        // Every record except the target's is ignored.
        if (thread->os_tid() != visit->tid) return;
        visit->leave->Notify();
        absl::SleepFor(absl::Milliseconds(100));
        visit->joined_during_visit = visit->joined->load();
      },
      &visit);
  joiner.join();
  EXPECT_FALSE(visit.joined_during_visit);
  EXPECT_TRUE(joined);
}

std::atomic<bool> spinning{false};
std::atomic<bool> stop_spinning{false};

// The function is noinline so it keeps a frame of its own, whose symbol can then be found on the
// captured stack.
__attribute__((noinline)) void SpinUntilStopped() {
  spinning = true;
  while (!stop_spinning.load(std::memory_order_relaxed)) {
  }
}

// Holds what the printer saw for one tid. `printed` also counts calls whose trace is null.
struct Captured {
  explicit Captured(int t) : tid(t) {}
  int tid;
  int printed = 0;
  bool had_trace = false;
  std::string frames;  // the first few, symbolized
};

void PrintCapture(void* c, const LiveThread*, const StackTrace* trace) {
  auto* captured = static_cast<Captured*>(c);
  ++captured->printed;
  // When a thread could not be captured, its record is still counted in `printed` but does not set
  // had_trace.
  if (trace == nullptr || trace->depth == 0) return;
  captured->had_trace = true;
  for (int i = 0; i < trace->depth && i < 8; ++i) {
    char symbol[512];
    // pcs[0] is where the thread was; the others are return addresses.
    const char* pc = static_cast<const char*>(trace->pcs[i]) - (i > 0 ? 1 : 0);
    if (absl::Symbolize(pc, symbol, sizeof(symbol))) {
      absl::StrAppend(&captured->frames, symbol, "\n");
    }
  }
}

TEST(LiveThreadTest, CapturesStackOfAnotherThread) {
  stop_spinning = false;
  std::atomic<int> tid{0};
  std::thread target([&] {
    Thread_RegisterExternalThread("spinner");
    tid = static_cast<int>(absl::base_internal::GetTID());
    SpinUntilStopped();
  });
  while (!spinning) absl::SleepFor(absl::Milliseconds(1));

  // The tid is already set here, because the spinner stores it before SpinUntilStopped sets
  // `spinning`, and both stores are sequentially consistent atomics.
  Captured captured(tid.load());
  Thread_ProcessStackTracesArg arg;
  arg.printer = &PrintCapture;
  arg.printer_arg = &captured;
  arg.filter = +[](void* c, const LiveThread* thread) {
    return thread->os_tid() == static_cast<Captured*>(c)->tid;
  };
  arg.filter_arg = &captured;
  arg.timeout_ms = 10000;
  // The filter lets only the spinner through. The printer therefore runs once, and 0 means no
  // stack capture failed.
  EXPECT_EQ(Thread_ProcessStackTraces(arg), 0);
  // Stopping the spinner only after the capture keeps it inside SpinUntilStopped while its stack
  // is taken.
  stop_spinning = true;
  target.join();
  EXPECT_EQ(captured.printed, 1);
  EXPECT_TRUE(captured.had_trace);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer delivers signals inside its own runtime, whose frames
  // cannot be walked; elsewhere the spinner (or, when a sanitizer helper was
  // interrupted, the test code that called it) is on the captured stack.
  EXPECT_TRUE(
      captured.frames.find("SpinUntilStopped") != std::string::npos ||
      captured.frames.find("CapturesStackOfAnotherThread") != std::string::npos)
      << captured.frames;
#endif

  // No thread has this id: the printer never runs.
  Captured nobody(-5);
  arg.printer_arg = &nobody;
  arg.filter_arg = &nobody;
  // No record passes the filter, so nothing is visited and nothing can fail.
  EXPECT_EQ(Thread_ProcessStackTraces(arg), 0);
  EXPECT_EQ(nobody.printed, 0);
}

// Installed as the host's own SIGPWR handler.
void HostHandler(int) {}

// A host that handles the capture signal itself keeps its handler; only the
// calling thread's own stack is captured then.
TEST(LiveThreadDeathTest, HostSignalHandlerIsNeverReplaced) {
  // In the threadsafe style the death test runs in a freshly started process, so the child's
  // threads and signal handlers are its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if all of these hold: the failure count equals the number of null
  // traces; at least one thread, the other one, could not be captured; exactly one stack, the
  // caller's own, was captured; and SIGPWR still points at HostHandler. _exit hands that result
  // back as the exit code.
  EXPECT_EXIT(
      {
        struct sigaction host {};
        host.sa_handler = &HostHandler;
        sigaction(SIGPWR, &host, nullptr);
        absl::Notification release;
        std::thread other([&] {
          // Registering this thread makes the registry hold at least two records, main and this
          // one, which the waiting loop below checks for.
          Thread_RegisterExternalThread("other");
          release.WaitForNotification();
        });
        while (RegistryNames().size() < 2) absl::SleepFor(absl::Milliseconds(1));
        struct Count {
          int traces = 0;
          int missing = 0;
        } count;
        Thread_ProcessStackTracesArg arg;
        arg.printer_arg = &count;
        arg.printer = +[](void* c, const LiveThread*, const StackTrace* t) {
          // Each printer call increments exactly one of the two counters, chosen by whether the
          // trace is null.
          ++(t != nullptr ? static_cast<Count*>(c)->traces
                          : static_cast<Count*>(c)->missing);
        };
        arg.timeout_ms = 100;
        const int failures = Thread_ProcessStackTraces(arg);
        release.Notify();
        other.join();
        struct sigaction now {};
        sigaction(SIGPWR, nullptr, &now);
        const bool ok = failures == count.missing && count.missing >= 1 &&
                        count.traces == 1 && now.sa_handler == &HostHandler;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Keeps the text of WARNING entries only. mu_ serializes Send against text().
class WarningSink : public absl::LogSink {
 public:
  void Send(const absl::LogEntry& entry) override {
    if (entry.log_severity() != absl::LogSeverity::kWarning) return;
    absl::MutexLock lock(&mu_);
    absl::StrAppend(&text_, entry.text_message(), "\n");
  }
  std::string text() {
    absl::MutexLock lock(&mu_);
    return text_;
  }

 private:
  absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// Symbolized, each frame is a line of its own with its symbol; otherwise
// the raw addresses share lines.
TEST(ThreadStackDumperTest, PrintsEveryThreadWithItsCreator) {
  // Runs the dump once with symbolization and once without, because the frame layout differs
  // between the two.
  for (bool symbolize : {true, false}) {
    SCOPED_TRACE(symbolize);
    absl::SetFlag(&FLAGS_symbolize_stacktrace, symbolize);
    absl::Notification started, release;
    // The thread is created from this test, so its record carries a creator stack for the dump to
    // print.
    ClosureThread thread(thread::Options().set_joinable(true), "dumped", [&] {
      started.Notify();
      release.WaitForNotification();
    });
    ASSERT_TRUE(thread.Start().ok());
    started.WaitForNotification();
    WarningSink sink;
    // The sink is attached only around the dump, so the text holds little besides the dump's own
    // entries.
    absl::AddLogSink(&sink);
    ThreadStackDumper(nullptr);
    absl::RemoveLogSink(&sink);
    // The thread is released only after the dump, so it was live while the dump ran.
    release.Notify();
    thread.Join();
    const std::string text = sink.text();
    EXPECT_NE(text.find(absl::StrCat("(name: main/", getpid(), ") stack: ---")),
              std::string::npos)
        << text;
    const size_t dumped = text.find("(name: dumped/");
    ASSERT_NE(dumped, std::string::npos) << text;
    // The search for the creator line starts at the dumped thread's header, so any match belongs
    // to that thread or one printed after it.
    EXPECT_NE(text.find("      creator: 0x", dumped), std::string::npos)
        << text;
    // Symbolized frames are printed as "    @ " lines. Raw addresses instead start continuation
    // lines with 0x, indented by five or six spaces.
    EXPECT_EQ(text.find("    @ ") != std::string::npos, symbolize) << text;
    EXPECT_EQ(text.find("\n      0x") != std::string::npos ||
                  text.find("\n     0x") != std::string::npos,
              !symbolize)
        << text;
  }
  // Puts the flag back to true for the tests that follow.
  absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
}

TEST(RawPrinterTest, StopsAtTheEndOfItsBuffer) {
  char buffer[10];
  // A 10-byte buffer holds 9 characters plus the terminator, so the 20-character string is cut to
  // "012345678". Once the buffer is full, later Printf calls add nothing.
  base::RawPrinter printer(buffer, sizeof(buffer));
  printer.Printf("%s", "01234567890123456789");
  EXPECT_STREQ(buffer, "012345678");
  printer.Printf("%d", 5);
  EXPECT_STREQ(buffer, "012345678");

  char roomy[32];
  base::RawPrinter two(roomy, sizeof(roomy));
  two.Printf("%d-", 12);
  two.Printf("%s", "ab");
  EXPECT_STREQ(roomy, "12-ab");
  // length() counts the characters written across both calls: "12-" plus "ab" is 5.
  EXPECT_EQ(two.length(), 5u);
}

}  // namespace
