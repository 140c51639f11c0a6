/*
 * Tests FunctionRegistry through a registry whose factories return the exact name they were
 * registered under. Each resolved string therefore shows which registration a lookup chose. The
 * tests cover alias creation, the inner-to-outer namespace search, ambiguous aliases, and the
 * precedence of unqualified names. They also cover token-driven removal, argument and StatusOr
 * passing, re-entrant factories, fatal registration mistakes, and the separation of global
 * registries by type.
 */
#include "framework/deps/registration.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Each factory returns the name it was registered under.
using NameRegistry = FunctionRegistry<std::string>;

// Turns an error status into its string, so one EXPECT_EQ compares successes and failures alike.
std::string Resolve(const NameRegistry& registry, absl::string_view ns,
                    absl::string_view name) {
  absl::StatusOr<std::string> result = registry.Invoke(ns, name);
  return result.ok() ? *result : result.status().ToString();
}

// Discards the token; destroying it does not unregister, so the name stays registered.
void Add(NameRegistry& registry, const std::string& name) {
  registry.Register(name, [name] { return name; });
}

// "kavemi::extra" is not allow-listed, so BarCalculator gets no alias. "Plain" searched from
// "some.where" misses "some::where::Plain" and "some::Plain", then matches "Plain".
TEST(FunctionRegistryTest, ShortAliasesOnlyForAllowlistedNamespaces) {
  NameRegistry registry;
  Add(registry, "::kavemi::FooCalculator");
  Add(registry, "::kavemi::extra::BarCalculator");
  Add(registry, "::lumora::RelightCalculator");
  Add(registry, "Plain");
  struct Case {
    const char* ns;
    const char* name;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", "FooCalculator", "::kavemi::FooCalculator"},
           {"", "kavemi.FooCalculator", "::kavemi::FooCalculator"},
           {"", ".kavemi.FooCalculator", "::kavemi::FooCalculator"},
           {"kavemi", "FooCalculator", "::kavemi::FooCalculator"},
           {"", "kavemi.extra.BarCalculator", "::kavemi::extra::BarCalculator"},
           {"kavemi.extra", "BarCalculator", "::kavemi::extra::BarCalculator"},
           {"", "RelightCalculator", "::lumora::RelightCalculator"},
           {"", "Plain", "Plain"},
           {"some.where", "Plain", "Plain"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.ns, " / ", c.name));
    EXPECT_EQ(Resolve(registry, c.ns, c.name), c.expected);
  }
  EXPECT_FALSE(registry.IsRegistered("BarCalculator"));
  EXPECT_TRUE(registry.IsRegistered("kavemi::extra::BarCalculator"));
  EXPECT_TRUE(registry.IsRegistered("", "kavemi.FooCalculator"));
}

// Before any registration no candidate matches, so the last candidate, "Foo", is returned. Each
// later registration adds a more specific match that the search then prefers.
TEST(FunctionRegistryTest, NamespaceSearchGoesFromInnerToOuter) {
  NameRegistry registry;
  EXPECT_EQ(registry.GetQualifiedName("a.b", "Foo"), "Foo");
  Add(registry, "Foo");
  EXPECT_EQ(registry.GetQualifiedName("a.b", "Foo"), "Foo");
  Add(registry, "::a::Foo");
  EXPECT_EQ(registry.GetQualifiedName("a.b", "Foo"), "a::Foo");
  Add(registry, "::a::b::Foo");
  EXPECT_EQ(registry.GetQualifiedName("a.b", "Foo"), "a::b::Foo");
  EXPECT_EQ(registry.GetQualifiedName("a", "Foo"), "a::Foo");
  EXPECT_EQ(registry.GetQualifiedName("", "Foo"), "Foo");
  // The candidates "a::b::c::Foo", "a::c::Foo" and "c::Foo" are all unregistered, so the fallback
  // "c::Foo" is returned.
  EXPECT_EQ(registry.GetQualifiedName("a.b", "c.Foo"), "c::Foo");
  // An absolute name is taken as written, without search.
  EXPECT_EQ(registry.GetQualifiedName("a.b", ".x.Foo"), "x::Foo");
  EXPECT_EQ(registry.GetQualifiedName("a.b", ".Foo"), "Foo");
  // Names written the C++ way resolve as their dotted forms.
  EXPECT_EQ(registry.GetQualifiedName("a.b", "::x::Foo"), "x::Foo");
  EXPECT_EQ(registry.GetQualifiedName("", "::a::b::Foo"), "a::b::Foo");
  // "b::Foo" from "a.b" yields "a::b::b::Foo" (unregistered), then "a::b::Foo", which was
  // registered above.
  EXPECT_EQ(registry.GetQualifiedName("a.b", "b::Foo"), "a::b::Foo");
}

TEST(FunctionRegistryTest, UnknownNameIsNotFound) {
  NameRegistry registry;
  Add(registry, "::a::b::Other");
  // No candidate is registered, so the lookup uses the bare fallback "Missing", which is the name
  // the message reports.
  absl::StatusOr<std::string> result = registry.Invoke("a.b", "Missing");
  EXPECT_EQ(result.status(),
            absl::NotFoundError("No registered object with name: Missing"));
}

// "orvanta" and "kavemi" are both allow-listed, so aliases_["FooCalculator"] gets two owners
// whichever registers first.
TEST(FunctionRegistryTest, SharedShortAliasIsAmbiguousInEitherOrder) {
  for (bool orvanta_first : {true, false}) {
    NameRegistry registry;
    if (orvanta_first) Add(registry, "::orvanta::FooCalculator");
    Add(registry, "::kavemi::FooCalculator");
    if (!orvanta_first) Add(registry, "::orvanta::FooCalculator");
    absl::StatusOr<std::string> bare = registry.Invoke("FooCalculator");
    EXPECT_EQ(bare.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(bare.status().message(),
                HasSubstr("FooCalculator is ambiguous"));
    EXPECT_THAT(bare.status().message(), HasSubstr("orvanta::FooCalculator"));
    EXPECT_THAT(bare.status().message(), HasSubstr("kavemi::FooCalculator"));
    // Qualified names still resolve; the namespace search picks the
    // qualified candidate before the ambiguous bare one.
    EXPECT_EQ(Resolve(registry, "", "orvanta.FooCalculator"),
              "::orvanta::FooCalculator");
    // From ns "kavemi", the candidate "kavemi::FooCalculator" is registered, so the search stops
    // before reaching the ambiguous bare name.
    EXPECT_EQ(Resolve(registry, "kavemi", "FooCalculator"),
              "::kavemi::FooCalculator");
  }
}

// Lookup checks functions_ before aliases_, so the plain "FooCalculator" entry wins whichever
// order it was registered in.
TEST(FunctionRegistryTest, UnqualifiedRegistrationWinsOverAliasInEitherOrder) {
  for (bool unqualified_first : {true, false}) {
    NameRegistry registry;
    if (unqualified_first) Add(registry, "FooCalculator");
    Add(registry, "::kavemi::FooCalculator");
    if (!unqualified_first) Add(registry, "FooCalculator");
    EXPECT_EQ(Resolve(registry, "", "FooCalculator"), "FooCalculator");
    EXPECT_EQ(Resolve(registry, "", "kavemi.FooCalculator"),
              "::kavemi::FooCalculator");
  }
}

TEST(FunctionRegistryTest, TokenRemovesNameAndAliasOnlyWhenRun) {
  NameRegistry registry;
  {
    // The token is destroyed at the end of this block without running, so "Kept" and its alias
    // remain.
    RegistrationToken kept =
        registry.Register("::kavemi::Kept", [] { return "kept"; });
  }
  EXPECT_TRUE(registry.IsRegistered("Kept"));

  RegistrationToken token =
      registry.Register("::kavemi::Gone", [] { return "gone"; });
  // The alias "Gone" now has two owners.
  Add(registry, "::orvanta::Gone");
  RegistrationToken moved = std::move(token);
  // The move exchanged the action out of `token`, leaving it empty, so this call runs nothing.
  token.Unregister();  // moved-from: no action
  EXPECT_TRUE(registry.IsRegistered("kavemi::Gone"));
  moved.Unregister();
  EXPECT_FALSE(registry.IsRegistered("kavemi::Gone"));
  // The alias now has one owner left and resolves again.
  EXPECT_EQ(Resolve(registry, "", "Gone"), "::orvanta::Gone");
  // The last owner goes, so the alias entry is erased; the next line's unknown name is simply
  // ignored.
  registry.Unregister("orvanta::Gone");
  EXPECT_FALSE(registry.IsRegistered("Gone"));
  registry.Unregister("never::Registered");
}

// For R = unique_ptr<int>, Invoke returns StatusOr<unique_ptr<int>>. For R = StatusOr<int>, it
// returns R itself rather than a nested StatusOr, and a failing factory's status arrives
// unchanged.
TEST(FunctionRegistryTest, FactoriesGetArgumentsAndStatusOrPassesThrough) {
  FunctionRegistry<std::unique_ptr<int>, int> ints;
  ints.Register("Doubler", [](int v) { return std::make_unique<int>(2 * v); });
  absl::StatusOr<std::unique_ptr<int>> made = ints.Invoke("Doubler", 21);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(**made, 42);

  FunctionRegistry<absl::StatusOr<int>> fallible;
  fallible.Register(
      "Fails", [] { return absl::StatusOr<int>(absl::AbortedError("x")); });
  static_assert(
      std::is_same_v<decltype(fallible.Invoke("Fails")), absl::StatusOr<int>>);
  EXPECT_EQ(fallible.Invoke("Fails").status(), absl::AbortedError("x"));
}

// Lookup copies the factory and releases its reader lock before calling it, so a factory can
// Invoke the same registry without blocking on itself.
TEST(FunctionRegistryTest, FactoryMayUseTheRegistry) {
  NameRegistry registry;
  Add(registry, "Inner");
  registry.Register("Outer",
                    [&registry] { return *registry.Invoke("Inner") + "!"; });
  EXPECT_EQ(Resolve(registry, "", "Outer"), "Inner!");
}

// EXPECT_DEATH runs each statement in a child process, so the parent registry keeps only the first
// FooCalculator.
TEST(FunctionRegistryDeathTest, RegistrationMistakesStopTheProcess) {
  NameRegistry registry;
  Add(registry, "FooCalculator");
  EXPECT_DEATH(Add(registry, "FooCalculator"),
               "Function with name FooCalculator already registered.");
  // "::FooCalculator" normalises to the already-registered "FooCalculator"; the message shows the
  // name as passed.
  EXPECT_DEATH(Add(registry, "::FooCalculator"),
               "Function with name ::FooCalculator already registered.");
  // A qualified name without the leading "::" dies in GetNormalizedName's check before any
  // insertion.
  EXPECT_DEATH(Add(registry, "kavemi::FooCalculator"),
               "A registered class name must be either fully qualified with "
               "a leading :: or unqualified, got: kavemi::FooCalculator.");
}

// Each template instantiation has its own function-local static, so differing products or argument
// lists give distinct registries.
TEST(GlobalFactoryRegistryTest, IsOneRegistryPerProductAndArguments) {
  using Registry = GlobalFactoryRegistry<std::unique_ptr<double>, double>;
  // Another product, and the same product from other arguments.
  using IntRegistry = GlobalFactoryRegistry<std::unique_ptr<int>, double>;
  using NoArgRegistry = GlobalFactoryRegistry<std::unique_ptr<double>>;
  EXPECT_EQ(Registry::functions(), Registry::functions());
  EXPECT_NE(static_cast<const void*>(Registry::functions()),
            static_cast<const void*>(IntRegistry::functions()));
  EXPECT_NE(static_cast<const void*>(Registry::functions()),
            static_cast<const void*>(NoArgRegistry::functions()));
  RegistrationToken token = Registry::Register(
      "::orvanta::TestHalver",
      [](double v) { return std::make_unique<double>(v / 2); });
  // "::orvanta::TestHalver" gets the single-owner alias "TestHalver", so the bare lookup resolves;
  // 3.0 / 2 gives 1.5.
  EXPECT_EQ(**Registry::functions()->Invoke("", "TestHalver", 3.0), 1.5);
  // A name registered in one registry is unknown to the others.
  EXPECT_FALSE(IntRegistry::functions()->IsRegistered("TestHalver"));
  EXPECT_FALSE(NoArgRegistry::functions()->IsRegistered("TestHalver"));
  // Unregistering keeps the process-wide registry free of this test's name for other tests.
  token.Unregister();
  EXPECT_FALSE(Registry::functions()->IsRegistered("TestHalver"));
}

}  // namespace
}  // namespace orvanta
