// The flags that the data buffers, exported variables, event buffer, HTML
// utilities and free lists register at load.

#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/commandlineflags.h"
#include "gtest/gtest.h"

namespace {

// Each flag the listed libraries register must be in the registry with this exact type name,
// default, help text and defining file, and must still hold its default. A change to any of these
// fails the case.
TEST(LibraryFlagsTest, RegisteredWithTypeDefaultHelpAndFile) {
  struct Case {
    const char* name;
    const char* type;  // null: retired, accepted and ignored
    const char* default_value;
    const char* help;
    const char* file;
  };
  // The table covers live bool, int64, string and int32 flags plus two retired ones. Each help
  // string must match to the character.
  for (const Case& c : std::vector<Case>{
           {"validate_tld", "bool", "true",
            "Validate top level domains in URL validation. Enterprise "
            "environments often have illegal (unregistered) TLDs.",
            "webutil/html/htmlutils.cc"},
           {"allow_wins_names_in_url", "bool", "false",
            "allow WINS names in URL validation. Enterprise environments need "
            "to allow WINS hostnames which may not be valid DNS names.",
            "webutil/html/htmlutils.cc"},
           {"allow_popular_single_part_cctlds", "bool", "true",
            "This flag is ignored. It will be removed.",
            "webutil/html/htmlutils.cc"},
           {"use_freelists", "bool", "true",
            "If this is unset, all freelist functionality will be disabled. "
            "This is very useful for debugging memory leaks, as freelists "
            "will no longer show up as large allocations.",
            "util/freelist/freelist.cc"},
           {"expensive_freelist_debug_check", nullptr, "", "", ""},
           {"databuffer_copy_threshold_percent", "int64", "75",
            "Copy rather than share DataBufferBlocks that are using (sharing) "
            "less than this percent of capacity.",
            "iobuffer/databuffer.cc"},
           {"databuffer_expensive_check", nullptr, "", "", ""},
           {"output_all_variables_with_same_name", "bool", "false",
            "If true, when it is requested to print a variable given a name, "
            "it will print all variables with the same name instead of only "
            "one of them.",
            "stats/io/internal/expvar.cc"},
           {"expvar_retain_newlines_in_varz_output", "bool", "false",
            "The varz/tpvz export format is line-oriented, and most parsers "
            "don't expect newlines in the value.  As of August 2020, any uses "
            "of ExportedVariableList::PrintQuotedString will strip newlines "
            "from values.  Use this flag to revert to the previous behaviour.  "
            "Alternately consider collecting the value via metrion rather "
            "than varz if it is exposed on both.",
            "stats/io/internal/expvar.cc"},
           {"static_exported_variables", "string", "",
            "A comma separated list of exported /varz variables to add. "
            "Format is var1=value1,var2=value2, etc. Labels are supported "
            "too, so var1=val1,var2{l1=lv1,l2=lv2}=val2,var3=val3 will work "
            "as expected. This is useful for passing per-task data to "
            "hivelmon.",
            "stats/io/internal/expvar_global.cc"},
           {"event_buffer_size", "int32", "0",
            "Size of the event buffer to allocate", "base/eventbuf.cc"},
       }) {
    SCOPED_TRACE(c.name);
    // The lookup is by exact name in the process-wide registry, and the ASSERT below ends the case
    // if the name is absent.
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr);
    // Retired flags are compared on nothing else, so only IsRetired is checked and their other
    // fields in the case stay empty.
    if (c.type == nullptr) {
      EXPECT_TRUE(flag->IsRetired());
      continue;
    }
    // Typename is read through base::CommandLineV1Flag, so each live flag must be of that class; a
    // failed cast stops the case.
    auto* old_style = dynamic_cast<base::CommandLineV1Flag*>(flag);
    ASSERT_NE(old_style, nullptr);
    EXPECT_EQ(old_style->Typename(), c.type);
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    // A current value equal to the default shows that nothing in the test binary has set the flag.
    EXPECT_EQ(flag->CurrentValue(), c.default_value);
    EXPECT_EQ(flag->Help(), c.help);
    // Filename may carry a leading path, so only its ending is compared, and the actual name is
    // printed on a mismatch.
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), c.file)) << flag->Filename();
  }
}

}  // namespace
