/*
 * Checks graph port names, tags and index numbers with hand-written character loops that follow
 * the patterns quoted in their error messages, and splits or joins the colon-separated
 * TAG:index:name and TAG:index forms. The parsers split on ':', choose a form by the number of
 * pieces, check every piece, and write their outputs only once all checks pass. The CHECK_OK
 * wrappers turn any failure into process death. CatTag and CatStream build the shortest text form
 * back from a tag, an index and a name.
 */
#include "framework/tool/validate_name.h"

#include <cstdint>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "compat/log/check.h"
#include "framework/collection_item_id.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

// These patterns appear only in error messages; the Matches functions below do the matching and
// must accept exactly what the patterns describe.
constexpr char kNamePattern[] = "[a-z_][a-z0-9_]*";
constexpr char kTagPattern[] = "[A-Z_][A-Z0-9_]*";
constexpr char kNumberPattern[] = "(0|[1-9][0-9]*)";

bool IsLowerOrUnderscore(char c) { return absl::ascii_islower(c) || c == '_'; }
bool IsUpperOrUnderscore(char c) { return absl::ascii_isupper(c) || c == '_'; }

bool MatchesName(absl::string_view s) {
  // The first character may not be a digit, and the loop checks it again along with the rest;
  // "_a1" passes and "1abc" fails at s[0].
  if (s.empty() || !IsLowerOrUnderscore(s[0])) return false;
  for (char c : s) {
    if (!IsLowerOrUnderscore(c) && !absl::ascii_isdigit(c)) return false;
  }
  return true;
}

bool MatchesTag(absl::string_view s) {
  if (s.empty() || !IsUpperOrUnderscore(s[0])) return false;
  for (char c : s) {
    if (!IsUpperOrUnderscore(c) && !absl::ascii_isdigit(c)) return false;
  }
  return true;
}

bool MatchesNumber(absl::string_view s) {
  // A leading zero is rejected unless the text is exactly "0": "0" and "120" pass, "02" fails
  // here, and "-1" fails in the loop because no sign is allowed.
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (!absl::ascii_isdigit(c)) return false;
  }
  return true;
}

absl::Status Mismatch(absl::string_view what, absl::string_view text,
                      absl::string_view pattern) {
  // CEscape makes control characters visible, so a name holding a newline shows up in the message
  // as a backslash followed by n.
  return absl::InvalidArgumentError(
      absl::StrCat(what, " \"", absl::CEscape(text), "\" does not match \"",
                   pattern, "\"."));
}

absl::Status TagIndexNameError(absl::string_view text) {
  return absl::InvalidArgumentError(absl::StrCat(
      "TAG:index:name is invalid, \"", text,
      "\" does not match "
      "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
      "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\")."));
}

absl::Status TagIndexError(absl::string_view text) {
  return absl::InvalidArgumentError(absl::StrCat(
      "TAG:index is invalid, \"", text,
      "\" does not match \"([A-Z_][A-Z0-9_]*)?(:(0|[1-9][0-9]*))?\" "
      "(examples: \"TAG\" \"VIDEO:2\")."));
}

// Converts the validated number in v[1]. An index above the limit is a
// return-check failure (internal error), not a syntax error.
absl::Status ParseIndex(const std::vector<absl::string_view>& v, int* index) {
  int64_t index64;
  // Parsing into 64 bits lets values past the int range reach the limit check; a run of digits too
  // long even for 64 bits fails this first check.
  RET_CHECK(absl::SimpleAtoi(v[1], &index64));
  // In the tests index 10000 passes and 10001 fails here, which gives an internal-error status
  // rather than InvalidArgument.
  RET_CHECK_LE(index64, internal::kMaxCollectionItemId);
  *index = static_cast<int>(index64);
  return absl::OkStatus();
}

}  // namespace

absl::Status ValidateName(absl::string_view name) {
  return MatchesName(name) ? absl::OkStatus()
                           : Mismatch("Name", name, kNamePattern);
}

absl::Status ValidateTag(absl::string_view tag) {
  return MatchesTag(tag) ? absl::OkStatus() : Mismatch("Tag", tag, kTagPattern);
}

absl::Status ValidateNumber(absl::string_view number) {
  return MatchesNumber(number) ? absl::OkStatus()
                               : Mismatch("Number", number, kNumberPattern);
}

absl::Status ParseTagIndexName(absl::string_view tag_index_name,
                               std::string* tag, int* index,
                               std::string* name) {
  RET_CHECK(tag);
  RET_CHECK(index);
  RET_CHECK(name);
  // StrSplit always yields at least one piece: "" splits into one empty piece, which MatchesName
  // then rejects.
  std::vector<absl::string_view> v = absl::StrSplit(tag_index_name, ':');
  std::string parsed_tag;
  int parsed_index = 0;
  switch (v.size()) {
    case 1:
      if (!MatchesName(v[0])) return TagIndexNameError(tag_index_name);
      // A bare name gets index -1, which keeps it apart from TAG:name, where the index stays 0.
      parsed_index = -1;
      break;
    case 2:
      if (!MatchesTag(v[0]) || !MatchesName(v[1])) {
        return TagIndexNameError(tag_index_name);
      }
      parsed_tag = std::string(v[0]);
      break;
    case 3: {
      const bool tag_ok = MatchesTag(v[0]);
      const bool number_ok = MatchesNumber(v[1]);
      // The index is converted as soon as it is well formed, before the tag and the name are
      // checked, so an out-of-range index reports the internal error even when the tag or the name
      // would also fail.
      if (number_ok) {
        RETURN_IF_ERROR(ParseIndex(v, &parsed_index));
      }
      if (!tag_ok || !number_ok || !MatchesName(v[2])) {
        return TagIndexNameError(tag_index_name);
      }
      parsed_tag = std::string(v[0]);
      break;
    }
    default:
      return TagIndexNameError(tag_index_name);
  }
  *tag = std::move(parsed_tag);
  *index = parsed_index;
  *name = std::string(v.back());
  return absl::OkStatus();
}

absl::Status ParseTagIndex(absl::string_view tag_index, std::string* tag,
                           int* index) {
  RET_CHECK(tag);
  RET_CHECK(index);
  std::vector<absl::string_view> v = absl::StrSplit(tag_index, ':');
  int parsed_index = 0;
  if (v.size() == 1) {
    // An empty tag is accepted here, unlike in ParseTagIndexName: "" yields ("", 0) and ":3"
    // yields ("", 3).
    if (!v[0].empty() && !MatchesTag(v[0])) return TagIndexError(tag_index);
  } else if (v.size() == 2) {
    // A trailing colon leaves v[1] empty, which MatchesNumber rejects; "VIDEO:" fails this way.
    if ((!v[0].empty() && !MatchesTag(v[0])) || !MatchesNumber(v[1])) {
      return TagIndexError(tag_index);
    }
    RETURN_IF_ERROR(ParseIndex(v, &parsed_index));
  } else {
    return TagIndexError(tag_index);
  }
  *tag = std::string(v[0]);
  *index = parsed_index;
  return absl::OkStatus();
}

TagAndIndex ParseTagIndex(absl::string_view tag_index) {
  TagAndIndex result;
  // On failure the process dies with this streamed text, which the death test matches.
  CHECK_OK(ParseTagIndex(tag_index, &result.first, &result.second))
      << "tool::ParseTagIndex(tag_index, &tag, &index) is OK";
  return result;
}

TagAndIndex ParseTagIndexFromStream(absl::string_view stream) {
  TagAndIndex result;
  std::string name;
  CHECK_OK(ParseTagIndexName(stream, &result.first, &result.second, &name))
      << "tool::ParseTagIndexName(stream, &tag, &index, &name) is OK";
  return result;
}

std::string ParseNameFromStream(absl::string_view stream) {
  std::string tag, name;
  int index;
  CHECK_OK(ParseTagIndexName(stream, &tag, &index, &name))
      << "tool::ParseTagIndexName(stream, &tag, &index, &name) is OK";
  return name;
}

std::string CatTag(absl::string_view tag, int index) {
  // Index 0 and an empty tag both drop the index: ("VIDEO", 2) gives "VIDEO:2", ("VIDEO", 0) gives
  // "VIDEO", and ("", 3) gives "".
  if (index > 0 && !tag.empty()) return absl::StrCat(tag, ":", index);
  return std::string(tag);
}

std::string CatStream(const TagAndIndex& tag_index, absl::string_view name) {
  std::string tag = CatTag(tag_index.first, tag_index.second);
  // An empty tag yields the bare name, the form that ParseTagIndexName reads back with index -1.
  if (tag.empty()) return std::string(name);
  return absl::StrCat(tag, ":", name);
}

}  // namespace tool
}  // namespace orvanta
