/*
 * Registers exported variables with the process-wide registry and writes them out as "name value"
 * lines. The constructor fixes the canonical name (a brace label block moved to the end), the base
 * name and the hidden bit. Initialize() must run before Destroy(), which must run only once.
 * PrintVariablesNamed finds states under the registry lock and pins each by raising its users
 * count. It then prints them without the lock and finally unpins them, so a concurrent removal
 * waits for it. All output passes through AppendPiece.
 */
#include "stats/io/expvar.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/stacktrace.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "stats/io/internal/expvar_global.h"

// Read by PrintVariablesNamed: when false, only the first live state under a name is printed,
// which is the newest registered since new states are pushed to the front.
DEFINE_V1_FLAG(bool, bool, output_all_variables_with_same_name, false,
               "If true, when it is requested to print a variable given a "
               "name, it will print all variables with the same name instead "
               "of only one of them.")
DEFINE_V1_FLAG(bool, bool, expvar_retain_newlines_in_varz_output, false,
               "The varz/tpvz export format is line-oriented, and most parsers "
               "don't expect newlines in the value.  As of August 2020, any "
               "uses of ExportedVariableList::PrintQuotedString will strip "
               "newlines from values.  Use this flag to revert to the previous "
               "behaviour.  Alternately consider collecting the value via "
               "metrion rather than varz if it is exposed on both.")

namespace {

using ::expvar::internal::GlobalState;

// The same six characters that isspace accepts in the C locale, with no locale lookup.
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Every piece goes through here: an I/O buffer waiting to drop a line feed
// drops it as soon as one is readable.
void AppendPiece(absl::string_view piece, IOBuffer* buffer) {
  // An empty piece returns before the line-feed check, so it never makes the buffer drop one.
  if (piece.empty()) return;
  buffer->Append(piece.data(), static_cast<std::int64_t>(piece.size()));
  if (buffer->pending_line_feed()) buffer->SnarfLineFeed();
}

}  // namespace

// For example "rpc{m=get}count" gets canonical name "rpccount{m=get}" and base name "rpccount".
ExportedVariableList::ExportedVariableList(absl::string_view name,
                                           absl::Mutex* value_mutex,
                                           const char* docstring)
    : value_mutex_(value_mutex),
      docstring_(nullptr),
      canonical_name_(CanonicalizeName(name)) {
  // With no brace, find gives npos and substr keeps the whole name as the base name.
  const size_t brace = canonical_name_.find('{');
  base_name_ = canonical_name_.substr(0, brace);
  // Any canonical name starting with those six characters counts, "hiddenfoo" included; shorter
  // names never do.
  hidden_ = absl::string_view(canonical_name_).substr(0, 6) == "hidden";
  if (docstring == nullptr || docstring[0] == '\0') return;
  // Only text after the leading \001 marker is kept, as a pointer into the caller's storage, not a
  // copy.
  if (docstring[0] == '\001') {
    docstring_ = docstring + 1;
    return;
  }
  // Any other docstring is logged and dropped, leaving docstring_ null.
  LOG(ERROR) << "/varz docstrings should be created with the EV_DOC macro."
             << "  Ignoring " << name << ": \"" << docstring << "\"";
}

void ExportedVariableList::Initialize() {
  VLOG(8) << "Creating exported variable list: "
          << static_cast<const void*>(this) << "\nStacktrace is: "
          << base::CurrentStackTrace();
  // The id may be a slot that an earlier removal freed.
  id_ = GlobalState::Get()->AddExportedVariableList(this);
}

void ExportedVariableList::Destroy() {
  // Destroy() sets id_ to -1 below, so a second call trips this check.
  CHECK(id_ >= 0) << "Destroy() called twice, maybe an ODR problem.";
  // Returns only after every in-flight PrintVariablesNamed has released this state.
  GlobalState::Get()->RemoveExportedVariableList(id_, this);
  id_ = -1;
  value_mutex_ = nullptr;
}

// The block from the first '{' to the last '}' moves as one piece.
std::string ExportedVariableList::CanonicalizeName(absl::string_view name) {
  const size_t open = name.find('{');
  const size_t close = name.rfind('}');
  // Unchanged when a brace is missing, when they are reversed, or when the label already ends the
  // name.
  if (open == absl::string_view::npos || close == absl::string_view::npos ||
      close < open || close + 1 == name.size()) {
    return std::string(name);
  }
  return absl::StrCat(name.substr(0, open), name.substr(close + 1),
                      name.substr(open, close + 1 - open));
}

// Example with line feeds dropped: "a\n\"b" gives "a b" in quotes, because the run of line feed
// and quote becomes one space. With the flag set, it gives "a\nb" in quotes.
void ExportedVariableList::PrintQuotedString(absl::string_view value,
                                             IOBuffer* buffer) {
  // An empty value writes nothing, not even quotes.
  if (value.empty()) return;
  bool quote = false;
  // Quoting is decided on the raw value, so a value whose only whitespace is a dropped line feed
  // is still quoted.
  for (const char c : value) quote = quote || IsWhiteSpace(c);
  const bool drop_line_feeds = !FLAGS_expvar_retain_newlines_in_varz_output;
  auto dropped = [drop_line_feeds](char c) {
    return c == '"' || (drop_line_feeds && c == '\n');
  };
  if (quote) AppendPiece("\"", buffer);
  size_t start = 0;
  size_t i = 0;
  while (i < value.size()) {
    if (!dropped(value[i])) {
      ++i;
      continue;
    }
    AppendPiece(value.substr(start, i - start), buffer);
    bool line_feed = false;
    for (; i < value.size() && dropped(value[i]); ++i) {
      line_feed = line_feed || value[i] == '\n';
    }
    // A run of quotes alone vanishes without a space, so "x\"y" prints as xy.
    if (line_feed) AppendPiece(" ", buffer);
    start = i;
  }
  AppendPiece(value.substr(start), buffer);
  if (quote) AppendPiece("\"", buffer);
}

void ExportedVariableList::PrintQuotedString(const char* value,
                                             IOBuffer* buffer) {
  // "(null)" has no whitespace, so a null value prints unquoted.
  PrintQuotedString(absl::string_view(value == nullptr ? "(null)" : value),
                    buffer);
}

template class ExportedVariable<std::string>;

namespace expvar {

int PrintVariablesNamed(absl::string_view name, IOBuffer* buffer) {
  GlobalState* registry = GlobalState::Get();
  const std::string canonical = ExportedVariableList::CanonicalizeName(name);
  std::vector<GlobalState::State*> states;
  {
    absl::MutexLock lock(&registry->mu);
    auto it = registry->by_name.find(canonical);
    // An unknown name writes nothing and returns 0.
    if (it == registry->by_name.end()) return 0;
    for (GlobalState::State* state : it->second) {
      // States whose removal has started are skipped. Raising users under the lock makes
      // RemoveExportedVariableList wait for this call.
      if (state->deleted) continue;
      ++state->users;
      states.push_back(state);
      if (!FLAGS_output_all_variables_with_same_name) break;
    }
  }
  // The registry lock is not held while printing, so other variables can be registered or removed
  // meanwhile.
  for (GlobalState::State* state : states) {
    ExportedVariableList* variable = state->variable;
    AppendPiece(variable->canonical_name(), buffer);
    AppendPiece(" ", buffer);
    variable->PrintMe(buffer);
    AppendPiece("\n", buffer);
  }
  absl::MutexLock lock(&registry->mu);
  for (GlobalState::State* state : states) {
    --state->users;
    // The remover waits in a loop until users reaches zero, so every release signals it.
    state->released.SignalAll();
  }
  return static_cast<int>(states.size());
}

}  // namespace expvar
