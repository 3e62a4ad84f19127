// A case that needs what the machine lacks skips, except on a CI machine,
// where it fails: CI must not pass without the cases that touch a card.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"

namespace e2e {
namespace {

// Run only by the case below, in a child: a need that is never met. Cases
// named *Probe are left out of the test list (cmake/test_labels.cmake).
TEST(MachineNeedsProbe, NeverMet) { E2E_MACHINE_LACKS() << "the probe's need, never met"; }

TEST(MachineNeeds, SkipElsewhereAndFailOnACiMachine) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Row {
    const char* environment;
    int status;
    const char* verdict;
  };
  for (const Row& row : {Row{"", 0, "[  SKIPPED ] MachineNeedsProbe.NeverMet"},
                         Row{"CI=false", 0, "[  SKIPPED ] MachineNeedsProbe.NeverMet"},
                         Row{"CI=true", 1, "[  FAILED  ] MachineNeedsProbe.NeverMet"}}) {
    SCOPED_TRACE(std::string("environment: ") + (*row.environment != '\0' ? row.environment : "no CI"));
    const Output run = Shell("env -u CI " + std::string(row.environment) + " " + Quote(self) +
                             " --gtest_filter=MachineNeedsProbe.NeverMet");
    EXPECT_EQ(run.status, row.status) << run.out;
    EXPECT_NE(run.out.find(row.verdict), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the probe's need, never met"), std::string::npos) << "the reason is shown\n" << run.out;
  }
}

}  // namespace
}  // namespace e2e
