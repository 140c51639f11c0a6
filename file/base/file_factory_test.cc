/*
 * Tests path-to-factory lookup: the name table, FindFactory results and error texts, prefix
 * registrations, the lookup hook, the fallback when no default factory exists, refusal of parent
 * traversal, duplicate and concurrent registrations, and the shared error helpers. Fakes are
 * shared through function-local statics, so a registration made in one test stays in place for
 * every later test in the binary. FindFactory is called with `factory` preset to a live fake, so
 * each test also sees whether a failing lookup clears the out pointer or leaves it set. Paths use
 * leading components to pick a factory; the length out-parameter counts the leading characters
 * consumed.
 */
#include "file/base/file_factory.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/captured_log.h"
#include "file/base/fake_file_factory.h"
#include "file/base/file.h"
#include "file/base/options.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::file::testing::FakeFileFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// No "mem-file" and no "local-file" exist in this program.
FakeFileFactory* Tellan() { return testing::TellanFake(); }

// Serves every path below /pfx/ and below /long/.
FakeFileFactory* PrefixFake() {
  // The lambda runs once, so both prefix registrations happen only on the first call. The fake is
  // never freed because the registry keeps pointing to it.
  static FakeFileFactory* const factory = [] {
    auto* f = new FakeFileFactory;
    RegisterPrefixFactory("/pfx", f);
    // Registered with a trailing slash; the prefix test expects a length of 5 for this prefix, so
    // the slash is not counted.
    RegisterPrefixFactory("/long/", f);
    return f;
  }();
  return factory;
}

Options AllowOnly(std::vector<std::string> prefixes) {
  Options options;
  for (const std::string& p : prefixes) {
    options.mutable_security()->add_allowed_prefixes(p);
  }
  return options;
}

TEST(FactoryNameTest, NameTableRowsWithPrefixLengthsAndBareComponents) {
  struct Case {
    const char* component;
    const char* name;
  };
  const std::vector<Case> rows = {
      {"autocache", "autocache-file"}, {"hivel", "hivel-file"},
      {"cached-check", "cached-file"}, {"cached", "cached-file"},
      {"qorlith", "qorlith-file"},     {"qorlith2", "qorlith2-file"},
      {"tellan", "tellan-file"},       {"trovik", "monolis-proxy-file"},
      {"ondrel", "ondrel-file"},       {"fastwrite", "fastwrite-file"},
      {"dunmere", "dunmere-file"},     {"dunmere-shadow", "dunmere-file"},
      {"gzip", "gzip-file"},           {"inline", "inline-file"},
      {"halvern", "lock-server-file"}, {"memfile", "mem-file"},
      {"mmemfile", "mutable-mem-file"}, {"namespace", "namespace-file"},
      {"plazmor", "plazmor-file"},     {"readahead", "readahead-file"},
      {"remote", "rivnet-remote-file"}, {"logmere", "logmere-file"},
      {"sulvaro", "sulvaro-file"},     {"striped", "striped-file"},
      {"zip", "zip-file"},
  };
  // The 25 rows map to 23 distinct names because two pairs of components share a name; adding the
  // default "local-file" gives the 24 named below.
  ASSERT_EQ(rows.size(), 25u);
  for (const Case& c : rows) {
    SCOPED_TRACE(c.component);
    const std::string path = absl::StrCat("/", c.component, "/a");
    int length = -1;
    EXPECT_STREQ(FindFileFactoryName(path, false, &length), c.name);
    // The length covers the leading slash and the component: for "/tellan/a" it is 6 + 1 = 7.
    EXPECT_EQ(length, static_cast<int>(strlen(c.component)) + 1);
    const std::string bare = absl::StrCat("/", c.component);
    EXPECT_STREQ(FindFileFactoryName(bare, true, &length), c.name);
    EXPECT_EQ(length, static_cast<int>(bare.size()));
    // A bare component is recognized only when the second argument is true; otherwise the path
    // falls back to "local-file" with length 0.
    EXPECT_STREQ(FindFileFactoryName(bare, false, &length), "local-file");
    EXPECT_EQ(length, 0);
  }
  // A missing leading slash, a longer component, the root, an empty path and a doubled slash all
  // resolve to the default.
  for (const char* path : {"memfile/a", "/memfilex/a", "/", "", "//memfile/a"}) {
    int length = -1;
    EXPECT_STREQ(FindFileFactoryName(path, true, &length), "local-file")
        << path;
    EXPECT_EQ(length, 0);
  }
  // Every factory-name constant is one of the 24 names.
  EXPECT_STREQ(FileFactory::local_file, "local-file");
  EXPECT_STREQ(FileFactory::mem_file, "mem-file");
  EXPECT_STREQ(FileFactory::monolis_proxy_file, "monolis-proxy-file");
  EXPECT_STREQ(FileFactory::lock_server_file, "lock-server-file");
}

TEST(FindFactoryTest, ResolvesOrExplainsWhyNot) {
  FakeFileFactory* tellan = Tellan();
  FakeFileFactory* prefixed = PrefixFake();
  const std::string missing_mem =
      "FileFactory 'mem-file' not found while resolving path '/memfile/a'. "
      "The application has not been linked against the 'file/memfile' "
      "library or InitTavoro() has not been called yet.";
  struct Case {
    const char* path;
    Options options;
    absl::StatusCode code;
    std::string message;
    FileFactory* factory;
    int length;
  };
  for (const Case& c : std::vector<Case>{
           {"/tellan/a", {}, absl::StatusCode::kOk, "", tellan, 7},
           {"/tellan", {}, absl::StatusCode::kOk, "", tellan, 7},
           {"/memfile/a", {}, absl::StatusCode::kFailedPrecondition,
            missing_mem, nullptr, 0},
           {"/mmemfile/a", {}, absl::StatusCode::kFailedPrecondition,
            "FileFactory 'mutable-mem-file' not found while resolving path "
            "'/mmemfile/a'. The application has not been linked against the "
            "'file/memfile:mutable_memfile' library or InitTavoro() has not "
            "been called yet.",
            nullptr, 0},
           {"", {}, absl::StatusCode::kInvalidArgument,
            "Illegal empty path in call to FileFactory::FindFactory()",
            nullptr, 0},
           {"/memfilex/a", {}, absl::StatusCode::kNotFound,
            "No file factory found for path '/memfilex/a'", nullptr, 0},
           {"relative/a", {}, absl::StatusCode::kNotFound,
            "No file factory found for path 'relative/a'", nullptr, 0},
           {"/ffs/a", {}, absl::StatusCode::kFailedPrecondition,
            "FileFactory '//file/testing/faultyfs' not found while resolving "
            "path '/ffs/a'. The application has not been linked against the "
            "'//file/testing/faultyfs' library or InitTavoro() has not been "
            "called yet.",
            nullptr, 0},
           {"/pfx/a/b", {}, absl::StatusCode::kOk, "", prefixed, 4},
           {"/pfx", {}, absl::StatusCode::kOk, "", prefixed, 4},
           {"/tellan/a", AllowOnly({"/tellan"}), absl::StatusCode::kOk, "",
            tellan, 7},
           {"/tellan/a", AllowOnly({"/memfile"}),
            absl::StatusCode::kPermissionDenied,
            "Prefix '/tellan' is not in the allowlist", tellan, 7},
           {"/tellan/a", AllowOnly({"/tellan/"}),
            absl::StatusCode::kInvalidArgument,
            "Prefix '/tellan/' contains a non-starting slash", tellan, 7},
           {"/tellan/a", AllowOnly({"/tellan", ""}),
            absl::StatusCode::kInvalidArgument, "Prefix is empty", tellan, 7},
           {"/tellan/a", AllowOnly({"tellan"}),
            absl::StatusCode::kInvalidArgument,
            "Prefix 'tellan' does not start with a slash", tellan, 7},
           {"/pfx/a", AllowOnly({"/pfx"}), absl::StatusCode::kOk, "",
            prefixed, 4},
       }) {
    SCOPED_TRACE(c.path);
    // Preset to a live fake so each case also shows whether a failure clears the out pointer.
    FileFactory* factory = tellan;
    int length = -1;
    // Allowlist failures below still expect the factory and length filled in, while failed
    // resolutions expect nullptr and 0.
    absl::Status status =
        FileFactory::FindFactory(c.path, &factory, &length, c.options);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(factory, c.factory);
    EXPECT_EQ(length, c.length);
  }
  // Both fakes are checked as accessed after the lookups above.
  EXPECT_TRUE(tellan->accessed());
  EXPECT_TRUE(prefixed->accessed());
  // Both out pointers may be null.
  EXPECT_TRUE(
      FileFactory::FindFactory("/tellan/a", nullptr, nullptr, Defaults()).ok());
}

TEST(FindFactoryTest, PrefixKeysAroundTheStackBuffer) {
  FakeFileFactory* prefixed = PrefixFake();
  // Key lengths (the path and its appended "/") of 255, 256 and 300 bytes,
  // and the same paths given with their own trailing slash.
  for (size_t key_size : {255u, 256u, 300u}) {
    SCOPED_TRACE(key_size);
    // The path is 6 + (key_size - 7) = key_size - 1 bytes, and its appended "/" brings the key to
    // key_size. For 255 that is 248 'a's. The sizes sit just below, at and above 256 bytes.
    std::string path = "/long/" + std::string(key_size - 7, 'a');
    ASSERT_EQ(path.size() + 1, key_size);
    for (const std::string& p : {path, path + "/"}) {
      int length = -1;
      EXPECT_EQ(FindPrefixFactory(p, &length), prefixed);
      EXPECT_EQ(length, 5);
    }
    // Changing one letter's case makes the lookup fail, so prefix keys are compared
    // case-sensitively.
    EXPECT_EQ(FindPrefixFactory("/lonG" + path.substr(5), nullptr),
              nullptr);
  }
  EXPECT_EQ(FindPrefixFactory("", nullptr), nullptr);
  // "/longer" only shares text with "/long/", and prefixes match whole components.
  EXPECT_EQ(FindPrefixFactory("/longer/a", nullptr), nullptr);
}

// Restores the lookup hook.
class LookupOverrideTest : public ::testing::Test {
 protected:
  // Clears the hook so tests that run later see normal lookup again.
  ~LookupOverrideTest() override { SetLookupOverride(nullptr); }
};

TEST_F(LookupOverrideTest, HookDecidesFirstAndNullRefuses) {
  FakeFileFactory* tellan = Tellan();
  // Static so the hook lambda can reach it without a capture.
  static FakeFileFactory* hooked = tellan;
  SetLookupOverride([](absl::string_view path, FileFactory** factory,
                       int* length) {
    // A true return with a null factory is the hook refusing the path.
    if (absl::StartsWith(path, "/refused/")) {
      *factory = nullptr;
      return true;
    }
    if (absl::StartsWith(path, "/ffs/") || absl::StartsWith(path, "/hook/")) {
      *factory = hooked;
      *length = absl::StartsWith(path, "/ffs/") ? 4 : 5;
      return true;
    }
    // False passes the path on to normal resolution.
    return false;
  });
  FileFactory* factory = nullptr;
  int length = -1;
  absl::Status status = FileFactory::FindFactory("/refused/a", &factory,
                                                 &length, Defaults());
  // A refusal becomes NotFound, and the out pointer and length are reset to null and 0.
  EXPECT_EQ(status, absl::NotFoundError("FileFactory global lookup overridden"));
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(length, 0);
  // Find turns the refusal into the default factory, missing here.
  EXPECT_EQ(FileFactory::Find("/refused/a", &factory, Defaults()).code(),
            absl::StatusCode::kFailedPrecondition);

  // Test file systems skip the allowlist; others do not.
  const Options only_mem = AllowOnly({"/memfile"});
  // The "/ffs" test prefix passes an allowlist that names only "/memfile", while the hooked
  // "/hook" prefix is denied.
  EXPECT_TRUE(
      FileFactory::FindFactory("/ffs/a", &factory, &length, only_mem).ok());
  EXPECT_EQ(factory, tellan);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(FileFactory::FindFactory("/hook/a", &factory, &length, only_mem),
            absl::PermissionDeniedError("Prefix '/hook' is not in the allowlist"));
  // Paths the hook passes on resolve as usual.
  EXPECT_EQ(
      FileFactory::FindFactory("/tellan/a", &factory, &length, only_mem).code(),
      absl::StatusCode::kPermissionDenied);
}

TEST(FindTest, DefaultFactoryFallbacksWithoutOne) {
  FakeFileFactory* tellan = Tellan();
  const absl::Status no_default = absl::FailedPreconditionError(
      "FileFactory 'local_file' not found. The application has not been "
      "linked against the '//file/localfile' library or InitTavoro() has not "
      "been called yet.");
  // Preset to a live fake, to show that each failed Find resets it to null.
  FileFactory* factory = tellan;
  for (const char* path : {"", "relative", "/memfilex/a"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FileFactory::Find(path, &factory, Defaults()), no_default);
    EXPECT_EQ(factory, nullptr);
  }
  EXPECT_EQ(FileFactory::GetDefaultFactory(), nullptr);
  // A relative path is checked against the allowlist as the prefix "/local".
  EXPECT_EQ(FileFactory::Find("relative", &factory, AllowOnly({"/memfile"})),
            absl::PermissionDeniedError(
                "Prefix '/local' is not in the allowlist"));
  // Other failures are returned unchanged.
  EXPECT_EQ(FileFactory::Find("/memfile/a", &factory, Defaults()).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(FileFactory::Find("/tellan/x", &factory, Defaults()).ok());
  EXPECT_EQ(factory, tellan);
  // FindFactoryOrNull gives the same factory as Find, or null when Find fails.
  EXPECT_EQ(FindFactoryOrNull("/tellan/x"), tellan);
  EXPECT_EQ(FindFactoryOrNull("relative"), nullptr);
}

TEST(FindTest, ParentTraversalRefusedWhenAsked) {
  FakeFileFactory* tellan = Tellan();
  Options options;
  options.mutable_security()->set_prevent_parent_traversal(true);
  FileFactory* factory = tellan;
  // A ".." component anywhere in the path, whether in the middle, at the end or at the start of a
  // relative path, is refused by both FindFactory and Find.
  for (const char* path : {"/tellan/a/../b", "/tellan/..", "../x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FileFactory::FindFactory(path, &factory, nullptr, options).code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(FileFactory::Find(path, &factory, options).code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(factory, nullptr);
  }
  // ".." inside a longer component is not a traversal and resolves.
  EXPECT_TRUE(FileFactory::Find("/tellan/a..b/..c", &factory, options).ok());
  // Without the option the same path resolves.
  EXPECT_TRUE(FileFactory::Find("/tellan/a/../b", &factory, Defaults()).ok());
}

TEST(RegistryTest, SecondRegistrationUnderANameIsLoggedAndIgnored) {
  static FakeFileFactory first;
  static FakeFileFactory second;
  base::CapturedLog log;
  // Both factories are registered under the same name; the first registration stands.
  FileFactory::RegisterFactory(&first, FileFactory::hivel_file);
  FileFactory::RegisterFactory(&second, FileFactory::hivel_file);
  // The second registration produces exactly one error line and does not replace the first.
  EXPECT_THAT(log.lines(),
              ElementsAre("E There already exists a FileFactory registered "
                          "with the name: hivel-file"));
  EXPECT_EQ(FindFactoryOrNull("/hivel/x"), &first);
}

TEST(RegistryTest, InitCheckReportsAtMostOnceAcrossLookups) {
  base::CapturedLog log;
  // 100 lookups of an unregistered path must produce the not-initialized report at most once.
  for (int i = 0; i < 100; ++i) {
    FileFactory::FindFactory("/memfilex/a", nullptr, nullptr, Defaults())
        .IgnoreError();
  }
  int reports = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("InitTavoro() has not finished yet") != std::string::npos) {
      ++reports;
    }
  }
  EXPECT_LE(reports, 1);
}

TEST(RegistryTest, ConcurrentLookupsAndRegistrations) {
  FakeFileFactory* tellan = Tellan();
  static FakeFileFactory extra;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Threads 0 and 4 (t % 4 == 0) register; the other six look up, each for 200 rounds.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, tellan, &wrong] {
      for (int i = 0; i < 200; ++i) {
        if (t % 4 == 0) {
          FileFactory::RegisterFactory(
              &extra, absl::StrCat("concurrent-", t, "-", i));
          RegisterPrefixFactory(absl::StrCat("/concurrent", t, "_", i), &extra);
        } else {
          FileFactory* factory = nullptr;
          if (!FileFactory::FindFactory("/tellan/a", &factory, nullptr,
                                        Defaults())
                   .ok() ||
              factory != tellan) {
            // Counts any lookup that fails or returns the wrong factory while registrations are
            // running in other threads.
            ++wrong;
          }
          FindPrefixFactory("/pfx/a", nullptr);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Thread 0's last round is i = 199, so its final prefix must be registered once all threads have
  // joined.
  EXPECT_EQ(FindPrefixFactory("/concurrent0_199/a", nullptr), &extra);
}

TEST(RegistryTest, ErrorTextsAndUnsupportedFileLine) {
  EXPECT_EQ(UnknownFileFactoryError("/x/y"),
            absl::UnknownError("/x/y does not map to a valid FileFactory"));
  EXPECT_EQ(WarnAboutMissingFactory("n", "lib", "/p"),
            absl::FailedPreconditionError(
                "FileFactory 'n' not found while resolving path '/p'. The "
                "application has not been linked against the 'lib' library "
                "or InitTavoro() has not been called yet."));
  FakeFileFactory* tellan = Tellan();
  base::CapturedLog log;
  LogUnsupportedFile("/x/y");
  std::string canonical = "unchanged";
  // An empty view (null data) returns null, leaves `canonical` unchanged and logs the null-pattern
  // error.
  EXPECT_EQ(ExtendedMatchPrepare(absl::string_view(), &canonical), nullptr);
  EXPECT_EQ(canonical, "unchanged");
  // Doubled slashes are collapsed in the canonical form, and the path still resolves to the fake.
  EXPECT_EQ(ExtendedMatchPrepare("//tellan//a", &canonical), tellan);
  EXPECT_EQ(canonical, "/tellan/a");
  // The log lines come in call order: the unsupported-file line first, then the null-pattern line.
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          "E File '/x/y' is unsupported.  Either InitTavoro() has not yet "
          "been called (or we are in the midst of it and your module "
          "initializer is not correctly sequenced), or that filename "
          "requires libraries not linked into this binary.",
          "E Null pattern passed to ExtendedMatch, ExtendedMatchAsync, or "
          "MatchStat"));
}

}  // namespace
}  // namespace file
