// Which drives the drive list offers and the command line accepts.
#include "card/drive_rules.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace tessarin::test {
namespace {

using Disks = std::map<char, std::vector<std::uint32_t>>;

TEST(IsCardDriveCandidate, LeavesOutEveryVolumeOfTheSystemsDisk) {
  const struct {
    const char* name;
    char letter;
    Disks disks;
    bool offered;
  } cases[] = {
      {"removable, disks unknown", 'E', {}, true},
      {"fixed, disks unknown: the letters alone decide", 'F', {}, true},
      {"removable on a disk of its own", 'E', {{'C', {0}}, {'E', {2}}}, true},
      {"fixed on a disk of its own (a CompactFlash card)", 'F', {{'C', {0}}, {'F', {1}}}, true},
      {"second partition of the system's disk", 'F', {{'C', {0}}, {'F', {0}}}, false},
      {"volume spanning the system's disk", 'F', {{'C', {0}}, {'F', {3, 0}}}, false},
      {"system volume spanning the drive's disk", 'F', {{'C', {1, 4}}, {'F', {4}}}, false},
      {"system's disks unknown", 'F', {{'F', {0}}}, true},
      {"the drive's disks unknown", 'F', {{'C', {0}}}, true},
      {"C: on a disk of its own", 'C', {{'C', {5}}}, false},
      {"a CD-ROM drive", 'D', {{'C', {0}}, {'D', {3}}}, false},
      {"no drive", 'G', {}, false},
      {"not a letter", '1', {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeSystem system(journal);
    system.driveTypes['F'] = DriveType::Fixed;
    system.disks = c.disks;
    EXPECT_EQ(IsCardDriveCandidate(c.letter, system), c.offered);
    EXPECT_EQ(IsCardDriveCandidate(static_cast<char>(c.letter | 0x20), system), c.offered) << "lower case";
  }
}

TEST(IsCardDriveCandidate, TheSystemDirectorysDriveCountsNotC) {
  Journal journal;
  FakeSystem system(journal);
  system.systemDrive = 'F';
  system.driveTypes['F'] = DriveType::Fixed;
  system.driveTypes['G'] = DriveType::Fixed;
  system.disks = {{'C', {0}}, {'F', {1}}, {'G', {1}}, {'E', {0}}};
  EXPECT_FALSE(IsCardDriveCandidate('F', system));
  EXPECT_FALSE(IsCardDriveCandidate('G', system)) << "on the system directory's disk";
  EXPECT_TRUE(IsCardDriveCandidate('E', system)) << "shares a disk with C: only";
}

}  // namespace
}  // namespace tessarin::test
