// FileFactory::DeleteRecursivelyWithOp over a writable tree. One fake serves
// the local, qorlith and tellan factories, so that "/data/..." takes the
// delete-first strategy and "/qorlith/<cell>/..." and "/tellan/<cell>/..."
// the level strategy; the in-memory file system stands for a read-only one.

#include <fnmatch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/captured_log.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/operation.h"
#include "file/base/options.h"
#include "file/memfile/memfile.h"
#include "file/path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(int, v);

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A tree of files and directories held in a map. Every directory lists "."
// and ".." entries of its own; a non-empty directory refuses deletion, as do
// the paths marked with Refuse. Stat of a path marked with BreakStat fails;
// a path marked with Vanish fails its delete and is gone afterwards, as if
// deleted by someone else. A link made with Link is an entry of its own
// that Stat calls a file; every other call follows it for the names below
// it, as a disk's calls do, and delete attempts are recorded as followed. A
// pattern given to Redirect matches the names given with it instead, as a
// listing that hands out where a link leads would. After LimitBulkStat(n),
// BulkStat stats at most n paths and fails without a result for the rest.
class TreeFactory : public FileFactory {
 public:
  void Reset() {
    absl::MutexLock lock(&mu_);
    entries_.clear();
    refused_.clear();
    broken_stat_.clear();
    vanishing_.clear();
    links_.clear();
    redirects_.clear();
    delete_attempts_.clear();
    bulk_deletes_ = 0;
    bulk_stat_limit_ = -1;
  }
  void AddDir(const std::string& path) {
    absl::MutexLock lock(&mu_);
    entries_[path] = true;
    entries_[path + "/."] = true;
    entries_[path + "/.."] = true;
  }
  void AddFile(const std::string& path) {
    absl::MutexLock lock(&mu_);
    entries_[path] = false;
  }
  // Names ending in "/" are directories (added without the slash).
  void Add(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (absl::EndsWith(name, "/")) {
        AddDir(name.substr(0, name.size() - 1));
      } else {
        AddFile(name);
      }
    }
  }
  void Refuse(const std::string& path) {
    absl::MutexLock lock(&mu_);
    refused_.insert(path);
  }
  void BreakStat(const std::string& path) {
    absl::MutexLock lock(&mu_);
    broken_stat_.insert(path);
  }
  void Vanish(const std::string& path) {
    absl::MutexLock lock(&mu_);
    vanishing_.insert(path);
  }
  void Link(const std::string& path, const std::string& target) {
    absl::MutexLock lock(&mu_);
    entries_[path] = false;
    links_[path] = target;
  }
  void LimitBulkStat(int n) {
    absl::MutexLock lock(&mu_);
    bulk_stat_limit_ = n;
  }
  void Redirect(const std::string& pattern, std::vector<std::string> names) {
    absl::MutexLock lock(&mu_);
    redirects_[pattern] = std::move(names);
  }
  // Every name left, without the "." and ".." entries.
  std::vector<std::string> Names() {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> names;
    for (const auto& [name, dir] : entries_) {
      if (!IsDotEntry(name)) names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> delete_attempts() {
    absl::MutexLock lock(&mu_);
    return delete_attempts_;
  }
  int bulk_deletes() {
    absl::MutexLock lock(&mu_);
    return bulk_deletes_;
  }

  bool BulkDeleteWithOp(const std::vector<std::string>& paths,
                        std::vector<bool>* results,
                        file::Operation* op) override {
    {
      absl::MutexLock lock(&mu_);
      ++bulk_deletes_;
    }
    return FileFactory::BulkDeleteWithOp(paths, results, op);
  }

  absl::Status BulkStat(const std::vector<absl::string_view>& paths,
                        std::vector<absl::Status>* results,
                        std::vector<FileStat>* stats,
                        const file::Options& options) override {
    int limit;
    {
      absl::MutexLock lock(&mu_);
      limit = bulk_stat_limit_;
    }
    if (limit < 0) return FileFactory::BulkStat(paths, results, stats, options);
    results->clear();
    stats->clear();
    for (absl::string_view path : paths) {
      if (static_cast<int>(results->size()) == limit) {
        return absl::UnavailableError("bulk stat gave up");
      }
      stats->emplace_back();
      results->push_back(Stat(path, &stats->back(), options));
    }
    return absl::OkStatus();
  }

  absl::Status Open(absl::string_view, absl::string_view, File**,
                    const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  absl::Status Rename(absl::string_view, absl::string_view,
                      const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  absl::Status CreateDir(absl::string_view, const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  bool Match(const char* pattern, std::vector<std::string>* matches,
             file::MatchType) override {
    absl::MutexLock lock(&mu_);
    if (auto it = redirects_.find(pattern); it != redirects_.end()) {
      matches->insert(matches->end(), it->second.begin(), it->second.end());
      return true;
    }
    const auto [link, target] = LinkOf(pattern);
    const std::string followed = Follow(pattern);
    for (const auto& [name, dir] : entries_) {
      if (fnmatch(followed.c_str(), name.c_str(), FNM_PATHNAME) == 0) {
        // Named as asked, through the link.
        matches->push_back(link.empty() ? name
                                        : link + name.substr(target.size()));
      }
    }
    return true;
  }
  using FileFactory::Match;
  absl::Status Match(absl::string_view, StatProtoCallback,
                     const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  using FileFactory::Stat;
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const file::Options&) override {
    absl::MutexLock lock(&mu_);
    const std::string key = Follow(path);
    if (broken_stat_.count(key) != 0) {
      return absl::UnavailableError(absl::StrCat(key, " cannot be stat-ed"));
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) return absl::NotFoundError(key);
    if (stat != nullptr) {
      stat->set_file_type(it->second ? tech::file::DIRECTORY
                                     : tech::file::FILE);
    }
    return absl::OkStatus();
  }
  absl::Status FSStat(absl::string_view, tech::file::FSStat*,
                      const file::Options&) override {
    return absl::OkStatus();
  }
  absl::Status Delete(absl::string_view path, const file::Options&) override {
    absl::MutexLock lock(&mu_);
    const std::string key = Follow(path);
    delete_attempts_.push_back(key);
    auto it = entries_.find(key);
    if (it == entries_.end()) return absl::NotFoundError(key);
    if (refused_.count(key) != 0) return absl::PermissionDeniedError(key);
    if (vanishing_.count(key) != 0) {
      entries_.erase(it);
      return absl::UnavailableError(key);
    }
    if (it->second) {
      const std::string prefix = key + "/";
      for (auto child = entries_.upper_bound(prefix);
           child != entries_.end() && absl::StartsWith(child->first, prefix);
           ++child) {
        if (!IsDotEntry(child->first)) {
          return absl::FailedPreconditionError(key + " is not empty");
        }
      }
      entries_.erase(key + "/.");
      entries_.erase(key + "/..");
    }
    entries_.erase(key);
    return absl::OkStatus();
  }
  absl::Status SetStat(absl::string_view, tech::file::StatMask,
                       const tech::file::StatProto&,
                       const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  using FileFactory::BulkDelete;
  absl::Status BulkDelete(const std::vector<absl::string_view>&,
                          std::vector<absl::Status>*,
                          const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  absl::Status BulkRename(const std::vector<absl::string_view>&,
                          const std::vector<absl::string_view>&,
                          std::vector<absl::Status>*,
                          const file::Options&) override {
    return absl::UnimplementedError("not in the tree");
  }
  File* Create(const char*, const char*) override { return nullptr; }
  bool Statfs(const char*, std::int64_t*, std::int64_t*,
              std::int64_t*) override {
    return false;
  }
  bool SetMtime(const char*, std::time_t) override { return false; }
  bool SetStatWithOp(const std::string&, const file::SetStatOptions&,
                     file::Operation*) override {
    return false;
  }

 private:
  // The link that `path` lies below, with its target; empty when none.
  std::pair<std::string, std::string> LinkOf(absl::string_view path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const auto& [link, target] : links_) {
      if (absl::StartsWith(path, link + "/")) return {link, target};
    }
    return {};
  }
  // `path` with a link it lies below replaced by its target.
  std::string Follow(absl::string_view path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const auto [link, target] = LinkOf(path);
    if (link.empty()) return std::string(path);
    return absl::StrCat(target, path.substr(link.size()));
  }

  static bool IsDotEntry(absl::string_view name) {
    const absl::string_view base = file::Basename(name);
    return base == "." || base == "..";
  }

  absl::Mutex mu_;
  // Name to whether it is a directory.
  std::map<std::string, bool> entries_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> refused_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> broken_stat_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> vanishing_ ABSL_GUARDED_BY(mu_);
  // Link to target.
  std::map<std::string, std::string> links_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> redirects_
      ABSL_GUARDED_BY(mu_);
  std::vector<std::string> delete_attempts_ ABSL_GUARDED_BY(mu_);
  int bulk_deletes_ ABSL_GUARDED_BY(mu_) = 0;
  int bulk_stat_limit_ ABSL_GUARDED_BY(mu_) = -1;
};

TreeFactory* Tree() {
  static TreeFactory* const tree = [] {
    auto* t = new TreeFactory;
    FileFactory::RegisterFactory(t, FileFactory::local_file);
    FileFactory::RegisterFactory(t, FileFactory::qorlith_file);
    FileFactory::RegisterFactory(t, FileFactory::tellan_file);
    // The first lookup of the process reports unfinished initialisation;
    // done here, it stays out of the logs the tests look at.
    FindFactoryOrNull("/data/x");
    return t;
  }();
  tree->Reset();
  return tree;
}

// One directory per strategy road: delete-first, then the two level roads.
const char* const kParents[] = {"/data", "/qorlith/ce", "/tellan/ce"};

// The lines of `log` that report a recursive delete.
std::vector<std::string> Reports(base::CapturedLog& log) {
  std::vector<std::string> reports;
  for (const std::string& line : log.lines()) {
    if (absl::StrContains(line, "Delete recursively ")) {
      reports.push_back(line);
    }
  }
  return reports;
}

std::string Report(absl::string_view path, int files, int dirs, int bad,
                   int file_failures, int dir_failures, int other) {
  return absl::StrCat("I Delete recursively ", path, ": #files-deleted=", files,
                      " #dirs-deleted=", dirs, " #bad-filenames=", bad,
                      " #delete-file-failures=", file_failures,
                      " #delete-dir-failures=", dir_failures,
                      " #other-failures=", other);
}

// What a recursive delete with an operation and both counters gave.
struct Outcome {
  std::int64_t dirs_left = -1;
  std::int64_t files_left = -1;
  absl::Status status;
};

Outcome DeleteRecursively(TreeFactory* tree, const std::string& root) {
  Outcome out;
  file::Operation op;
  tree->DeleteRecursivelyWithOp(root, &out.dirs_left, &out.files_left, &op);
  out.status = op.status();
  return out;
}

class Verbosity {
 public:
  explicit Verbosity(int v) : saved_(absl::GetFlag(FLAGS_v)) {
    absl::SetFlag(&FLAGS_v, v);
  }
  ~Verbosity() { absl::SetFlag(&FLAGS_v, saved_); }

 private:
  const int saved_;
};

TEST(DeleteRecursivelyTest, MissingRootCountsOneAndReportsNotFound) {
  for (const char* parent : kParents) {
    SCOPED_TRACE(parent);
    TreeFactory* tree = Tree();
    tree->AddFile(absl::StrCat(parent, "/other"));
    const std::string root = absl::StrCat(parent, "/gone");
    base::CapturedLog log;
    const Outcome out = DeleteRecursively(tree, root);
    EXPECT_EQ(out.dirs_left, 0);
    EXPECT_EQ(out.files_left, 1);
    EXPECT_EQ(out.status, absl::NotFoundError(root + " not found"));
    EXPECT_THAT(Reports(log), IsEmpty());
    EXPECT_THAT(tree->delete_attempts(), IsEmpty());

    // Without an operation only the counters tell.
    std::int64_t files_left = -1;
    tree->DeleteRecursivelyWithOp(root, nullptr, &files_left, nullptr);
    EXPECT_EQ(files_left, 1);
  }
}

TEST(DeleteRecursivelyTest,
     SingleFileGoesInOneBulkDeleteReportedOnlyWhenVerbose) {
  for (int v : {0, 1}) {
    SCOPED_TRACE(v);
    Verbosity verbosity(v);
    TreeFactory* tree = Tree();
    tree->AddFile("/data/f");
    base::CapturedLog log;
    const Outcome out = DeleteRecursively(tree, "/data/f");
    EXPECT_TRUE(out.status.ok()) << out.status;
    EXPECT_EQ(out.dirs_left, 0);
    EXPECT_EQ(out.files_left, 0);
    EXPECT_EQ(tree->bulk_deletes(), 1);
    EXPECT_THAT(tree->delete_attempts(), ElementsAre("/data/f"));
    EXPECT_THAT(tree->Names(), IsEmpty());
    if (v == 0) {
      EXPECT_THAT(Reports(log), IsEmpty());
    } else {
      EXPECT_THAT(Reports(log),
                  ElementsAre(Report("/data/f", 1, 0, 0, 0, 0, 0)));
    }
  }
}

// Three nested directories with a file each go in both strategies, leave
// the sibling alone and never touch a "." or ".." entry.
TEST(DeleteRecursivelyTest, NestedTreeGoesInBothStrategies) {
  Verbosity verbose(1);
  for (const char* parent : kParents) {
    SCOPED_TRACE(parent);
    TreeFactory* tree = Tree();
    const std::string root = absl::StrCat(parent, "/t");
    tree->Add({root + "/", root + "/a/", root + "/a/b/", root + "/f1",
               root + "/a/f2", root + "/a/b/.f3", absl::StrCat(parent, "/t2")});
    base::CapturedLog log;
    const Outcome out = DeleteRecursively(tree, root);
    EXPECT_TRUE(out.status.ok()) << out.status;
    EXPECT_EQ(out.dirs_left, 0);
    EXPECT_EQ(out.files_left, 0);
    EXPECT_THAT(tree->Names(), ElementsAre(absl::StrCat(parent, "/t2")));
    EXPECT_THAT(Reports(log), ElementsAre(Report(root, 3, 3, 0, 0, 0, 0)));
    for (const std::string& attempt : tree->delete_attempts()) {
      EXPECT_NE(file::Basename(attempt), ".") << attempt;
      EXPECT_NE(file::Basename(attempt), "..") << attempt;
    }
  }
}

TEST(DeleteRecursivelyTest, RefusingDirectoryStaysAndIsReported) {
  for (const char* parent : kParents) {
    SCOPED_TRACE(parent);
    TreeFactory* tree = Tree();
    const std::string root = absl::StrCat(parent, "/r");
    tree->AddDir(root);
    tree->Refuse(root);
    base::CapturedLog log;
    const Outcome out = DeleteRecursively(tree, root);
    EXPECT_EQ(out.status,
              absl::PermissionDeniedError(absl::StrCat(
                  "Deletion failed, 0 files could not be deleted "
                  "(permissions) and 1 directories could not be deleted "
                  "(notempty or permissions); first failure: "
                  "PERMISSION_DENIED: ",
                  root)));
    EXPECT_EQ(out.dirs_left, 1);
    EXPECT_EQ(out.files_left, 0);
    EXPECT_THAT(tree->Names(), ElementsAre(root));
    EXPECT_THAT(Reports(log), ElementsAre(Report(root, 0, 0, 0, 0, 1, 0)));
  }
}

TEST(DeleteRecursivelyTest, FailingFirstMatchOfTheLevelStrategyIsABadName) {
  TreeFactory* tree = Tree();
  tree->AddDir("/qorlith/ce/s");
  tree->BreakStat("/qorlith/ce/s");
  base::CapturedLog log;
  const Outcome out = DeleteRecursively(tree, "/qorlith/ce/s");
  EXPECT_EQ(out.status,
            absl::NotFoundError(
                "Deletion failed, 1 filenames appear malformed.  (Probably "
                "bad input or something else deleted these after they were "
                "identified as candidates for deletion.; first failure: "
                "UNAVAILABLE: /qorlith/ce/s cannot be stat-ed"));
  EXPECT_EQ(out.dirs_left, 0);
  EXPECT_EQ(out.files_left, 1);
  EXPECT_THAT(tree->delete_attempts(), IsEmpty());
  EXPECT_THAT(Reports(log),
              ElementsAre(Report("/qorlith/ce/s", 0, 0, 1, 0, 0, 0)));
}

// Glob characters in directory names match only themselves: the siblings
// that the unescaped names would match stay.
TEST(DeleteRecursivelyTest, GlobCharactersInNamesDeleteOnlyTheirOwnTree) {
  for (const char* parent : kParents) {
    for (const char* name : {"x[ab]", "*"}) {
      SCOPED_TRACE(absl::StrCat(parent, " ", name));
      TreeFactory* tree = Tree();
      const std::string p(parent);
      const std::string root = absl::StrCat(p, "/", name);
      tree->Add({root + "/", root + "/sub/", root + "/sub/f", root + "/g",
                 p + "/xa/", p + "/xa/f", p + "/xb"});
      EXPECT_TRUE(DeleteRecursively(tree, root).status.ok());
      EXPECT_THAT(tree->Names(),
                  ElementsAre(p + "/xa", p + "/xa/f", p + "/xb"));
    }
  }
}

// Whether `path` lies in the tree at `root`: the root, or a name below it
// without "." or ".." components.
bool InTree(absl::string_view root, absl::string_view path) {
  if (path == root) return true;
  if (!absl::StartsWith(path, absl::StrCat(root, "/"))) return false;
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// A link "l" in the tree refuses deletion; calls on names below it reach the
// directory it points to. Stat calls the link what it is, not a directory. A
// directory swapped for a link after it was stat-ed is called one, and its
// listing hands out where the link leads. A listing may also hand out a name
// with a ".." component. The tree's own file goes, nothing outside it is
// touched.
TEST(DeleteRecursivelyTest, NeverLeavesTheTree) {
  enum Kind { kLink, kSwappedDirectory, kDotDotName };
  for (const char* parent : kParents) {
    for (Kind kind : {kLink, kSwappedDirectory, kDotDotName}) {
      SCOPED_TRACE(absl::StrCat(parent, " kind ", kind));
      TreeFactory* tree = Tree();
      const std::string root = absl::StrCat(parent, "/t");
      const std::string link = root + "/l";
      tree->Add({root + "/", root + "/f", "/other/", "/other/x"});
      std::string outside = "/other/x";
      std::string listed = link;
      if (kind == kDotDotName) {
        // The fake holds it under its literal name; it stands for a sibling
        // of the root.
        outside = root + "/../u";
        listed = root;
        tree->AddFile(outside);
        tree->Redirect(root + "/*", {root + "/f", outside});
      } else if (kind == kLink) {
        tree->Link(link, "/other");
        tree->Refuse(link);
      } else {
        tree->AddDir(link);
        tree->Refuse(link);
        tree->Redirect(link + "/*", {outside});
      }
      const Outcome out = DeleteRecursively(tree, root);
      for (const std::string& attempt : tree->delete_attempts()) {
        EXPECT_TRUE(InTree(root, attempt)) << attempt;
      }
      EXPECT_THAT(tree->Names(), Contains(outside));
      EXPECT_THAT(tree->Names(), Not(Contains(root + "/f")));
      if (kind == kLink) {
        EXPECT_EQ(out.status.code(), absl::StatusCode::kPermissionDenied);
        EXPECT_THAT(out.status.message(),
                    HasSubstr("; first failure: PERMISSION_DENIED: " + link));
      } else {
        EXPECT_EQ(out.status,
                  absl::InvalidArgumentError(absl::StrCat(
                      "Deletion failed, 1 listed names are no entry of the "
                      "directory listed, the first '",
                      outside, "' listed under '", listed, "'")));
      }
    }
  }
}

TEST(DeleteRecursivelyTest, RootWithADotComponentIsRefused) {
  struct Case {
    const char* root;
    const char* component;
  };
  for (const Case& c : std::vector<Case>{
           {"/data/x/..", ".."},
           {"/data/x/.", "."},
           {"/data/../data/x", ".."},
           {"/qorlith/ce/x/..", ".."},
           {"/tellan/ce/./x", "."},
       }) {
    SCOPED_TRACE(c.root);
    TreeFactory* tree = Tree();
    tree->Add({"/data/x/", "/data/x/f", "/qorlith/ce/x/", "/qorlith/ce/x/f",
               "/tellan/ce/x/", "/tellan/ce/x/f"});
    const std::vector<std::string> before = tree->Names();
    const Outcome out = DeleteRecursively(tree, c.root);
    EXPECT_EQ(out.status,
              absl::InvalidArgumentError(
                  absl::StrCat("Delete recursively refused ", c.root,
                               ": it has a '", c.component, "' component")));
    EXPECT_EQ(out.dirs_left, 0);
    EXPECT_EQ(out.files_left, 1);
    EXPECT_THAT(tree->delete_attempts(), IsEmpty());
    EXPECT_EQ(tree->Names(), before);
  }
}

// A read-only file system refuses with UNIMPLEMENTED: the status keeps the
// code the delete reports and names that cause.
TEST(DeleteRecursivelyTest, ReadOnlyFileSystemKeepsTheCause) {
  Tree();  // the fake factories first, as in every case
  static const bool registered = [] {
    RegisterNewMemFileFactory();
    return true;
  }();
  ASSERT_TRUE(registered);
  const std::string path = "/memfile/ro/a";
  ASSERT_TRUE(file::memfile::RegisterContents(path, "x").ok());
  FileFactory* factory = FindFactoryOrNull(path);
  ASSERT_NE(factory, nullptr);
  file::Operation op;
  std::int64_t dirs_left = -1;
  std::int64_t files_left = -1;
  factory->DeleteRecursivelyWithOp(path, &dirs_left, &files_left, &op);
  EXPECT_EQ(op.status(),
            absl::PermissionDeniedError(
                "Deletion failed, 1 files could not be deleted (permissions) "
                "and 0 directories could not be deleted (notempty or "
                "permissions); first failure: UNIMPLEMENTED: Delete is not "
                "implemented for read-only filesystems: /memfile/ro/a"));
  EXPECT_EQ(dirs_left, 0);
  EXPECT_EQ(files_left, 1);
  EXPECT_TRUE(file::memfile::UnregisterContents(path).ok());
}

// After the directory pass, what stayed is stat-ed: a file that refused, a
// name whose stat fails, and one gone since, which is no failure. A bulk stat
// that returns before giving every path its result fails the paths left
// without one.
TEST(DeleteRecursivelyTest, ClosingStatTellsWhatStayed) {
  const std::string path = "/data/c";
  struct Case {
    const char* name;
    std::function<void(TreeFactory*)> setup;
    absl::Status status;
    std::int64_t files_left;
    const char* log_line;  // null: no report
    std::int64_t dirs_left = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"refusing file",
            [&](TreeFactory* t) {
              t->AddFile(path);
              t->Refuse(path);
            },
            absl::PermissionDeniedError(
                "Deletion failed, 1 files could not be deleted (permissions) "
                "and 0 directories could not be deleted (notempty or "
                "permissions); first failure: PERMISSION_DENIED: /data/c"),
            1, "I Failed to delete file /data/c"},
           {"stat fails",
            [&](TreeFactory* t) {
              t->AddDir(path);
              t->Refuse(path);
              t->BreakStat(path);
            },
            absl::UnknownError(
                "Deletion failed, 1 filenames failed Stat().  Probably bad "
                "input.; first failure: UNAVAILABLE: /data/c cannot be "
                "stat-ed"),
            0, "I Failed to stat pathname /data/c"},
           {"gone since",
            [&](TreeFactory* t) {
              t->AddDir(path);
              t->Vanish(path);
            },
            absl::OkStatus(), 0, nullptr},
           {"bulk stat returns at once",
            [&](TreeFactory* t) {
              t->AddDir(path);
              t->Refuse(path);
              t->LimitBulkStat(0);
            },
            absl::UnknownError(
                "Deletion failed, 1 filenames failed Stat().  Probably bad "
                "input.; first failure: UNKNOWN: BulkStat gave results for 0 "
                "of 1 paths: UNAVAILABLE: bulk stat gave up"),
            0, "I Failed to stat pathname /data/c"},
           // The closing stat of both directories gets one result.
           {"bulk stat returns part way",
            [&](TreeFactory* t) {
              t->Add({path + "/", path + "/sub/"});
              t->Refuse(path);
              t->Refuse(path + "/sub");
              t->LimitBulkStat(1);
            },
            absl::PermissionDeniedError(
                "Deletion failed, 0 files could not be deleted (permissions) "
                "and 1 directories could not be deleted (notempty or "
                "permissions); first failure: PERMISSION_DENIED: "
                "/data/c/sub"),
            0, "I Failed to stat pathname /data/c", 1},
       }) {
    SCOPED_TRACE(c.name);
    TreeFactory* tree = Tree();
    c.setup(tree);
    base::CapturedLog log;
    const Outcome out = DeleteRecursively(tree, path);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.dirs_left, c.dirs_left);
    EXPECT_EQ(out.files_left, c.files_left);
    if (c.log_line != nullptr) {
      EXPECT_THAT(log.lines(), Contains(c.log_line));
    } else {
      EXPECT_THAT(Reports(log), IsEmpty());
    }
  }
}

}  // namespace
