/*
 * Tests Operation: the default-priority flag, filling from options and context, the precedence of
 * destination credentials, the life cycle and its fatal misuses, canonical statuses, the reporting
 * rule and CopyFrom. The fixture installs two log sinks, one for operation.cc and one for the
 * header path ReportStatus logs under. Tests can then check exactly which error lines each step
 * wrote.
 */
#include "file/base/operation.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "file/base/file_error_space.h"
#include "file/base/operation_test_peer.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"
#include "util/task/status.h"

namespace file {
namespace {

using Peer = OperationTestPeer;

// The operation's own source file, where its log lines come from.
std::string OperationSourceFile() {
  // Turns this test's __FILE__ into the path of operation.cc in the same directory. 17 is the
  // length of "operation_test.cc".
  std::string file = __FILE__;
  return file.replace(file.rfind("operation_test.cc"), 17, "operation.cc");
}

// Both a signature entry and a one-hop message are set, so tokens can be told apart by their
// serialized bytes.
kelpar::Kelpar Token(const std::string& bytes) {
  kelpar::Kelpar token;
  token.add_signature_and_message(bytes);
  token.set_one_hop_message("hop-" + bytes);
  return token;
}

// Sees the lines of operation.cc and of the reporting rule in operation.h.
class OperationTest : public ::testing::Test {
 protected:
  // Sinks are added for each test and removed in TearDown, so lines from one test never reach
  // another.
  void SetUp() override {
    absl::AddLogSink(&source_sink_);
    absl::AddLogSink(&header_sink_);
  }
  void TearDown() override {
    absl::RemoveLogSink(&source_sink_);
    absl::RemoveLogSink(&header_sink_);
  }

  // Drains the source sink. Each line from operation.cc is expected at ERROR, and only the texts
  // are returned.
  std::vector<std::string> SourceErrors() {
    std::vector<std::string> texts;
    for (const util::LogLine& line : source_sink_.Take()) {
      EXPECT_EQ(line.severity, absl::LogSeverity::kError);
      texts.push_back(line.text);
    }
    return texts;
  }

  util::LogLineSink source_sink_{OperationSourceFile()};
  util::LogLineSink header_sink_{"./file/base/operation.h"};
};

// Each row sets the flag text and then constructs an Operation. An unknown name, including a
// wrongly cased known one, keeps 10 and logs exactly one line.
TEST_F(OperationTest, PriorityFromTheDefaultPriorityFlag) {
  struct Case {
    const char* flag;
    util::Priority priority;
    size_t error_lines;
  };
  // Restores the flag when the test ends, so later tests see its original value.
  absl::FlagSaver saver;
  absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("fileops_default_priority");
  ASSERT_NE(flag, nullptr);
  for (const Case& c : std::vector<Case>{
           {"", 10, 0},
           {"expedited", 50, 0},
           {"assured", 100, 0},
           // A bad setting is reported, not a reason to end the process.
           {"bogus", 10, 1},
           {"Assured", 10, 1},
       }) {
    SCOPED_TRACE(c.flag);
    std::string error;
    ASSERT_TRUE(flag->ParseFrom(c.flag, &error)) << error;
    Operation op;
    EXPECT_EQ(Peer::priority(op), c.priority);
    // A priority that came from the flag never counts as set.
    EXPECT_FALSE(Peer::has_priority(op));
    const std::vector<std::string> errors = SourceErrors();
    // SourceErrors drains the sink in each row, so the count belongs to this construction alone.
    ASSERT_EQ(errors.size(), c.error_lines);
    if (c.error_lines > 0) {
      EXPECT_TRUE(absl::StartsWith(errors[0],
                                   absl::StrCat("Unknown priority ", c.flag)))
          << errors[0];
    }
  }
}

TEST_F(OperationTest, FilledFromOptionsAndContext) {
  Options options;
  options.set_priority(50);
  *options.mutable_kelpar() = Token("caller");
  options.set_traffic_class(net_base::qos::AF3);
  options.mutable_write()->set_data_crc(0x1234);
  options.mutable_stat()->set_allow_stale_metadata(true);

  Operation op;
  const absl::Time earlier = absl::FromUnixSeconds(1000);
  // Set before filling, to show the options leave it alone when the context has no deadline.
  Peer::set_deadline(op, earlier);
  // The current context has no deadline: the operation keeps its own.
  OperationFromContextAndOptions(&op, options);
  EXPECT_EQ(op.deadline(), earlier);
  EXPECT_EQ(Peer::priority(op), 50);
  EXPECT_TRUE(Peer::has_priority(op));
  ASSERT_NE(op.kelpar(), nullptr);
  EXPECT_EQ(op.kelpar()->SerializeAsString(),
            Token("caller").SerializeAsString());
  // The operation holds its own copy of the credential, not a pointer into the options.
  EXPECT_NE(op.kelpar(), &options.kelpar());
  EXPECT_TRUE(Peer::has_traffic_class(op));
  EXPECT_EQ(Peer::traffic_class(op), net_base::qos::AF3);
  EXPECT_EQ(op.data_crc(), 0x1234u);
  EXPECT_TRUE(Peer::allow_stale_metadata(op));
  EXPECT_EQ(op.destination_kelpar(), nullptr);

  // A context deadline replaces the operation's; options without the
  // fields change nothing else.
  const absl::Time later = absl::FromUnixSeconds(2000);
  base::ContextBuilder builder(base::CurrentContext());
  builder.set_deadline(later);
  {
    base::WithContext with(builder.BuildValue());
    std::unique_ptr<Operation> fresh =
        NewOperationFromContextAndOptions(Options());
    EXPECT_EQ(fresh->deadline(), later);
    EXPECT_FALSE(Peer::has_priority(*fresh));
    EXPECT_FALSE(Peer::has_data_crc(*fresh));
    EXPECT_EQ(fresh->kelpar(), nullptr);
    // Refilling the filled op with empty options under this context only replaces its deadline.
    OperationFromContextAndOptions(&op, Options());
  }
  EXPECT_EQ(op.deadline(), later);
  EXPECT_TRUE(Peer::allow_stale_metadata(op));  // never cleared here
  EXPECT_TRUE(SourceErrors().empty());
}

// Rows vary which of copy, snapshot and rename carry a destination. a and b differ, so each
// mismatch logs its line: copy against snapshot first, then copy against rename.
TEST_F(OperationTest, DestinationCredentialPrecedence) {
  const kelpar::Kelpar a = Token("a");
  const kelpar::Kelpar b = Token("b");
  const std::string kCopySnapshot =
      "Copy and Snapshot options have different kelpars. Preferring Copy to "
      "Snapshot.";
  const std::string kCopyRename =
      "Copy and Rename options have different kelpars. Preferring Copy to "
      "Rename.";
  const std::string kSnapshotRename =
      "Snapshot and Rename options have different kelpars. Preferring "
      "Snapshot to Rename.";
  struct Case {
    const char* name;
    const kelpar::Kelpar* copy;
    const kelpar::Kelpar* snapshot;
    const kelpar::Kelpar* rename;
    const kelpar::Kelpar* expected;
    std::vector<std::string> errors;
  };
  for (const Case& c : std::vector<Case>{
           {"copy alone", &a, nullptr, nullptr, &a, {}},
           {"snapshot alone", nullptr, &a, nullptr, &a, {}},
           {"rename alone", nullptr, nullptr, &a, &a, {}},
           {"copy, different rename", &a, nullptr, &b, &a, {kCopyRename}},
           {"copy, equal snapshot", &a, &a, nullptr, &a, {}},
           {"snapshot, different rename", nullptr, &a, &b, &a,
            {kSnapshotRename}},
           {"copy, different snapshot and rename", &a, &b, &b, &a,
            {kCopySnapshot, kCopyRename}},
           {"none", nullptr, nullptr, nullptr, nullptr, {}},
       }) {
    SCOPED_TRACE(c.name);
    Options options;
    if (c.copy) *options.mutable_copy()->mutable_destination_kelpar() = *c.copy;
    if (c.snapshot) {
      *options.mutable_snapshot()->mutable_destination_kelpar() = *c.snapshot;
    }
    if (c.rename) {
      *options.mutable_rename_options()->mutable_destination_kelpar() =
          *c.rename;
    }
    Operation op;
    OperationFromContextAndOptions(&op, options);
    if (c.expected == nullptr) {
      EXPECT_EQ(op.destination_kelpar(), nullptr);
    } else {
      ASSERT_NE(op.destination_kelpar(), nullptr);
      EXPECT_EQ(op.destination_kelpar()->SerializeAsString(),
                c.expected->SerializeAsString());
    }
    // Destination options never fill the caller's credential.
    EXPECT_EQ(op.kelpar(), nullptr);
    // Comparing whole vectors checks both the expected lines and that nothing else was logged.
    EXPECT_EQ(SourceErrors(), c.errors);
  }
}

// Checks the state after each step, and that a restart clears the status set in the run before.
TEST_F(OperationTest, LifeCycle) {
  Operation op;
  EXPECT_EQ(Peer::state(op), Operation::NOT_STARTED);
  op.InternalStart("Stat", "/x");
  EXPECT_EQ(Peer::state(op), Operation::ACTIVE);
  op.set_status(absl::NotFoundError("/x"));
  op.InternalFinish();
  EXPECT_EQ(Peer::state(op), Operation::FINISHED);
  // A finished run's status survives until the next start.
  EXPECT_EQ(op.status().code(), absl::StatusCode::kNotFound);
  op.InternalStart("Stat", "/y");
  EXPECT_TRUE(op.status().ok());
  op.set_status(absl::InternalError("again"));
  op.InternalFinish();
  // ClearError works in any state; here it is called after finish.
  op.ClearError();
  EXPECT_TRUE(op.status().ok());
}

TEST_F(OperationTest, MisuseEndsTheProcess) {
  // Each death statement runs in a child process that re-executes the test binary, so this
  // process's sinks and flags are unaffected.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A second start of an active operation. The pattern matches the CHECK condition followed by its
  // message.
  EXPECT_DEATH(
      {
        Operation op;
        op.InternalStart("Stat", "/x");
        op.InternalStart("Stat", "/x");
      },
      "state_ != ACTIVE.*restarting active operation");
  EXPECT_DEATH(
      {
        Operation op;
        op.InternalFinish();
      },
      "state_ == ACTIVE.*finishing operation that was not started");
  // A finished operation cannot be finished again.
  EXPECT_DEATH(
      {
        Operation op;
        op.InternalStart("Stat", "/x");
        op.InternalFinish();
        op.InternalFinish();
      },
      "finishing operation that was not started");
  // Leaving the block while ACTIVE triggers the destructor's CHECK.
  EXPECT_DEATH(
      {
        Operation op;
        op.InternalStart("Stat", "/x");
      },
      "state_ != ACTIVE.*deleting active operation");
  // Reading the checksum of an operation that was never given one.
  EXPECT_DEATH(
      {
        Operation op;
        (void)op.data_crc();
      },
      "has_data_crc_");
  // A null operation fails the CHECK at the top of OperationFromContextAndOptions.
  EXPECT_DEATH(OperationFromContextAndOptions(nullptr, Options()),
               "op != nullptr");
}

// OK passes through unchanged. A NOT_FOUND in the file error space comes back with the canonical
// code and the same message, and its text no longer names the file:: space.
TEST_F(OperationTest, SetStatusUsesTheCanonicalSpace) {
  Operation op;
  op.set_status(absl::OkStatus());
  EXPECT_TRUE(op.status().ok());
  op.set_status(util::SetErrorSpaceAndCode(
      absl::UnknownError("/x"), util::ErrorSpace::GetBase<FileOpErrorSpace>(),
      NOT_FOUND));
  EXPECT_EQ(op.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(op.status().message(), "/x");
  EXPECT_FALSE(absl::StrContains(util::StatusToString(op.status()), "file::"))
      << util::StatusToString(op.status());
}

TEST_F(OperationTest, ReportingRule) {
  const absl::Status failure = absl::PermissionDeniedError("/secret/path");
  Operation op;
  // An earlier failure shows that an OK report leaves the stored status alone.
  op.set_status(absl::DataLossError("earlier"));
  EXPECT_TRUE(ReportStatus(absl::OkStatus(), &op));
  EXPECT_EQ(op.status().code(), absl::StatusCode::kDataLoss);  // unchanged
  EXPECT_TRUE(ReportStatus(absl::OkStatus(), nullptr));
  EXPECT_TRUE(header_sink_.Take().empty());

  // A failure with an operation goes into the operation and is not logged.
  EXPECT_FALSE(ReportStatus(failure, &op));
  EXPECT_EQ(op.status(), failure);
  EXPECT_TRUE(header_sink_.Take().empty());

  // Only a failure with no operation reaches the header sink, as one ERROR line holding the status
  // text.
  EXPECT_FALSE(ReportStatus(failure, nullptr));
  const std::vector<util::LogLine> lines = header_sink_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(lines[0].text, util::StatusToString(failure));
}

// The source is ACTIVE with an Aborted status when copied, and the target already holds a
// credential that must be replaced.
TEST_F(OperationTest, CopyFromCopiesAllButTheState) {
  Options options;
  options.set_priority(100);
  *options.mutable_kelpar() = Token("k");
  *options.mutable_snapshot()->mutable_destination_kelpar() = Token("d");
  options.set_traffic_class(net_base::qos::NC1);
  options.mutable_write()->set_data_crc(7);
  options.mutable_open_file()->set_allow_stale_metadata(true);
  Operation source;
  OperationFromContextAndOptions(&source, options);
  Peer::set_deadline(source, absl::FromUnixSeconds(5));
  Peer::set_cid_label(source, "label");
  Peer::cid(source).Build("a", "b", "c");
  source.InternalStart("Copy", "/x");
  source.set_status(absl::AbortedError("busy"));

  Operation target;
  target.set_kelpar(Token("old"));
  target.CopyFrom(source);
  // Finishing the source keeps its destructor from ending the process.
  source.InternalFinish();
  // The target never started, and CopyFrom does not copy state, so it stays NOT_STARTED.
  EXPECT_EQ(Peer::state(target), Operation::NOT_STARTED);
  EXPECT_EQ(target.status(), source.status());
  EXPECT_EQ(target.deadline(), absl::FromUnixSeconds(5));
  EXPECT_EQ(Peer::priority(target), 100);
  EXPECT_TRUE(Peer::has_priority(target));
  EXPECT_TRUE(Peer::allow_stale_metadata(target));
  EXPECT_EQ(Peer::traffic_class(target), net_base::qos::NC1);
  EXPECT_EQ(target.data_crc(), 7u);
  EXPECT_EQ(Peer::cid_label(target), "label");
  EXPECT_EQ(Peer::cid(target).text(), "a+b+c");
  ASSERT_NE(target.kelpar(), nullptr);
  // A deep copy: a distinct object with equal bytes.
  EXPECT_NE(target.kelpar(), source.kelpar());
  EXPECT_EQ(target.kelpar()->SerializeAsString(),
            Token("k").SerializeAsString());
  ASSERT_NE(target.destination_kelpar(), nullptr);
  EXPECT_EQ(target.destination_kelpar()->SerializeAsString(),
            Token("d").SerializeAsString());

  // Credentials the source lacks are dropped.
  Operation bare;
  // Copying a default operation gives the target that operation's values, dropping credentials and
  // the priority flag.
  target.CopyFrom(bare);
  EXPECT_EQ(target.kelpar(), nullptr);
  EXPECT_EQ(target.destination_kelpar(), nullptr);
  EXPECT_FALSE(Peer::has_priority(target));
}

// Source ids are shorter than, equal to, longer than, or absent compared with the target's, since
// CopyFrom reuses the target's buffer. In each case the target's text must equal the source's.
TEST_F(OperationTest, CopyFromContextIdsOfEveryLength) {
  struct Case {
    const char* name;
    std::vector<std::string> target;  // empty: no context id
    std::vector<std::string> source;
  };
  for (const Case& c : std::vector<Case>{
           {"shorter", {"abcd", "e", "f"}, {"a", "b", "c"}},
           {"equal", {"abc", "d", "e"}, {"xyz", "w", "v"}},
           {"longer", {"a", "b", "c"}, {"abcdef", "ghij", "klmnop"}},
           {"empty source", {"a", "b", "c"}, {}},
           {"empty target", {}, {"a", "b", "c"}},
       }) {
    SCOPED_TRACE(c.name);
    Operation source, target;
    // An empty vector leaves that side without a context id.
    if (!c.target.empty()) {
      Peer::cid(target).Build(c.target[0], c.target[1], c.target[2]);
    }
    if (!c.source.empty()) {
      Peer::cid(source).Build(c.source[0], c.source[1], c.source[2]);
    }
    target.CopyFrom(source);
    EXPECT_EQ(Peer::cid(target).text(), Peer::cid(source).text());
  }
}

}  // namespace
}  // namespace file
