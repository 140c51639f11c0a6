/*
 * Splits a path into the FileName fields in one pass over its canonical form. Layers come off the
 * front in a fixed order: zip marker, remote host, top directory, then cell. After each of the
 * first two, the factory is looked up again on what is left, so later steps see the innermost
 * factory. The rest is split at its last slash into directory and base, and a prefix factory on a
 * local path then overrides the top directory.
 */
#include "file/base/filename.h"

#include <algorithm>
#include <string>

#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/remote_file_name.h"

namespace {

// `text` up to its first `c` (all of it when there is none).
absl::string_view CutAt(absl::string_view text, char c) {
  return text.substr(0, text.find(c));
}

}  // namespace

void FileName::Parse(absl::string_view name) {
  *this = FileName();
  const std::string canonical = File::CanonicalizeFileName(name);
  // Read as a C string from here on.
  const absl::string_view p(canonical.c_str());

  factory_ = FindFileFactoryName(p, false, nullptr);
  is_zip_ = factory_ == FileFactory::zip_file;
  absl::string_view s = p;
  if (is_zip_) {
    // Drops the "/zip" marker, e.g. "/zip/tellan/c/f" becomes "/tellan/c/f"; min avoids an
    // out-of-range substr on a shorter string.
    s = p.substr(std::min<size_t>(4, p.size()));
    factory_ = FindFileFactoryName(s, false, nullptr);
  }
  absl::string_view r = s;
  if (factory_ == FileFactory::rivnet_remote_file) {
    // host_ gets the host and r the rest: "/remote/h2/tellan/c/f" gives "h2" and "/tellan/c/f".
    r = ParseRivnetRemoteName(s, 0, &host_, nullptr);
    is_remote_ = true;
    factory_ = FindFileFactoryName(r, false, nullptr);
  }

  if (factory_ != FileFactory::local_file &&
      factory_ != FileFactory::zip_file) {
    // Searching from 1 skips the leading slash, so "/memfile/a/b" gives top_dir_ "/memfile/" and
    // leaves "a/b".
    const size_t slash = r.empty() ? absl::string_view::npos : r.find('/', 1);
    if (slash != absl::string_view::npos) {
      top_dir_ = std::string(r.substr(0, slash + 1));
      r.remove_prefix(slash + 1);
      is_qorlith_ = top_dir_ == "/qorlith/";
      is_tellan_ = top_dir_ == "/tellan/";
      is_qorlith2_ = top_dir_ == "/qorlith2/";
    }
  }

  if (is_dunmere() || top_dir_ == "/halvern/" || is_namespace() ||
      is_qorlith_ || is_tellan_ || is_qorlith2_ || is_monolis_proxy()) {
    // r keeps the slash after the cell, so "c1@x/d/f" gives cell "c1@x" and "/d/f"; a bare cell
    // leaves r, and so dir_ and base_, empty.
    const size_t slash = r.find('/');
    cell_ = std::string(r.substr(0, slash));
    r = slash == absl::string_view::npos ? absl::string_view()
                                         : r.substr(slash);
  }

  const size_t at = cell_.find('@');
  if (is_qorlith_) {
    if (at != std::string::npos && cell_.compare(at, std::string::npos,
                                                 "@tellan") == 0) {
      is_qorlith_ = false;
      is_tellan_ = true;
      cell_.resize(at);
    }
  } else if (is_qorlith2_) {
    if (at != std::string::npos) cell_.resize(at);
  } else if (is_monolis_proxy()) {
    if (at != std::string::npos) {
      if (cell_.compare(at, std::string::npos, "@qorlith") == 0) {
        is_qorlith_ = true;
      } else {
        is_tellan_ = true;
      }
      const size_t colon = cell_.find(':');
      // "c3:1@qorlith" is qorlith with cell "c3"; "c4@x:1" is tellan and, cut at its colon, keeps
      // "c4@x".
      cell_.resize(colon != std::string::npos ? colon : at);
    } else {
      is_tellan_ = true;
      cell_ = std::string(CutAt(cell_, ':'));
    }
  }

  is_local_ = factory_ == FileFactory::local_file && !is_remote_;

  const size_t last_slash = r.rfind('/');
  if (last_slash != absl::string_view::npos) {
    // A slash only at 0 keeps the directory as "/"; no slash leaves dir_ empty and all of r as
    // base.
    dir_ = last_slash == 0 ? "/" : std::string(r.substr(0, last_slash));
    r.remove_prefix(last_slash + 1);
  }
  base_ = std::string(r);

  int prefix_length = 0;
  if (is_local_ && FindPrefixFactory(s, &prefix_length) != nullptr) {
    top_dir_ = std::string(s.substr(
        0, std::min(static_cast<size_t>(prefix_length), s.size())));
    top_dir_ += "/";
    has_prefix_factory_ = true;
    is_local_ = false;
    // "/pfxname/d/f" has dir_ "/pfxname/d" and top_dir_ "/pfxname/", so dir_ becomes "d".
    dir_ = dir_.size() < top_dir_.size() ? "" : dir_.substr(top_dir_.size());
  }
}
