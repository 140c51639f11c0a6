// Default bodies of the FileFactory interface: adapters to the ...WithOp
// form, per-path loops, refusals and the attribute setters built on SetStat.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "file/base/bulk.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/filesystem.h"
#include "file/base/operation_compat.h"
#include "file/base/options.h"
#include "util/globescape.h"

namespace {

// CreateFullySpecified treats this value in `attributes` or `permissions` as "not requested"; any
// other value in either makes it refuse the create.
constexpr std::uint32_t kAbsent = 2147483647;

// Runs `call(path, op)` for each path with the first-error rule: the loop
// works on a private copy of `op`, and `op` takes the first failure in input
// order.
template <typename Call>
bool ForEachWithFirstError(const std::vector<std::string>& paths,
                           std::vector<bool>* results, file::Operation* op,
                           Call call) {
  // The callee writes failures into this copy, so a later path can never overwrite the error
  // already recorded in `op`; with a null `op` the copy starts from a default Operation.
  file::Operation private_op;
  if (op != nullptr) private_op.CopyFrom(*op);
  if (results != nullptr) results->clear();
  bool all_ok = true;
  for (const std::string& path : paths) {
    // Without this, one path's failure would still be on `private_op` when the next path is
    // checked, and that path would look failed too.
    private_op.ClearError();
    const bool ok = call(path, &private_op);
    if (results != nullptr) results->push_back(ok);
    all_ok = all_ok && ok;
    // The copy is taken only while `op` is still ok, so the first failure wins: for paths a, b, c
    // where b and c fail, `op` ends up holding b's error. The loop itself never stops early, so
    // every path is tried.
    if (op != nullptr && op->status().ok() && !private_op.status().ok()) {
      op->CopyFrom(private_op);
    }
  }
  return all_ok;
}

// A boolean primitive gives no status: the failure names the call.
bool ReportUnknown(bool ok, absl::string_view call, file::Operation* op) {
  // A success passes through as true; a failure becomes an UnknownError reading "<call> failed",
  // recorded on `op` through file::ReportStatus, whose result is returned.
  if (ok) return true;
  return file::ReportStatus(absl::UnknownError(absl::StrCat(call, " failed")),
                            op);
}

}  // namespace

// Wraps the boolean Match so a failure shows up on `op` as "Match of <pattern> failed".
bool FileFactory::MatchWithOp(const char* pattern,
                              std::vector<std::string>* matches,
                              file::MatchType match_type,
                              file::Operation* op) {
  return ReportUnknown(Match(pattern, matches, match_type),
                       absl::StrCat("Match of ", pattern), op);
}

// Both lists must be non-null even when no stats are asked for. New entries are appended, and
// entries already in the lists are kept.
bool FileFactory::MatchStatWithOp(absl::string_view pattern,
                                  std::vector<std::string>* append_matches,
                                  std::vector<FileStat>* stats,
                                  file::MatchType match_type,
                                  tech::file::StatMask stat_mask,
                                  file::Operation* op) {
  CHECK(append_matches != nullptr);
  CHECK(stats != nullptr);
  const std::string pattern_string(pattern);
  // With no stat fields requested, names go straight into the caller's list and `stats` is left
  // untouched.
  if (stat_mask == tech::file::STAT_NONE) {
    return MatchWithOp(pattern_string.c_str(), append_matches, match_type, op);
  }
  std::vector<std::string> names;
  // Names are gathered in a local list so that a failed match or stat appends nothing to the
  // caller's lists.
  if (!MatchWithOp(pattern_string.c_str(), &names, match_type, op)) {
    return false;
  }
  std::vector<bool> results;
  std::vector<FileStat> name_stats;
  // BulkStatWithOp returns false if any single path fails to stat, and then the whole call fails.
  // Successful paths are thrown away too.
  if (!BulkStatWithOp(names, &results, &name_stats, op)) return false;
  // Names and stats are appended in the same order, so the k-th name added pairs with the k-th
  // stat added.
  append_matches->insert(append_matches->end(), names.begin(), names.end());
  stats->insert(stats->end(), name_stats.begin(), name_stats.end());
  return true;
}

// Builds an operation from the options, turns the three match booleans into MatchType flags, and
// then runs the whole match before any callback is called.
absl::Status FileFactory::Match(absl::string_view pattern,
                                FileStatCallback callback,
                                const file::Options& options) {
  std::unique_ptr<file::Operation> op =
      file::NewOperationFromContextAndOptions(options);
  const tech::file::MatchOptions& match = options.match();
  const file::MatchType match_type =
      (match.match_dot() ? file::kMatchDot : 0) |
      (match.match_recovery_entries() ? file::kMatchRecoveryEntries : 0) |
      (match.match_strict() ? file::kMatchStrict : 0);
  // One rule for fetching and handing out stats: the full 64-bit mask. Its
  // low half alone could be 0 (only bit 32 set) while stats are wanted.
  const std::uint64_t statmask = options.stat().statmask();
  const bool want_stats = statmask != 0;
  const auto low_mask = static_cast<std::uint32_t>(statmask);
  std::uint32_t mask_bits = 0;
  if (want_stats) {
    // For example, a statmask of only bit 32 gives low_mask 0, and the full STAT_ALL mask is
    // fetched instead. A statmask of 0 leaves mask_bits at 0.
    mask_bits = low_mask != 0 ? low_mask
                              : static_cast<std::uint32_t>(tech::file::STAT_ALL);
  }
  const auto mask = static_cast<tech::file::StatMask>(mask_bits);
  std::vector<std::string> names;
  std::vector<FileStat> stats;
  // On failure the operation's status is returned and the callback is never called.
  if (!MatchStatWithOp(pattern, &names, &stats, match_type, mask, op.get())) {
    return op->status();
  }
  bool stop = false;
  // When no stats are wanted, every callback gets this same default FileStat and `stats` is not
  // indexed.
  FileStat shared;
  // The callback can set `stop` to end the walk early. The call still returns OK after an early
  // stop.
  for (size_t i = 0; i < names.size() && !stop; ++i) {
    callback(names[i], want_stats ? &stats[i] : &shared, &stop);
  }
  return absl::OkStatus();
}

// Brackets the options-based Stat with InternalStart and InternalFinish on `op`. The status is
// written to `op` only when the stat fails.
bool FileFactory::StatWithOp(const char* path, FileStat* stat,
                             file::Operation* op) {
  if (op != nullptr) op->InternalStart("Stat", path);
  const absl::Status status = Stat(path, stat, file::Defaults());
  if (op != nullptr) {
    if (!status.ok()) op->set_status(status);
    op->InternalFinish();
  }
  return status.ok();
}

// A null `stat` passes a null proto down, so nothing needs converting. The conversion runs only on
// success, so on failure `*stat` keeps whatever it held before.
absl::Status FileFactory::Stat(absl::string_view path, FileStat* stat,
                               const file::Options& options) {
  tech::file::StatProto proto;
  absl::Status status =
      Stat(path, stat != nullptr ? &proto : nullptr, options);
  if (stat != nullptr && status.ok()) {
    file::ConvertStatProtoToFileStat(proto, stat);
  }
  return status;
}

void FileFactory::MatchAsync(const char* pattern,
                             std::vector<std::string>* /*matches*/,
                             file::MatchType /*match_type*/,
                             file::AsyncIO* /*aio*/) {
  // LOG(FATAL) ends the process, so this default never returns to the caller.
  LOG(FATAL) << "MatchAsync not supported on files like: " << pattern;
}

void FileFactory::StatAsync(const char* path, FileStat* /*stat*/,
                            file::AsyncIO* /*aio*/) {
  // LOG(FATAL) ends the process, so this default never returns to the caller.
  LOG(FATAL) << "StatAsync not supported on files like: " << path;
}

// Removes the path through the generic Delete with default options. Without an operation it just
// returns whether that succeeded.
bool FileFactory::DeleteDirWithOp(const std::string& path,
                                  file::Operation* op) {
  if (op == nullptr) return Delete(path, file::Defaults()).ok();
  op->InternalStart("DeleteDir", path);
  const absl::Status status = Delete(path, file::Defaults());
  if (!status.ok()) op->set_status(status);
  op->InternalFinish();
  return status.ok();
}

bool FileFactory::Snapshot(const char* src, const char* /*dst*/,
                           unsigned int /*dir_mask*/,
                           unsigned int /*file_mask*/) {
  // This default always fails, after logging the source path.
  LOG(ERROR) << "Snapshot() not implemented for " << src;
  return false;
}

bool FileFactory::SnapshotWithOp(const char* src, const char* dst,
                                 unsigned int dir_mask, unsigned int file_mask,
                                 file::Operation* op) {
  // The boolean Snapshot gives no reason for a failure, so the operation gets "Snapshot of <src>
  // to <dst> failed" as an UnknownError.
  return ReportUnknown(Snapshot(src, dst, dir_mask, file_mask),
                       absl::StrCat("Snapshot of ", src, " to ", dst), op);
}

bool FileFactory::SnapshotWithOptions(
    const char* src, const char* dst,
    const tech::file::SnapshotOptions& options, file::Operation* op) {
  // The masks from the options are narrowed to unsigned int to fit the legacy signature.
  const auto dir_mask = static_cast<unsigned int>(options.dir_mask());
  const auto file_mask = static_cast<unsigned int>(options.file_mask());
  // The WithOp form is used only when there is an operation to record a failure on.
  if (op != nullptr) return SnapshotWithOp(src, dst, dir_mask, file_mask, op);
  return Snapshot(src, dst, dir_mask, file_mask);
}

absl::Status FileFactory::Snapshot(absl::string_view src,
                                   absl::string_view /*dst*/,
                                   const file::Options& /*options*/) {
  // The options-based Snapshot has no default body and always reports Unimplemented.
  return absl::UnimplementedError(
      absl::StrCat("New-style Snapshot() not implemented for ", src));
}

bool FileFactory::BulkStatWithOp(const std::vector<std::string>& paths,
                                 std::vector<bool>* results,
                                 std::vector<FileStat>* stats,
                                 file::Operation* op) {
  // `results` is required here, although the shared loop would also accept a null list.
  CHECK(results != nullptr);
  if (stats != nullptr) {
    stats->clear();
    // Sized before the loop so that `(*stats)[i]` exists for every path. A path whose stat fails
    // keeps a default FileStat at its index.
    stats->resize(paths.size());
  }
  // The loop passes only the path, so this counter tracks the index. It relies on the callback
  // running once per path, in order.
  size_t i = 0;
  const bool ok = ForEachWithFirstError(
      paths, results, op,
      [&](const std::string& path, file::Operation* private_op) {
        FileStat* stat = stats != nullptr ? &(*stats)[i] : nullptr;
        ++i;
        return StatWithOp(path.c_str(), stat, private_op);
      });
  return ok;
}

bool FileFactory::BulkDelete(const std::vector<std::string>& paths,
                             std::vector<bool>* results) {
  // With no operation, failures show only in `results` and the return value.
  return BulkDeleteWithOp(paths, results, nullptr);
}

bool FileFactory::BulkDeleteWithOp(const std::vector<std::string>& paths,
                                   std::vector<bool>* results,
                                   file::Operation* op) {
  // The operation's context is installed for the whole loop, and each delete uses options derived
  // from the same operation.
  base::WithContext context(file::ContextFromOperation(op));
  const file::Options options = file::OptionsFromOperation(op);
  if (results != nullptr) results->clear();
  bool all_ok = true;
  for (const std::string& path : paths) {
    // Goes through the free function file::Delete rather than this factory's Delete, so each path
    // is resolved on its own.
    const absl::Status status = file::Delete(path, options);
    if (results != nullptr) results->push_back(status.ok());
    if (status.ok()) continue;
    all_ok = false;
    // Only the first failing status is kept on `op`. Every path is still attempted.
    if (op != nullptr && op->status().ok()) op->set_status(status);
  }
  return all_ok;
}

bool FileFactory::BulkDeleteDir(const std::vector<std::string>& paths,
                                std::vector<bool>* results) {
  file::Operation op;
  // Succeeds only when every path succeeded and the local operation recorded no error.
  return BulkDeleteDirWithOp(paths, results, &op) && op.status().ok();
}

bool FileFactory::BulkDeleteDirWithOp(const std::vector<std::string>& paths,
                                      std::vector<bool>* results,
                                      file::Operation* op) {
  return ForEachWithFirstError(
      paths, results, op,
      [](const std::string& path, file::Operation* private_op) {
        return File::DeleteDirWithOp(path.c_str(), private_op);
      });
}

bool FileFactory::BulkSetAttributes(const std::vector<std::string>& paths,
                                    Attr_t attributes,
                                    std::vector<bool>* results) {
  file::Operation op;
  // The local operation collects the first error but is thrown away, so only the boolean result
  // and `results` report failures.
  return BulkSetAttributesWithOp(paths, attributes, results, &op);
}

bool FileFactory::BulkSetAttributesWithOp(
    const std::vector<std::string>& paths, Attr_t attributes,
    std::vector<bool>* results, file::Operation* op) {
  return ForEachWithFirstError(
      paths, results, op,
      [attributes](const std::string& path, file::Operation* private_op) {
        return File::SetAttributesWithOp(path, attributes, private_op);
      });
}

namespace {

// Same per-path loop as ForEachWithFirstError but without an operation: every path is tried,
// `results` gets one flag per path, and the result is true only if all succeed.
template <typename Call>
bool ForEachPath(const std::vector<std::string>& paths,
                 std::vector<bool>* results, Call call) {
  if (results != nullptr) results->clear();
  bool all_ok = true;
  for (const std::string& path : paths) {
    const bool ok = call(path);
    if (results != nullptr) results->push_back(ok);
    all_ok = all_ok && ok;
  }
  return all_ok;
}

}  // namespace

bool FileFactory::BulkSetMode(const std::vector<std::string>& paths,
                              unsigned int mode, std::vector<bool>* results) {
  return ForEachPath(paths, results, [mode](const std::string& path) {
    // The mode, owner and group setters below each call the matching File static function, one
    // path at a time.
    return File::SetMode(path, mode);
  });
}

bool FileFactory::BulkSetOwner(const std::vector<std::string>& paths,
                               const char* owner, std::vector<bool>* results) {
  return ForEachPath(paths, results, [owner](const std::string& path) {
    return File::SetOwner(path, owner);
  });
}

bool FileFactory::BulkSetGroup(const std::vector<std::string>& paths,
                               const char* group, std::vector<bool>* results) {
  return ForEachPath(paths, results, [group](const std::string& path) {
    return File::SetGroup(path, group);
  });
}

bool FileFactory::BulkSetStatWithOp(const std::vector<std::string>& paths,
                                    const file::SetStatOptions& options,
                                    std::vector<bool>* results,
                                    file::Operation* op) {
  // `options` is captured by reference. This is valid because the loop finishes before this call
  // returns.
  return ForEachWithFirstError(
      paths, results, op,
      [&options](const std::string& path, file::Operation* private_op) {
        return File::SetStatWithOp(path, options, private_op);
      });
}

// The bulk defaults run one call per path on fibers (file::bulk::BulkRunN);
// each call writes only its own entries of the output lists.

absl::Status FileFactory::BulkStat(const std::vector<absl::string_view>& paths,
                                   std::vector<absl::Status>* results,
                                   std::vector<FileStat>* stats,
                                   const file::Options& options) {
  // `results` is sized before the run so each index i has its own slot to fill, and `stats` is
  // sized the same way.
  CHECK(results != nullptr);
  results->clear();
  results->resize(paths.size());
  if (stats != nullptr) {
    stats->clear();
    stats->resize(paths.size());
  }
  return file::bulk::BulkRunN(results, [&](int i) {
    return Stat(paths[i], stats != nullptr ? &(*stats)[i] : nullptr, options);
  });
}

absl::Status FileFactory::BulkOpen(const std::vector<absl::string_view>& paths,
                                   absl::string_view mode,
                                   std::vector<absl::Status>* results,
                                   std::vector<File*>* files,
                                   const file::Options& options) {
  CHECK(results != nullptr);
  // Without a list the opened files would have no owner.
  CHECK(files != nullptr);
  results->clear();
  results->resize(paths.size());
  files->clear();
  // Filled with nullptr so that a path whose open fails leaves a null entry, not an uninitialized
  // one.
  files->resize(paths.size(), nullptr);
  return file::bulk::BulkRunN(results, [&](int i) {
    return Open(paths[i], mode, &(*files)[i], options);
  });
}

absl::Status FileFactory::BulkSetStat(
    const std::vector<absl::string_view>& paths, tech::file::StatMask mask,
    const tech::file::StatProto& stat, std::vector<absl::Status>* results,
    const file::Options& options) {
  CHECK(results != nullptr);
  results->clear();
  results->resize(paths.size());
  // The same mask and stat values are applied to every path.
  return file::bulk::BulkRunN(results, [&](int i) {
    return SetStat(paths[i], mask, stat, options);
  });
}

File* FileFactory::CreateFullySpecified(const char* path, const char* mode,
                                        Attr_t attributes,
                                        unsigned int permissions,
                                        const char* group) {
  // Any attribute or permission value other than kAbsent, or a non-empty group, is refused. For
  // example, both set to kAbsent with group "" falls through to a plain Create.
  if (static_cast<std::uint32_t>(attributes) != kAbsent ||
      permissions != kAbsent || (group != nullptr && group[0] != '\0')) {
    LOG(ERROR) << "Cannot set group or attributes/permissions for file "
               << '"' << path << '"'
               << "; this is probably due to a restriction of the "
               << "file system";
    return nullptr;
  }
  return Create(path, mode);
}

File* FileFactory::CreateWithOptions(const char* path, const char* mode,
                                     const FileOpenOptions& options) {
  // An empty `options.group` gives "", which passes the group check.
  return CreateFullySpecified(path, mode, options.attributes,
                              options.permissions, options.group.c_str());
}

File* FileFactory::CreateForSubclasses(file::ForwardLegacyCall,
                                       const char* path, const char* mode) {
  // The ForwardLegacyCall tag only selects this overload; the call goes straight to the legacy
  // form.
  return Create(path, mode);
}

File* FileFactory::CreateFullySpecifiedForSubclasses(
    file::ForwardLegacyCall, const char* path, const char* mode,
    Attr_t attributes, unsigned int permissions, const char* group) {
  return CreateFullySpecified(path, mode, attributes, permissions, group);
}

File* FileFactory::CreateWithOptionsForSubclasses(
    file::ForwardLegacyCall, const char* path, const char* mode,
    const FileOpenOptions& options) {
  return CreateWithOptions(path, mode, options);
}

bool FileFactory::ExistsWithOp(const char* path, file::Operation* op) {
  std::vector<std::string> matches;
  // The path is glob-escaped so that it matches only itself. A failed match returns false, with
  // the error left on `op`.
  if (!File::MatchWithOp(util::GlobEscape(path), &matches, op)) return false;
  for (const std::string& match : matches) {
    // Exact string comparison: a match spelled differently from `path` counts as absent.
    if (match == path) return true;
  }
  return false;
}

bool FileFactory::SetOwner(const char* path, const char* owner) {
  tech::file::StatProto stat;
  // A null owner is sent as an empty owner name. No operation is passed, so any failure shows only
  // in the return value.
  stat.set_owner(owner != nullptr ? owner : "");
  return file::ReportStatus(
      SetStat(path, tech::file::STAT_OWNER, stat, file::Defaults()), nullptr);
}

bool FileFactory::SetAttributes(const char* path, Attr_t attributes) {
  return SetAttributesWithOp(path, attributes, nullptr);
}

bool FileFactory::SetAttributesWithOp(const char* path, Attr_t attributes,
                                      file::Operation* op) {
  // ATTR_DEFAULT is accepted as a no-op success and SetStat is never called.
  if (attributes == ATTR_DEFAULT) {
    LOG(INFO) << "Ignored attempts to set " << '"' << path << '"'
              << " to default " << " attributes";
    return true;
  }
  // If normalizing changes the value, it holds bits this path cannot express. The request is
  // rejected with the raw number in the message.
  if (file::NormalizeAttributes(attributes) != attributes) {
    return file::ReportStatus(
        absl::InvalidArgumentError(absl::StrCat(
            "Cannot set ", "\"", path, "\"",
            " with unsupported attributes: ",
            static_cast<std::uint32_t>(attributes))),
        op);
  }
  tech::file::StatProto stat;
  file::SetStatProtoAttributes(attributes, &stat);
  // Only the immutable, protected and sticky fields are written; other stat fields on the target
  // are left alone.
  const auto mask = static_cast<tech::file::StatMask>(
      tech::file::STAT_IMMUTABLE | tech::file::STAT_PROTECTED |
      tech::file::STAT_STICKY);
  return file::ReportStatus(SetStat(path, mask, stat, file::Defaults()), op);
}

bool FileFactory::SetMode(const char* path, unsigned int mode) {
  return SetModeWithOp(path, mode, nullptr);
}

bool FileFactory::SetModeWithOp(const char* path, unsigned int mode,
                                file::Operation* op) {
  tech::file::StatProto stat;
  // Only the mode field is set, and STAT_MODE limits the change to it.
  stat.set_mode(mode);
  return file::ReportStatus(
      SetStat(path, tech::file::STAT_MODE, stat, file::Defaults()), op);
}

bool FileFactory::SetGroup(const char* path, const char* group) {
  return SetGroupWithOp(path, group, nullptr);
}

bool FileFactory::SetGroupWithOp(const char* path, const char* group,
                                 file::Operation* op) {
  // Null and empty groups are a logged no-op success here, unlike SetOwner, which sends an empty
  // owner on to SetStat.
  if (group == nullptr || group[0] == '\0') {
    LOG(INFO) << "Ignored attempts to set " << '"' << path << '"'
              << " to default " << "group";
    return true;
  }
  tech::file::StatProto stat;
  stat.set_group(group);
  return file::ReportStatus(
      SetStat(path, tech::file::STAT_GROUP, stat, file::Defaults()), op);
}
