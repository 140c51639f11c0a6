/*
 * Checks StaticMap through namespace-scope registrars: separation per tag, the default for absent
 * keys, and value pointers that stay stable as the map grows.
 */
#include "util/registration/static_map.h"

#include <string>

#include "gtest/gtest.h"

namespace util_registration {
namespace {

struct NamesTag {};
struct OthersTag {};
using Names = StaticMap<NamesTag, int, std::string>;
using Others = StaticMap<OthersTag, int, std::string>;

const Names::Registrar kOne(1, "one");
const Names::Registrar kTwo(2, "two");
const Others::DefaultRegistrar kFallback("fallback");

TEST(StaticMapTest, LooksUpStaticRegistrationsPerInstantiation) {
  ASSERT_NE(Names::GetSingleton()->GetValue(1), nullptr);
  EXPECT_EQ(*Names::GetSingleton()->GetValue(1), "one");
  EXPECT_EQ(*Names::GetSingleton()->GetValue(2), "two");
  // Names has no default, so an absent key yields null.
  EXPECT_EQ(Names::GetSingleton()->GetValue(3), nullptr);

  // Another tag is another map; its default answers for absent keys.
  EXPECT_NE(static_cast<void*>(Others::GetSingleton()),
            static_cast<void*>(Names::GetSingleton()));
  ASSERT_NE(Others::GetSingleton()->GetValue(1), nullptr);
  // Others holds no key 1; the default from kFallback answers instead.
  EXPECT_EQ(*Others::GetSingleton()->GetValue(1), "fallback");
}

TEST(StaticMapTest, ValuesKeepTheirAddressAsOthersAreAdded) {
  const std::string* one = Names::GetSingleton()->GetValue(1);
  // A hundred more nodes in the std::map leave the node for key 1 where it was.
  for (int key = 100; key < 200; ++key) {
    Names::GetSingleton()->Register(key, "more");
  }
  EXPECT_EQ(Names::GetSingleton()->GetValue(1), one);
}

}  // namespace
}  // namespace util_registration
