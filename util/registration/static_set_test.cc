/*
 * Checks StaticSet through registrars: ordered keys kept apart per tag, and members that come and
 * go with a registrar's lifetime.
 */
#include "util/registration/static_set.h"

#include <vector>

#include "gtest/gtest.h"

namespace util_registration {
namespace {

struct NumbersTag {};
struct EmptyTag {};
using Numbers = StaticSet<NumbersTag, int>;
using Empty = StaticSet<EmptyTag, int>;

const Numbers::Registrar kThreeMember(3);
const Numbers::Registrar kOneMember(1);

TEST(StaticSetTest, KeysComeInSetOrderPerInstantiation) {
  // The 42 shows GetKeys clears what the vector held.
  std::vector<int> keys = {42};
  Numbers::GetSingleton()->GetKeys(&keys);
  EXPECT_EQ(keys, (std::vector<int>{1, 3}));

  Empty::GetSingleton()->GetKeys(&keys);
  EXPECT_TRUE(keys.empty());
}

TEST(StaticSetTest, RegistrarRemovesItsMemberWhenDestroyed) {
  // 1 is already a member through kOneMember, so Insert reports false.
  EXPECT_FALSE(Numbers::GetSingleton()->Insert(1));
  {
    Numbers::Registrar two(2);
    std::vector<int> keys;
    Numbers::GetSingleton()->GetKeys(&keys);
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3}));
  }
  std::vector<int> keys;
  Numbers::GetSingleton()->GetKeys(&keys);
  EXPECT_EQ(keys, (std::vector<int>{1, 3}));
  // The scoped registrar's destructor already erased 2.
  EXPECT_FALSE(Numbers::GetSingleton()->Erase(2));
}

TEST(StaticSetDeathTest, NullKeysIsAProgrammingError) {
  // GetKeys checks the pointer and dies with the text "keys".
  EXPECT_DEATH(Numbers::GetSingleton()->GetKeys(nullptr), "keys");
}

}  // namespace
}  // namespace util_registration
