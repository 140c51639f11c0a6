/*
 * Passes only when the static initializer in registrar.cc was linked in and ran.
 */
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/registry.h"

namespace {

TEST(AlwaysLinkTest, StaticRegistrarSurvivesLinking) {
  EXPECT_THAT(testing_support::RegisteredNames(),
              ::testing::Contains("registrar_survived"));
}

}  // namespace
