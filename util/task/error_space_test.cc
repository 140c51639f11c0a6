/*
 * Tests the built-in spaces' texts and canonical codes, and registry lookup for load-time,
 * same-named and late registrations. It also tests the payload: Encode is checked byte for byte
 * and against the generated message parser, Parse against well-formed and malformed values, and
 * Set with Retrieve on real statuses.
 */
#include "util/task/error_space.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "util/task/error_space_payload.pb.h"

namespace util {
namespace {

using status_internal::ErrorSpaceAndCode;
using status_internal::ErrorSpacePayload;

TEST(ErrorSpaceTest, BuiltInSpaces) {
  struct Case {
    const ErrorSpace* space;
    int code;
    std::string text;
    absl::StatusCode canonical;
  };
  const ErrorSpace* unknown =
      ErrorSpace::GetBase<status_internal::UnknownErrorSpace>();
  // 17 and -4 are not enum values, so they print in decimal and map to kUnknown; POSIX texts are
  // compared with std::strerror rather than fixed strings.
  for (const Case& c : std::vector<Case>{
           {CanonicalErrorSpace(), 0, "OK", absl::StatusCode::kOk},
           {CanonicalErrorSpace(), 3, "invalid_argument",
            absl::StatusCode::kInvalidArgument},
           {CanonicalErrorSpace(), 16, "unauthenticated",
            absl::StatusCode::kUnauthenticated},
           {CanonicalErrorSpace(), 20, "unknown", absl::StatusCode::kUnknown},
           {CanonicalErrorSpace(), 17, "17", absl::StatusCode::kUnknown},
           {CanonicalErrorSpace(), -4, "-4", absl::StatusCode::kUnknown},
           {PosixErrorSpace(), ENOENT, std::strerror(ENOENT),
            absl::StatusCode::kNotFound},
           {PosixErrorSpace(), EACCES, std::strerror(EACCES),
            absl::StatusCode::kPermissionDenied},
           {unknown, 0, "OK", absl::StatusCode::kOk},
           {unknown, 7, "UNKNOWN (code=7)", absl::StatusCode::kUnknown},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.space->String(c.code), c.text);
    EXPECT_EQ(c.space->CanonicalCode(c.code), c.canonical);
  }
  EXPECT_EQ(CanonicalErrorSpace()->SpaceName(), "generic");
  EXPECT_EQ(PosixErrorSpace()->SpaceName(), "util::PosixErrorSpace");
  EXPECT_EQ(unknown->SpaceName(), "UnknownErrorSpace");
}

// Test spaces: two share a name, one registers after the first lookup.
template <int kTag>
class TestSpace : public ErrorSpaceImpl<TestSpace<kTag>> {
 public:
  // Tags 1 and 2 share one name to show which registration wins; only tag 3 has its own name and
  // is registered inside a test, after lookups began.
  static absl::string_view space_name() {
    return kTag == 3 ? "test::LateSpace" : "test::SharedName";
  }
  // The text carries the tag, e.g. "tag2:5", so same-named instances differ in output, not just by
  // pointer.
  static std::string code_to_string(int code) {
    return "tag" + std::to_string(kTag) + ":" + std::to_string(code);
  }
  static absl::StatusCode canonical_code(int) {
    return kTag == 3 ? absl::StatusCode::kOk : absl::StatusCode::kAborted;
  }
};

// Registered at load, before any lookup can run.
const bool kEarly = ErrorSpace::Register(&ErrorSpace::GetBase<TestSpace<1>>) &&
                    ErrorSpace::Register(&ErrorSpace::GetBase<TestSpace<2>>);

TEST(ErrorSpaceTest, RegistryLookup) {
  // kEarly ran during static initialisation, before any Find, so both TestSpace<1> and
  // TestSpace<2> were queued when the static table was built.
  ASSERT_TRUE(kEarly);
  EXPECT_EQ(ErrorSpace::Find("generic"), CanonicalErrorSpace());
  EXPECT_EQ(ErrorSpace::Find("util::PosixErrorSpace"), PosixErrorSpace());
  // The later registration of a name wins.
  EXPECT_EQ(ErrorSpace::Find("test::SharedName"),
            ErrorSpace::GetBase<TestSpace<2>>());
  // Find returns null for an unregistered name; only ErrorSpaceAndCode substitutes
  // UnknownErrorSpace.
  EXPECT_EQ(ErrorSpace::Find("no such space"), nullptr);

  // The lookups above already published the static table, so this registration takes the
  // dynamic-table path and is visible to the very next Find.
  EXPECT_EQ(ErrorSpace::Find("test::LateSpace"), nullptr);
  EXPECT_TRUE(ErrorSpace::Register(&ErrorSpace::GetBase<TestSpace<3>>));
  EXPECT_EQ(ErrorSpace::Find("test::LateSpace"),
            ErrorSpace::GetBase<TestSpace<3>>());
}

TEST(ErrorSpacePayloadTest, EncodesAsTheMessageWireForm) {
  EXPECT_EQ(ErrorSpacePayload::Encode("file", 3),
            std::string("\x08\x03\x12\x04"
                        "file"));
  // Negative codes use the 5-byte form of their unsigned value.
  EXPECT_EQ(ErrorSpacePayload::Encode("", -1),
            std::string("\x08\xff\xff\xff\xff\x0f\x12\x00", 8));
  // Each encoding must parse with the generated util::ErrorSpacePayload message and return the
  // same code and name, including -1 and 2147483647.
  for (int code : {0, 3, 300, -1, 2147483647}) {
    SCOPED_TRACE(code);
    util::ErrorSpacePayload message;
    ASSERT_TRUE(
        message.ParseFromString(ErrorSpacePayload::Encode("util::Posix", code)));
    EXPECT_EQ(message.code(), code);
    EXPECT_EQ(message.space(), "util::Posix");
  }
}

TEST(ErrorSpacePayloadTest, ParsesOnlyWellFormedValues) {
  struct Case {
    std::string value;
    bool ok;
    int code;
    std::string space;
  };
  // Either field order parses. The empty value lacks both fields, "\x08\x03" lacks the name and
  // "\x12\x01a" lacks the code, so all three fail.
  for (const Case& c : std::vector<Case>{
           {std::string("\x08\x03\x12\x04"
                        "file"),
            true, 3, "file"},
           {std::string("\x12\x01"
                        "a\x08\x05",
                        5),
            true, 5, "a"},
           // A repeated field replaces the earlier one.
           {std::string("\x08\x01\x08\x02\x12\x01"
                        "b"),
            true, 2, "b"},
           {std::string("\x08\xff\xff\xff\xff\x0f\x12\x00", 8), true, -1, ""},
           {"", false, 0, ""},
           {"\x08\x03", false, 0, ""},
           {std::string("\x12\x01"
                        "a"),
            false, 0, ""},
           // Fifth varint byte above 15, and a sixth byte.
           {std::string("\x08\xff\xff\xff\xff\x1f\x12\x00", 8), false, 0, ""},
           {std::string("\x08\xff\xff\xff\xff\x8f\x01\x12\x00", 9), false, 0,
            ""},
           // Name running past the end, truncated varint, unknown tag.
           {std::string("\x08\x01\x12\x05"
                        "abc"),
            false, 0, ""},
           {"\x08\x80", false, 0, ""},
           {std::string("\x08\x01\x12\x01"
                        "a\x18\x01"),
            false, 0, ""},
       }) {
    SCOPED_TRACE(absl::CHexEscape(c.value));
    absl::optional<ErrorSpaceAndCode> parsed =
        ErrorSpacePayload::Parse(absl::Cord(c.value));
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->code(), c.code);
    EXPECT_EQ(parsed->SpaceName(), c.space);
  }
}

TEST(ErrorSpacePayloadTest, RetrieveAndSet) {
  // NotFound's raw code is 5, so Retrieve without a payload must report the generic space with
  // code 5.
  absl::Status status = absl::NotFoundError("x");
  ErrorSpacePayload::Set(CanonicalErrorSpace(), 5, &status);
  EXPECT_FALSE(status.GetPayload(status_internal::kErrorSpaceUrl).has_value());
  ErrorSpaceAndCode generic = ErrorSpacePayload::Retrieve(status);
  EXPECT_EQ(generic.GetErrorSpace(), CanonicalErrorSpace());
  EXPECT_EQ(generic.code(), 5);

  ErrorSpacePayload::Set(PosixErrorSpace(), ENOENT, &status);
  ErrorSpaceAndCode posix = ErrorSpacePayload::Retrieve(status);
  EXPECT_TRUE(posix.MatchErrorSpace(PosixErrorSpace()));
  EXPECT_EQ(posix.GetErrorSpace(), PosixErrorSpace());
  EXPECT_EQ(posix.code(), ENOENT);

  // An OK status never carries a payload.
  absl::Status ok;
  ErrorSpacePayload::Set(PosixErrorSpace(), ENOENT, &ok);
  EXPECT_EQ(ok, absl::OkStatus());

  // A malformed payload reads as absent; an unknown name as the stand-in.
  status.SetPayload(status_internal::kErrorSpaceUrl, absl::Cord("\x08"));
  EXPECT_EQ(ErrorSpacePayload::Retrieve(status).GetErrorSpace(),
            CanonicalErrorSpace());
  status.SetPayload(status_internal::kErrorSpaceUrl,
                    absl::Cord(ErrorSpacePayload::Encode("nowhere", 7)));
  // A well-formed payload naming an unregistered space keeps that name: GetErrorSpace gives
  // UnknownErrorSpace, and MatchErrorSpace compares names, so POSIX does not match.
  ErrorSpaceAndCode named = ErrorSpacePayload::Retrieve(status);
  EXPECT_EQ(named.GetErrorSpace()->SpaceName(), "UnknownErrorSpace");
  EXPECT_FALSE(named.MatchErrorSpace(PosixErrorSpace()));
}

}  // namespace
}  // namespace util
