#include "file/base/user_name.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace file {
namespace {

// Runs `body` on a fresh thread and waits for it.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(UserNameTest, PerThreadWithNestedOverrides) {
  OnFreshThread([] {
    EXPECT_EQ(GetCurrentThreadUserName(), "");
    {
      ScopedFileCurrentThreadUserNameOverride bob("bob");
      EXPECT_EQ(GetCurrentThreadUserName(), "bob");
    }
    EXPECT_EQ(GetCurrentThreadUserName(), "");
    SetCurrentThreadUserName("alice");
    OnFreshThread([] { EXPECT_EQ(GetCurrentThreadUserName(), ""); });
    {
      ScopedFileCurrentThreadUserNameOverride bob("bob");
      EXPECT_EQ(GetCurrentThreadUserName(), "bob");
      {
        ScopedFileCurrentThreadUserNameOverride carol("carol");
        EXPECT_EQ(GetCurrentThreadUserName(), "carol");
      }
      EXPECT_EQ(GetCurrentThreadUserName(), "bob");
    }
    EXPECT_EQ(GetCurrentThreadUserName(), "alice");
    SetCurrentThreadUserName("dave");
    EXPECT_EQ(GetCurrentThreadUserName(), "dave");
  });
}

// Each of many short-lived threads sets its own name; the names are freed
// when the threads end (the leak checker would see them otherwise).
TEST(UserNameTest, ManyThreadsEachSeeTheirOwn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] {
      const std::string mine = "user" + std::to_string(i);
      SetCurrentThreadUserName(mine);
      for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(GetCurrentThreadUserName(), mine);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace file
