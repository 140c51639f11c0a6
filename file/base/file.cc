/*
 * Implements File's static path-level operations. Each one canonicalizes the path, looks up that
 * path's factory with the default options, and forwards the call with the canonical path. In the
 * operation-taking forms, a failed lookup goes to the caller's Operation and the result is false.
 * SetOwner does its own lookup and drops the status. SetMode and SetGroup run their
 * operation-taking forms with a local Operation. Matching takes a different route:
 * ExtendedMatchPrepare supplies both the factory and the pattern to pass it.
 */
#include "file/base/file.h"

#include <string>

#include "file/base/options.h"

namespace {

// The canonical path and its factory, or false with the lookup's status
// reported to `op` (or logged).
bool FindCanonical(absl::string_view path, std::string* canonical,
                   FileFactory** factory, file::Operation* op) {
  *canonical = File::CanonicalizeFileName(path);
  // The status is reported to `op` and turned into the bool; callers use `factory` only when this
  // returns true.
  return file::ReportStatus(
      FileFactory::Find(*canonical, factory, file::Defaults()), op);
}

}  // namespace

File::~File() = default;

bool File::ExistsWithOp(absl::string_view path, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->ExistsWithOp(canonical.c_str(), op);
}

bool File::DeleteDirWithOp(const char* path, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->DeleteDirWithOp(canonical, op);
}

bool File::SetOwner(absl::string_view path, const char* owner) {
  const std::string canonical = CanonicalizeFileName(path);
  FileFactory* factory = nullptr;
  // No Operation exists here, so the lookup status is dropped and only false reaches the caller.
  if (!FileFactory::Find(canonical, &factory, file::Defaults()).ok()) {
    return false;
  }
  return factory->SetOwner(canonical.c_str(), owner);
}

bool File::SetAttributesWithOp(absl::string_view path, Attr_t attributes,
                               file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->SetAttributesWithOp(canonical.c_str(), attributes, op);
}

bool File::SetModeWithOp(absl::string_view path, std::uint32_t mode,
                         file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->SetModeWithOp(canonical.c_str(), mode, op);
}

bool File::SetGroupWithOp(absl::string_view path, const char* group,
                          file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->SetGroupWithOp(canonical.c_str(), group, op);
}

bool File::SetStatWithOp(absl::string_view path,
                         const file::SetStatOptions& options,
                         file::Operation* op) {
  std::string canonical;
  FileFactory* factory = nullptr;
  if (!FindCanonical(path, &canonical, &factory, op)) return false;
  return factory->SetStatWithOp(canonical, options, op);
}

bool File::ExtendedMatchWithOp(absl::string_view pattern,
                               std::vector<std::string>* matches,
                               file::MatchType match_type,
                               file::Operation* op) {
  std::string prepared;
  // A null result means no factory serves the pattern. Otherwise `prepared` is what the factory
  // matches against.
  FileFactory* factory = ExtendedMatchPrepare(pattern, &prepared);
  if (factory != nullptr) {
    return factory->MatchWithOp(prepared.c_str(), matches, match_type, op);
  }
  // A missing factory is logged and also reported to `op` as an unknown-factory error.
  file::LogUnsupportedFile(prepared);
  return file::ReportStatus(UnknownFileFactoryError(prepared), op);
}

bool File::MatchWithOp(absl::string_view pattern,
                       std::vector<std::string>* matches,
                       file::Operation* op) {
  // A match type of 0 selects plain matching.
  return ExtendedMatchWithOp(pattern, matches, 0, op);
}

bool File::SetMode(absl::string_view path, std::uint32_t mode) {
  file::Operation op;
  // Only the bool survives. Callers that need the status call SetModeWithOp with their own
  // Operation.
  return SetModeWithOp(path, mode, &op);
}

bool File::SetGroup(absl::string_view path, const char* group) {
  file::Operation op;
  return SetGroupWithOp(path, group, &op);
}
