#include "gpu/gl_texture_buffer_pool.h"

#include <memory>
#include <vector>

#include "gpu/host_context_for_test.h"
#include "gpu/resource_cache.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using internal::GpuBufferSpec;

class GlTextureBufferPoolTest : public GlContextTestBase {};

TEST_F(GlTextureBufferPoolTest, SecondRequestMakesAPoolThatReusesTextures) {
  GlTextureBufferMultiPool multi_pool;
  const GpuBufferSpec spec{8, 4, GpuBufferFormat::kRGBA32};
  context_->Run([&] {
    auto first = multi_pool.Get(spec);
    ASSERT_TRUE(first.ok()) << first.status();
    EXPECT_EQ(first->width(), 8);
    auto second = multi_pool.Get(spec);
    ASSERT_TRUE(second.ok());
    GLuint pooled = second->internal_storage<GlTextureBuffer>()->name();
    *second = GpuBuffer();  // Back to its pool.
    auto third = multi_pool.Get(spec);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->internal_storage<GlTextureBuffer>()->name(), pooled);
    EXPECT_NE(first->internal_storage<GlTextureBuffer>()->name(), pooled);
  });
}

TEST_F(GlTextureBufferPoolTest, KeepsAtMostTheConfiguredNumber) {
  MultiPoolOptions options = kDefaultMultiPoolOptions;
  options.idle_buffers_kept = 2;
  GLuint orphan = 0;
  context_->Run([&] {
    auto pool = GlTextureBufferPool::Create({2, 2, GpuBufferFormat::kRGBA32},
                                            options);
    std::vector<std::shared_ptr<GlTextureBuffer>> buffers;
    for (int i = 0; i < 3; ++i) {
      auto buffer = pool->GetBuffer();
      ASSERT_TRUE(buffer.ok());
      buffers.push_back(*buffer);
    }
    EXPECT_EQ(pool->in_use_count(), 3);
    GLuint last_returned = buffers[2]->name();
    buffers.clear();  // Releases in order 0, 1, 2.
    EXPECT_EQ(pool->in_use_count(), 0);
    EXPECT_EQ(pool->available_count(), 2);
    auto next = pool->GetBuffer();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)->name(), last_returned);

    // A buffer that outlives its pool is deleted, not returned.
    orphan = (*next)->name();
    pool.reset();
    next->reset();
  });
  // The deletion was posted behind the job above.
  GLboolean alive = GL_TRUE;
  context_->Run([&] { alive = glIsTexture(orphan); });
  EXPECT_FALSE(alive);
}

TEST_F(GlTextureBufferPoolTest, TextureFailuresAreStatuses) {
  GlTextureBufferMultiPool multi_pool;
  const GpuBufferSpec bad{-4, 4, GpuBufferFormat::kRGBA32};
  context_->Run([&] {
    for (int i = 0; i < 3; ++i) {  // Unpooled, then pooled.
      auto buffer = multi_pool.Get(bad);
      EXPECT_EQ(buffer.status().code(), absl::StatusCode::kInternal);
      EXPECT_EQ(buffer.status().message(), "Failed to create buffer");
    }
  });
  // Outside a context no texture can be made either.
  EXPECT_FALSE(multi_pool.Get({4, 4, GpuBufferFormat::kRGBA32}).ok());
}

TEST(ResourceCacheTest, EvictsLeastRequestedAndHalvesCounts) {
  ResourceCache<int, std::shared_ptr<int>> cache;
  auto make = [](int key, int count) {
    return count >= 2 ? std::make_shared<int>(key) : nullptr;
  };
  int requests = 0;
  auto lookup = [&](int key) {
    ++requests;
    auto value = cache.Lookup(key, make);
    cache.Evict(10, 50);
    return value;
  };
  // Ten specs requested twice: all get pools.
  for (int key = 0; key < 10; ++key) {
    EXPECT_EQ(lookup(key), nullptr);
    EXPECT_NE(lookup(key), nullptr);
  }
  for (int i = 0; i < 2; ++i) lookup(3);  // Count 4.
  // An eleventh spec enters at the tail and is evicted at once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lookup(42), nullptr);
  EXPECT_EQ(cache.size(), 10);
  // Up to the 50th request, counts halve: 2 -> 1 keeps, 1 -> 0 drops.
  while (requests < 49) lookup(3);
  EXPECT_EQ(cache.size(), 10);
  lookup(3);
  EXPECT_EQ(cache.size(), 10);  // Every other count was 2: now 1.
  for (int i = 0; i < 50; ++i) lookup(3);
  EXPECT_EQ(cache.size(), 1);  // The others halved to 0 and were dropped.
  EXPECT_NE(lookup(3), nullptr);
}

}  // namespace
}  // namespace orvanta
