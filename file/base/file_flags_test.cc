// The flags of the file library, its copy helpers, its bandwidth limiter and
// the core-dump protection layer, as registered at load.

#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/commandlineflags.h"
#include "gtest/gtest.h"

namespace {

// Each case looks its flag up by name in the global registry. A case with a null type only has to
// be registered as retired. Every other case must be an old-style flag whose type name, default,
// current value, help text and defining file all match its row.
TEST(FileFlagsTest, RegisteredWithTypeDefaultHelpAndFile) {
  struct Case {
    const char* name;
    const char* type;  // null: retired, accepted and ignored
    const char* default_value;
    const char* help;
    const char* file;
  };
  // The table is a temporary vector, which lives until the loop ends, so the references taken from
  // it stay valid for every iteration.
  for (const Case& c : std::vector<Case>{
           {"localmachine_use_rovanet", "bool", "false",
            "Use the rovanet for localfiles as well",
            "file/base/file_internal.cc"},
           {"use_replicated_files", "bool", "false",
            "DEPRECATED flag, will be removed soon. This flag has no effect "
            "since replicated files are no longer in the Tavoro codebase.",
            "file/base/file_internal.cc"},
           {"fileops_default_priority", "string", "",
            "Default priority at which file operations are executed. See "
            "util/priority/priority.cc for various priority names.",
            "file/base/operation.cc"},
           {"mbs_to_copy_at_a_time", "int32", "1",
            "MBs to copy at a time, for CopyBytes()", "file/base/helpers.cc"},
           {"mbs_to_flush_at_a_time", "int32", "-1",
            "If >0, force a Sync() to the underlying storage system at least "
            "every mbs_to_flush_at_a_time megabytes",
            "file/base/helpers.cc"},
           {"copy_bwlimit", "int64", "0",
            "Limit copy transfer rate.  In KB/s, so '500' means 500 KB/s. A "
            "value of <=0 is ignored.",
            "file/bandwidthlimit/ratelimit.cc"},
           {"rovanet_replace_hivellet_port", "bool", "true",
            "Whether to replace deprecated Hivellet RovanetServer port (4901) "
            "with logmanager port (4903) when opening /remote file paths",
            "file/base/remote_file_name.cc"},
           {"aiopipe_log", "int32", "0", "Logging level for AIOPipe",
            "file/base/file_settings.cc"},
           {"checkpointing_hack_initial_suffix_bytes", "int64", "2048576",
            "The initial scan size used when looking for a limited number of "
            "recent valid records in a checkpoint file (usually just a "
            "single record). We start by scanning this much of the "
            "checkpoint file ending, and double this suffix size until we "
            "find the number of valid records requested.",
            "file/base/file_settings.cc"},
           {"datadir", "string", ".", "Data path for big files",
            "file/base/file_settings.cc"},
           {"keep_checksum_for_checkpoints", nullptr, "", "", ""},
           {"sync_all_for_checkpoints", nullptr, "", "", ""},
           {"file_open_rejects_ambiguous_paths", nullptr, "", "", ""},
           {"file_attribute_cache_ttl", nullptr, "", "", ""},
           {"file_attribute_gc_threshold", nullptr, "", "", ""},
           {"file_attribute_dunmere_shadow_hack", nullptr, "", "", ""},
           {"vantokfile_collect_stats", nullptr, "", "", ""},
       }) {
    // One test covers every flag, so each failure in this iteration is tagged with the flag's
    // name.
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    // ASSERT returns from the whole test on the first unregistered name, so later rows are not
    // checked; the null pointer is never dereferenced.
    ASSERT_NE(flag, nullptr);
    // Retired flags are checked only for retirement, and the other columns of their rows stay
    // unread.
    if (c.type == nullptr) {
      EXPECT_TRUE(flag->IsRetired());
      continue;
    }
    // dynamic_cast yields null for a flag that is not a base::CommandLineV1Flag, and the assert
    // then stops the test before Typename() is called.
    auto* old_style = dynamic_cast<base::CommandLineV1Flag*>(flag);
    ASSERT_NE(old_style, nullptr);
    EXPECT_EQ(old_style->Typename(), c.type);
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    // Comparing the current value with the default also shows that nothing in the test binary, the
    // command line included, set the flag first.
    EXPECT_EQ(flag->CurrentValue(), c.default_value);
    EXPECT_EQ(flag->Help(), c.help);
    // The suffix match accepts any build-root prefix before the table's path, and the actual file
    // name is printed on failure.
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), c.file)) << flag->Filename();
  }
}

// This flag is checked with IsOfType<bool> instead of a type name. Its help text is checked only
// at its start and end, so the middle of the text may change without breaking the test.
TEST(FileFlagsTest, CoreRegisterSanitizationIsATypedFlag) {
  absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("core_register_sanitization_enabled");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->DefaultValue(), "false");
  EXPECT_TRUE(absl::StartsWith(
      flag->Help(), "Enable sanitization of CPU state while taking a coredump."))
      << flag->Help();
  EXPECT_TRUE(absl::EndsWith(
      flag->Help(),
      "If set to false, will override centralized decision. A fail-safe."))
      << flag->Help();
  // The registering file lies outside the file library; the suffix match keeps the check
  // independent of where the tree is built.
  EXPECT_TRUE(absl::EndsWith(
      flag->Filename(),
      "security/coredump_sanitization/internal/"
      "call_with_core_dump_protection.cc"))
      << flag->Filename();
}

}  // namespace
