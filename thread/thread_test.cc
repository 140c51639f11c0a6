/*
 * Tests Thread and its helpers: name-prefix validation, stack and guard sizes, naming of OS
 * threads and the live-thread registry, detached threads, creation failure, pthread_exit inside a
 * run, fatal misuse, range checks on I/O priority, and the process watchers that flags turn on.
 * Most tests drive a ClosureThread built with Joinable() options. DroppedSignal lets a test wait
 * until a detached thread has destroyed its callable.
 */
#include "thread/thread.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/io_priority.h"
#include "thread/live_thread.h"
#include "thread/options.h"
#include "thread/thread_flags.h"

namespace {

using ::testing::HasSubstr;

// Join() needs a joinable thread, as the death test below shows.
thread::Options Joinable() {
  thread::Options options;
  options.set_joinable(true);
  return options;
}

TEST(ThreadNamePrefixTest, ValidatesCharacters) {
  struct Case {
    const char* prefix;
    bool valid;
  };
  // Letters, digits, '-' and '_' pass, as does the empty prefix and a leading '-'; a leading
  // digit, a space, a slash and the last case fail.
  for (const Case& c : {Case{"", true}, Case{"worker", true},
                        Case{"a1-b_2", true}, Case{"-x", true},
                        Case{"1worker", false}, Case{"has space", false},
                        Case{"slash/", false}, Case{"\xc3\xa9t\xc3\xa9", false}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(thread::IsValidThreadNamePrefix(c.prefix), c.valid);
  }
}

TEST(ThreadOptionsTest, StackAndGuardSizes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  thread::Options options;
  // The default stack is at least 1998848 bytes, a whole number of pages, and less than 16 MiB
  // above that.
  const size_t stack = thread::RequiredStackSize(options);
  EXPECT_GE(stack, 1998848u);
  EXPECT_LT(stack, 1998848u + 16 * 1024 * 1024);  // plus static TLS
  EXPECT_EQ(stack % page, 0u);
  EXPECT_EQ(thread::RequiredGuardSize(options), 1048576u);
  options.set_guard_size(5000);
  // A custom guard is rounded up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  EXPECT_EQ(thread::RequiredGuardSize(options), (5000 + page - 1) / page * page);
}

struct SeenName {
  std::string os_name;
  std::string registry_name;
  int tid = 0;
};

SeenName RunNamedThread(absl::string_view prefix) {
  SeenName seen;
  ClosureThread thread(Joinable(), prefix, [&seen] {
    // Linux limits a thread's OS name to 16 bytes including the terminator, so 32 is enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    seen.os_name = name;
    seen.registry_name = LiveThread_Name(Thread_GetMyLiveThread());
    seen.tid = static_cast<int>(absl::base_internal::GetTID());
  });
  EXPECT_TRUE(thread.Start().ok());
  thread.Join();
  return seen;
}

TEST(ThreadTest, NamesOsThreadAndRegistersIt) {
  SeenName long_name = RunNamedThread("abcdefghij_klmnopqrs");
  // The OS name is cut to 15 characters; the registry keeps the whole prefix, then "/" and the
  // thread id.
  EXPECT_EQ(long_name.os_name, "abcdefghij_klmn");
  EXPECT_EQ(long_name.registry_name,
            absl::StrCat("abcdefghij_klmnopqrs/", long_name.tid));

  SeenName unnamed = RunNamedThread("");
  // An empty prefix becomes "unnamed" in both places.
  EXPECT_EQ(unnamed.os_name, "unnamed");
  EXPECT_EQ(unnamed.registry_name, absl::StrCat("unnamed/", unnamed.tid));
}

// Fires once a detached thread has destroyed its callable, which it does as
// it deletes itself: a test that waits for it leaves no live thread object
// for the leak checker at exit, however loaded the machine is.
class DroppedSignal {
 public:
  // For the callable to capture; the signal fires when the last copy goes.
  std::shared_ptr<void> Token() {
    // A null pointer with a deleter: the deleter fires when the last copy of the token is
    // destroyed, that is, when the callable holding it goes.
    return std::shared_ptr<void>(static_cast<void*>(nullptr),
                                 [dropped = dropped_](void*) {
                                   dropped->Notify();
                                 });
  }
  void Wait() { dropped_->WaitForNotification(); }

 private:
  // The deleter keeps its own reference, so Notify() stays valid whichever side finishes last.
  std::shared_ptr<absl::Notification> dropped_ =
      std::make_shared<absl::Notification>();
};

TEST(ThreadTest, DetachedThreadRunsUnderCreatorsContext) {
  const absl::Time deadline = absl::FromUnixSeconds(4321);
  // Shared: the detached thread may still be inside Notify() when we return.
  auto done = std::make_shared<absl::Notification>();
  auto seen = std::make_shared<absl::Time>();
  DroppedSignal dropped;
  {
    base::WithContext with(base::ContextBuilder(base::CurrentContext())
                               .set_deadline(deadline)
                               .BuildValue());
    // The context's scope ends right after this, possibly before the thread runs, so a matching
    // deadline shows the thread took its creator's context at creation.
    ASSERT_TRUE(StartDetachedThread("detached", [done, seen,
                                                 token = dropped.Token()] {
                  *seen = base::CurrentContext()->deadline();
                  done->Notify();
                }).ok());
  }
  done->WaitForNotification();
  EXPECT_EQ(*seen, deadline);
  // Waits for the callable to be destroyed before the test ends.
  dropped.Wait();
}

// A thread that cannot be created is reported to the caller, promptly, and
// leaves the process running; its Join() returns at once.
TEST(ThreadTest, CreationFailureIsReturned) {
  thread::Options options = Joinable();
  options.set_stack_size(size_t{1} << 46);  // no address space for this
  bool ran = false;
  ClosureThread thread(options, "huge", [&ran] { ran = true; });
  const absl::Time start = absl::Now();
  absl::Status status = thread.Start();
  EXPECT_FALSE(status.ok());
  // Under 30 s: a failed creation is returned, not retried.
  EXPECT_LT(absl::Now() - start, absl::Seconds(30));  // no retry loop
  thread.Join();
  EXPECT_FALSE(ran);

  DroppedSignal dropped;
  absl::Status detached = StartDetachedThread(
      "huge", [token = dropped.Token()] {});  // default stack: starts fine
  ASSERT_TRUE(detached.ok()) << detached;
  dropped.Wait();
}

TEST(ThreadTest, ExitInsideRunCallsExitHandlers) {
  // Static, so the handler can reach it without capturing anything.
  static std::atomic<int> handled{0};
  Thread::RegisterExitHandler([] { handled.fetch_add(1); });
  ClosureThread thread(Joinable(), "exiting", [] { pthread_exit(nullptr); });
  ASSERT_TRUE(thread.Start().ok());
  thread.Join();
  // The handler ran once, even though the body left through pthread_exit instead of returning.
  EXPECT_EQ(handled.load(), 1);
}

TEST(ThreadDeathTest, MisuseIsFatal) {
  // Three misuses abort with the quoted text: starting twice, joining a thread built with
  // non-joinable default options, and a prefix that begins with a digit.
  EXPECT_DEATH(
      {
        ClosureThread thread(Joinable(), "twice", [] {});
        (void)thread.Start();
        (void)thread.Start();
      },
      "Thread is not restartable");
  EXPECT_DEATH(
      {
        ClosureThread thread(thread::Options(), "detached", [] {});
        (void)thread.Start();
        thread.Join();
      },
      "joinable");
  EXPECT_DEATH(
      {
        ClosureThread thread(Joinable(), "x", [] {});
        thread.SetNamePrefix("9lives");
      },
      "contains a disallowed character");
}

TEST(IOPriorityTest, OutOfRangeIsRejectedWithoutSystemCall) {
  struct Case {
    int io_class, level, hint;
  };
  // Each case puts one field out of the accepted range, so the call returns false even with tid 0.
  for (const Case& c : {Case{2, 8, 0}, Case{4, 0, 0}, Case{2, 0, 1024},
                        Case{-1, 0, 0}, Case{2, -1, 0}}) {
    SCOPED_TRACE(absl::StrCat(c.io_class, " ", c.level, " ", c.hint));
    EXPECT_FALSE(util::SetIOPriority(0, c.io_class, c.level, c.hint));
  }
  // A valid best-effort request for the calling thread succeeds.
  EXPECT_TRUE(util::SetIOPriority(
      static_cast<int>(absl::base_internal::GetTID()),
      util::kIOPriorityClassBestEffort, 4, 0));
}

bool IsRegistered(absl::string_view prefix) {
  struct Search {
    absl::string_view prefix;
    bool found = false;
  } search{prefix};
  // The unary + turns the capture-free lambda into a function pointer; the Search struct carries
  // the prefix in and the result out.
  Thread_ForEachLiveThread(
      +[](void* s, const LiveThread* thread) {
        auto* search = static_cast<Search*>(s);
        if (thread->name_prefix() == search->prefix) search->found = true;
      },
      &search);
  return search.found;
}

TEST(ProcessWatchersTest, OffByDefault) {
  ClosureThread thread(Joinable(), "plain", [] {});
  ASSERT_TRUE(thread.Start().ok());
  thread.Join();
  // Without the flags, neither watcher thread is registered even after a thread has run.
  EXPECT_FALSE(IsRegistered("ExitTimeoutWatcher"));
  EXPECT_FALSE(IsRegistered("ThreadLivenessWatcher"));
}

TEST(ProcessWatchersDeathTest, ExitTimeoutWatcherTrapsAHangingExit) {
  // exit() runs the at-exit handler that never returns; with the watcher on and a one-second
  // timeout, the process is killed with SIGTRAP after printing the expected message.
  EXPECT_EXIT(
      {
        // Runs after the watcher's own at-exit mark, and never returns.
        atexit(+[] {
          while (true) pause();
        });
        absl::SetFlag(&FLAGS_watch_pthread_manager, true);
        absl::SetFlag(&FLAGS_exit_timeout_seconds, 1);
        ClosureThread thread(Joinable(), "first", [] {});
        (void)thread.Start();
        thread.Join();
        exit(0);
      },
      testing::KilledBySignal(SIGTRAP),
      "exit\\(\\) hanging: killing process with SIGTRAP");
}

TEST(ProcessWatchersDeathTest, ExitTimeoutWatcherLetsAPromptExitBe) {
  // An exit that finishes within the timeout keeps its own code 7.
  EXPECT_EXIT(
      {
        absl::SetFlag(&FLAGS_watch_pthread_manager, true);
        absl::SetFlag(&FLAGS_exit_timeout_seconds, 1);
        ClosureThread thread(Joinable(), "first", [] {});
        (void)thread.Start();
        thread.Join();
        exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
