// Lookups that end at the default factory, in a program where one is
// registered as "local-file" at load.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "file/base/fake_file_factory.h"
#include "file/base/file_factory.h"
#include "file/base/filesystem.h"
#include "file/base/options.h"
#include "gtest/gtest.h"

namespace file {
namespace {

testing::FakeFileFactory* Local() {
  static testing::FakeFileFactory* const factory = [] {
    auto* f = new testing::FakeFileFactory;
    FileFactory::RegisterFactory(f, FileFactory::local_file);
    return f;
  }();
  return factory;
}
// Calling Local() in a namespace-scope initializer registers the fake before any test runs; the
// test asserts this flag rather than relying on its own first call to Local().
const bool registered_at_load = Local() != nullptr;

TEST(DefaultFactoryTest, RelativeUnservedAndEmptyPathsGoToIt) {
  ASSERT_TRUE(registered_at_load);
  testing::FakeFileFactory* local = Local();
  FileFactory* factory = nullptr;
  // "/memfilex/a" shares its start with the "/memfile" name-table prefix, yet it still falls to
  // the default factory.
  for (const char* path : {"", "relative/a", "/memfilex/a", "/nofactory/x"}) {
    SCOPED_TRACE(path);
    // Cleared on each pass so that a pointer left over from the previous path cannot satisfy the
    // check.
    factory = nullptr;
    EXPECT_TRUE(FileFactory::Find(path, &factory, Defaults()).ok());
    EXPECT_EQ(factory, local);
    EXPECT_EQ(FindFactoryOrNull(path), local);
  }
  // FindFactory itself does not fall back.
  EXPECT_EQ(FileFactory::FindFactory("", &factory, nullptr, Defaults()).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(FileFactory::GetDefaultFactory(), local);
  EXPECT_TRUE(local->accessed());

  Options only_local;
  only_local.mutable_security()->add_allowed_prefixes("/local");
  // A relative path is judged by the default factory's prefix "/local", not by its own text, so
  // only an allowlist that holds "/local" admits it.
  EXPECT_TRUE(FileFactory::Find("relative", &factory, only_local).ok());
  Options only_mem;
  only_mem.mutable_security()->add_allowed_prefixes("/memfile");
  EXPECT_EQ(FileFactory::Find("relative", &factory, only_mem),
            absl::PermissionDeniedError(
                "Prefix '/local' is not in the allowlist"));
  // A name-table path without its factory is not sent to the default.
  EXPECT_EQ(FileFactory::Find("/memfile/a", &factory, Defaults()).code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(DefaultFactoryTest, DeleteGoesThroughTheFoundFactory) {
  testing::FakeFileFactory* local = Local();
  // The fake is one static object shared across tests, so its record is cleared first.
  local->Reset();
  EXPECT_TRUE(Delete("relative/a", Defaults()).ok());
  local->Fail("relative/b");
  EXPECT_EQ(Delete("relative/b", Defaults()),
            absl::NotFoundError("relative/b fails"));
  // The failed delete of "relative/b" is not recorded, so only the first path appears.
  EXPECT_EQ(local->deleted(), std::vector<std::string>{"relative/a"});
}

}  // namespace
}  // namespace file
