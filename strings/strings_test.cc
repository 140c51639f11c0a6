#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/capability.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/reflection.h"
#include "gtest/gtest.h"
#include "strings/bytestream.h"
#include "strings/mem_block.h"
#include "strings/numbers.h"
#include "strings/ostringstream.h"

namespace strings {
namespace {

TEST(OStringStreamTest, AppendsToExistingTextAndNeverFails) {
  std::string target = "head:";
  {
    OStringStream stream(&target);
    stream << 'a' << "bc" << 12 << std::string(1000, 'x');
    stream.put(std::char_traits<char>::to_char_type(
        std::char_traits<char>::eof()));
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.str(), &target);
  }
  EXPECT_EQ(target.substr(0, 10), "head:abc12");
  EXPECT_EQ(target.size(), 10u + 1000u + 1u);
}

TEST(RoundTripDtoaTest, ShortestOfFifteenAndSeventeenDigits) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {0.1, "0.1"},
           {1.0, "1"},
           {-2.5e-300, "-2.5e-300"},
           {0.1 + 0.2, "0.30000000000000004"},
           {1.0 / 3.0, "0.33333333333333331"},
           {std::numeric_limits<double>::infinity(), "inf"},
           {std::nan(""), "nan"},
       }) {
    SCOPED_TRACE(c.text);
    const std::string text = RoundTripDtoa(c.value);
    EXPECT_EQ(text, c.text);
    if (!std::isnan(c.value)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
    }
  }
}

// Only the defaults: appends are dropped.
class NullSink : public strings::ByteSink {
 public:
  void Append(const char*, size_t) override {}
};

TEST(ByteSinkTest, DefaultAppendBufferIsTheScratchAndFlushDoesNothing) {
  NullSink sink;
  char scratch[16];
  size_t capacity = 0;
  EXPECT_EQ(sink.GetAppendBuffer(1, 64, scratch, sizeof(scratch), &capacity),
            scratch);
  EXPECT_EQ(capacity, sizeof(scratch));
  EXPECT_EQ(sink.GetAppendBuffer(16, 1, scratch, sizeof(scratch), &capacity),
            scratch);
  sink.Flush();
}

TEST(ByteSinkDeathTest, AppendBufferChecksItsCallersContract) {
  NullSink sink;
  char scratch[4];
  size_t capacity = 0;
  EXPECT_DEATH(sink.GetAppendBuffer(0, 0, scratch, 4, &capacity),
               "Check min_capacity >= 1 failed");
  EXPECT_DEATH(sink.GetAppendBuffer(5, 5, scratch, 4, &capacity),
               "Check scratch_capacity >= min_capacity failed");
}

TEST(StringsFlagsTest, CpuFlagIsRegistered) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("use_slow_cpuid");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "false");
  EXPECT_EQ(flag->Help(), "Use slow CPUID instruction.");
}

TEST(MemBlockTest, StringBlockOwnsItsString) {
  auto* text = new std::string("model bytes");
  const char* bytes = text->data();
  std::unique_ptr<MemBlock> block = std::make_unique<StringDataMemBlock>(text);
  EXPECT_EQ(block->data(), bytes);
  EXPECT_EQ(block->size(), 11u);
  EXPECT_EQ(block->GetStats().first, -1);
  EXPECT_EQ(block->GetStats().second,
            static_cast<std::int64_t>(11 + sizeof(MemBlock)));
  // The leak checker shows the string is freed with the block.
}

class MemBlockLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    buffer_ = static_cast<char*>(std::aligned_alloc(page_, 100 * page_));
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override { std::free(buffer_); }

  std::size_t page_ = 0;
  char* buffer_ = nullptr;
};

TEST_F(MemBlockLockTest, LocksWholePagesOnly) {
  NoCleanupMemBlock tiny(buffer_, page_ - 1);
  EXPECT_TRUE(tiny.MLockGeneral(false, 0, -1));
  EXPECT_EQ(tiny.locked(), 0u);

  NoCleanupMemBlock block(buffer_, 4 * page_ + 10);
  if (!block.MLockGeneral(false, page_, -1)) {
    GTEST_SKIP() << "this process may not lock memory";
  }
  // Page-sized pieces leave the short tail unlocked; one piece takes it all.
  EXPECT_EQ(block.locked(), 4 * page_);
  block.MUnlock();
  EXPECT_EQ(block.locked(), 0u);
  ASSERT_TRUE(block.MLockGeneral(false, 0, -1));
  EXPECT_EQ(block.locked(), 4 * page_ + 10);
  block.MUnlock();
  EXPECT_EQ(block.locked(), 0u);

  ASSERT_TRUE(block.MLockGeneral(false, 0, 2 * page_));
  EXPECT_EQ(block.locked(), 2 * page_);
  block.MUnlock();
}

// Lowers RLIMIT_MEMLOCK and drops the capability that overrides it on this
// thread; both come back on destruction.
class MemlockLimit {
 public:
  explicit MemlockLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_MEMLOCK, &saved_limit_) != 0) return;
    rlimit limit = {bytes, saved_limit_.rlim_max};
    if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header_, saved_caps_) != 0) return;
    __user_cap_data_struct caps[2] = {saved_caps_[0], saved_caps_[1]};
    caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    active_ = syscall(SYS_capset, &header_, caps) == 0;
  }
  ~MemlockLimit() {
    if (active_) syscall(SYS_capset, &header_, saved_caps_);
    setrlimit(RLIMIT_MEMLOCK, &saved_limit_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_limit_{};
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_caps_[2]{};
  bool active_ = false;
};

// Locks without touching the process's locked memory, refusing (ENOMEM) any
// piece that would take the total above `limit` bytes.
class LimitedLockBlock : public MemBlock {
 public:
  LimitedLockBlock(const char* data, std::uint64_t size, std::uint64_t limit)
      : MemBlock(data, size), limit_(limit) {}
  std::vector<std::uint64_t> attempts;

 protected:
  int LockPages(const char*, std::uint64_t length) override {
    attempts.push_back(length);
    if (held_ + length > limit_) {
      errno = ENOMEM;
      return -1;
    }
    held_ += length;
    return 0;
  }
  int UnlockPages(const char*, std::uint64_t) override {
    held_ = 0;
    return 0;
  }

 private:
  const std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

TEST_F(MemBlockLockTest, PartialLockShrinksTheChunkUnderASimulatedLimit) {
  LimitedLockBlock block(buffer_, 100 * page_, 50 * page_);
  // Without partial locking the refused lock undoes everything.
  EXPECT_FALSE(block.MLockGeneral(false, 0, -1));
  EXPECT_EQ(block.locked(), 0u);
  // 100 pages shrink by nine tenths (rounded up to pages) until 49 fit; the
  // next piece is refused until the 9 reductions are used up.
  block.attempts.clear();
  EXPECT_TRUE(block.MLockGeneral(true, 0, -1));
  EXPECT_EQ(block.locked(), 49 * page_);
  std::vector<std::uint64_t> pages;
  for (std::uint64_t bytes : block.attempts) pages.push_back(bytes / page_);
  EXPECT_EQ(pages, (std::vector<std::uint64_t>{100, 90, 81, 73, 66, 60, 54,
                                               49, 49, 45, 41}));
  block.MUnlock();
  EXPECT_EQ(block.locked(), 0u);

  // Under a limit that no reduction reaches, nothing is locked.
  LimitedLockBlock small(buffer_, 100 * page_, 5 * page_);
  EXPECT_FALSE(small.MLockGeneral(true, 0, -1));
  EXPECT_EQ(small.locked(), 0u);
  EXPECT_EQ(small.attempts.size(), 10u);
}

TEST_F(MemBlockLockTest, PartialLockShrinksTheChunkUnderALimit) {
  NoCleanupMemBlock block(buffer_, 100 * page_);
  {
    MemlockLimit limit(50 * page_);
    if (!limit.active()) GTEST_SKIP() << "cannot lower the lock limit here";
    // Sanitizers replace mlock() with a call that always succeeds.
    if (mlock(buffer_, 100 * page_) == 0) {
      munlock(buffer_, 100 * page_);
      GTEST_SKIP() << "the lock limit is not enforced here";
    }
    // Without partial locking the refused lock undoes everything.
    EXPECT_FALSE(block.MLockGeneral(false, 0, -1));
    EXPECT_EQ(block.locked(), 0u);
    // 100 pages shrink by nine tenths until 49 pages fit; the next piece is
    // refused until the 9 reductions are used up.
    EXPECT_TRUE(block.MLockGeneral(true, 0, -1));
    EXPECT_EQ(block.locked(), 49 * page_);
    block.MUnlock();
  }
  {
    MemlockLimit limit(5 * page_);
    if (!limit.active()) GTEST_SKIP() << "cannot lower the lock limit here";
    // Nothing fits before the chunk would go below 10 pages.
    EXPECT_FALSE(block.MLockGeneral(true, 0, -1));
    EXPECT_EQ(block.locked(), 0u);
  }
}

}  // namespace
}  // namespace strings
