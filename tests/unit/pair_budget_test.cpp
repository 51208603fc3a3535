// The descriptor budget of forwarded pairs: shares taken, narrowed and given
// back, refusals at the edge, and a full spell reported once.
#include "core/pair_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using velmora::pairBudget;

TEST(PairBudget, SharesComeBackWhenNarrowedOrGone) {
  pairBudget budget(10);
  auto a = budget.take(pairBudget::kSettingUp);
  auto b = budget.take(pairBudget::kSettingUp);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget.take(pairBudget::kSettingUp)) << "12 of 10";
  // A pair that copies keeps only its two connections' worth.
  a->keep(pairBudget::kOpen);
  EXPECT_EQ(budget.held(), 6u);
  auto c = budget.take(pairBudget::kSettingUp);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget.held(), 10u);
  // Keeping more than it holds changes nothing.
  a->keep(pairBudget::kSettingUp);
  EXPECT_EQ(budget.held(), 10u);
  {
    auto moved = std::move(*b);
    b.reset();
    EXPECT_EQ(budget.held(), 10u) << "a moved-from share gives nothing back";
  }
  EXPECT_EQ(budget.held(), 6u);
  a.reset();
  c.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(PairBudget, AFullSpellIsReportedOnce) {
  pairBudget budget(8);
  std::vector<pairBudget::hold> held;
  held.push_back(*budget.take(4));
  held.push_back(*budget.take(4));
  EXPECT_FALSE(budget.take(4));
  EXPECT_TRUE(budget.firstRefusal());
  EXPECT_FALSE(budget.firstRefusal());
  // Room for one pair again is not yet the end of the spell...
  held.pop_back();
  ASSERT_TRUE(budget.take(4));  // taken and given straight back
  EXPECT_FALSE(budget.firstRefusal());
  // ...a quarter of the budget free after a share is taken is.
  held.clear();
  ASSERT_TRUE(budget.take(4));
  EXPECT_TRUE(budget.firstRefusal());
}

TEST(PairBudget, SizedFromTheOpenFileLimit) {
  // Nothing is left for pairs under a limit smaller than what the client
  // keeps for itself.
  EXPECT_EQ(pairBudget::forOpenFileLimit(40, 5), 0u);
  EXPECT_GT(pairBudget::forOpenFileLimit(64, 5), 0u);
  const std::uint64_t at1024 = pairBudget::forOpenFileLimit(1024, 5);
  EXPECT_GT(at1024, 1024u / 4 * 3);
  EXPECT_LT(at1024, 1024u);
  // Most of every further descriptor goes to pairs.
  EXPECT_GT(pairBudget::forOpenFileLimit(2048, 5), at1024 + 1024 / 4 * 3);
  // More event loops keep more aside.
  EXPECT_LT(pairBudget::forOpenFileLimit(1024, 65), at1024);
  // No limit at all still gives a bound.
  EXPECT_GT(pairBudget::forOpenFileLimit(std::nullopt, 5), 0u);
}

}  // namespace
