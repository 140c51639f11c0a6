// The default bodies of the factory interface and the path-level entry
// points, over a writable fake file system registered as "tellan-file".

#include "file/base/file.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/captured_log.h"
#include "file/base/fake_file_factory.h"
#include "file/base/file_factory.h"
#include "file/base/filesystem.h"
#include "file/base/options.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::file::testing::FakeFileFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

FakeFileFactory* Fake() { return testing::TellanFake(); }

// The three paths are in sorted order, and the results and stats of bulk calls are checked by
// index against this order.
const std::vector<std::string> kThree = {"/tellan/a", "/tellan/b",
                                         "/tellan/c"};

// Each bulk method is wrapped in a lambda without captures, which converts to the shared
// function-pointer type, so the same checks run over all five methods.
TEST(BulkLoopTest, FirstErrorGoesToTheCallerAndResultsListEveryPath) {
  struct Case {
    const char* name;
    bool (*run)(FakeFileFactory*, const std::vector<std::string>&,
                std::vector<bool>*, Operation*);
  };
  for (const Case& c : std::vector<Case>{
           {"BulkStatWithOp",
            [](FakeFileFactory* f, const std::vector<std::string>& paths,
               std::vector<bool>* results, Operation* op) {
              // The stats stay local because this test checks only results and status; the next
              // test checks the stats.
              std::vector<FileStat> stats;
              return f->BulkStatWithOp(paths, results, &stats, op);
            }},
           {"BulkDeleteDirWithOp",
            [](FakeFileFactory* f, const std::vector<std::string>& paths,
               std::vector<bool>* results, Operation* op) {
              return f->BulkDeleteDirWithOp(paths, results, op);
            }},
           {"BulkSetAttributesWithOp",
            [](FakeFileFactory* f, const std::vector<std::string>& paths,
               std::vector<bool>* results, Operation* op) {
              // 0 and an empty SetStatOptions are neutral arguments; only the per-path results are
              // checked.
              return f->BulkSetAttributesWithOp(paths, 0, results, op);
            }},
           {"BulkSetStatWithOp",
            [](FakeFileFactory* f, const std::vector<std::string>& paths,
               std::vector<bool>* results, Operation* op) {
              return f->BulkSetStatWithOp(paths, SetStatOptions(), results,
                                          op);
            }},
           {"BulkDeleteWithOp",
            [](FakeFileFactory* f, const std::vector<std::string>& paths,
               std::vector<bool>* results, Operation* op) {
              return f->BulkDeleteWithOp(paths, results, op);
            }},
       }) {
    SCOPED_TRACE(c.name);
    FakeFileFactory* fake = Fake();
    for (const std::string& path : kThree) fake->AddFile(path);

    // results starts with two stale entries: an empty path list must clear it, return true and
    // leave the status OK.
    std::vector<bool> results = {true, true};
    Operation op;
    EXPECT_TRUE(c.run(fake, {}, &results, &op));
    EXPECT_THAT(results, IsEmpty());
    EXPECT_TRUE(op.status().ok());

    // With b and c failing, results still has one entry for every path, but the operation's status
    // names only b, the first failure.
    fake->Fail("/tellan/b");
    fake->Fail("/tellan/c");
    EXPECT_FALSE(c.run(fake, kThree, &results, &op));
    EXPECT_THAT(results, ElementsAre(true, false, false));
    EXPECT_EQ(op.status(), absl::NotFoundError("/tellan/b fails"));
    // Without an operation nothing is logged.
    base::CapturedLog log;
    // The log is captured from just before this call, so its empty lines show that a failure with
    // a null operation is silent even though the call still returns false.
    EXPECT_FALSE(c.run(fake, kThree, &results, nullptr));
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// /tellan/b is never added, so its result is false and the call returns false. stats still gets
// three entries, with the found lengths at indices 0 and 2.
TEST(BulkLoopTest, StatListHoldsEachPathsStat) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/a", 3);
  fake->AddFile("/tellan/c", 5);
  std::vector<bool> results;
  std::vector<FileStat> stats;
  EXPECT_FALSE(fake->BulkStatWithOp(kThree, &results, &stats, nullptr));
  EXPECT_THAT(results, ElementsAre(true, false, true));
  ASSERT_THAT(stats, SizeIs(3));
  EXPECT_EQ(stats[0].length, 3);
  EXPECT_EQ(stats[2].length, 5);
}

// Wrappers without an Operation still fill results path by path, and a failure does not stop later
// paths: /tellan/b is deleted after /tellan/a fails.
TEST(BulkLoopTest, WrappersWithoutOperations) {
  FakeFileFactory* fake = Fake();
  fake->Fail("/tellan/a");
  std::vector<bool> results;
  EXPECT_FALSE(fake->BulkDeleteDir({"/tellan/a", "/tellan/b"}, &results));
  EXPECT_THAT(results, ElementsAre(false, true));
  EXPECT_THAT(fake->deleted(), ElementsAre("/tellan/b"));
  EXPECT_FALSE(fake->BulkSetAttributes({"/tellan/a"}, 0, &results));
  EXPECT_TRUE(fake->BulkSetMode({"/tellan/b", "/tellan/c"}, 0644, &results));
  EXPECT_THAT(results, ElementsAre(true, true));
  EXPECT_FALSE(fake->BulkSetOwner({"/tellan/a", "/tellan/b"}, "u", &results));
  EXPECT_THAT(results, ElementsAre(false, true));
  EXPECT_TRUE(fake->BulkSetGroup({"/tellan/b"}, "g", &results));
  // A path under another prefix gets false inside the bulk call, like the failing one.
  EXPECT_FALSE(fake->BulkDelete({"/tellan/a", "/memfile/x"}, &results));
  EXPECT_THAT(results, ElementsAre(false, false));
}

// Matches and stats are appended after existing entries, so "kept" stays first and stats follow
// match order.
TEST(MatchStatTest, NothingAppendedUnlessEveryStatSucceeds) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/a", 1);
  fake->AddFile("/tellan/b", 2);
  std::vector<std::string> names = {"kept"};
  std::vector<FileStat> stats;
  Operation op;
  EXPECT_TRUE(fake->MatchStatWithOp("/tellan/*", &names, &stats, 0,
                                    tech::file::STAT_LENGTH, &op));
  EXPECT_THAT(names, ElementsAre("kept", "/tellan/a", "/tellan/b"));
  ASSERT_THAT(stats, SizeIs(2));
  EXPECT_EQ(stats[1].length, 2);

  // One failing stat leaves both lists untouched, without even the entry for /tellan/a, whose stat
  // succeeded.
  fake->Fail("/tellan/b");
  names.clear();
  stats.clear();
  EXPECT_FALSE(fake->MatchStatWithOp("/tellan/*", &names, &stats, 0,
                                     tech::file::STAT_LENGTH, &op));
  EXPECT_THAT(names, IsEmpty());
  EXPECT_THAT(stats, IsEmpty());
  // Mask 0 matches without stats, even of a failing name.
  EXPECT_TRUE(fake->MatchStatWithOp("/tellan/*", &names, &stats, 0,
                                    tech::file::STAT_NONE, &op));
  EXPECT_THAT(names, ElementsAre("/tellan/a", "/tellan/b"));
  EXPECT_THAT(stats, IsEmpty());
  // A failed match is UNKNOWN naming the pattern.
  EXPECT_FALSE(fake->MatchStatWithOp("/tellan/nomatch", &names, &stats, 0,
                                     tech::file::STAT_NONE, &op));
  EXPECT_EQ(op.status(),
            absl::UnknownError("Match of /tellan/nomatch failed"));
}

// With mask 0 every callback sees a length of -1. With STAT_LENGTH, or with only a bit above 32
// set, each name is statted, so any nonzero mask makes the factory stat.
TEST(MatchCallbackTest, StatsHandedPerNameOnlyForANonZeroMask) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/a", 1);
  fake->AddFile("/tellan/b", 2);
  fake->AddFile("/tellan/c", 3);
  struct Case {
    std::uint64_t statmask;
    std::vector<std::int64_t> lengths;
  };
  for (const Case& c : std::vector<Case>{
           {0, {-1, -1, -1}},
           {tech::file::STAT_LENGTH, {1, 2, 3}},
           {std::uint64_t{1} << 32, {1, 2, 3}},
       }) {
    SCOPED_TRACE(c.statmask);
    Options options;
    options.mutable_stat()->set_statmask(c.statmask);
    std::vector<const FileStat*> pointers;
    std::vector<std::int64_t> lengths;
    ASSERT_TRUE(fake->Match(
                        "/tellan/*",
                        [&](absl::string_view, FileStat* stat, bool*) {
                          pointers.push_back(stat);
                          lengths.push_back(stat->length);
                        },
                        options)
                    .ok());
    EXPECT_EQ(lengths, c.lengths);
    // With mask 0 the first and third callbacks get the same pointer, so a callback cannot rely on
    // the record belonging to one name.
    if (c.statmask == 0) {
      EXPECT_EQ(pointers[0], pointers[2]);  // one shared empty record
    }
  }
  // The stop flag ends the walk; a failing stat fails the call.
  int calls = 0;
  // Setting *stop on the second call ends the walk before the third name, and the call still
  // returns OK.
  EXPECT_TRUE(fake->Match(
                      "/tellan/*",
                      [&](absl::string_view, FileStat*, bool* stop) {
                        *stop = ++calls == 2;
                      },
                      Defaults())
                  .ok());
  EXPECT_EQ(calls, 2);
  // Under Defaults(), the failing stat of /tellan/c becomes the status of the whole call.
  fake->Fail("/tellan/c");
  EXPECT_EQ(fake->Match("/tellan/*", [](absl::string_view, FileStat*,
                                        bool*) {},
                        Defaults()),
            absl::NotFoundError("/tellan/c fails"));
}

// The default snapshot methods refuse. The two old-style forms return false and log an error, and
// the form with an operation also stores UNKNOWN in it. The Options form returns UNIMPLEMENTED
// without logging, so the log holds exactly four lines.
TEST(RefusalTest, SnapshotsAndCreation) {
  FakeFileFactory* fake = Fake();
  base::CapturedLog log;
  EXPECT_FALSE(fake->Snapshot("/tellan/s", "/tellan/d", 0, 0));
  Operation op;
  EXPECT_FALSE(fake->SnapshotWithOptions("/tellan/s", "/tellan/d",
                                         tech::file::SnapshotOptions(), &op));
  EXPECT_EQ(op.status(),
            absl::UnknownError("Snapshot of /tellan/s to /tellan/d failed"));
  EXPECT_EQ(fake->Snapshot("/tellan/s", "/tellan/d", Defaults()),
            absl::UnimplementedError(
                "New-style Snapshot() not implemented for /tellan/s"));

  // A request for a mode or a group is refused with one logged error per call. Default
  // FileOpenOptions through the subclass entry return a file under the given name, owned here by
  // the unique_ptr.
  EXPECT_EQ(fake->CreateFullySpecified("/tellan/f", "w", ATTR_DEFAULT, 0644,
                                       nullptr),
            nullptr);
  FileOpenOptions options;
  options.group = "g";
  EXPECT_EQ(fake->CreateWithOptions("/tellan/f", "w", options), nullptr);
  std::unique_ptr<File> file(fake->CreateWithOptionsForSubclasses(
      ForwardLegacyCall(), "/tellan/f", "w", FileOpenOptions()));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename(), "/tellan/f");
  EXPECT_THAT(
      log.lines(),
      ElementsAre("E Snapshot() not implemented for /tellan/s",
                  "E Snapshot() not implemented for /tellan/s",
                  "E Cannot set group or attributes/permissions for file "
                  "\"/tellan/f\"; this is probably due to a restriction of "
                  "the file system",
                  "E Cannot set group or attributes/permissions for file "
                  "\"/tellan/f\"; this is probably due to a restriction of "
                  "the file system"));
}

// The asynchronous calls abort with the path in the message, and MatchStatWithOp aborts on a null
// output list instead of returning false.
TEST(RefusalDeathTest, AsynchronousCallsAndNullListsAreFatal) {
  FakeFileFactory* fake = Fake();
  std::vector<std::string> names;
  std::vector<FileStat> stats;
  EXPECT_DEATH(fake->MatchAsync("/tellan/*", &names, 0, nullptr),
               "MatchAsync not supported on files like: /tellan/\\*");
  EXPECT_DEATH(fake->StatAsync("/tellan/a", nullptr, nullptr),
               "StatAsync not supported on files like: /tellan/a");
  EXPECT_DEATH(fake->MatchStatWithOp("/tellan/*", nullptr, &stats, 0,
                                     tech::file::STAT_NONE, nullptr),
               "append_matches != nullptr");
  EXPECT_DEATH(fake->MatchStatWithOp("/tellan/*", &names, nullptr, 0,
                                     tech::file::STAT_NONE, nullptr),
               "stats != nullptr");
}

TEST(PathLevelTest, MissingFactoryIsReportedOrSilentAsEachEntrySays) {
  // Fake() is called only so the fake factory is registered; the pointer is unused.
  Fake();
  base::CapturedLog log;
  EXPECT_FALSE(File::SetModeWithOp("/memfile/x", 0644, nullptr));
  ASSERT_THAT(log.lines(), SizeIs(1));
  // Captured lines start with a severity letter, "E " for errors here and "I " for the info lines
  // checked further down.
  EXPECT_THAT(log.lines()[0], StartsWith("E "));
  EXPECT_THAT(log.lines()[0], HasSubstr("'mem-file' not found"));
  EXPECT_FALSE(File::SetMode("/memfile/x", 0644));
  EXPECT_FALSE(File::SetGroup("/memfile/x", "g"));
  EXPECT_FALSE(File::SetOwner("/memfile/x", "u"));
  // Still one line: SetMode, SetGroup and SetOwner fail without logging.
  EXPECT_THAT(log.lines(), SizeIs(1));

  Operation op;
  EXPECT_FALSE(File::ExistsWithOp("/memfile/x", &op));
  EXPECT_EQ(op.status().code(), absl::StatusCode::kFailedPrecondition);
  // A null output list gives false with an UNKNOWN status here, not an abort.
  EXPECT_FALSE(File::MatchWithOp("/memfile/*", nullptr, &op));
  EXPECT_EQ(op.status(), absl::UnknownError(
                             "/memfile/* does not map to a valid FileFactory"));
  EXPECT_EQ(Delete("/memfile/x", Defaults()),
            absl::InternalError("FileFactory not found for file: /memfile/x"));
  // A relative path gets the same INTERNAL status as an absolute path with no factory.
  EXPECT_EQ(Delete("relative", Defaults()),
            absl::InternalError("FileFactory not found for file: relative"));
}

// Path-level entries canonicalise before reaching the factory: every "/" or "./" that follows a
// "/" is dropped, so "//tellan/./d//f" becomes "/tellan/d/f".
TEST(PathLevelTest, ForwardsTheCanonicalPath) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/d/f");
  Operation op;
  EXPECT_TRUE(File::ExistsWithOp("//tellan/./d//f", &op));
  EXPECT_FALSE(File::ExistsWithOp("/tellan/d/g", &op));
  EXPECT_TRUE(File::SetModeWithOp("/tellan//d/f", 0640, &op));
  EXPECT_TRUE(File::SetStatWithOp("/tellan/./d/f", SetStatOptions(), &op));
  EXPECT_TRUE(File::DeleteDirWithOp("//tellan/d", &op));
  EXPECT_THAT(fake->deleted(), ElementsAre("/tellan/d"));
  // SetModeWithOp arrives as a SetStat with STAT_MODE and the mode, and SetStatWithOp as a second
  // one. Both carry the canonical path.
  const auto calls = fake->set_stat_calls();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[0].path, "/tellan/d/f");
  EXPECT_EQ(calls[0].mask, tech::file::STAT_MODE);
  EXPECT_EQ(calls[0].stat.mode(), 0640u);
  EXPECT_EQ(calls[1].path, "/tellan/d/f");
  EXPECT_TRUE(Delete("/tellan/d/f", Defaults()).ok());
}

// Exists compares the literal name, so glob characters match only themselves. "/tellan/a?b" is
// false although "/tellan/axb" exists, and "/tellan/q*" is false although "/tellan/q?" exists.
TEST(PathLevelTest, ExistsMatchesOnlyTheLiteralName) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/a*b");
  fake->AddFile("/tellan/axb");
  fake->AddFile("/tellan/q?");
  EXPECT_TRUE(File::ExistsWithOp("/tellan/a*b", nullptr));
  EXPECT_TRUE(File::ExistsWithOp("/tellan/q?", nullptr));
  EXPECT_FALSE(File::ExistsWithOp("/tellan/a?b", nullptr));
  EXPECT_FALSE(File::ExistsWithOp("/tellan/q*", nullptr));
}

// A request for the default value skips SetStat and logs at info instead; ATTR_DEFAULT, an empty
// group and a null group all take this path.
TEST(DefaultSetterTest, AttributesOwnerGroupAndMode) {
  FakeFileFactory* fake = Fake();
  base::CapturedLog log;
  Operation op;
  EXPECT_TRUE(fake->SetAttributesWithOp("/tellan/f", ATTR_DEFAULT, &op));
  EXPECT_TRUE(fake->SetGroupWithOp("/tellan/f", "", &op));
  EXPECT_TRUE(fake->SetGroup("/tellan/f", nullptr));
  EXPECT_THAT(fake->set_stat_calls(), IsEmpty());
  // The double space in the attributes message is part of the expected text.
  EXPECT_THAT(log.lines(),
              ElementsAre("I Ignored attempts to set \"/tellan/f\" to default "
                          " attributes",
                          "I Ignored attempts to set \"/tellan/f\" to default "
                          "group",
                          "I Ignored attempts to set \"/tellan/f\" to default "
                          "group"));

  struct Case {
    Attr_t attributes;
    const char* printed;
  };
  // Other attribute values are rejected with INVALID_ARGUMENT before any SetStat. The value is
  // printed unsigned, so -1 appears as 4294967295.
  for (const Case& c : std::vector<Case>{{3, "3"}, {-1, "4294967295"}}) {
    EXPECT_FALSE(fake->SetAttributesWithOp("/tellan/f", c.attributes, &op));
    EXPECT_EQ(op.status(),
              absl::InvalidArgumentError(
                  std::string("Cannot set \"/tellan/f\" with unsupported "
                              "attributes: ") +
                  c.printed));
  }
  EXPECT_THAT(fake->set_stat_calls(), IsEmpty());

  // Attribute 0 is not the default: it reaches SetStat and sets immutable, protected and sticky,
  // all to false, under one mask.
  EXPECT_TRUE(fake->SetAttributesWithOp("/tellan/f", 0, &op));
  // An empty owner is forwarded with has_owner set, unlike an empty group, which is ignored.
  EXPECT_TRUE(fake->SetOwner("/tellan/f", ""));
  EXPECT_TRUE(fake->SetGroupWithOp("/tellan/f", "staff", &op));
  EXPECT_TRUE(fake->SetMode("/tellan/f", 0600));
  const auto calls = fake->set_stat_calls();
  ASSERT_THAT(calls, SizeIs(4));
  // Each setter sends its own mask: 56 for the three attribute fields together, 64 for owner, 128
  // for group and 256 for mode.
  EXPECT_EQ(calls[0].mask, 56);
  EXPECT_TRUE(calls[0].stat.has_immutable() && calls[0].stat.has_protected_() &&
              calls[0].stat.has_sticky());
  EXPECT_FALSE(calls[0].stat.immutable() || calls[0].stat.protected_() ||
               calls[0].stat.sticky());
  EXPECT_EQ(calls[1].mask, 64);
  EXPECT_TRUE(calls[1].stat.has_owner());
  EXPECT_EQ(calls[1].stat.owner(), "");
  EXPECT_EQ(calls[2].mask, 128);
  EXPECT_EQ(calls[2].stat.group(), "staff");
  EXPECT_EQ(calls[3].mask, 256);
  EXPECT_EQ(calls[3].stat.mode(), 0600u);

  // Failures of SetStat reach the operation, or the log without one.
  fake->Fail("/tellan/f");
  EXPECT_FALSE(fake->SetModeWithOp("/tellan/f", 0600, &op));
  EXPECT_EQ(op.status(), absl::NotFoundError("/tellan/f fails"));
  base::CapturedLog errors;
  // Without an operation the SetStat failure goes to the log as one line.
  EXPECT_FALSE(fake->SetOwner("/tellan/f", "u"));
  EXPECT_THAT(errors.lines(), SizeIs(1));
}

// A missing file gives NotFound with the bare path, while a path marked to fail gives "<path>
// fails".
TEST(DefaultStatTest, StatWithOpAndDeleteDirUseTheirOperation) {
  FakeFileFactory* fake = Fake();
  fake->AddFile("/tellan/a", 9);
  FileStat stat;
  Operation op;
  EXPECT_TRUE(fake->StatWithOp("/tellan/a", &stat, &op));
  EXPECT_EQ(stat.length, 9);
  EXPECT_FALSE(fake->StatWithOp("/tellan/b", &stat, &op));
  EXPECT_EQ(op.status(), absl::NotFoundError("/tellan/b"));
  // The cast selects the overload taking FileStat*, and a null record still returns OK.
  EXPECT_TRUE(fake->Stat("/tellan/a", static_cast<FileStat*>(nullptr),
                         Defaults())
                  .ok());
  fake->Fail("/tellan/d");
  EXPECT_FALSE(fake->DeleteDirWithOp("/tellan/d", &op));
  EXPECT_EQ(op.status(), absl::NotFoundError("/tellan/d fails"));
  // With a null operation the failure shows only in the false result.
  EXPECT_FALSE(fake->DeleteDirWithOp("/tellan/d", nullptr));
  // SameAs is true for the fake itself and false for null.
  EXPECT_TRUE(fake->SameAs("/tellan/a", fake));
  EXPECT_FALSE(fake->SameAs("/tellan/a", nullptr));
}

}  // namespace
}  // namespace file
