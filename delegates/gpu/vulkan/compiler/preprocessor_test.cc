/*
 * Exercises TextPreprocessor with two tiny handlers: how text is cut into blocks, which handler
 * takes a block, what happens to unmatched and unterminated blocks, and the error messages. It
 * also checks that a failing call leaves its output untouched, even when the output is also the
 * input.
 */
#include "delegates/gpu/vulkan/compiler/preprocessor.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Takes blocks starting with "a" as A(...), fails "bad" with a marker and
// expands "expand" into a new placeholder. Records every inside it is given.
class LetterRewrite : public InlineRewrite {
 public:
  // Records the inside before deciding, so seen also lists the blocks it declines.
  RewriteResult Rewrite(absl::string_view input, std::string* output) override {
    seen.emplace_back(input);
    if (input == "bad") {
      output->append("MARKER");
      return RewriteResult::kFailed;
    }
    // Its output is itself a placeholder, which shows that expansions are not scanned again.
    if (input == "expand") {
      output->append("$a_again$");
      return RewriteResult::kRewritten;
    }
    // An empty inside does not start with "a", so the block "$$" is declined.
    if (!absl::StartsWith(input, "a")) return RewriteResult::kUnrecognized;
    absl::StrAppend(output, "A(", input, ")");
    return RewriteResult::kRewritten;
  }

  std::vector<std::string> seen;
};

// Takes every block it is offered.
class TakeAll : public InlineRewrite {
 public:
  // Added after LetterRewrite, it sees only the blocks the first handler declined, so no block is
  // left unmatched.
  RewriteResult Rewrite(absl::string_view input, std::string* output) override {
    absl::StrAppend(output, "T(", input, ")");
    return RewriteResult::kRewritten;
  }
};

TEST(TextPreprocessorTest, RewritesBlocks) {
  struct Case {
    const char* input;
    bool keep_unmatched;
    absl::StatusCode code;
    const char* output_or_message;
  };
  // A lone or trailing "$" fails even with keep_unmatched, which covers only complete blocks that
  // no handler takes.
  for (const Case& c : std::vector<Case>{
           {"", false, absl::StatusCode::kOk, ""},
           {"no blocks here", false, absl::StatusCode::kOk, "no blocks here"},
           {"x = $a1$ + $a2$;", false, absl::StatusCode::kOk,
            "x = A(a1) + A(a2);"},
           {"$a$$a$", false, absl::StatusCode::kOk, "A(a)A(a)"},
           // An expansion is not scanned again.
           {"[$expand$]", false, absl::StatusCode::kOk, "[$a_again$]"},
           // Kept exactly, and scanning goes on after its delimiter.
           {"p $zz$ q $a$", true, absl::StatusCode::kOk, "p $zz$ q A(a)"},
           {"$$", true, absl::StatusCode::kOk, "$$"},
           {"p $zz$ q", false, absl::StatusCode::kNotFound,
            "Didn't find inline rewrite for '$zz$'"},
           {"$$", false, absl::StatusCode::kNotFound,
            "Didn't find inline rewrite for '$$'"},
           {"$", true, absl::StatusCode::kNotFound,
            "Unable to find end of inline block"},
           {"$a$ fine, then $a", true, absl::StatusCode::kNotFound,
            "Unable to find end of inline block"},
           // The message holds everything produced so far.
           {"pre $a$ $bad$ post", true, absl::StatusCode::kInternal,
            "Error while rewriting '$bad$': pre A(a) MARKER"},
       }) {
    SCOPED_TRACE(c.input);
    LetterRewrite rewrite;
    TextPreprocessor preprocessor('$', c.keep_unmatched);
    preprocessor.AddRewrite(&rewrite);
    // A sentinel that a failing call must leave as it was.
    std::string output = "untouched";
    const absl::Status status = preprocessor.Rewrite(c.input, &output);
    EXPECT_EQ(status.code(), c.code) << status;
    if (status.ok()) {
      EXPECT_EQ(output, c.output_or_message);
    } else {
      EXPECT_EQ(status.message(), c.output_or_message);
      EXPECT_EQ(output, "untouched");
    }
  }
}

// In "1$$2$a$" the first two delimiters form an empty block, "2" is plain text, and "$a$" is the
// second block. The empty inside is offered, declined and copied through unchanged.
TEST(TextPreprocessorTest, AdjacentDelimitersOfferAnEmptyBlock) {
  LetterRewrite rewrite;
  TextPreprocessor preprocessor('$', /*keep_unmatched=*/true);
  preprocessor.AddRewrite(&rewrite);
  std::string output;
  ASSERT_TRUE(preprocessor.Rewrite("1$$2$a$", &output).ok());
  EXPECT_EQ(rewrite.seen, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(output, "1$$2A(a)");
}

TEST(TextPreprocessorTest, HandlersAreAskedInOrder) {
  LetterRewrite letters;
  TakeAll take_all;
  // With '#' as the delimiter, "$a$" is plain text and passes through unchanged.
  TextPreprocessor preprocessor('#', /*keep_unmatched=*/false);
  preprocessor.AddRewrite(&letters);
  preprocessor.AddRewrite(&take_all);
  std::string output;
  ASSERT_TRUE(preprocessor.Rewrite("#a# #b# $a$", &output).ok());
  EXPECT_EQ(output, "A(a) T(b) $a$");
}

TEST(TextPreprocessorTest, InputMayBeTheOutput) {
  LetterRewrite rewrite;
  TextPreprocessor preprocessor('$', /*keep_unmatched=*/false);
  preprocessor.AddRewrite(&rewrite);
  std::string text = "v = $a$ * $a2$;";
  ASSERT_TRUE(preprocessor.Rewrite(text, &text).ok());
  EXPECT_EQ(text, "v = A(a) * A(a2);");

  // The unmatched block fails because keep_unmatched is off, and the shared string keeps its
  // original text.
  std::string failing = "v = $a$ * $nobody$;";
  EXPECT_FALSE(preprocessor.Rewrite(failing, &failing).ok());
  EXPECT_EQ(failing, "v = $a$ * $nobody$;");
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
