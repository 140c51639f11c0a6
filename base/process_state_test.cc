/*
 * Tests the signal-handler policy and the initial failure state. Each test that changes flags uses
 * absl::FlagSaver, so every case starts from the defaults. The table test drives
 * DefaultSignalHandlerFlagEnabled directly, while the other tests go through the public wrappers
 * and the real signal table.
 */
#include "base/process_state.h"

#include <signal.h>

#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(bool, install_signal_handlers);
ABSL_DECLARE_FLAG(std::string, install_named_signal_handlers);
ABSL_DECLARE_FLAG(bool, use_alternate_stack_for_signal_handlers);

namespace base {
namespace {

TEST(SignalPolicyTest, NamedHandlerTable) {
  struct Case {
    bool install;
    const char* named;
    const char* name;
    int signo;
    bool enabled;
  };
  // Each case sets install_signal_handlers and the handler list, then checks the result for one
  // name and signal number.
  for (const Case& c : std::vector<Case>{
           {true, "failure,profiling,stackdump", "stackdump", 30, true},
           {true, "failure,profiling,stackdump", "usr1", 10, false},
           {true, "failure,-30", "stackdump", 30, false},
           {true, "-stackdump,30", "stackdump", 30, true},  // Last match wins.
           {true, "30,-stackdump", "stackdump", 30, false},
           {true, "", "stackdump", 30, false},
           // An empty item enables nothing by itself.
           {true, "failure,,profiling", "", 30, true},
           {false, "failure,profiling,stackdump", "stackdump", 30, false},
           // "pipe" and "hup" do not depend on install_signal_handlers.
           {false, "", "pipe", 13, true},
           {false, "", "hup", 1, true},
           {false, "-pipe", "pipe", 13, false},
           {true, "failure,-1", "hup", 1, false},
       }) {
    SCOPED_TRACE(std::string(c.named) + " / " + c.name);
    // The saver restores both flags when each loop iteration ends.
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_install_signal_handlers, c.install);
    absl::SetFlag(&FLAGS_install_named_signal_handlers, c.named);
    EXPECT_EQ(internal::DefaultSignalHandlerFlagEnabled(c.name, c.signo),
              c.enabled);
  }
}

void TestHandler(int) {}

TEST(SignalPolicyTest, NeverOverAnExistingHandler) {
  // A plain handler is installed on SIGUSR2, and the previous disposition is kept so it can be put
  // back.
  struct sigaction action = {}, old;
  action.sa_handler = TestHandler;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_install_named_signal_handlers, "usr2");
  EXPECT_TRUE(internal::SignalHasExistingHandler(SIGUSR2));
  EXPECT_FALSE(ShouldInstallDefaultSignalHandler("usr2", SIGUSR2));
  // After restoring, the signal is expected to have no handler, which assumes SIGUSR2 had none
  // before the test.
  ASSERT_EQ(sigaction(SIGUSR2, &old, nullptr), 0);
  EXPECT_FALSE(internal::SignalHasExistingHandler(SIGUSR2));
  EXPECT_TRUE(ShouldInstallDefaultSignalHandler("usr2", SIGUSR2));
}

TEST(SignalPolicyTest, AlternateStacks) {
  // These checks depend on the default flag values.
  EXPECT_TRUE(UseAlternateSignalHandlerStack());
  EXPECT_TRUE(UseAlternateStackForSignal(SIGSEGV));
  EXPECT_TRUE(UseAlternateStackForSignal(SIGTERM));
  EXPECT_FALSE(UseAlternateStackForSignal(SIGUSR1));
  // Signal 16 is not one of the seven signals that use the alternate stack.
  EXPECT_FALSE(UseAlternateStackForSignal(16));
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, false);
  EXPECT_FALSE(UseAlternateStackForSignal(SIGSEGV));
  EXPECT_FALSE(UseAlternateSignalHandlerStack());
  absl::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, true);
  // Clearing the handler list turns alternate stacks off, even with the stack flag set back to
  // true.
  absl::SetFlag(&FLAGS_install_named_signal_handlers, "");
  EXPECT_FALSE(UseAlternateSignalHandlerStack());
}

TEST(SignalPolicyTest, AlternateStackSize) {
  // 8192 rounds up to the 65536 floor, and 70000 rounds up to 18 pages of 4096.
  EXPECT_EQ(internal::AlternateSignalStackSize(8192, 4096, 1), 65536);
  EXPECT_EQ(internal::AlternateSignalStackSize(70000, 4096, 1), 73728);
  EXPECT_EQ(internal::AlternateSignalStackSize(-1, 4096, 1), 65536);
  EXPECT_EQ(internal::AlternateSignalStackSize(8192, 4096, 2), 131072);
  // The real size is checked only for the floor and for a whole number of 4096-byte pages.
  const int size = GetRequiredAlternateSignalStackSize();
  EXPECT_GE(size, 65536);
  EXPECT_EQ(size % 4096, 0);
}

void NoOp(const FailureContext*, void*) {}

// Expects no earlier RunOnFailure in this process. The 20 calls grow the array from 4 to 8 to 16
// to 32, retiring three arrays.
TEST(ProcessStateTest, FailureTicketsCountFromOne) {
  EXPECT_EQ(RunOnFailure(NoOp, nullptr), 1);
  EXPECT_EQ(RunOnFailure(NoOp, nullptr), 2);
  for (int i = 3; i <= 20; ++i) EXPECT_EQ(RunOnFailure(NoOp, nullptr), i);
}

TEST(ProcessStateTest, InitialState) {
  EXPECT_FALSE(ProcessIsDying());
  EXPECT_FALSE(InFailureSignalHandler());
  EXPECT_EQ(GetMainThreadPid(), getpid());
  // The dumper pointer still holds its static initial value.
  EXPECT_EQ(thread_stack_dumper, &DefaultStackDumper);
}

}  // namespace
}  // namespace base
