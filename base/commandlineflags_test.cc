/*
 * Tests the old-style flag adapter through six flags that DEFINE_V1_FLAG sets up at load, plus one
 * flag of an unknown type registered at run time. Tests that change values hold an absl::FlagSaver
 * so the saved state is put back when they end. CapturedLog checks the exact lines the adapter
 * logs, written as a severity letter, a space and the message.
 */
#include "base/commandlineflags.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Each macro defines FLAGS_<name> and a hidden default copy and registers both. v1_test_direct and
// v1_test_validated are each used by only one test.
DEFINE_V1_FLAG(int32, int32_t, v1_test_count, 3, "a counter")
DEFINE_V1_FLAG(std::string, std::string, v1_test_name, "anna", "a name")
DEFINE_V1_FLAG(bool, bool, v1_test_switch, false, "a switch")
DEFINE_V1_FLAG(uint64, uint64_t, v1_test_size, 10, "a size")
DEFINE_V1_FLAG(int32, int32_t, v1_test_direct, 1, "assigned directly")
DEFINE_V1_FLAG(int32, int32_t, v1_test_validated, 5, "validated")

namespace base {
namespace {

using ::absl::flags_internal::kCommandLine;
using ::absl::flags_internal::kProgrammaticChange;
using ::absl::flags_internal::SET_FLAG_IF_DEFAULT;
using ::absl::flags_internal::SET_FLAGS_DEFAULT;
using ::absl::flags_internal::SET_FLAGS_VALUE;
using ::testing::ElementsAre;

// Uses a non-fatal expectation, so a missing flag fails the test and null is still returned to the
// caller.
CommandLineV1Flag* Find(const void* storage) {
  CommandLineV1Flag* flag = FindV1FlagByStorage(storage);
  EXPECT_NE(flag, nullptr);
  return flag;
}

// The adapter found by name must be the same object found by storage address, and TryGet must
// succeed only for the flag's own C++ type.
TEST(V1FlagTest, RegisteredInAbseilRegistry) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("v1_test_count");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag, Find(&FLAGS_v1_test_count));
  EXPECT_EQ(flag->Help(), "a counter");
  EXPECT_EQ(flag->DefaultValue(), "3");
  EXPECT_EQ(flag->TryGet<int32_t>(), 3);
  EXPECT_FALSE(flag->TryGet<int64_t>().has_value());
  // "std::string" counts as "string".
  EXPECT_EQ(Find(&FLAGS_v1_test_name)->Typename(), "string");
  EXPECT_EQ(absl::FindCommandLineFlag("v1_test_name")->TryGet<std::string>(),
            "anna");
}

// Every case parses with SET_FLAGS_VALUE. On success the rendered value must change and the flag
// must be marked modified; on failure the exact error must appear and the value must stay as it
// was before.
TEST(V1FlagTest, ParseErrorsAndSuccess) {
  absl::FlagSaver saver;
  struct Case {
    const void* storage;
    const char* text;
    bool ok;
    const char* current_or_error;
  };
  for (const Case& c : std::vector<Case>{
           {&FLAGS_v1_test_count, "42", true, "42"},
           {&FLAGS_v1_test_count, "abc", false,
            "Illegal value 'abc' specified for int32 flag 'v1_test_count'"},
           {&FLAGS_v1_test_switch, "yes", true, "true"},
           {&FLAGS_v1_test_switch, "perhaps", false,
            "Illegal value 'perhaps' specified for bool flag "
            "'v1_test_switch'"},
           {&FLAGS_v1_test_size, "-1", false,
            "Illegal value '-1' specified for uint64 flag 'v1_test_size'"},
           {&FLAGS_v1_test_name, "bert", true, "bert"},
       }) {
    SCOPED_TRACE(c.text);
    CommandLineV1Flag* flag = Find(c.storage);
    std::string error;
    const std::string before = flag->CurrentValue();
    EXPECT_EQ(flag->ParseFrom(c.text, SET_FLAGS_VALUE, kProgrammaticChange,
                              error),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(flag->CurrentValue(), c.current_or_error);
      EXPECT_TRUE(flag->IsModified());
    } else {
      EXPECT_EQ(error, c.current_or_error);
      EXPECT_EQ(flag->CurrentValue(), before);
    }
  }
  // The globals themselves changed, because parsing writes through the registered current-value
  // address. The saver puts them back when the test ends.
  EXPECT_EQ(FLAGS_v1_test_count, 42);
  EXPECT_EQ(FLAGS_v1_test_name, "bert");
}

// Walks the three setting modes on one flag, starting from a direct assignment that the adapter
// notices only when ParseFrom compares the current value with the default.
TEST(V1FlagTest, SettingModes) {
  absl::FlagSaver saver;
  CommandLineV1Flag* flag = Find(&FLAGS_v1_test_direct);
  std::string error;
  // An owner's direct assignment counts as a modification.
  FLAGS_v1_test_direct = 9;
  // Because 9 differs from the default 1, SET_FLAG_IF_DEFAULT finds the flag modified and leaves 9
  // in place.
  EXPECT_TRUE(flag->ParseFrom("4", SET_FLAG_IF_DEFAULT, kProgrammaticChange,
                              error));
  EXPECT_EQ(FLAGS_v1_test_direct, 9);
  EXPECT_TRUE(flag->IsModified());
  // A new default does not override a modified value.
  EXPECT_TRUE(flag->ParseFrom("6", SET_FLAGS_DEFAULT, kProgrammaticChange,
                              error));
  EXPECT_EQ(flag->DefaultValue(), "6");
  EXPECT_EQ(FLAGS_v1_test_direct, 9);
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  // Only the kCommandLine source raises the on-command-line bit; the earlier programmatic sets did
  // not.
  EXPECT_TRUE(flag->ParseFrom("8", SET_FLAGS_VALUE, kCommandLine, error));
  EXPECT_TRUE(flag->IsSpecifiedOnCommandLine());
}

bool NonNegative(const char*, int32_t value) { return value >= 0; }
bool Anything(const char*, int32_t) { return true; }

// Registers NonNegative, registers it again, then tries Anything, and checks that ParseFrom and
// ValidateInputValue follow the first validator. -5 is refused and the variable stays at its
// default of 5.
TEST(V1FlagTest, ValidatorGuardsValues) {
  absl::FlagSaver saver;
  CommandLineV1Flag* flag = Find(&FLAGS_v1_test_validated);
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_v1_test_validated, NonNegative));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_v1_test_validated, NonNegative));
  // A different validator does not replace the first.
  EXPECT_FALSE(RegisterFlagValidator(&FLAGS_v1_test_validated, Anything));
  std::string error;
  EXPECT_FALSE(flag->ParseFrom("-5", SET_FLAGS_VALUE, kProgrammaticChange,
                               error));
  EXPECT_EQ(error,
            "Failed validation of new value '-5' for flag 'v1_test_validated'");
  EXPECT_EQ(FLAGS_v1_test_validated, 5);
  EXPECT_FALSE(flag->ValidateInputValue("-1"));
  EXPECT_TRUE(flag->ValidateInputValue("1"));
  // Text that cannot be parsed fails before the validator runs.
  EXPECT_FALSE(flag->ValidateInputValue("x"));
  // Returns true because the failed parse left the flag unmodified, and the default 5 passes
  // NonNegative.
  EXPECT_TRUE(flag->ValidateDefaultValue());
}

// When the saver is destroyed, V1FlagState puts back 3 and logs an info line, which CapturedLog
// records with its "I " prefix.
TEST(V1FlagTest, SaverRestoresValueAndLogs) {
  CapturedLog log;
  {
    absl::FlagSaver saver;
    std::string error;
    ASSERT_TRUE(Find(&FLAGS_v1_test_count)
                    ->ParseFrom("77", SET_FLAGS_VALUE, kProgrammaticChange,
                                error));
  }
  EXPECT_EQ(FLAGS_v1_test_count, 3);
  EXPECT_THAT(log.lines(),
              testing::Contains("I Restore saved value of v1_test_count to: 3"));
}

// Registers a float flag at run time. The storage is static because the adapter keeps pointers to
// it after the test returns.
TEST(V1FlagTest, UnknownTypeIsRegisteredButNeverParses) {
  static float storage = 1.5f, default_storage = 1.5f;
  CapturedLog log;
  FlagRegisterer("v1_test_float", "float", "a float", __FILE__, &storage,
                 &default_storage);
  EXPECT_THAT(log.lines(), ElementsAre("E Unknown flag type 'float'"));
  CommandLineV1Flag* flag = Find(&storage);
  EXPECT_EQ(flag->Typename(), "");
  // UnknownOps renders every value as empty.
  EXPECT_EQ(flag->CurrentValue(), "");
  std::string error;
  EXPECT_FALSE(flag->ParseFrom("2.5", SET_FLAGS_VALUE, kProgrammaticChange,
                               error));
  // The type and its space drop out of the message because type_ is empty, and the float variable
  // is never written.
  EXPECT_EQ(error, "Illegal value '2.5' specified for flag 'v1_test_float'");
  EXPECT_EQ(storage, 1.5f);
}

}  // namespace
}  // namespace base
