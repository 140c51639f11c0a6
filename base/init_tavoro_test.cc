/*
 * Tests registration at load, the handling of repeated dependencies and duplicate names, the level
 * choice in CheckInitTavoroIsDone, and the pure-virtual handler. Captured log lines begin with a
 * severity letter. Initialisation never finishes here, so every check reaches the reporting logic.
 * InitCheckTest resets the two process-wide level flags after each test.
 */
#include "base/init_tavoro.h"

#include <string>
#include <vector>

#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// External linkage: the optimiser cannot prove which overriders exist.
struct PureVirtualBase;
void CallHook(PureVirtualBase* base);
struct PureVirtualBase {
  // Calling Hook from the base constructor dispatches through the base's vtable, whose Hook slot
  // is the pure-virtual handler. Constructing any PureVirtualDerived therefore ends in
  // __cxa_pure_virtual.
  PureVirtualBase() { CallHook(this); }
  virtual ~PureVirtualBase() = default;
  virtual void Hook() = 0;
};
struct PureVirtualDerived : PureVirtualBase {
  void Hook() override {}
};
// Goes through the vtable in place while the base is being constructed.
__attribute__((noinline)) void CallHook(PureVirtualBase* base) {
  // The empty asm claims to change `base`, so the compiler cannot tell which object it points to
  // and must make a real virtual call.
  asm volatile("" : "+r"(base));
  base->Hook();
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(TavoroInitializerTest, ModulesRegisteredAtLoad) {
  for (const char* name :
       {"malloc_memory_release_thread", "command_line_flags_parsing",
        "command_line_flags_parsed"}) {
    EXPECT_TRUE(TavoroInitializer::IsRegistered("module", name)) << name;
  }
  // The set is seeded with a stale name to show that the call replaces the set rather than adding
  // to it.
  std::set<std::string> running = {"stale"};
  TavoroInitializerGetModuleRunning(&running);
  EXPECT_TRUE(running.empty());
}

void Nothing() {}

TEST(TavoroInitializerTest, RepeatedDependencyIsLoggedOnce) {
  // These are static because the registry keeps their addresses after the test returns.
  static TavoroInitializer later("test", "later", Nothing);
  static TavoroInitializer earlier("test", "earlier", Nothing);
  base::CapturedLog log;
  TavoroInitializer::Dependency dep("earlier", &earlier);
  TavoroInitializer::DependencyRegisterer first("test", "later", &later, dep);
  TavoroInitializer::DependencyRegisterer second("test", "later", &later, dep);
  // Only the second declaration logs, and the set still holds "earlier" once.
  EXPECT_THAT(log.lines(),
              ElementsAre("E Repeated dependency declaration to run 'earlier' "
                          "before 'later'"));
  EXPECT_THAT(TavoroInitializer::DependenciesOf("test")["later"],
              ElementsAre("earlier"));
}

// The second static reaches GetInitializerData with a different address under the same name, so
// the CHECK there fires.
void RegisterTwice() {
  static TavoroInitializer one("test", "dup", Nothing);
  static TavoroInitializer two("test", "dup", Nothing);
}

TEST(TavoroInitializerDeathTest, SecondObjectWithSameNameIsFatal) {
  EXPECT_DEATH(RegisterTwice(),
               "There is more than one initializer with name 'dup'");
}

// Restores the two level flags.
class InitCheckTest : public ::testing::Test {
 protected:
  // Restores the values the flags are defined with.
  ~InitCheckTest() override {
    FLAGS_temp_bad_calls_before_init_tavoro_returns_action = 3;
    FLAGS_temp_grandfathered_bad_calls_before_init_tavoro_returns_action = -1;
  }
};

TEST_F(InitCheckTest, LevelsFromFlags) {
  base::CapturedLog log;
  // Both levels 0 return before any lookup, so nothing is logged.
  FLAGS_temp_bad_calls_before_init_tavoro_returns_action = 0;
  FLAGS_temp_grandfathered_bad_calls_before_init_tavoro_returns_action = 0;
  CheckInitTavoroIsDone("Quiet");
  EXPECT_THAT(log.lines(), SizeIs(0));

  // No module is running and no fragment appears in this stack, so each call uses b=1 at info.
  // Unmatched calls are never silenced, so both calls log.
  FLAGS_temp_bad_calls_before_init_tavoro_returns_action = 1;
  CheckInitTavoroIsDone("Lookup");
  CheckInitTavoroIsDone("Lookup");
  std::vector<std::string> lines = log.lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0],
              StartsWith("I Lookup: InitTavoro() has not finished yet.  "));
  EXPECT_THAT(lines[0], HasSubstr("Initializers running: {  }   Stack trace:\n"));
  // The text before the stack must match exactly for both calls.
  EXPECT_EQ(lines[0].substr(0, lines[0].find("Stack trace:")),
            lines[1].substr(0, lines[1].find("Stack trace:")));
}

// The default level would end the process; here it is an error line and
// the caller goes on.
TEST_F(InitCheckTest, DefaultLevelIsNotFatal) {
  base::CapturedLog log;
  // With the defaults b=3 and g=-1 and no match, level 3 is logged at error.
  CheckInitTavoroIsDone("Early");
  ASSERT_THAT(log.lines(), SizeIs(1));
  EXPECT_THAT(log.lines()[0],
              StartsWith("E Early: InitTavoro() has not finished yet.  "));
}

// Named after an allow-list fragment, which the check finds in its stack.
__attribute__((noinline)) void RegisterNewMemFileFactory() {
  CheckInitTavoroIsDone("FileFactory");
  asm volatile("");  // Keeps the call from becoming a tail call.
}

// The first call finds the fragment in its stack and, with g=-1, logs at the entry's level 2. The
// second call sees `reported` already set and logs nothing. `reported` is never reset, so this
// entry logs only once per process.
TEST_F(InitCheckTest, AllowListedCallerIsReportedOnce) {
  base::CapturedLog log;
  RegisterNewMemFileFactory();
  RegisterNewMemFileFactory();
  ASSERT_THAT(log.lines(), SizeIs(1));
  EXPECT_THAT(log.lines()[0],
              StartsWith("E FileFactory: InitTavoro() has not finished yet."));
  EXPECT_THAT(log.lines()[0],
              HasSubstr("}   grandfathered: RegisterNewMemFileFactory  Stack "
                        "trace:\n"));
}

TEST(PureVirtualDeathTest, CallDuringConstructionIsFatalWithHint) {
  // The regex escapes the plus signs; the message comes from LOG(FATAL) in __cxa_pure_virtual.
  EXPECT_DEATH(delete new PureVirtualDerived,
               "C\\+\\+ pure virtual method invoked in "
               "constructor/destructor or after free; ");
}

}  // namespace
