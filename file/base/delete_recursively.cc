// FileFactory::DeleteRecursivelyWithOp: removes a file or a directory tree
// through the factory's own bulk operations.
//
// Cluster paths are walked level by level with typed matches, so files and
// directories are told apart before anything is deleted. Every other path is
// deleted optimistically: whatever refuses to go and Stat calls a directory
// is expanded and retried, and what refused is removed deepest first at the
// end.
//
// Neither strategy leaves the tree: only what Stat calls a directory is
// listed (a link is not one), a listing may yield only entries of the
// directory listed, and a path with a "." or ".." component is refused.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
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

// `path` without trailing slashes; "/" stays.
absl::string_view WithoutTrailingSlashes(absl::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The first "." or ".." component of `path`, or empty.
absl::string_view DotComponent(absl::string_view path) {
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    if (part == "." || part == "..") return part;
  }
  return {};
}

struct DeleteCounts {
  std::int64_t bad_names = 0;
  std::int64_t dir_failures = 0;
  std::int64_t file_failures = 0;
  std::int64_t other_failures = 0;
  std::int64_t dirs_deleted = 0;
  std::int64_t files_deleted = 0;
  // Listed names that are no entry of the directory listed; counted among
  // the bad names too.
  std::int64_t refused = 0;
  std::string first_refused;
  // The first failure beneath the counts, for the status's message.
  absl::Status cause;
};

// Whether `name`, returned by listing `listed`, may be deleted. The root's
// own match (`root_match`) yields the root; a listing of a directory yields
// "<directory>/<entry>". A dot entry is skipped. Anything else, such as a
// name reached through a link or one with a ".." component, would take the
// delete outside its tree: it is refused and counted.
bool Admit(absl::string_view listed, bool root_match, absl::string_view name,
           DeleteCounts* c) {
  const absl::string_view dir = WithoutTrailingSlashes(listed);
  absl::string_view entry = name;
  bool inside;
  if (root_match) {
    inside = WithoutTrailingSlashes(name) == dir;
  } else {
    inside = absl::ConsumePrefix(&entry, dir) &&
             (dir == "/" || absl::ConsumePrefix(&entry, "/")) &&
             !entry.empty() && !absl::StrContains(entry, '/');
    if (inside && (entry == "." || entry == "..")) return false;
  }
  if (inside) return true;
  LOG(WARNING) << "Delete recursively: refused " << name << ", listed under "
               << listed << " but not an entry of it";
  ++c->bad_names;
  if (c->refused++ == 0) {
    c->first_refused = absl::StrCat("'", name, "' listed under '", listed, "'");
  }
  return false;
}

// Matches `pattern` with typed stats and sorts the admitted names, in match
// order, into directories and everything else. Only what the factory's Stat
// calls a directory is ever listed below.
bool MatchFileAndDirs(FileFactory* factory, absl::string_view listed,
                      bool root_match, absl::string_view pattern,
                      file::MatchType match_type,
                      std::vector<std::string>* files,
                      std::vector<std::string>* dirs, file::Operation* op,
                      DeleteCounts* c) {
  std::vector<std::string> list;
  std::vector<FileStat> stats;
  if (!factory->MatchStatWithOp(pattern, &list, &stats, match_type,
                                tech::file::STAT_FILE_TYPE, op)) {
    return false;
  }
  CHECK(list.size() == stats.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!Admit(listed, root_match, list[i], c)) continue;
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
  return absl::StrCat(util::GlobEscape(WithoutTrailingSlashes(dir)), "/*");
}

// The file types of `paths` by the factory's BulkStat, with the options of
// the caller's operation: one status and one stat per path.
struct TypeStats {
  std::vector<absl::Status> statuses;
  std::vector<FileStat> stats;
};
TypeStats StatTypes(FileFactory* factory,
                    const std::vector<absl::string_view>& paths,
                    file::Operation* op) {
  file::Options options = file::OptionsFromOperation(op);
  options.MergeFrom(file::StatMask(tech::file::STAT_FILE_TYPE));
  TypeStats types;
  const absl::Status bulk =
      factory->BulkStat(paths, &types.statuses, &types.stats, options);
  // An override may return before filling its lists: a path without both
  // results failed its stat, whatever the call itself says. Never NOT_FOUND,
  // which would count the path as gone.
  const size_t filled =
      std::min({types.statuses.size(), types.stats.size(), paths.size()});
  if (filled < paths.size()) {
    const absl::Status missing = absl::UnknownError(absl::StrCat(
        "BulkStat gave results for ", filled, " of ", paths.size(), " paths",
        bulk.ok() ? "" : absl::StrCat(": ", bulk.ToString())));
    types.statuses.resize(filled);
    types.statuses.resize(paths.size(), missing);
  }
  types.stats.resize(paths.size());
  return types;
}

void AddResults(const std::vector<bool>& results, std::int64_t* done,
                std::int64_t* failed) {
  for (bool ok : results) ++*(ok ? done : failed);
}

// `message`, followed by the code and message of the failure behind it when
// that is known.
std::string WithCause(std::string message, const absl::Status& cause) {
  if (cause.ok()) return message;
  return absl::StrCat(message, "; first failure: ",
                      absl::StatusCodeToString(cause.code()), ": ",
                      cause.message());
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
      if (c.refused > 0) {
        // First: the walk was handed names from outside its tree.
        op->set_status(absl::InvalidArgumentError(absl::StrCat(
            "Deletion failed, ", c.refused,
            " listed names are no entry of the directory listed, the first ",
            c.first_refused)));
      } else if (c.dir_failures > 0 || c.file_failures > 0) {
        op->set_status(absl::PermissionDeniedError(WithCause(
            absl::Substitute(
                "Deletion failed, $0 files could not be deleted "
                "(permissions) and $1 directories could not be deleted "
                "(notempty or permissions)",
                c.file_failures, c.dir_failures),
            c.cause)));
      } else if (c.bad_names > 0) {
        op->set_status(absl::NotFoundError(WithCause(
            absl::Substitute(
                "Deletion failed, $0 filenames appear malformed.  (Probably "
                "bad input or something else deleted these after they were "
                "identified as candidates for deletion.",
                c.bad_names),
            c.cause)));
      } else if (c.other_failures > 0) {
        op->set_status(absl::UnknownError(WithCause(
            absl::Substitute("Deletion failed, $0 filenames failed Stat().  "
                             "Probably bad input.",
                             c.other_failures),
            c.cause)));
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
// calls report to the caller's operation, whose first failure becomes the
// cause.
DeleteCounts DeleteByLevels(FileFactory* factory, const std::string& path,
                            file::Operation* op) {
  DeleteCounts c;
  const bool op_was_ok = op == nullptr || op->status().ok();
  const auto take_cause = [&] {
    if (op != nullptr && op_was_ok) c.cause = op->status();
  };
  std::vector<std::vector<std::string>> levels(1);
  std::vector<std::string> files;
  if (!MatchFileAndDirs(factory, path, /*root_match=*/true,
                        util::GlobEscape(path), kMatchTypeDot, &files,
                        &levels[0], op, &c)) {
    c.bad_names = 1;
    take_cause();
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
      if (!MatchFileAndDirs(factory, dir, /*root_match=*/false,
                            ChildrenPattern(dir), kMatchTypeDot, &files,
                            &levels.back(), op, &c)) {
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
  take_cause();
  return c;
}

// Deletes optimistically; what refuses and Stat calls a directory is
// listed, its names are deleted in the next pass, and whatever refused goes
// last, deepest first. Factory calls report to `private_op`; the caller's
// `op` only decides between the ...WithOp and plain forms and gives the
// options of the stats.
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
    // A refusal alone does not make a directory: a link, or a file that
    // refused, is never listed below.
    const TypeStats types = StatTypes(
        factory, std::vector<absl::string_view>(failed.begin(), failed.end()),
        op);
    for (size_t i = 0; i < failed.size(); ++i) {
      std::string& name = failed[i];
      if (types.statuses[i].ok() && types.stats[i].IsDirectory()) {
        std::vector<std::string> children;
        if (factory->MatchWithOp(ChildrenPattern(name).c_str(), &children,
                                 match_type, private_op)) {
          for (std::string& child : children) {
            if (Admit(name, /*root_match=*/false, child, &c)) {
              queue.push_back(std::move(child));
            }
          }
        }
      }
      dirs.push_front(std::move(name));
    }
  }

  const std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  std::vector<bool> results;
  // Its first failure is the cause of what stays.
  file::Operation dir_op;
  if (op != nullptr) {
    dir_op.CopyFrom(*private_op);
    dir_op.ClearError();
  }
  const bool ok = op != nullptr
                      ? factory->BulkDeleteDirWithOp(dir_list, &results, &dir_op)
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
  const TypeStats types = StatTypes(factory, remaining, op);
  absl::Status stat_cause;
  for (size_t i = 0; i < remaining.size(); ++i) {
    const absl::Status& status = types.statuses[i];
    if (absl::IsNotFound(status)) continue;  // gone since
    if (!status.ok()) {
      LOG(INFO) << "Failed to stat pathname " << remaining[i];
      ++c.other_failures;
      if (stat_cause.ok()) stat_cause = status;
    } else if (types.stats[i].IsDirectory()) {
      LOG(INFO) << "Failed to delete directory " << remaining[i];
      ++c.dir_failures;
    } else {
      LOG(INFO) << "Failed to delete file " << remaining[i];
      ++c.file_failures;
    }
  }
  c.cause = c.dir_failures > 0 || c.file_failures > 0 ? dir_op.status()
                                                      : stat_cause;
  return c;
}

}  // namespace

void FileFactory::DeleteRecursivelyWithOp(const std::string& path,
                                          std::int64_t* dirs_not_deleted,
                                          std::int64_t* files_not_deleted,
                                          file::Operation* op) {
  file::Operation private_op;
  if (op != nullptr) private_op.CopyFrom(*op);
  // "/d/x/.." would list, and delete, all of "/d".
  if (const absl::string_view dot = DotComponent(path); !dot.empty()) {
    if (dirs_not_deleted != nullptr) *dirs_not_deleted = 0;
    if (files_not_deleted != nullptr) *files_not_deleted = 1;
    file::ReportStatus(
        absl::InvalidArgumentError(absl::StrCat(
            "Delete recursively refused ", path, ": it has a '", dot,
            "' component")),
        op);
    return;
  }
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
