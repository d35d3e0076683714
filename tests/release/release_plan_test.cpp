#include <gtest/gtest.h>

#include "cli/release_cli.h"

namespace varlo::cli {
namespace {

constexpr UnitVersion kOld = {1, 0, 0, 0, 0, 0};
constexpr UnitVersion kNew = {1, 2, 3, 4, 5, 6};

// A release of the given units, every one at kNew.
ReleaseCheck CheckOf(std::initializer_list<std::size_t> targets) {
  ReleaseCheck check;
  for (std::size_t target : targets) {
    ReleaseImage image;
    image.target = target;
    image.version = kNew;
    check.release.images.push_back(image);
  }
  for (const ReleaseImage& image : check.release.images) {
    ReleaseUnitCheck unit;
    unit.image = &image;
    check.units.push_back(std::move(unit));
  }
  return check;
}

struct PlanCase {
  const char* name;
  std::optional<UnitVersion> current;
  bool force;
  PlanAction expected;
};

class ReleasePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReleasePlan, UpgradesWhatDiffersAndLeavesWhatIsCurrentUnlessForced) {
  const PlanCase& c = GetParam();
  DeviceInventory inventory;
  inventory.units[2].version = c.current;
  const std::vector<PlannedUnit> plan = PlanRelease(CheckOf({2}), inventory, c.force);
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0].action, c.expected);
  EXPECT_EQ(plan[0].current, c.current);
  EXPECT_EQ(plan[0].release, kNew);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleasePlan,
    ::testing::Values(PlanCase{"Current", kNew, false, PlanAction::AlreadyCurrent},
                      PlanCase{"Older", kOld, false, PlanAction::Upgrade},
                      PlanCase{"NoApplication", kNoApplicationVersion, false, PlanAction::Upgrade},
                      // A unit that did not say its version cannot be taken as current.
                      PlanCase{"NoAnswer", std::nullopt, false, PlanAction::Upgrade},
                      PlanCase{"CurrentForced", kNew, true, PlanAction::Upgrade},
                      // The first byte weighs most: 02.00… is later than 01.ff….
                      PlanCase{"Later", UnitVersion{2, 0, 0, 0, 0, 0}, false, PlanAction::Downgrade},
                      PlanCase{"LaterInTheLastByte", UnitVersion{1, 2, 3, 4, 5, 7}, false, PlanAction::Downgrade},
                      PlanCase{"EarlierInTheLastByte", UnitVersion{1, 2, 3, 4, 5, 5}, false, PlanAction::Upgrade},
                      // --force upgrades what is current; it does not allow going back.
                      PlanCase{"LaterForced", UnitVersion{1, 3, 0, 0, 0, 0}, true, PlanAction::Downgrade}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReleasePlanOrder, TheUnitsBehindThePanelComeFirstAndThePanelLast) {
  const std::vector<PlannedUnit> plan = PlanRelease(CheckOf({0, 1, 2, 3}), DeviceInventory{}, false);
  std::vector<std::size_t> order;
  for (const PlannedUnit& unit : plan) order.push_back(unit.target);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 3, 0}));
  // Units the release does not hold are not planned at all.
  EXPECT_EQ(PlanRelease(CheckOf({3}), DeviceInventory{}, true).size(), 1U);
}

}  // namespace
}  // namespace varlo::cli
