// Which phase the progress line names for a step of the sequence, and which
// page it says is being written.
#include <gtest/gtest.h>

#include <ostream>

#include "upgrade/upgrade_phase.h"

namespace varlo {
namespace {

struct PhaseCase {
  int target;
  int step;
  std::uint32_t position;
  const char* keyword;
  const char* text;
};

void PrintTo(const PhaseCase& c, std::ostream* os) {
  *os << "target " << c.target << " step " << c.step << " position " << c.position;
}

class UpgradePhaseTable : public ::testing::TestWithParam<PhaseCase> {};

// A run of 9 pages: the sequence's positions are page + 2, the panel's page + 1.
TEST_P(UpgradePhaseTable, NamesThePhaseAndThePage) {
  const PhaseCase& c = GetParam();
  const PhaseAt at = UpgradePhaseAt(c.target, PhaseOfStep(static_cast<Step>(c.step)), c.position, 9);
  EXPECT_STREQ(PhaseKeyword(at.phase), c.keyword);
  EXPECT_EQ(PhaseText(at), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpgradePhaseTable,
    ::testing::Values(PhaseCase{1, 0, 2, "command-mode", "command mode"},
                      PhaseCase{2, 3, 2, "versions", "reading versions"},
                      PhaseCase{3, 5, 2, "boot-loader", "boot loader"},
                      PhaseCase{1, 6, 2, "boot-loader", "boot loader"},
                      PhaseCase{1, 7, 2, "erase", "erase"},
                      PhaseCase{1, 8, 2, "write", "writing page 1 of 9"},
                      PhaseCase{1, 9, 2, "write", "writing page 1 of 9"},
                      PhaseCase{1, 10, 6, "write", "writing page 5 of 9"},
                      PhaseCase{1, 11, 10, "write", "writing page 9 of 9"},
                      // After the last page the position stays at the end.
                      PhaseCase{1, 12, 11, "flash-check", "flash check"},
                      PhaseCase{1, 13, 11, "restart", "restart"},
                      PhaseCase{1, 13, 14, "restart", "restart"},
                      // The panel's transfer: pages only, whatever the step says.
                      PhaseCase{0, 0, 1, "write", "writing page 1 of 9"},
                      PhaseCase{0, 0, 9, "write", "writing page 9 of 9"},
                      PhaseCase{0, 0, 0, "write", "writing page 1 of 9"}));

}  // namespace
}  // namespace varlo
