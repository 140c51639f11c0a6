/*
 * Tests path canonicalization and FileName::Parse against tables of inputs and expected outputs,
 * each row checked in a loop with the path as trace. The HostH1Test fixture fixes the local host
 * name to h1, so host-qualified and /remote/ paths naming h1 count as local. ParsesTheParts also
 * registers a prefix factory for "/pfxname" before parsing.
 */
#include "file/base/filename.h"

#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "file/base/fake_file_factory.h"
#include "file/base/file.h"
#include "file/base/file_internal.h"
#include "gtest/gtest.h"

extern bool FLAGS_localmachine_use_rovanet;

namespace file {
namespace {

// The local host is h1 while it lives.
class HostH1Test : public ::testing::Test {
 protected:
  HostH1Test() { file_internal::SetLocalHostNameForTesting("h1"); }
  ~HostH1Test() override {
    file_internal::SetLocalHostNameForTesting(nullptr);
    // Resetting the flag that CanonicalForms turns on keeps it from carrying into later tests.
    FLAGS_localmachine_use_rovanet = false;
  }
};

TEST_F(HostH1Test, CanonicalForms) {
  struct Case {
    const char* path;
    const char* canonical;
  };
  // The rows show that only the exact local host is stripped ("h1x" and "h2" stay), that /remote/
  // needs a leading slash, and that ".." is never resolved. A "." component is dropped except at
  // the end or at the start of a relative path.
  for (const Case& c : std::vector<Case>{
           {"localhost:/a//b", "/a/b"},
           {"h1:/x/./y", "/x/y"},
           {"h1", "h1"},
           {"h1x:/a", "h1x:/a"},
           {"/remote/h1/data/f", "/data/f"},
           {"//remote///h1/f", "/f"},
           {"/remote/h1", ""},
           {"/remote/h2/f", "/remote/h2/f"},
           {"/remote/h1x/f", "/remote/h1x/f"},
           {"remote/h1/f", "remote/h1/f"},
           {"a/../b", "a/../b"},
           {"a/.b", "a/.b"},
           {"/a/.", "/a/."},
           {"/a///", "/a/"},
           {"/./a", "/a"},
           {"./a", "./a"},
           {"/a/././/./b", "/a/b"},
           {"/.hidden", "/.hidden"},
           {"", ""},
       }) {
    EXPECT_EQ(File::CanonicalizeFileName(c.path), c.canonical) << c.path;
  }
  // With the flag on, a local /remote/ prefix is kept, though the "h1:" host form is still
  // stripped and doubled slashes still collapse.
  FLAGS_localmachine_use_rovanet = true;
  EXPECT_EQ(File::CanonicalizeFileName("/remote/h1/data/f"),
            "/remote/h1/data/f");
  EXPECT_EQ(File::CanonicalizeFileName("h1:/remote/h1//f"), "/remote/h1/f");
}

TEST(HostNameTest, ReadOnceAndNeverEmpty) {
  const std::string& first = file_internal::LocalHostName();
  EXPECT_FALSE(first.empty());
  // Equal addresses show that the same stored string is returned on each call.
  EXPECT_EQ(&file_internal::LocalHostName(), &first);
  EXPECT_EQ(File::CanonicalizeFileName(first + ":/a//b"), "/a/b");
}

TEST_F(HostH1Test, ParsesTheParts) {
  // Static, so it lives on after the test returns.
  static file::testing::FakeFileFactory prefixed;
  RegisterPrefixFactory("/pfxname", &prefixed);
  struct Case {
    const char* path;
    const char* factory;
    const char* top_dir;
    const char* host;
    const char* cell;
    const char* dir;
    const char* base;
    // local, remote, prefix factory, qorlith, qorlith2, tellan, zip
    const char* flags;
  };
  // Traced row: "h1:/remote/h1//tellan/c" loses its local host and remote prefix in
  // canonicalization, so host_ stays empty and is_remote_ false; nothing follows the cell, so dir
  // and base are empty.
  for (const Case& c : std::vector<Case>{
           {"/home/u/f.txt", "local-file", "", "", "", "/home/u", "f.txt",
            "L......"},
           {"/f", "local-file", "", "", "", "/", "f", "L......"},
           {"noslash", "local-file", "", "", "", "", "noslash", "L......"},
           {"/qorlith/c1@tellan/d/f", "qorlith-file", "/qorlith/", "", "c1",
            "/d", "f", ".....T."},
           {"/qorlith/c1@x/d/f", "qorlith-file", "/qorlith/", "", "c1@x",
            "/d", "f", "...Q..."},
           {"/qorlith2/c5@y/f", "qorlith2-file", "/qorlith2/", "", "c5", "/",
            "f", "....2.."},
           {"/remote/h2/tellan/c/f", "tellan-file", "/tellan/", "h2", "c",
            "/", "f", ".R...T."},
           {"/trovik/c2:8080/f", "monolis-proxy-file", "/trovik/", "", "c2",
            "/", "f", ".....T."},
           {"/trovik/c3:1@qorlith/f", "monolis-proxy-file", "/trovik/", "",
            "c3", "/", "f", "...Q..."},
           {"/trovik/c4@x:1/f", "monolis-proxy-file", "/trovik/", "", "c4@x",
            "/", "f", ".....T."},
           {"/namespace/cell", "namespace-file", "/namespace/", "", "cell", "",
            "", "......."},
           {"/halvern/c/a/b", "lock-server-file", "/halvern/", "", "c", "/a",
            "b", "......."},
           {"/zip/tellan/c/f", "tellan-file", "/tellan/", "", "c", "/", "f",
            ".....TZ"},
           {"/zip/home/f", "local-file", "", "", "", "/home", "f", "L.....Z"},
           {"/memfile/a/b", "mem-file", "/memfile/", "", "", "a", "b",
            "......."},
           {"/pfxname/d/f", "local-file", "/pfxname/", "", "", "d", "f",
            "..P...."},
           {"h1:/remote/h1//tellan/c", "tellan-file", "/tellan/", "", "c", "",
            "", ".....T."},
       }) {
    SCOPED_TRACE(c.path);
    FileName name;
    // Most rows expect no Z, which checks that Parse clears this flag.
    name.is_zip_ = true;  // Parse starts from scratch
    name.Parse(c.path);
    EXPECT_EQ(name.factory_, c.factory);
    EXPECT_EQ(name.top_dir_, c.top_dir);
    EXPECT_EQ(name.host_, c.host);
    EXPECT_EQ(name.cell_, c.cell);
    EXPECT_EQ(name.dir_, c.dir);
    EXPECT_EQ(name.base_, c.base);
    // Built in the same order as the flags column, one character per flag, '.' when false.
    const std::string flags = {
        name.is_local_ ? 'L' : '.',         name.is_remote_ ? 'R' : '.',
        name.has_prefix_factory_ ? 'P' : '.', name.is_qorlith_ ? 'Q' : '.',
        name.is_qorlith2_ ? '2' : '.',      name.is_tellan_ ? 'T' : '.',
        name.is_zip_ ? 'Z' : '.'};
    EXPECT_EQ(flags, c.flags);
  }
  FileName name;
  name.Parse("/dunmere/c/f");
  EXPECT_TRUE(name.is_dunmere());
  EXPECT_FALSE(name.is_namespace() || name.is_monolis_proxy());
  // Reusing the object shows that a second Parse replaces the first one's top directory.
  name.Parse("/trovik/c/f");
  EXPECT_TRUE(name.is_monolis_proxy());
}

}  // namespace
}  // namespace file
