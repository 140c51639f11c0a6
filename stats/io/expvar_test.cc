/*
 * Tests the exported-variable base class and the registry behind it. The cases cover name
 * canonicalization, docstring marking, one-line value printing, newest-first entries and their
 * keys, slot reuse, printing by name, removal waiting for a reader, and destroying twice. Several
 * tests lock GlobalState's mutex and inspect by_name, by_base_name and slots directly. Flags are
 * set only while an absl::FlagSaver is alive, so each change reverts when it goes out of scope.
 */
#include "stats/io/expvar.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/synchronization/notification.h"
#include "base/captured_log.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stats/io/internal/expvar_global.h"

// Declared here so that tests can assign the flags directly.
extern bool FLAGS_expvar_retain_newlines_in_varz_output;
extern bool FLAGS_output_all_variables_with_same_name;

namespace {

using ::expvar::internal::GlobalState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StringVariable = ExportedVariable<std::string>;

// ReaderPrintsNewestOrAll reuses one buffer across prints and expects only the new text, which
// depends on ReadAll consuming what it returns.
std::string Read(IOBuffer* buffer) {
  std::string text;
  buffer->ReadAll(&text);
  return text;
}

TEST(ExportedVariableTest, CanonicalAndBaseNamesAndHidden) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* base;
    bool hidden;
  };
  // "a}b{c" has no label block, because its "}" comes before its "{". "a{x" is unclosed and stays
  // as it is. The base name always ends at the first "{". "hidden" is matched as a prefix, so
  // "hiddenness" is hidden while "hidde" and "xhidden" are not.
  for (const Case& c : std::vector<Case>{
           {"a{x}b", "ab{x}", "ab", false},
           {"a{x}{y}b", "ab{x}{y}", "ab", false},
           {"plain", "plain", "plain", false},
           {"a}b{c", "a}b{c", "a}b", false},
           {"a{x", "a{x", "a", false},
           {"a{x}", "a{x}", "a", false},
           {"hidden", "hidden", "hidden", true},
           {"hiddenness{l=1}", "hiddenness{l=1}", "hiddenness", true},
           {"hidde", "hidde", "hidde", false},
           {"xhidden", "xhidden", "xhidden", false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string value;
    // Each variable lives for one iteration only, and its destructor unregisters it before the
    // next case reuses the name.
    StringVariable variable(c.name, &value);
    EXPECT_EQ(variable.canonical_name(), c.canonical);
    EXPECT_EQ(ExportedVariableList::CanonicalizeName(c.name), c.canonical);
    EXPECT_EQ(variable.base_name(), c.base);
    EXPECT_EQ(variable.hidden(), c.hidden);
  }
}

TEST(ExportedVariableTest, DocstringsMustComeFromTheMacro) {
  struct Case {
    const char* docstring;
    const char* kept;  // null: dropped
    const char* error;
  };
  // Null and "" are both dropped silently. Unmarked text is dropped with one error line that
  // quotes the name as passed, "doc_test{a=1}x", not its canonical form "doc_testx{a=1}".
  for (const Case& c : std::vector<Case>{
           {nullptr, nullptr, nullptr},
           {"", nullptr, nullptr},
           {EV_DOC("Bytes served"), "Bytes served", nullptr},
           {"Bytes served", nullptr,
            "E /varz docstrings should be created with the EV_DOC macro.  "
            "Ignoring doc_test{a=1}x: \"Bytes served\""},
       }) {
    SCOPED_TRACE(c.docstring == nullptr ? "(null)" : c.docstring);
    // Collects this iteration's log lines, so the error check sees only this construction.
    base::CapturedLog log;
    const std::string value;
    StringVariable variable("doc_test{a=1}x", &value, nullptr, c.docstring);
    if (c.kept == nullptr) {
      EXPECT_EQ(variable.docstring(), nullptr);
    } else {
      EXPECT_STREQ(variable.docstring(), c.kept);
    }
    if (c.error == nullptr) {
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(c.error));
    }
  }
}

// The registry entry under `name`: its states' variables, newest first, and
// whether its key views `owner`'s own canonical-name string.
struct Entry {
  std::vector<ExportedVariableList*> variables;
  const char* key_data = nullptr;
  const char* base_key_data = nullptr;
};
// Holds the registry mutex while reading both maps. Returning the keys' data() pointers lets tests
// tell which variable's string a key shares storage with, not just that its text is equal.
Entry Lookup(const std::string& name, const std::string& base) {
  GlobalState* registry = GlobalState::Get();
  absl::MutexLock lock(&registry->mu);
  Entry entry;
  auto it = registry->by_name.find(name);
  if (it == registry->by_name.end()) return entry;
  entry.key_data = it->first.data();
  for (const GlobalState::State* state : it->second) {
    entry.variables.push_back(state->variable);
  }
  entry.base_key_data = registry->by_base_name.find(base)->first.data();
  return entry;
}

TEST(ExportedVariableTest, NewestFirstAndKeysFollowTheLivingVariables) {
  const std::string value;
  for (const bool remove_newest : {true, false}) {
    SCOPED_TRACE(remove_newest);
    auto older = std::make_unique<StringVariable>("same{l=1}", &value);
    // Two variables under one name: the entry lists the newer first, while both keys view the
    // older's strings because it registered first.
    auto newer = std::make_unique<StringVariable>("same{l=1}", &value);
    Entry entry = Lookup("same{l=1}", "same");
    EXPECT_THAT(entry.variables, ElementsAre(newer.get(), older.get()));
    EXPECT_EQ(entry.key_data, older->canonical_name().data());
    EXPECT_EQ(entry.base_key_data, older->base_name().data());

    std::unique_ptr<StringVariable>& gone = remove_newest ? newer : older;
    std::unique_ptr<StringVariable>& left = remove_newest ? older : newer;
    // Removing either one must leave keys that view the survivor's strings. If the removed
    // variable was the owner, the keys must switch.
    gone.reset();
    entry = Lookup("same{l=1}", "same");
    EXPECT_THAT(entry.variables, ElementsAre(left.get()));
    // Never a view of the removed variable's strings.
    EXPECT_EQ(entry.key_data, left->canonical_name().data());
    EXPECT_EQ(entry.base_key_data, left->base_name().data());
    left.reset();
    // Once both are gone the name has no entry, so Lookup returns an empty list.
    EXPECT_THAT(Lookup("same{l=1}", "same").variables, IsEmpty());
  }
}

TEST(ExportedVariableTest, FreedSlotIsReusedFirst) {
  const std::string value;
  std::vector<std::unique_ptr<StringVariable>> variables;
  StringVariable* third = nullptr;
  // Keeps creating variables until one lands in slot 3. The cap of 1000 stops the loop if slot 3
  // is never handed out.
  while (third == nullptr) {
    ASSERT_LT(variables.size(), 1000u);
    variables.push_back(std::make_unique<StringVariable>("slot", &value));
    if (variables.back()->id() == 3) third = variables.back().get();
  }
  // Only slot 3 is freed, and the others stay alive, so a reused slot can only be 3.
  for (auto& variable : variables) {
    if (variable.get() == third) variable.reset();
  }
  StringVariable next("slot", &value);
  EXPECT_EQ(next.id(), 3);
}

TEST(ExportedVariableTest, PrintsValuesOnOneLine) {
  struct Case {
    std::string value;
    bool retain_newlines;
    std::string printed;
  };
  // "a\"b" loses its quote and, with no white space left, prints unquoted. In "x\n\n\"y" the
  // dropped run "\n\n\"" holds a line feed and becomes one space, and with the flag set the line
  // feeds stay while the quote still goes. A tab is kept and forces quotes. The embedded zero byte
  // cuts the value at "ab", because PrintMe passes c_str().
  for (const Case& c : std::vector<Case>{
           {"a b", false, "\"a b\""},
           {"ab", false, "ab"},
           {"a\"b", false, "ab"},
           {"a\nb", false, "\"a b\""},
           {"a\nb", true, "\"a\nb\""},
           {"x\n\n\"y", false, "\"x y\""},
           {"x\n\n\"y", true, "\"x\n\ny\""},
           {"tab\there", false, "\"tab\there\""},
           {"", false, ""},
           {std::string("ab\0cd", 5), false, "ab"},
       }) {
    SCOPED_TRACE(c.value);
    absl::FlagSaver saver;
    FLAGS_expvar_retain_newlines_in_varz_output = c.retain_newlines;
    StringVariable variable("printed", &c.value);
    IOBuffer buffer;
    variable.PrintMe(&buffer);
    EXPECT_EQ(Read(&buffer), c.printed);
  }
  IOBuffer buffer;
  // The cast picks the const char* overload rather than the string_view one.
  ExportedVariableList::PrintQuotedString(static_cast<const char*>(nullptr),
                                          &buffer);
  EXPECT_EQ(Read(&buffer), "(null)");
}

TEST(ExportedVariableTest, PrinterDropsAPendingLineFeedOnlyWhenItComes) {
  IOBuffer buffer;
  // An empty value leaves a pending line feed in place, and a non-empty one clears it without
  // writing it: the buffer then holds only "x".
  buffer.set_pending_line_feed(true);
  ExportedVariableList::PrintQuotedString("", &buffer);
  EXPECT_TRUE(buffer.pending_line_feed());
  ExportedVariableList::PrintQuotedString("x", &buffer);
  EXPECT_FALSE(buffer.pending_line_feed());
  EXPECT_EQ(Read(&buffer), "x");
}

TEST(ExportedVariableTest, ReaderPrintsNewestOrAll) {
  const std::string one = "1";
  const std::string two = "two words";
  // "reader{l=a}x" canonicalizes to "readerx{l=a}", so both variables share one entry. By default
  // only the newer one, second, is printed, under the canonical name.
  StringVariable first("reader{l=a}x", &one);
  StringVariable second("readerx{l=a}",
                        std::function<std::string()>([&two] { return two; }));
  IOBuffer buffer;
  EXPECT_EQ(expvar::PrintVariablesNamed("reader{l=a}x", &buffer), 1);
  EXPECT_EQ(Read(&buffer), "readerx{l=a} \"two words\"\n");

  absl::FlagSaver saver;
  FLAGS_output_all_variables_with_same_name = true;
  // With the flag set both are printed, newest first, and "1" goes unquoted because it holds no
  // white space.
  EXPECT_EQ(expvar::PrintVariablesNamed("readerx{l=a}", &buffer), 2);
  EXPECT_EQ(Read(&buffer),
            "readerx{l=a} \"two words\"\nreaderx{l=a} 1\n");
  EXPECT_EQ(expvar::PrintVariablesNamed("absent", &buffer), 0);
}

TEST(ExportedVariableTest, RemovalWaitsForTheReader) {
  absl::Notification reading;
  absl::Notification release;
  auto variable = std::make_unique<StringVariable>(
      "blocking", std::function<std::string()>([&] {
        reading.Notify();
        release.WaitForNotification();
        return std::string("v");
      }));
  // The state is fetched under the mutex so that it can be watched after the variable itself
  // starts going away.
  GlobalState::State* state;
  GlobalState* registry = GlobalState::Get();
  {
    absl::MutexLock lock(&registry->mu);
    state = registry->slots[variable->id()];
  }
  IOBuffer buffer;
  std::thread reader(
      [&] { expvar::PrintVariablesNamed("blocking", &buffer); });
  // Removal starts only once the reader is known to be printing.
  reading.WaitForNotification();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    variable.reset();
    removed = true;
  });
  {
    // Removal has started and waits: the reader still holds the variable.
    absl::MutexLock lock(&registry->mu);
    // Waits until removal has marked the state deleted. The reader is still counted as a user, and
    // the destructor has not returned.
    registry->mu.Await(absl::Condition(&state->deleted));
    EXPECT_EQ(state->users, 1);
    EXPECT_FALSE(removed);
  }
  // Releasing the getter lets the reader finish, and only then does removal complete.
  release.Notify();
  remover.join();
  reader.join();
  EXPECT_TRUE(removed);
  // The reader still printed the value, even though removal had begun while it read.
  EXPECT_EQ(Read(&buffer), "blocking v\n");
}

TEST(ExportedVariableDeathTest, DestroyTwiceIsFatal) {
  // Destroy is called explicitly, and then the destructor calls it a second time on the
  // unregistered variable, which fails the check with this message.
  EXPECT_DEATH(
      {
        const std::string value;
        StringVariable variable("twice", &value);
        variable.Destroy();
      },
      "Check failed: id_ >= 0 Destroy\\(\\) called twice, maybe an ODR "
      "problem\\.");
}

}  // namespace
