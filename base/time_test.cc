/*
 * Tests wall-time conversion, the zoneinfo factory and its fallback inside Abseil, build stamps,
 * weak links, the once primitive and cycle-timer factors. Zone tests drive ZoneInfoSourceFactory
 * with fallbacks that find nothing or record the names they are asked for. One test runs in a
 * child process with an empty TZDIR, so only the built-in zone can load.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/build_data.h"
#include "base/once.h"
#include "base/timer.h"
#include "base/walltime.h"
#include "base/weak_links.h"
#include "base/zoneinfo.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(WallTimeTest, Conversions) {
  EXPECT_EQ(ToWallTime(absl::InfiniteFuture()), INFINITY);
  EXPECT_EQ(ToWallTime(absl::InfinitePast()), -INFINITY);
  EXPECT_EQ(ToWallTime(absl::UnixEpoch() + absl::Seconds(1.5)), 1.5);
  EXPECT_EQ(ToWallTime(absl::UnixEpoch() - absl::Milliseconds(250)), -0.25);
  EXPECT_EQ(FromWallTime(1.5), absl::UnixEpoch() + absl::Milliseconds(1500));
  // The value survives the round trip because .25 is exact in a double and the conversion counts
  // quarter nanoseconds.
  EXPECT_EQ(ToWallTime(FromWallTime(1700000000.25)), 1700000000.25);
}

// A fallback that finds no system zone, leaving only the built-in table.
ZoneInfoSourcePtr NoSystemZones(const std::string&) { return nullptr; }

std::string ReadSource(absl::time_internal::cctz::ZoneInfoSource& source) {
  // Reads at most 8 bytes, enough for the TZif magic, and the string shrinks to what Read
  // returned.
  std::string data(8, '\0');
  data.resize(source.Read(data.data(), data.size()));
  return data;
}

TEST(ZoneInfoTest, BuiltInZoneWhenSystemHasNone) {
  ZoneInfoSourcePtr la = ZoneInfoSourceFactory("America/Los_Angeles", NoSystemZones);
  ASSERT_NE(la, nullptr);
  EXPECT_EQ(ReadSource(*la).substr(0, 4), "TZif");
  // Paris has no built-in copy, so with no system zones it is not found.
  EXPECT_EQ(ZoneInfoSourceFactory("Europe/Paris", NoSystemZones), nullptr);
  EXPECT_NE(ZoneInfoSourceFactory("crit:America/Los_Angeles", NoSystemZones),
            nullptr);

  std::vector<std::string> asked;
  auto recording = [&](const std::string& name) -> ZoneInfoSourcePtr {
    asked.push_back(name);
    return nullptr;
  };
  EXPECT_EQ(ZoneInfoSourceFactory("Etc/Unknown", recording), nullptr);
  // Etc/Unknown is renamed before the fallback is asked, so the fallback sees only Etc/GMT. With
  // no built-in GMT, the result is null.
  EXPECT_EQ(asked, std::vector<std::string>{"Etc/GMT"});
}

// Loads through Abseil with an empty zone directory, in a fresh process so
// that no zone is cached yet.
void LoadWithoutSystemZones() {
  const std::string dir = ::testing::TempDir() + "/no_zones";
  std::filesystem::create_directories(dir);
  ::setenv("TZDIR", dir.c_str(), 1);
  absl::TimeZone la, paris;
  if (!absl::LoadTimeZone("America/Los_Angeles", &la)) std::exit(1);
  // Exit codes 1, 2 and 3 tell which check failed in the child. Paris must fail because it is not
  // built in.
  if (absl::LoadTimeZone("Europe/Paris", &paris)) std::exit(2);
  // PST in January: UTC-8.
  absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 1, 15, 12, 0, 0), la);
  if (t != absl::FromCivil(absl::CivilSecond(2024, 1, 15, 20, 0, 0),
                           absl::UTCTimeZone())) {
    std::exit(3);
  }
  std::exit(0);
}

TEST(ZoneInfoDeathTest, AbseilFallsBackToBuiltInZone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's stderr must end with the raw-log fallback warning as its last line.
  EXPECT_EXIT(LoadWithoutSystemZones(), ::testing::ExitedWithCode(0),
              "W0000 [^\n]*\\] RAW: Falling back to critical "
              "America/Los_Angeles zoneinfo data\n$");
}

TEST(ZoneInfoTest, SystemZonesStillServed) {
  absl::TimeZone paris;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Paris", &paris));
  absl::TimeZone unknown, gmt;
  ASSERT_TRUE(absl::LoadTimeZone("Etc/Unknown", &unknown));
  ASSERT_TRUE(absl::LoadTimeZone("Etc/GMT", &gmt));
  absl::Time t = absl::FromUnixSeconds(1700000000);
  // Etc/Unknown formats the same as Etc/GMT because of the rename in ZoneInfoSourceFactory.
  EXPECT_EQ(absl::FormatTime(t, unknown), absl::FormatTime(t, gmt));
}

TEST(BuildDataTest, Stamp) {
  EXPECT_EQ(std::strlen(BuildData::BuildId()), 36u);
  const std::string changelist = BuildData::Changelist();
  EXPECT_FALSE(changelist.empty());
  EXPECT_EQ(changelist.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(BuildData::IsCoverageEnabled());
  EXPECT_TRUE(BuildData::IsVerifiable());
}

TEST(WeakLinksTest, AbsentHostFunctionsAnswerFalse) {
  // Expects the test binary to define neither weak symbol, so both links take their null path.
  EXPECT_FALSE(HasDuplicateGlobalSymbols());
  EXPECT_FALSE(stats_tallio::weak::GetRootInfoSignalSafe(nullptr));
}

std::atomic<int> once_runs{0};
void CountRun() {
  once_runs.fetch_add(1);
  absl::SleepFor(absl::Milliseconds(20));  // Makes the others wait.
}

TEST(OnceTest, RunsOnceUnderRace) {
  static std::atomic<std::uint32_t> state{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // Eight threads race on one state word, and CountRun sleeps so the others arrive while it
      // runs.
      TavoroOnceInternalInit(&state, CountRun, nullptr, nullptr, i % 2);
      // Everyone returns only after the function finished.
      EXPECT_EQ(once_runs.load(), 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.load(), kTavoroOnceDone);
  // A later call on a done state, through another entry point, runs nothing.
  TavoroOnceInternalInitSchedCoopAndKernel(&state, CountRun);
  EXPECT_EQ(once_runs.load(), 1);

  static std::atomic<std::uint32_t> arg_state{0};
  int value = 0;
  // This form passes a function taking an argument; the second call on the same state does not run
  // it.
  TavoroOnceInternalInit(&arg_state, nullptr,
                         [](void* p) { ++*static_cast<int*>(p); }, &value, 0);
  TavoroOnceInternalInit(&arg_state, nullptr,
                         [](void* p) { ++*static_cast<int*>(p); }, &value, 0);
  EXPECT_EQ(value, 1);
}

TEST(CycleTimerTest, FactorsAreConsistent) {
  CycleTimerRoot::Init();
  const double cps = CycleTimerRoot::cycles_per_second();
  ASSERT_GT(cps, 0.0);
  // Every factor comes from one frequency, so each reciprocal pair must multiply back to one.
  EXPECT_DOUBLE_EQ(CycleTimerRoot::seconds_per_cycle() * cps, 1.0);
  EXPECT_DOUBLE_EQ(CycleTimerRoot::cycles_per_ms(), cps / 1000);
  EXPECT_DOUBLE_EQ(CycleTimerRoot::ms_per_cycle(), 1000 / cps);
  EXPECT_DOUBLE_EQ(CycleTimerRoot::cycles_per_usec(), cps / 1e6);
  EXPECT_DOUBLE_EQ(CycleTimerRoot::usec_per_cycle(), 1e6 / cps);
}

}  // namespace
}  // namespace base
