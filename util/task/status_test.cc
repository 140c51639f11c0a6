/*
 * Tests the util status helpers, which keep an error space and its code in a payload under
 * kErrorSpaceUrl and keep message-set details under kMessageSetUrl, next to an absl::Status. The
 * helpers either render these payloads as text or rewrite a status's message, canonical code or
 * space. Each rewrite must leave unrelated payloads in place. PosixStatus and SerializedMessageSet
 * build the fixtures. A test-only space is registered during static initialization, and it maps
 * every code to OK so the tests can check that no helper turns a failure into success.
 */
#include "util/task/status.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/error_space.h"
#include "util/task/status.pb.h"

namespace util {
namespace {

using status_internal::ErrorSpacePayload;
using status_internal::kErrorSpaceUrl;
using status_internal::kMessageSetUrl;
using ::testing::HasSubstr;

// A space whose codes all map to canonical OK.
class OkMappingSpace : public ErrorSpaceImpl<OkMappingSpace> {
 public:
  // StatusToString prints this name as the prefix, giving "test::OkMapping::ok-ish 5: m".
  static absl::string_view space_name() { return "test::OkMapping"; }
  static std::string code_to_string(int code) {
    return absl::StrCat("ok-ish ", code);
  }
  // Every code maps to OK, which lets the tests check that a failure stays a failure even when its
  // space says otherwise.
  static absl::StatusCode canonical_code(int) { return absl::StatusCode::kOk; }
};
// Registration runs during static initialization, before any test. SetCanonicalCodeTest asserts
// the result before it relies on the space.
const bool kRegistered =
    ErrorSpace::Register(&ErrorSpace::GetBase<OkMappingSpace>);

// Starts from an UNKNOWN status and lets SetErrorSpaceAndCode set the canonical code from the
// POSIX space's mapping. For example, ENOENT yields NOT_FOUND, as AnnotateTest checks.
absl::Status PosixStatus(int error_number, absl::string_view message) {
  return SetErrorSpaceAndCode(absl::UnknownError(message), PosixErrorSpace(),
                              error_number);
}

// Holds one StatusProto extension with code 4 and message "inner". The printers render it as "{
// code: 4 message: \"inner\" }".
std::string SerializedMessageSet() {
  proto2::bridge::MessageSet message_set;
  StatusProto* inner =
      message_set.MutableExtension(StatusProto::message_set_extension);
  inner->set_code(4);
  inner->set_message("inner");
  return message_set.SerializeAsString();
}

// Generic statuses print as "generic::" plus the lowercase code name. A POSIX status prints its
// space name followed by strerror's text. Payloads are appended in brackets, with bytes that
// cannot be printed escaped as \x hex. The message-set payload prints its extension type and its
// text form. A space name that no registered space has prints as UnknownErrorSpace::UNKNOWN
// together with the raw code.
TEST(StatusToStringTest, SpaceTextMessageAndPayloads) {
  struct Case {
    absl::Status status;
    std::string text;
  };
  absl::Status with_payloads = absl::NotFoundError("m");
  // The explicit length makes the payload exactly three bytes, including 0x01 and 0xff, which must
  // come out escaped.
  with_payloads.SetPayload("test/bytes", absl::Cord(std::string("a\x01\xff", 3)));
  absl::Status with_message_set = absl::InternalError("m");
  with_message_set.SetPayload(kMessageSetUrl, absl::Cord(SerializedMessageSet()));
  absl::Status unknown_space = absl::AbortedError("m");
  // "nowhere" is no registered space's name, so the printer falls back to the unknown-space text
  // with code 7.
  unknown_space.SetPayload(
      kErrorSpaceUrl, absl::Cord(ErrorSpacePayload::Encode("nowhere", 7)));
  for (const Case& c : std::vector<Case>{
           {absl::OkStatus(), "OK"},
           {absl::NotFoundError("m"), "generic::not_found: m"},
           {absl::InternalError(""), "generic::internal: "},
           {PosixStatus(ENOENT, "m"),
            absl::StrCat("util::PosixErrorSpace::", std::strerror(ENOENT),
                         ": m")},
           {with_payloads, "generic::not_found: m [test/bytes='a\\x01\\xff']"},
           {with_message_set,
            "generic::internal: m [util.StatusProto] "
            "{ code: 4 message: \"inner\" }"},
           {unknown_space, "UnknownErrorSpace::UNKNOWN (code=7): m"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StatusToString(c.status), c.text);
  }
}

// Status::ToString shows the space payload as space-and-code text and the message-set payload as
// proto text, not as raw bytes.
TEST(StatusPayloadPrinterTest, PrintsSpaceAndMessageSetPayloads) {
  absl::Status status = absl::AbortedError("m");
  status.SetPayload(kErrorSpaceUrl,
                    absl::Cord(ErrorSpacePayload::Encode("nowhere", 7)));
  EXPECT_THAT(status.ToString(),
              HasSubstr("='UnknownErrorSpace::UNKNOWN (code=7)'"));

  status.SetPayload(kMessageSetUrl, absl::Cord(SerializedMessageSet()));
  EXPECT_THAT(status.ToString(), HasSubstr("{ code: 4 message: \"inner\" }"));

  // Unreadable payloads fall back to the status' own rendering.
  EXPECT_FALSE(
      status_internal::PrintStatusPayload(kErrorSpaceUrl, absl::Cord("\x08"))
          .has_value());
  // A URL the printer does not handle yields no value, so the caller keeps its own rendering of
  // that payload.
  EXPECT_FALSE(
      status_internal::PrintStatusPayload("other", absl::Cord("x")).has_value());
}

TEST(AnnotateTest, JoinsWithSemicolonAndKeepsPayloads) {
  absl::Status base = PosixStatus(ENOENT, "A");
  base.SetPayload("test/key", absl::Cord("v"));

  // OK is returned unchanged. An empty annotation leaves the status equal to its input. An empty
  // base message takes the annotation alone, with no "; ".
  EXPECT_EQ(Annotate(absl::OkStatus(), "B"), absl::OkStatus());
  EXPECT_EQ(Annotate(base, ""), base);
  EXPECT_EQ(Annotate(absl::NotFoundError(""), "B"), absl::NotFoundError("B"));

  // The code, the error-space payload and other payloads all carry over; only the message grows.
  absl::Status annotated = Annotate(base, "B");
  EXPECT_EQ(annotated.message(), "A; B");
  EXPECT_EQ(annotated.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(annotated.GetPayload("test/key"), absl::Cord("v"));
  EXPECT_EQ(annotated.GetPayload(kErrorSpaceUrl), base.GetPayload(kErrorSpaceUrl));
}

TEST(SetMessageTest, KeepsSpaceCanonicalCodeAndPayloads) {
  // The canonical code differs from the space's own mapping (NOT_FOUND).
  absl::Status base = status_internal::MakeStatusWithCanonicalCode(
      PosixErrorSpace(), ENOENT, "old", absl::StatusCode::kAborted);
  base.SetPayload("test/key", absl::Cord("v"));
  // The code stays ABORTED, not the NOT_FOUND the space would map ENOENT to, so SetMessage copies
  // the canonical code rather than deriving it again.
  absl::Status status = SetMessage(base, "new");
  EXPECT_EQ(status.code(), absl::StatusCode::kAborted);
  EXPECT_EQ(status.message(), "new");
  EXPECT_EQ(status.GetPayload("test/key"), absl::Cord("v"));
  EXPECT_EQ(status.GetPayload(kErrorSpaceUrl), base.GetPayload(kErrorSpaceUrl));

  // A generic status with a raw code outside the canonical range keeps it.
  absl::Status raw(static_cast<absl::StatusCode>(20), "old");
  // The message changes, but the raw code 20 is kept as it was.
  EXPECT_EQ(SetMessage(raw, "new").raw_code(), 20);

  // A space unknown here keeps its name.
  absl::Status foreign = absl::AbortedError("old");
  foreign.SetPayload(kErrorSpaceUrl,
                     absl::Cord(ErrorSpacePayload::Encode("elsewhere", 9)));
  // Even a space unknown in this process keeps its exact payload bytes.
  EXPECT_EQ(SetMessage(foreign, "new").GetPayload(kErrorSpaceUrl),
            foreign.GetPayload(kErrorSpaceUrl));
}

TEST(SetCanonicalCodeTest, ChangesOnlyNonGenericStatuses) {
  absl::Status generic = absl::NotFoundError("m");
  SetCanonicalCode(absl::StatusCode::kInternal, &generic);
  // With no error-space payload, SetCanonicalCode leaves the status exactly as it was.
  EXPECT_EQ(generic, absl::NotFoundError("m"));

  absl::Status posix = PosixStatus(ENOENT, "m");
  posix.SetPayload("test/key", absl::Cord("v"));
  // On a status with a space, only the canonical code changes; the message, the other payloads and
  // the space all stay.
  SetCanonicalCode(absl::StatusCode::kInternal, &posix);
  EXPECT_EQ(posix.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(posix.message(), "m");
  EXPECT_EQ(posix.GetPayload("test/key"), absl::Cord("v"));
  EXPECT_TRUE(ErrorSpacePayload::Retrieve(posix).MatchErrorSpace(
      PosixErrorSpace()));

  // OK asks for the space's own mapping.
  SetCanonicalCode(absl::StatusCode::kOk, &posix);
  // ENOENT's own mapping is NOT_FOUND.
  EXPECT_EQ(posix.code(), absl::StatusCode::kNotFound);

  // A space mapping to OK never turns the failure into success.
  ASSERT_TRUE(kRegistered);
  absl::Status ok_mapped = status_internal::MakeStatusWithCanonicalCode(
      ErrorSpace::GetBase<OkMappingSpace>(), 5, "m",
      absl::StatusCode::kAborted);
  SetCanonicalCode(absl::StatusCode::kOk, &ok_mapped);
  EXPECT_FALSE(ok_mapped.ok());
  // The space and its code survive the refused change to OK, so the text still shows "ok-ish 5".
  EXPECT_EQ(StatusToString(ok_mapped), "test::OkMapping::ok-ish 5: m");
}

TEST(SetErrorSpaceAndCodeTest, SpaceMappingDecidesTheCode) {
  absl::Status base = absl::InvalidArgumentError("m");
  base.SetPayload("test/key", absl::Cord("v"));
  // The space's mapping sets the code: EACCES gives PERMISSION_DENIED. The input's
  // INVALID_ARGUMENT is dropped, while the message and other payloads stay.
  absl::Status posix = SetErrorSpaceAndCode(base, PosixErrorSpace(), EACCES);
  EXPECT_EQ(posix.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(posix.message(), "m");
  EXPECT_EQ(posix.GetPayload("test/key"), absl::Cord("v"));
  // Setting another space replaces the earlier one.
  absl::Status generic = SetErrorSpaceAndCode(posix, CanonicalErrorSpace(), 5);
  // Canonical code 5 is NOT_FOUND. The canonical space is stored as no payload at all.
  EXPECT_EQ(generic.code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(generic.GetPayload(kErrorSpaceUrl).has_value());
  // Code 0 is OK in every space.
  EXPECT_TRUE(SetErrorSpaceAndCode(base, PosixErrorSpace(), 0).ok());
  // A code its space maps to OK stays a failure.
  absl::Status ok_mapped = SetErrorSpaceAndCode(
      base, ErrorSpace::GetBase<OkMappingSpace>(), 5);
  // A nonzero code that its space maps to OK is stored as UNKNOWN instead.
  EXPECT_EQ(ok_mapped.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(StatusToString(ok_mapped),
            "test::OkMapping::ok-ish 5: m [test/key='v']");
}

TEST(SaveStatusAsRpcStatusTest, OneDetailPerPayloadInIterationOrder) {
  absl::Status status = PosixStatus(ENOENT, "m");
  // The explicit length keeps the leading zero byte, so the detail must copy the bytes exactly.
  status.SetPayload("test/key", absl::Cord(std::string("\0v", 2)));
  std::vector<std::pair<std::string, std::string>> payloads;
  // The expected order is taken from ForEachPayload itself, so the test does not rely on how
  // payloads are stored.
  status.ForEachPayload([&](absl::string_view key, const absl::Cord& value) {
    payloads.emplace_back(std::string(key), std::string(value));
  });
  ASSERT_EQ(payloads.size(), 2u);

  tavoro::rpc::Status rpc = SaveStatusAsRpcStatus(status);
  // 5 is NOT_FOUND, the canonical code ENOENT maps to.
  EXPECT_EQ(rpc.code(), 5);
  EXPECT_EQ(rpc.message(), "m");
  ASSERT_EQ(rpc.details_size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rpc.details(i).type_url(), payloads[i].first);
    EXPECT_EQ(rpc.details(i).value(), payloads[i].second);
  }
  // An OK status yields a message with no fields set, which serializes to zero bytes.
  EXPECT_EQ(SaveStatusAsRpcStatus(absl::OkStatus()).ByteSizeLong(), 0u);
}

TEST(MessageSetPayloadTest, HasPayloadAndMakePayloadsSet) {
  absl::Status status = absl::InternalError("m");
  EXPECT_FALSE(HasPayload(status));
  // Without a message-set payload, MakePayloadsSet returns an empty MessageSet rather than an
  // error.
  EXPECT_EQ(MakePayloadsSet(status).ByteSizeLong(), 0u);
  status.SetPayload(kMessageSetUrl, absl::Cord(SerializedMessageSet()));
  EXPECT_TRUE(HasPayload(status));
  EXPECT_EQ(MakePayloadsSet(status)
                .GetExtension(StatusProto::message_set_extension)
                .message(),
            "inner");
}

}  // namespace
}  // namespace util
