/*
 * Checks how the fiber domain library sets itself up: its flags, how CreateCustomDomain picks
 * concurrency and a name, the default domain, the registry of live domains, the thread rlimit
 * raise, and the mapping of stack sizes to classes. Tests that change globals save and put back
 * what they replace: flags through absl::FlagSaver, the CPU count and rlimit calls through the
 * internal set-for-testing hooks, which return the previous value. Most tests walk a table of
 * cases, each under SCOPED_TRACE so that a failure names its row.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/captured_log.h"
#include "base/commandlineflags.h"
#include "base/scheduling/domain.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/init-domain.h"
#include "thread/fiber/scheduler-types.h"

namespace thread {
namespace {

using base::scheduling::Domain;

// Flags registered the old way must downcast to base::CommandLineV1Flag and report their type
// name; Abseil flags must not downcast at all.
TEST(FiberDomainFlagsTest, RegisteredWithTypeDefaultHelpAndFile) {
  struct Case {
    const char* name;
    const char* old_style_type;  // null: an Abseil flag
    const char* default_value;
    const char* help;
    const char* file;
  };
  // Only the file's ending is compared, so the check holds whatever directory the build places
  // sources under.
  for (const Case& c : std::vector<Case>{
           {"fibers_default_domain_concurrency", "int32", "-1",
            "Default domain concurrency, ~NumCPUs() when unspecified",
            "thread/fiber/init-domain.cc"},
           {"fibers_use_pthread_compatibility_mode", "bool", "false",
            "Enable to disable the use of SwitchTo.  Should only be used for "
            "debugging.",
            "thread/fiber/init-domain.cc"},
           {"fibers_increase_thread_rlimit", "bool", "false",
            "Automatically attempt to increase thread rlimit where permitted.",
            "thread/fiber/init-domain.cc"},
           {"fibers_use_futex_domain", nullptr, "false",
            "Use futex domain as the default fiber domain.",
            "thread/fiber/init-domain.cc"},
           {"fibers_experimental_use_swg_domain", nullptr, "false",
            "Use an SWG Domain as the default domain. This is an "
            "experimental/test flag. Not for prod.",
            "thread/fiber/init-domain.cc"},
           {"fibers_default_thread_stack_size", nullptr, "65536",
            "Set the size of the default stack for a Fiber",
            "thread/fiber/fiber-internal.cc"},
       }) {
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr);
    auto* old_style = dynamic_cast<base::CommandLineV1Flag*>(flag);
    if (c.old_style_type != nullptr) {
      ASSERT_NE(old_style, nullptr);
      EXPECT_EQ(old_style->Typename(), c.old_style_type);
    } else {
      EXPECT_EQ(old_style, nullptr);
    }
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    EXPECT_EQ(flag->Help(), c.help);
    // Filename is streamed on failure so that a mismatch shows the full path that was registered.
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), c.file)) << flag->Filename();
  }
}

// Read by CpusForTest, which the test installs as the CPU-count function; each case sets it before
// creating a domain.
int cpus_for_test = 0;
int CpusForTest() { return cpus_for_test; }

TEST(CreateCustomDomainTest, ConcurrencyFromOptionFlagOrCpus) {
  struct Case {
    int cpus;
    std::int32_t flag;
    std::int32_t option;
    std::int32_t concurrency;
  };
  // Restores FLAGS_fibers_default_domain_concurrency after the loop overwrites it.
  absl::FlagSaver saver;
  const auto previous = internal::SetNumCpusFunctionForTesting(&CpusForTest);
  // Precedence, case by case: an option of 0 or more wins (flag 4, option 0 gives 0); otherwise a
  // flag of 0 or more wins (16 CPUs, flag 4 gives 4); otherwise the count comes from the CPUs,
  // where the table expects 17 for 16 CPUs and the count itself for 8 and 1.
  for (const Case& c : std::vector<Case>{
           {16, -1, -1, 17},
           {8, -1, -1, 8},
           {1, -1, -1, 1},
           {16, 4, -1, 4},
           {16, 4, 0, 0},
           {16, -1, 3, 3},
       }) {
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, flag " << c.flag
                                    << ", option " << c.option);
    cpus_for_test = c.cpus;
    FLAGS_fibers_default_domain_concurrency = c.flag;
    CreateCustomDomainOptions options;
    options.concurrency = c.option;
    std::unique_ptr<Domain> domain = CreateCustomDomain(options);
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->concurrency(), c.concurrency);
    // With no name in the options, every case is named pthread-default.
    EXPECT_EQ(domain->name(), "pthread-default");
  }
  // Put back so that later tests see the CPU-count function that was there before.
  internal::SetNumCpusFunctionForTesting(previous);
}

TEST(CreateCustomDomainTest, LogsKindConcurrencyAndPrefix) {
  struct Case {
    const char* name;
    const char* full_name;
  };
  // An empty name becomes the suffix default; any other name is appended after "pthread-".
  for (const Case& c : std::vector<Case>{{"", "pthread-default"},
                                         {"custom", "pthread-custom"}}) {
    SCOPED_TRACE(c.full_name);
    base::CapturedLog log;
    CreateCustomDomainOptions options;
    options.name = c.name;
    options.concurrency = 3;
    std::unique_ptr<Domain> domain = CreateCustomDomain(options);
    EXPECT_EQ(domain->name(), c.full_name);
    EXPECT_EQ(domain->concurrency(), 3);
    // Each domain must carry counters, which fibers created on it update.
    EXPECT_NE(domain->MutableCounters(), nullptr);
    const std::vector<std::string> lines = log.lines();
    // The log line must match exactly, including the severity prefix the captured log adds.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("I Fiber init: default domain = pthread, "
                                    "concurrency = 3, prefix = ") +
                            c.full_name),
              lines.end());
  }
}

// Both a futex domain and pthread compatibility mode are requested; the conflict is reported on
// stderr and creation still falls back to a pthread domain rather than failing.
TEST(CreateCustomDomainTest, ConflictingFlagsAreLoggedAndGivePthread) {
  absl::FlagSaver saver;
  // The futex flag is an Abseil flag and is set through absl::SetFlag, while the compatibility
  // flag is an old-style flag assigned directly.
  absl::SetFlag(&FLAGS_fibers_use_futex_domain, true);
  FLAGS_fibers_use_pthread_compatibility_mode = true;
  testing::internal::CaptureStderr();
  std::unique_ptr<Domain> domain = CreateCustomDomain({});
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("More than one fiber domain flag set."),
            std::string::npos)
      << errors;
  EXPECT_EQ(domain->name(), "pthread-default");
}

// In this build every kind other than pthread reports unavailable and its constructor returns
// null; only the UMCG constructor also writes a message.
TEST(CreateCustomDomainTest, OtherKindsAreUnavailable) {
  EXPECT_FALSE(UseUmcgDomain());
  EXPECT_FALSE(FutexDomainAvailable());
  EXPECT_FALSE(SwgDomainAvailable());
  EXPECT_FALSE(SwitchToDomainAvailable());
  EXPECT_EQ(NewFutexDomain("x", 1), nullptr);
  EXPECT_EQ(NewSwgDomain("x", 1), nullptr);
  EXPECT_EQ(NewSwitchToDomain("x", 1), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(NewUmcgDomain("x", 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "UMCG domain unavailable."),
            std::string::npos);
}

// The default domain is created once and then shared, so two calls must return the same pointer.
TEST(DefaultDomainTest, OnePthreadDomainWithARootFifoScheduler) {
  Domain* domain = DefaultDomain();
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(DefaultDomain(), domain);
  EXPECT_EQ(domain->name(), "pthread-default");
  auto* root = dynamic_cast<OrderedScheduler*>(domain->root_scheduler());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->ordering(), Ordering::kFirstInFirstOut);
  // The FIFO root scheduler gets one slot per unit of the domain's concurrency.
  EXPECT_EQ(root->num_slots(), domain->concurrency());
  const std::vector<Domain*> domains = Domain::Domains();
  EXPECT_NE(std::find(domains.begin(), domains.end(), domain), domains.end());
}

// The domain must be listed in Domain::Domains while it exists and absent once its unique_ptr has
// destroyed it.
TEST(PthreadDomainTest, ListedWhileAlive) {
  Domain* raw;
  {
    std::unique_ptr<Domain> domain = NewPthreadDomain("listed", 1);
    raw = domain.get();
    const std::vector<Domain*> domains = Domain::Domains();
    EXPECT_NE(std::find(domains.begin(), domains.end(), raw), domains.end());
  }
  const std::vector<Domain*> domains = Domain::Domains();
  // Only the pointer value is compared; the destroyed domain is never dereferenced.
  EXPECT_EQ(std::find(domains.begin(), domains.end(), raw), domains.end());
}

// The thread limit, through a stand-in for getrlimit and setrlimit.
struct FakeThreadLimit {
  // Makes the get call fail with EPERM instead of reporting `limit`.
  bool get_fails = false;
  // Makes the set call fail with EPERM; the attempted value is still recorded.
  bool set_fails = false;
  // The soft and hard limits the get call reports.
  struct rlimit limit = {};
  // How many times the get call ran; 0 means the raise was never attempted.
  int gets = 0;
  // Each soft limit passed to the set call, in order, whether or not it succeeded.
  std::vector<rlim_t> soft_limits_set;
};
// Points at the current case's object during the loop and is reset to null after it, since that
// object is a loop local.
FakeThreadLimit* fake_thread_limit = nullptr;

int FakeGetThreadRlimit(struct rlimit* limit) {
  ++fake_thread_limit->gets;
  if (fake_thread_limit->get_fails) {
    errno = EPERM;
    return -1;
  }
  *limit = fake_thread_limit->limit;
  return 0;
}

int FakeSetThreadRlimit(const struct rlimit* limit) {
  fake_thread_limit->soft_limits_set.push_back(limit->rlim_cur);
  if (fake_thread_limit->set_fails) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

// The rows imply a target of 131072: a soft limit below it is raised to the target, or to the hard
// limit when the hard limit is lower (8192), and nothing is set when the soft limit already
// reaches the target or equals the hard limit.
TEST(ThreadRlimitTest, RaisedOnlyWhenAskedAndAllowed) {
  struct Case {
    const char* what;
    bool flag;
    rlim_t soft;
    rlim_t hard;
    bool get_fails;
    bool set_fails;
    int gets;
    std::vector<rlim_t> soft_limits_set;
    const char* error;  // a line logged at error severity, or null
  };
  absl::FlagSaver saver;
  // Both calls are swapped together and the pair that was there before is kept for restoring at
  // the end.
  const internal::ThreadRlimitFunctions previous =
      internal::SetThreadRlimitFunctionsForTesting(
          {&FakeGetThreadRlimit, &FakeSetThreadRlimit});
  for (const Case& c : std::vector<Case>{
           {"default flag: untouched", false, 4096, RLIM_INFINITY, false,
            false, 0, {}, nullptr},
           {"unlimited hard limit", true, 4096, RLIM_INFINITY, false, false, 1,
            {131072}, nullptr},
           {"hard limit below the target", true, 4096, 8192, false, false, 1,
            {8192}, nullptr},
           {"soft limit high enough", true, 200000, RLIM_INFINITY, false,
            false, 1, {}, nullptr},
           {"soft limit is the hard limit", true, 4096, 4096, false, false, 1,
            {}, nullptr},
           {"getrlimit fails", true, 4096, RLIM_INFINITY, true, false, 1, {},
            "Unexpected getrlimit() failure"},
           {"setrlimit fails", true, 4096, RLIM_INFINITY, false, true, 1,
            {131072}, "Unexpected setrlimit() failure"},
       }) {
    SCOPED_TRACE(c.what);
    FakeThreadLimit fake;
    fake.limit.rlim_cur = c.soft;
    fake.limit.rlim_max = c.hard;
    fake.get_fails = c.get_fails;
    fake.set_fails = c.set_fails;
    fake_thread_limit = &fake;
    FLAGS_fibers_increase_thread_rlimit = c.flag;
    base::CapturedLog log;
    internal::MaybeIncreaseThreadRlimit();
    EXPECT_EQ(fake.gets, c.gets);
    EXPECT_EQ(fake.soft_limits_set, c.soft_limits_set);
    bool error_logged = false;
    // Only lines starting with "E " count, so the same message at another severity would fail the
    // case.
    for (const std::string& line : log.lines()) {
      if (c.error != nullptr && absl::StartsWith(line, "E ") &&
          absl::StrContains(line, c.error)) {
        error_logged = true;
      }
    }
    EXPECT_EQ(error_logged, c.error != nullptr);
  }
  fake_thread_limit = nullptr;
  internal::SetThreadRlimitFunctionsForTesting(previous);
}

// Each row gives a requested size and a default; the expected class is that of the first non-zero
// one among the request, a positive default and kDefaultRequiredStackSize, rounded up to the next
// power of two and clamped to classes 0..18.
TEST(StackSizeClassTest, SmallestClassHoldingTheSize) {
  struct Case {
    std::size_t requested;
    int default_size;
    int size_class;
    std::size_t stack_size;
  };
  // For example 4097 bytes need more than class 0's 4096, so they land in class 1 (8 KiB); 1 << 31
  // and 1 << 40 exceed the largest class and clamp to 18 (1 GiB); a default of -1 is ignored like
  // 0.
  for (const Case& c : std::vector<Case>{
           {0, 0, 9, 2 << 20},
           {1, 0, 0, 4 << 10},
           {4096, 0, 0, 4 << 10},
           {4097, 0, 1, 8 << 10},
           {5000, 0, 1, 8 << 10},
           {65536, 0, 4, 64 << 10},
           {internal::kDefaultRequiredStackSize, 0, 9, 2 << 20},
           {std::size_t{1} << 30, 0, 18, std::size_t{1} << 30},
           {std::size_t{1} << 31, 0, 18, std::size_t{1} << 30},
           {std::size_t{1} << 40, 0, 18, std::size_t{1} << 30},
           {0, 65536, 4, 64 << 10},
           {0, 5000, 1, 8 << 10},
           {100, 65536, 0, 4 << 10},
           {0, -1, 9, 2 << 20},
       }) {
    SCOPED_TRACE(testing::Message() << c.requested << ", default "
                                    << c.default_size);
    const int size_class = internal::InternalRequestedStackSizeToStackSizeClass(
        c.requested, c.default_size);
    EXPECT_EQ(size_class, c.size_class);
    EXPECT_EQ(internal::StackSizeClassToStackSize(size_class), c.stack_size);
    // Size 0 is left out here because the direct mapping clamps it to class 0 instead of using a
    // default.
    if (c.requested != 0) {
      EXPECT_EQ(internal::StackSizeToStackSizeClass(c.requested), c.size_class);
    }
  }
  // Nothing past the pool's classes, whatever the size.
  EXPECT_EQ(internal::StackSizeToStackSizeClass(0), 0);
  // The largest size_t clamps to 1 GiB, the last class.
  EXPECT_EQ(internal::StackSizeToStackSizeClass(~std::size_t{0}),
            internal::kStackSizeClasses - 1);
}

}  // namespace
}  // namespace thread
