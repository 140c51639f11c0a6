#ifndef FILE_BASE_FILENAME_H_
#define FILE_BASE_FILENAME_H_

// A path split into the parts that cluster file systems care about: factory,
// top directory, cell, directory and base name, with flags for the special
// name spaces. A plain value; its callers read the fields directly.

#include <string>

#include "absl/strings/string_view.h"

class FileName {
 public:
  // Replaces every field with the analysis of the canonical form of `name`.
  void Parse(absl::string_view name);

  bool is_namespace() const { return top_dir_ == "/namespace/"; }
  bool is_monolis_proxy() const { return top_dir_ == "/trovik/"; }
  bool is_dunmere() const { return top_dir_ == "/dunmere/"; }

  // Name of the factory that serves the path.
  std::string factory_;
  // "/<first component>/", or a prefix factory's prefix and "/".
  std::string top_dir_;
  bool is_local_ = false;
  // The path was "/remote/<host>..." and was reduced to its remote part.
  bool is_remote_ = false;
  bool has_prefix_factory_ = false;
  bool is_qorlith_ = false;
  bool is_qorlith2_ = false;
  bool is_tellan_ = false;
  bool is_zip_ = false;
  std::string host_;
  std::string cell_;
  std::string dir_;
  std::string base_;
};

#endif  // FILE_BASE_FILENAME_H_
