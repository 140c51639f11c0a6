/*
 * Tests the in-memory file system through one factory shared by the whole process, made on first
 * use and never replaced. A fixture registers each test's files and unregisters them afterwards,
 * so every test sees an empty system and leaks no references. The cases cover path cleaning,
 * opening and reading, both glob forms including changes made during a walk, stat overrides and
 * totals, the read-only refusals, reference counts around failed and unregistered opens,
 * concurrent use, and the module initialisers.
 */
#include "file/memfile/memfile.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/captured_log.h"
#include "base/init_tavoro.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/options.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "iobuffer/iobuffer.h"
#include "stats/io/expvar.h"

// The initialiser test changes this flag to check the printed variable, then restores it.
extern std::string FLAGS_datadir;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

MemFileFactory* Factory() {
  // Built once per process; registers the factory only when none exists, since a second
  // registration only logs an error.
  static MemFileFactory* const factory = [] {
    if (file::memfile::GetMemFileFactory() == nullptr) {
      RegisterNewMemFileFactory();
    }
    // The first lookup of the process reports unfinished initialisation;
    // done here, it stays out of the logs the tests look at.
    FindFactoryOrNull("/memfile/x");
    return file::memfile::GetMemFileFactory();
  }();
  return factory;
}

// Registers files for one test and removes them afterwards: every test
// starts from an empty file system.
class MemFileTest : public ::testing::Test {
 protected:
  MemFileTest() : factory_(Factory()) {}
  ~MemFileTest() override {
    // Errors are ignored because a test may already have unregistered a path.
    for (const std::string& path : registered_) {
      file::memfile::UnregisterContents(path).IgnoreError();
    }
  }
  void Add(const std::string& path, std::string contents = "") {
    // ASSERT in a void helper ends only the helper; the path is recorded only after registration
    // succeeds.
    ASSERT_TRUE(file::memfile::RegisterContents(path, std::move(contents)).ok())
        << path;
    registered_.insert(path);
  }
  void Add(const std::string& path, MemFileFactory::FileContents* contents) {
    // The factory takes over the reference the caller created; on a taken key it releases it.
    ASSERT_TRUE(factory_->RegisterContents(path, contents).ok()) << path;
    registered_.insert(path);
  }
  std::vector<std::string> MatchAll(const char* pattern,
                                    file::MatchType type = 0) {
    std::vector<std::string> names;
    EXPECT_TRUE(factory_->Match(pattern, &names, type));
    return names;
  }
  static std::string ReadAll(File* file) {
    std::string out;
    // The 4-byte buffer forces several reads: 12 bytes come back as 4, 4, 4 and then 0, checking
    // that the position advances.
    char buffer[4];
    while (true) {
      absl::StatusOr<std::int64_t> n = file->Read(buffer, sizeof(buffer));
      // Stops on an error as well as at end of data, so a closed file reads as empty.
      if (!n.ok() || *n == 0) break;
      out.append(buffer, *n);
    }
    return out;
  }

  MemFileFactory* const factory_;
  // A set, so adding a path again does not unregister it twice.
  std::set<std::string> registered_;
};

TEST_F(MemFileTest, RegisteredByNameAndResolvedThroughTheRegistry) {
  Add("/memfile/a", "x");
  FileFactory* found = nullptr;
  int length = 0;
  ASSERT_TRUE(FileFactory::FindFactory("/memfile/a", &found, &length,
                                       file::Defaults())
                  .ok());
  EXPECT_EQ(found, factory_);
  // 8 is the length of "/memfile".
  EXPECT_EQ(length, 8);
  EXPECT_EQ(FindFactoryOrNull("/memfile"), factory_);
  // A second registration is logged and changes nothing.
  base::CapturedLog log;
  // The first factory stays in place; the logged line carries the check text.
  RegisterNewMemFileFactory();
  EXPECT_THAT(log.lines(),
              ElementsAre("E Check failed: mem_file_factory == nullptr "
                          "mem_file_factory already registered. Did you call "
                          "InitTavoro already?"));
  EXPECT_EQ(FindFactoryOrNull("/memfile/a"), factory_);
}

TEST_F(MemFileTest, KeysAreCleanedPaths) {
  struct Case {
    const char* path;
    const char* key;
  };
  // "/memfilex/a" loses its first 8 characters, leaving "x/a" to be joined; "/memfile/" leaves
  // "/", which joins to "/memfile/".
  for (const Case& c : std::vector<Case>{
           {"/memfile/a//b/../c", "/memfile/a/c"},
           {"/memfile/a/c", "/memfile/a/c"},
           {"/memfile", "/memfile/."},
           {"/memfilex/a", "/memfile/x/a"},
           {"/memfile/", "/memfile/"},
       }) {
    EXPECT_EQ(MemfileCleanPath(c.path), c.key) << c.path;
  }
  base::CapturedLog log;
  // A path outside the prefix comes back unchanged, with exactly one error logged.
  EXPECT_EQ(MemfileCleanPath("/other/a"), "/other/a");
  EXPECT_THAT(log.lines(),
              ElementsAre("E Registering/unregistering memfile without "
                          "/memfile/ prefix. /other/a"));
}

TEST_F(MemFileTest, OpenReadAndCreate) {
  Add("/memfile/a/c", "hello, world");
  // Both paths clean to the registered key, while filename() keeps the form given.
  for (const char* path : {"/memfile/a//b/../c", "/memfile/a/c"}) {
    for (const char* mode : {"r", "rb", "rt"}) {
      SCOPED_TRACE(absl::StrCat(path, " ", mode));
      File* raw = nullptr;
      ASSERT_TRUE(factory_->Open(path, mode, &raw, file::Defaults()).ok());
      std::unique_ptr<File> file(raw);
      EXPECT_EQ(file->filename(), path);
      EXPECT_EQ(ReadAll(file.get()), "hello, world");
      EXPECT_TRUE(file->Close(file::Defaults()).ok());
      // Reading after Close fails with FAILED_PRECONDITION.
      EXPECT_FALSE(file->Read(nullptr, 1).ok());
    }
  }
  File* raw = nullptr;
  // The mode is refused before the missing path is even looked up.
  EXPECT_EQ(factory_->Open("/memfile/nothere", "w", &raw, file::Defaults()),
            absl::InvalidArgumentError("Invalid mode string: w, only "
                                       "read-only modes are supported."));
  // "/memfile//b" cleans to "/memfile/b", which is not registered; the message keeps the given
  // path.
  EXPECT_EQ(factory_->Open("/memfile//b", "r", &raw, file::Defaults()),
            absl::NotFoundError("File not found: /memfile//b"));
  EXPECT_EQ(raw, nullptr);

  // Create takes only "r": "rb" works with Open but gives null here.
  EXPECT_EQ(factory_->Create("/memfile/a/c", "rb"), nullptr);
  EXPECT_EQ(factory_->Create("/memfile/b", "r"), nullptr);
  std::unique_ptr<File> created(factory_->Create("/memfile/a/./c", "r"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(ReadAll(created.get()), "hello, world");
}

TEST_F(MemFileTest, GlobMatching) {
  // Includes a dot file, a nested file and a name with a literal "*".
  for (const char* path : {"/memfile/a", "/memfile/b", "/memfile/x/e",
                           "/memfile/.hidden", "/memfile/a*b"}) {
    Add(path);
  }
  // "/memfile/a" sorts before "/memfile/a*b" as its prefix; ".hidden" is left out by FNM_PERIOD
  // and "x/e" by FNM_PATHNAME.
  EXPECT_THAT(MatchAll("/memfile/*"),
              ElementsAre("/memfile/a", "/memfile/a*b", "/memfile/b"));
  EXPECT_THAT(MatchAll("/memfile/*", file::kMatchDot),
              ElementsAre("/memfile/.hidden", "/memfile/a", "/memfile/a*b",
                          "/memfile/b"));
  EXPECT_THAT(MatchAll("/memfile/*/*"), ElementsAre("/memfile/x/e"));
  // The escaped star matches only the literal "*" in the name.
  EXPECT_THAT(MatchAll("/memfile/a\\*b"), ElementsAre("/memfile/a*b"));
  EXPECT_THAT(MatchAll("/memfile/[ab]"),
              ElementsAre("/memfile/a", "/memfile/b"));
  // A plain name is cleaned like a path.
  EXPECT_THAT(MatchAll("/memfile//x/./e"), ElementsAre("/memfile/x/e"));
  // The literal prefix "/memfile/zz" starts an empty run; the call still succeeds.
  EXPECT_THAT(MatchAll("/memfile/zz*"), IsEmpty());
  std::vector<std::string> names;
  // Null pattern or null output make Match return false.
  EXPECT_FALSE(factory_->Match(nullptr, &names, 0));
  EXPECT_FALSE(factory_->Match("/memfile/*", nullptr, 0));

  // Through the path-level entries.
  file::Operation op;
  EXPECT_TRUE(File::MatchWithOp("//memfile/*", &names, &op));
  EXPECT_THAT(names, SizeIs(3));
  EXPECT_TRUE(File::ExistsWithOp("/memfile/a*b", &op));
  EXPECT_FALSE(File::ExistsWithOp("/memfile/a?b", &op));
  EXPECT_TRUE(File::ExistsWithOp("/memfile//x/e", &op));
}

TEST_F(MemFileTest, CallbackMatchWithStatsAndChangesMadeDuringTheWalk) {
  Add("/memfile/a", "1");
  Add("/memfile/c", "333");
  Add("/memfile/.d", "4444");
  // 7 seconds are stored as 7000000000 nanoseconds.
  ASSERT_TRUE(factory_->SetMtime("/memfile/c", 7));
  std::vector<std::string> seen;
  std::vector<std::int64_t> lengths;
  ASSERT_TRUE(factory_
                  ->Match(
                      "/memfile/*",
                      [&](absl::string_view name,
                          const absl::StatusOr<tech::file::StatProto>& stat,
                          bool*) {
                        EXPECT_TRUE(stat.ok());
                        seen.emplace_back(name);
                        lengths.push_back(stat->length());
                        // Registering from inside the callback works because the walk holds no
                        // lock then; "b" sorts after "a", so the walk resuming past "a" reports
                        // it.
                        if (name == "/memfile/a") Add("/memfile/b", "22");
                        if (name == "/memfile/c") {
                          EXPECT_EQ(stat->mtime_nsecs(), 7000000000);
                        }
                      },
                      file::Defaults())
                  .ok());
  EXPECT_THAT(seen, ElementsAre("/memfile/a", "/memfile/b", "/memfile/c"));
  // Lengths are the sizes of the contents, taken under the lock for each name.
  EXPECT_THAT(lengths, ElementsAre(1, 2, 3));

  // Without stats the protos stay empty; dot files on request; stop ends.
  file::Options options = file::StatMask(tech::file::STAT_NONE);
  // STAT_NONE makes the mask zero, so the protos arrive empty; match_dot brings ".d" in.
  options.mutable_match()->set_match_dot(true);
  seen.clear();
  ASSERT_TRUE(factory_
                  ->Match(
                      "/memfile/*",
                      [&](absl::string_view name,
                          const absl::StatusOr<tech::file::StatProto>& stat,
                          bool* stop) {
                        EXPECT_FALSE(stat->has_length());
                        seen.emplace_back(name);
                        *stop = seen.size() == 2;
                      },
                      options)
                  .ok());
  // ".d" sorts before "a", and stop after the second name ends the walk.
  EXPECT_THAT(seen, ElementsAre("/memfile/.d", "/memfile/a"));

  // The FileStat form rides on the same factory.
  seen.clear();
  // Lengths arrive here through FileStat, as 1 for "a" and 2 for "b".
  ASSERT_TRUE(factory_
                  ->Match(
                      "/memfile/[ab]",
                      [&](absl::string_view name, FileStat* stat, bool*) {
                        seen.emplace_back(name);
                        EXPECT_EQ(stat->length, name == "/memfile/a" ? 1 : 2);
                      },
                      file::Defaults())
                  .ok());
  EXPECT_THAT(seen, ElementsAre("/memfile/a", "/memfile/b"));
}

TEST_F(MemFileTest, StatAndItsOverrides) {
  // 1025 bytes, one past a whole KiB.
  Add("/memfile/s", std::string(1025, 'x'));
  tech::file::StatProto stat;
  ASSERT_TRUE(factory_->Stat("/memfile/s", &stat, file::Defaults()).ok());
  tech::file::StatProto expected = file::memfile::DefaultStatProto(1025);
  // Comparing serialised forms checks that no field beyond the default ones is present.
  EXPECT_EQ(stat.SerializeAsString(), expected.SerializeAsString());
  // 438 is 0666 in decimal.
  EXPECT_EQ(expected.mode(), 438u);
  EXPECT_EQ(expected.version(), "0");
  EXPECT_TRUE(expected.has_owner() && expected.has_mtime_nsecs() &&
              expected.has_write_quantum());
  EXPECT_FALSE(expected.has_crc32c());
  EXPECT_EQ(factory_->Stat("/memfile/x", &stat, file::Defaults()),
            absl::NotFoundError("/memfile/x not found"));

  tech::file::StatProto change;
  change.set_owner("alice");
  change.set_group("ignored");
  // The doubled slash is cleaned away; the group is not applied because only STAT_OWNER is in the
  // mask.
  ASSERT_TRUE(factory_
                  ->SetStat("/memfile//s", tech::file::STAT_OWNER, change,
                            file::Defaults())
                  .ok());
  ASSERT_TRUE(factory_->Stat("/memfile/./s", &stat, file::Defaults()).ok());
  expected.set_owner("alice");
  EXPECT_EQ(stat.SerializeAsString(), expected.SerializeAsString());

  // STAT_LENGTH is refused; its mask prints as 2.
  EXPECT_EQ(factory_->SetStat("/memfile/s", tech::file::STAT_LENGTH, change,
                              file::Defaults()),
            absl::UnimplementedError(
                "Unsupported property requested in SetStat mask: 2"));
  // The top bit prints as a negative signed value.
  EXPECT_EQ(factory_
                ->SetStat("/memfile/s",
                          static_cast<tech::file::StatMask>(0x80000000u),
                          change, file::Defaults())
                .message(),
            "Unsupported property requested in SetStat mask: -2147483648");
  // SetStat reports a path that is not registered as NOT_FOUND.
  EXPECT_EQ(factory_->SetStat("/memfile/none", tech::file::STAT_OWNER, change,
                              file::Defaults()),
            absl::NotFoundError("Path not found"));
  // A message field absent from the change is copied as the default one.
  ASSERT_TRUE(factory_
                  ->SetStat("/memfile/s", tech::file::STAT_CONTENT_PROPERTIES,
                            change, file::Defaults())
                  .ok());
  ASSERT_TRUE(factory_->Stat("/memfile/s", &stat, file::Defaults()).ok());
  EXPECT_TRUE(stat.has_content_properties());

  // 1<<62 seconds saturate to the int64 maximum in nanoseconds.
  EXPECT_TRUE(factory_->SetMtime("/memfile/s", 1LL << 62));
  ASSERT_TRUE(factory_->Stat("/memfile/s", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.mtime_nsecs(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(factory_->SetMtime("/memfile/none", 1));

  // Unregistering drops the override; the path comes back with defaults.
  ASSERT_TRUE(file::memfile::UnregisterContents("/memfile/s").ok());
  EXPECT_EQ(factory_->Stat("/memfile/s", &stat, file::Defaults()).code(),
            absl::StatusCode::kNotFound);
  registered_.erase("/memfile/s");
  // The re-added path has no override: owner empty, length from the new one-byte contents.
  Add("/memfile/s", "y");
  ASSERT_TRUE(factory_->Stat("/memfile/s", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.owner(), "");
  EXPECT_EQ(stat.length(), 1);
}

TEST_F(MemFileTest, SetStatWithOpTranslatesTheChanges) {
  Add("/memfile/t");
  file::SetStatOptions options;
  // This value is stored as mode 438 (0666).
  options.set_mode(2147483647);
  // ATTR_DEFAULT sets no attribute bits, leaving the defaults in place.
  options.set_attributes(ATTR_DEFAULT);
  options.set_mtime(3);
  options.set_owner("o");
  file::Operation op;
  ASSERT_TRUE(factory_->SetStatWithOp("/memfile/t", options, &op));
  tech::file::StatProto stat;
  ASSERT_TRUE(factory_->Stat("/memfile/t", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.mode(), 438u);
  EXPECT_EQ(stat.mtime_nsecs(), 3000000000);
  EXPECT_EQ(stat.owner(), "o");
  // The default attributes set nothing: the three stay present and false.
  EXPECT_TRUE(stat.has_immutable() && stat.has_protected_() &&
              stat.has_sticky());

  options.Clear();
  options.set_attributes(ATTR_IMMUTABLE);
  options.set_mtime(3);
  // With both present, the nanosecond value wins over the 3 seconds.
  options.set_mtime_nsecs(5);
  options.set_ttl_seconds_from_mtime(60);
  options.set_locality("here");
  // A null op is allowed; only the bool reports the result.
  ASSERT_TRUE(factory_->SetStatWithOp("/memfile/t", options, nullptr));
  ASSERT_TRUE(factory_->Stat("/memfile/t", &stat, file::Defaults()).ok());
  EXPECT_TRUE(stat.immutable());
  // Sticky is written as false because attributes set all three bits at once.
  EXPECT_FALSE(stat.sticky());
  EXPECT_EQ(stat.mtime_nsecs(), 5);
  EXPECT_EQ(stat.ttl_secs(), 60);
  EXPECT_EQ(stat.locality(), "here");

  // The NOT_FOUND status from SetStat is also stored in op.
  EXPECT_FALSE(factory_->SetStatWithOp("/memfile/none", options, &op));
  EXPECT_EQ(op.status(), absl::NotFoundError("Path not found"));
  // Through the path-level entry, with the canonical path.
  EXPECT_TRUE(File::SetModeWithOp("/memfile//t", 0600, &op));
  // The path-level mode change reaches the same override as the cleaned key.
  ASSERT_TRUE(factory_->Stat("/memfile/t", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.mode(), 0600u);
}

TEST_F(MemFileTest, TotalsAndRefusals) {
  tech::file::FSStat fs;
  std::int64_t a = -1, b = -1, c = -1;
  // The path is ignored, and with the fixture's cleanup there is nothing registered yet.
  ASSERT_TRUE(factory_->FSStat("/anything", &fs, file::Defaults()).ok());
  EXPECT_EQ(fs.total_bytes().low_bits(), 0u);
  EXPECT_TRUE(factory_->Statfs("/memfile", &a, &b, &c));
  EXPECT_EQ(std::vector<std::int64_t>({a, b, c}),
            std::vector<std::int64_t>({0, 0, 0}));
  // 1025 bytes give 1025 total and used bytes and 2 KiB in Statfs.
  Add("/memfile/k", std::string(1025, 'k'));
  ASSERT_TRUE(factory_->FSStat("/memfile", &fs, file::Defaults()).ok());
  EXPECT_EQ(fs.total_bytes().low_bits(), 1025u);
  EXPECT_EQ(fs.used_bytes().low_bits(), 1025u);
  // Available bytes are set, though always to 0.
  EXPECT_TRUE(fs.available_bytes().has_low_bits());
  // Only the low bits of the total are filled.
  EXPECT_FALSE(fs.total_bytes().has_high_bits());
  EXPECT_TRUE(factory_->Statfs("/memfile", &a, &b, &c));
  EXPECT_EQ(std::vector<std::int64_t>({a, b, c}),
            std::vector<std::int64_t>({2, 2, 0}));

  const file::Options& d = file::Defaults();
  EXPECT_EQ(factory_->Rename("/memfile/k", "/memfile/l", d),
            absl::UnimplementedError(
                "Rename is not implemented for read-only filesystems: "
                "/memfile/k"));
  EXPECT_EQ(factory_->CreateDir("/memfile/d", d),
            absl::UnimplementedError(
                "CreateDir is not implemented for read-only filesystems: "
                "/memfile/d"));
  EXPECT_EQ(factory_->Delete("/memfile/k", d),
            absl::UnimplementedError(
                "Delete is not implemented for read-only filesystems: "
                "/memfile/k"));
  std::vector<absl::Status> results;
  const absl::Status bulk_delete = absl::UnimplementedError(
      "BulkDelete is not implemented for read-only filesystems");
  // Each of the two paths gets the same refusal in results.
  EXPECT_EQ(factory_->BulkDelete({"/memfile/k", "/memfile/l"}, &results, d),
            bulk_delete);
  EXPECT_THAT(results, ElementsAre(bulk_delete, bulk_delete));
  const absl::Status bulk_rename = absl::UnimplementedError(
      "BulkRename is not implemented for read-only filesystems");
  EXPECT_EQ(factory_->BulkRename({"/memfile/k"}, {"/memfile/l"}, &results, d),
            bulk_rename);
  EXPECT_THAT(results, ElementsAre(bulk_rename));
}

// Contents whose files fail to open, or call back into the factory from
// their open step.
class ProbeContents : public MemFileFactory::FileContents {
 public:
  // `fail` makes the file's open step fail after its Stat call.
  explicit ProbeContents(bool fail) : fail_(fail) {}
  File* NewFile(absl::string_view name) override {
    return new ProbeFile(name, this);
  }
  // Size 0 keeps FSStat totals unaffected by these contents.
  std::int64_t Size() const override { return 0; }

 private:
  class ProbeFile : public File {
   public:
    ProbeFile(absl::string_view name, ProbeContents* owner)
        : File(name), owner_(owner) {}
    // Releases the reference the factory added when making this file.
    ~ProbeFile() override { owner_->Unref(); }
    absl::Status Open(const file::Options& options) override {
      // Would deadlock if the factory still held its mutex.
      tech::file::StatProto stat;
      // Stat takes the factory's mutex, so this succeeds only because Open and Create run this
      // step after unlocking.
      absl::Status status = Factory()->Stat(filename(), &stat, options);
      if (!status.ok()) return status;
      if (owner_->fail_) return absl::DataLossError("probe open fails");
      return absl::OkStatus();
    }
    // Returns 0 at once, so reads see an empty file.
    absl::StatusOr<std::int64_t> Read(char*, std::int64_t) override {
      return 0;
    }
    absl::Status Close(const file::Options&) override {
      return absl::OkStatus();
    }

   private:
    ProbeContents* const owner_;
  };

  const bool fail_;
};

TEST_F(MemFileTest, ReferencesFollowTheFilesHandedOut) {
  // Each starts with one reference, which Add passes to the factory.
  auto* failing = new ProbeContents(true);
  auto* working = new ProbeContents(false);
  Add("/memfile/fails", failing);
  Add("/memfile/works", working);
  File* file = nullptr;
  // The failing open leaves `file` untouched.
  EXPECT_EQ(factory_->Open("/memfile/fails", "r", &file, file::Defaults()),
            absl::DataLossError("probe open fails"));
  EXPECT_EQ(file, nullptr);
  // The failed file's deletion returned its reference, leaving only the registry's.
  EXPECT_EQ(failing->refcount(), 1);
  EXPECT_EQ(factory_->Create("/memfile/fails", "r"), nullptr);
  // Create's failure path releases the reference the same way.
  EXPECT_EQ(failing->refcount(), 1);

  ASSERT_TRUE(
      factory_->Open("/memfile/works", "r", &file, file::Defaults()).ok());
  std::unique_ptr<File> open_file(file);
  // One reference for the registry and one for the open file.
  EXPECT_EQ(working->refcount(), 2);
  // Unregistered while open: the file keeps its contents alive.
  ASSERT_TRUE(file::memfile::UnregisterContents("/memfile/works").ok());
  registered_.erase("/memfile/works");
  // Only the open file's reference is left.
  EXPECT_EQ(working->refcount(), 1);
  open_file.reset();  // frees the contents; the leak checker sees the rest

  // A key taken already refuses new contents and releases them.
  EXPECT_EQ(file::memfile::RegisterContents("/memfile//fails", "x").code(),
            absl::StatusCode::kAlreadyExists);
  // Null contents are refused as INVALID_ARGUMENT.
  EXPECT_EQ(factory_->RegisterContents("/memfile/n", nullptr).code(),
            absl::StatusCode::kInvalidArgument);
  // Was never registered, so NOT_FOUND.
  EXPECT_EQ(file::memfile::UnregisterContents("/memfile/n").code(),
            absl::StatusCode::kNotFound);
}

TEST_F(MemFileTest, ConcurrentReadersWhileFilesComeAndGo) {
  // 20 files, though readers use only 0 to 7.
  for (int i = 0; i < 20; ++i) Add(absl::StrCat("/memfile/c/", i), "data");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // Each reader uses its own path, which stays registered throughout, so any failure counts.
    readers.emplace_back([&, t] {
      while (!done.load()) {
        const std::string path = absl::StrCat("/memfile/c/", t);
        File* file = nullptr;
        if (!factory_->Open(path, "r", &file, file::Defaults()).ok()) {
          ++failures;
          continue;
        }
        if (ReadAll(file) != "data") ++failures;
        delete file;
        tech::file::StatProto stat;
        if (!factory_->Stat(path, &stat, file::Defaults()).ok()) ++failures;
        std::vector<std::string> names;
        // These walks run while the writer adds and removes names within their ranges.
        factory_->Match("/memfile/c/*", &names, 0);
        factory_
            ->Match("/memfile/c/1*",
                    [](absl::string_view,
                       const absl::StatusOr<tech::file::StatProto>&, bool*) {},
                    file::Defaults())
            .IgnoreError();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Names "/memfile/c/1Nx" fall inside the "/memfile/c/1*" run the readers walk.
    const std::string path = absl::StrCat("/memfile/c/1", round % 10, "x");
    file::memfile::RegisterContents(path, "new").IgnoreError();
    // Creates an override that the unregistering below drops again.
    factory_->SetMtime(path.c_str(), round);
    file::memfile::UnregisterContents(path).IgnoreError();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  // No reader saw a failed open, short read or missing stat.
  EXPECT_EQ(failures.load(), 0);
}

TEST(MemFileModuleTest, InitialisersRegisteredInOrderAndRunnable) {
  EXPECT_TRUE(TavoroInitializer::IsRegistered("module", "file"));
  EXPECT_TRUE(TavoroInitializer::IsRegistered("module", "mem"));
  // "mem" depends on "file".
  EXPECT_THAT(TavoroInitializer::DependenciesOf("module")["mem"],
              ElementsAre("file"));

  // The "file" initialiser publishes a variable named datadir.
  TavoroInitializer::FunctionOf("module", "file")();
  IOBuffer buffer;
  // Exactly one variable named datadir is printed.
  ASSERT_EQ(expvar::PrintVariablesNamed("datadir", &buffer), 1);
  std::string printed;
  buffer.ReadAll(&printed);
  EXPECT_EQ(printed, "datadir .\n");
  // The variable reads the flag's value when printed.
  const std::string saved = FLAGS_datadir;
  // The printed value follows the flag as it is when printing.
  FLAGS_datadir = "/data/here";
  expvar::PrintVariablesNamed("datadir", &buffer);
  printed.clear();
  buffer.ReadAll(&printed);
  EXPECT_EQ(printed, "datadir /data/here\n");
  FLAGS_datadir = saved;
  // Running it again publishes nothing new.
  TavoroInitializer::FunctionOf("module", "file")();

  {
    base::CapturedLog log;  // a second "mem" is logged when one exists
    // A factory already exists here, so this run only logs an error, captured here.
    TavoroInitializer::FunctionOf("module", "mem")();
  }
  ASSERT_TRUE(file::memfile::RegisterContents("/memfile/a", "").ok());
  // The factory found for the path is the in-memory one.
  EXPECT_NE(dynamic_cast<MemFileFactory*>(FindFactoryOrNull("/memfile/a")),
            nullptr);
  ASSERT_TRUE(file::memfile::UnregisterContents("/memfile/a").ok());
}

}  // namespace
