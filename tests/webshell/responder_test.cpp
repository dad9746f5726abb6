/*
 * Checks that a call gets one answer however its responder is copied or dropped, and that an
 * access list decides by exact name, by prefix before a star, or by a lone star, with the deny
 * list overruling the allow list.
 */
#include <gtest/gtest.h>

#include "webshell/app.h"

namespace webshell {
namespace {

TEST(Responder, first_answer_wins_and_a_dropped_call_still_answers) {
  std::vector<std::pair<bool, base::Json>> got;
  {
    Responder r([&](bool ok, base::Json v) { got.emplace_back(ok, std::move(v)); });
    // Copies share the answered state, so the later failure through the copy is swallowed.
    Responder copy = r;
    r.ok(1);
    copy.fail("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first);
  EXPECT_EQ(got[0].second, 1);

  // This responder dies unanswered at the end of its block, and its destruction reports the
  // failure.
  got.clear();
  { Responder dropped([&](bool ok, base::Json v) { got.emplace_back(ok, std::move(v)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
}

TEST(AccessList, patterns_match_exact_prefix_and_all_with_deny_winning) {
  // "bar_rect" matches the allowed "bar_*" too, so only the deny list can refuse it.
  AccessList list{{"bar_*", "settings_get", "x"}, {"bar_rect"}};
  EXPECT_TRUE(list.permits("bar_action"));
  EXPECT_TRUE(list.permits("settings_get"));
  EXPECT_FALSE(list.permits("settings_getx"));
  EXPECT_FALSE(list.permits("bar_rect"));
  EXPECT_FALSE(list.permits("xy"));
  EXPECT_TRUE((AccessList{{"*"}, {}}.permits("anything")));
  EXPECT_FALSE(AccessList{}.permits("anything"));
}

}  // namespace
}  // namespace webshell
