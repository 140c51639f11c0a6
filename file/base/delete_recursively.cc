// FileFactory::DeleteRecursivelyWithOp: removes a file or a directory tree
// through the factory's own bulk operations.
//
// Cluster paths are walked level by level with typed matches, so files and
// directories are told apart before anything is deleted. Every other path is
// deleted optimistically: whatever refuses to go is taken for a directory,
// expanded and retried, and the directories are removed deepest first at the
// end.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/filename.h"
#include "file/base/filestat.h"
#include "file/base/operation.h"
#include "file/base/operation_compat.h"
#include "file/base/options.h"
#include "file/path.h"
#include "util/globescape.h"

ABSL_DECLARE_FLAG(int, v);

namespace {

// Dot files included.
constexpr file::MatchType kMatchTypeDot = file::kMatchDot;

bool IsDotOrDotDot(absl::string_view path) {
  const absl::string_view base = file::Basename(path);
  return base == "." || base == "..";
}

// Matches `pattern` with typed stats and sorts the names, in match order,
// into directories (without "." and "..") and everything else.
bool MatchFileAndDirs(FileFactory* factory, absl::string_view pattern,
                      file::MatchType match_type,
                      std::vector<std::string>* files,
                      std::vector<std::string>* dirs, file::Operation* op) {
  std::vector<std::string> list;
  std::vector<FileStat> stats;
  if (!factory->MatchStatWithOp(pattern, &list, &stats, match_type,
                                tech::file::STAT_FILE_TYPE, op)) {
    return false;
  }
  CHECK(list.size() == stats.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (stats[i].IsDirectory()) {
      if (!IsDotOrDotDot(list[i])) dirs->push_back(list[i]);
    } else {
      files->push_back(list[i]);
    }
  }
  return true;
}

// Every name below directory `dir`, as a pattern that matches nothing else
// whatever glob characters the name holds.
std::string ChildrenPattern(absl::string_view dir) {
  return absl::StrCat(util::GlobEscape(dir), "/*");
}

struct DeleteCounts {
  std::int64_t bad_names = 0;
  std::int64_t dir_failures = 0;
  std::int64_t file_failures = 0;
  std::int64_t other_failures = 0;
  std::int64_t dirs_deleted = 0;
  std::int64_t files_deleted = 0;
};

void AddResults(const std::vector<bool>& results, std::int64_t* done,
                std::int64_t* failed) {
  for (bool ok : results) ++*(ok ? done : failed);
}

void FinishDeleteRecursively(absl::string_view path, const DeleteCounts& c,
                             std::int64_t* dirs_not_deleted,
                             std::int64_t* files_not_deleted,
                             file::Operation* op) {
  const bool failed = c.bad_names != 0 || c.dir_failures != 0 ||
                      c.file_failures != 0 || c.other_failures != 0;
  if (failed || absl::GetFlag(FLAGS_v) > 0) {
    LOG(INFO) << "Delete recursively " << path
              << ": #files-deleted=" << c.files_deleted
              << " #dirs-deleted=" << c.dirs_deleted
              << " #bad-filenames=" << c.bad_names
              << " #delete-file-failures=" << c.file_failures
              << " #delete-dir-failures=" << c.dir_failures
              << " #other-failures=" << c.other_failures;
    if (op != nullptr) {
      if (c.dir_failures > 0 || c.file_failures > 0) {
        op->set_status(absl::PermissionDeniedError(absl::Substitute(
            "Deletion failed, $0 files could not be deleted (permissions) "
            "and $1 directories could not be deleted (notempty or "
            "permissions)",
            c.file_failures, c.dir_failures)));
      } else if (c.bad_names > 0) {
        op->set_status(absl::NotFoundError(absl::Substitute(
            "Deletion failed, $0 filenames appear malformed.  (Probably bad "
            "input or something else deleted these after they were "
            "identified as candidates for deletion.",
            c.bad_names)));
      } else if (c.other_failures > 0) {
        op->set_status(absl::UnknownError(absl::Substitute(
            "Deletion failed, $0 filenames failed Stat().  Probably bad "
            "input.",
            c.other_failures)));
      }
    }
  }
  if (dirs_not_deleted != nullptr) *dirs_not_deleted = c.dir_failures;
  if (files_not_deleted != nullptr) {
    *files_not_deleted = c.bad_names + c.file_failures;
  }
}

// Level by level: every level's files are deleted as it is listed, its
// directories once the whole tree is listed, deepest level first. Factory
// calls report to the caller's operation.
DeleteCounts DeleteByLevels(FileFactory* factory, const std::string& path,
                            file::Operation* op) {
  DeleteCounts c;
  std::vector<std::vector<std::string>> levels(1);
  std::vector<std::string> files;
  if (!MatchFileAndDirs(factory, util::GlobEscape(path), kMatchTypeDot, &files,
                        &levels[0], op)) {
    c.bad_names = 1;
    return c;
  }
  while (true) {
    if (!files.empty()) {
      std::vector<bool> results;
      if (op != nullptr) {
        factory->BulkDeleteWithOp(files, &results, op);
      } else {
        factory->BulkDelete(files, &results);
      }
      CHECK(files.size() == results.size());
      AddResults(results, &c.files_deleted, &c.file_failures);
      files.clear();
    } else if (levels.back().empty()) {
      break;
    }
    // levels grows below: copy the current level's names out first.
    const std::vector<std::string> current = levels.back();
    levels.emplace_back();
    for (const std::string& dir : current) {
      if (!MatchFileAndDirs(factory, ChildrenPattern(dir), kMatchTypeDot,
                            &files, &levels.back(), op)) {
        ++c.bad_names;
      }
    }
  }
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (level->empty()) continue;
    std::vector<bool> results;
    const bool ok = op != nullptr
                        ? factory->BulkDeleteDirWithOp(*level, &results, op)
                        : factory->BulkDeleteDir(*level, &results);
    if (ok) {
      c.dirs_deleted += static_cast<std::int64_t>(level->size());
    } else {
      AddResults(results, &c.dirs_deleted, &c.dir_failures);
    }
  }
  return c;
}

// Deletes optimistically; what refuses is listed as a directory, its names
// are deleted in the next pass, and the directories go last, deepest first.
// Factory calls report to `private_op`; the caller's `op` only decides
// between the ...WithOp and plain forms and gives the options of the final
// stat.
DeleteCounts DeleteFirst(FileFactory* factory, const std::string& path,
                         bool is_dunmere, file::Operation* private_op,
                         file::Operation* op) {
  DeleteCounts c;
  const file::MatchType match_type =
      is_dunmere ? kMatchTypeDot
                 : (file::kMatchDot | file::kMatchRecoveryEntries);
  std::vector<std::string> queue = {path};
  // Front: the directories found last, which lie deepest.
  std::deque<std::string> dirs;
  while (!queue.empty()) {
    std::vector<bool> results;
    factory->BulkDeleteWithOp(queue, &results, private_op);
    std::vector<std::string> failed;
    for (size_t i = 0; i < queue.size(); ++i) {
      if (i < results.size() && results[i]) {
        ++c.files_deleted;
      } else {
        failed.push_back(std::move(queue[i]));
      }
    }
    queue.clear();
    for (std::string& name : failed) {
      std::vector<std::string> children;
      if (factory->MatchWithOp(ChildrenPattern(name).c_str(), &children,
                               match_type, private_op)) {
        for (std::string& child : children) {
          if (!IsDotOrDotDot(child)) queue.push_back(std::move(child));
        }
      }
      dirs.push_front(std::move(name));
    }
  }

  const std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  std::vector<bool> results;
  const bool ok = op != nullptr ? factory->BulkDeleteDirWithOp(
                                      dir_list, &results, private_op)
                                : factory->BulkDeleteDir(dir_list, &results);
  if (ok) {
    c.dirs_deleted = static_cast<std::int64_t>(dir_list.size());
    return c;
  }
  std::vector<absl::string_view> remaining;
  for (size_t i = 0; i < dir_list.size(); ++i) {
    if (i < results.size() && results[i]) {
      ++c.dirs_deleted;
    } else {
      remaining.push_back(dir_list[i]);
    }
  }
  file::Options options = file::OptionsFromOperation(op);
  options.MergeFrom(file::StatMask(tech::file::STAT_FILE_TYPE));
  std::vector<absl::Status> statuses;
  std::vector<FileStat> stats;
  factory->BulkStat(remaining, &statuses, &stats, options).IgnoreError();
  for (size_t i = 0; i < remaining.size(); ++i) {
    const absl::Status& status = statuses[i];
    if (absl::IsNotFound(status)) continue;  // gone since
    if (!status.ok()) {
      LOG(INFO) << "Failed to stat pathname " << remaining[i];
      ++c.other_failures;
    } else if (stats[i].IsDirectory()) {
      LOG(INFO) << "Failed to delete directory " << remaining[i];
      ++c.dir_failures;
    } else {
      LOG(INFO) << "Failed to delete file " << remaining[i];
      ++c.file_failures;
    }
  }
  return c;
}

}  // namespace

void FileFactory::DeleteRecursivelyWithOp(const std::string& path,
                                          std::int64_t* dirs_not_deleted,
                                          std::int64_t* files_not_deleted,
                                          file::Operation* op) {
  file::Operation private_op;
  if (op != nullptr) private_op.CopyFrom(*op);
  FileName name;
  name.Parse(path);
  if (!File::ExistsWithOp(path, op)) {
    if (dirs_not_deleted != nullptr) *dirs_not_deleted = 0;
    if (files_not_deleted != nullptr) *files_not_deleted = 1;
    // A failure count beside an OK status would read as success.
    if (op != nullptr && op->status().ok()) {
      op->set_status(absl::NotFoundError(absl::StrCat(path, " not found")));
    }
    return;
  }
  const DeleteCounts counts =
      name.is_qorlith_ || name.is_tellan_
          ? DeleteByLevels(this, path, op)
          : DeleteFirst(this, path, name.is_dunmere(), &private_op, op);
  FinishDeleteRecursively(path, counts, dirs_not_deleted, files_not_deleted,
                          op);
}
