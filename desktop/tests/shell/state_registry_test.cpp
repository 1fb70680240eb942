/*
 * Checks a registry that keeps one value per type: a second value of a type is refused, the
 * address handed out stays valid as others are added, and the types are listed by bare name.
 */
#include "shell/state_registry.hpp"

#include <gtest/gtest.h>

namespace brindle::desktop::shell {
namespace {

struct FirstState {
  int value = 0;
};
struct SecondState {
  std::string value;
};

TEST(StateRegistry, HoldsOneValuePerTypeAndKeepsTheFirst) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<FirstState>(), nullptr);
  EXPECT_TRUE(registry.manage(FirstState{1}));
  EXPECT_FALSE(registry.manage(FirstState{2}));
  auto* first = registry.try_state<FirstState>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value, 1);
  EXPECT_TRUE(registry.manage(SecondState{"two"}));
  // Registering more never moves a value already handed out.
  EXPECT_EQ(registry.try_state<FirstState>(), first);
}

TEST(StateRegistry, NamesTheTypesInTheOrderOfRegistration) {
  StateRegistry registry;
  registry.manage(SecondState{});
  registry.manage(FirstState{});
  // The refused repeat adds no name and does not move SecondState behind FirstState.
  registry.manage(SecondState{});
  EXPECT_EQ(registry.registration_order(), (std::vector<std::string>{"SecondState", "FirstState"}));
}

}  // namespace
}  // namespace brindle::desktop::shell
