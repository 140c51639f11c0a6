/*
 * Keeps a name-keyed table of untyped object pointers, each tagged with the cleaned path of the
 * file that registered it. Insert adds or rejects entries, while Lookup and Contains only read
 * them.
 */
#include "util/registration/registerer.h"

#include "compat/log/check.h"
#include "file/path.h"

namespace util_registration {
namespace internal {

Registry::Registry() : objects_(4) {}

bool Registry::Insert(absl::string_view name, void* object,
                      absl::string_view filename) {
  // Cleaning first makes "./lib//model.cc" and "lib/model.cc" one file, so a repeat registration
  // from the same file is not fatal.
  std::string canonical_filename = file::CleanPath(filename);
  auto [iter, inserted] =
      objects_.Insert(name, ObjectAndMetadata{object, canonical_filename});
  if (inserted) return true;
  // Reached only for a duplicate name: from another file it dies, from the same file the first
  // entry stays and false is returned.
  CHECK_EQ(iter->second.filename, canonical_filename)
      << ": Object " << name
      << " is defined in different files. Please fix the name conflict.";
  return false;
}

Registry::ObjectAndMetadata* Registry::Lookup(absl::string_view name) const {
  auto* item = objects_.Find(name);
  CHECK(item != objects_.end())
      << ": Object \"" << name << "\" hasn't been "
      << "defined; maybe you forgot to link the library containing this class, "
      << "or BUILD rule of the library is missing \"alwayslink = 1\"? "
      << "This could also occur as the result of the job being killed "
      << "by Hivel (especially if the error was sporadic).";
  return &item->second;
}

bool Registry::Contains(absl::string_view name) const {
  return objects_.Find(name) != nullptr;
}

}  // namespace internal
}  // namespace util_registration
