#include "restore/unattended_restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fakes.h"
#include "install/project_folder.h"

namespace tessarin::test {
namespace {

TEST(FindUnattendedDrive, FindsTheFirstOptionInAnyCase) {
  struct {
    const char* args;
    std::optional<std::string> drive;
  } cases[] = {
      {"", std::nullopt},
      {"/quiet", std::nullopt},
      {"/DRIVE", std::nullopt},
      {"/DRIVE:E", "[-E-]"},
      {"/drive:f", "[-F-]"},
      {"/DrIvE:g extra", "[-G-]"},
      {"x/DRIVE:e /DRIVE:g", "[-E-]"},  // need not start a word;
                                        // the first counts
      {"/DRIVE:", "[--]"},
      {"/DRIVE: E", "[- -]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindUnattendedDrive(c.args), c.drive) << c.args;
}

TEST(FindQuietOption, IsAWordOfItsOwnInAnyCase) {
  const struct {
    const char* args;
    bool quiet;
  } cases[] = {
      {"", false},      {"/DRIVE:E", false}, {"/DRIVE:E /QUIET", true}, {"/quiet /drive:e", true},
      {"/Quiet", true}, {"/QUIETLY", false}, {"x/QUIET", false},        {"/DRIVE:E\t/QUIET\t", true},
      {"/QUIE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FindQuietOption(c.args), c.quiet) << c.args;
}

// Drive E of a removable reader, a card with a project folder, and every
// check before the first write answered in favour of the restore.
struct Unattended : World {
  Unattended() {
    ctx.preflight = &preflight;
    installer.filesWritten = {"E:\\BLDR"};
    profile.SetFile(kDefinitionsPath, DefinitionsText({kOneGigabyteCard}, "\n"));
    files.AddFile("E:\\Project\\main.prj", 5);
    files.AddFile("E:\\Project\\screens\\s1.bmp", 40000);
    journal.clear();
  }
  bool Saw(const std::string& message) const {
    const std::vector<std::string> m = Messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
};

const char* const kCardChanges[] = {"open", "acquire", "format", "mkdir", "copy", "write", "install", "delete"};

TEST(RunUnattendedRestore, KeepsTheProjectFolderAsTheDialogDoes) {
  Unattended w;
  const Sector mbr = w.card.Mbr();
  EXPECT_EQ(RunUnattendedRestore(w.ctx, "[-E-]"), RestoreResult::Completed);
  EXPECT_EQ(w.ctx.m_strDrive, "[-E-]");
  for (const auto& box : w.ui.boxes) ADD_FAILURE() << "box: " << box.text;
  for (const char* p : {"busy", "idle", "exchange", "animation start"}) EXPECT_TRUE(w.JournalOf(p).empty()) << p;

  // Saved before the card is formatted, bound to it by its mark, put back
  // after the installer, and the copy gone once it is on the card.
  const auto at = [&](const std::string& prefix) {
    return std::find_if(w.journal.begin(), w.journal.end(),
                        [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_LT(at("copy E:\\Project -> C:\\Temp\\QV1\\Project"), at("format"));
  EXPECT_LT(at("format"), at("install"));
  EXPECT_LT(at("install"), at("copy C:\\Temp\\QV1\\Project -> E:\\Project"));
  EXPECT_NE(w.card.Mbr(), mbr) << "the card carries the mark of its copy";
  EXPECT_EQ(w.files.Get("E:\\Project\\screens\\s1.bmp").value_or(FakeFiles::Node{}).size, 40000u);
  EXPECT_FALSE(w.files.Get("C:\\Temp\\QV1"));
  EXPECT_TRUE(g_strSavedProjectFolder.empty());
  EXPECT_EQ(w.installer.commands.at(0).commandLine, "wincesys.exe -y -oE:\\");
  EXPECT_TRUE(w.Saw("::Info:: System restored to FLASH successfully."));
}

// Nobody is there to answer: everything the dialog checks before its
// question, and what the operator would decide there, stops the run before
// the card is touched.
TEST(RunUnattendedRestore, RefusesBeforeTheFirstWrite) {
  const struct {
    const char* drive;
    std::function<void(Unattended&)> setup;
    RestoreResult result;
    std::string box;
  } cases[] = {
      {"[--]", nullptr, RestoreResult::NoDrive, "You must specify a destination drive."},
      {"[-1-]", nullptr, RestoreResult::NoDrive, "You must specify a destination drive."},
      {"[-C-]", nullptr, RestoreResult::Refused, "Drive C: cannot be restored."},
      {"[-D-]", nullptr, RestoreResult::Refused, "Drive D: cannot be restored."},  // a CD-ROM drive
      {"[-E-]", [](Unattended& w) { w.system.systemDrive = 'E'; }, RestoreResult::Refused,
       "Drive E: cannot be restored."},
      {"[-N-]", [](Unattended& w) { w.system.driveTypes['N'] = DriveType::Remote; }, RestoreResult::Refused,
       "Drive N: cannot be restored."},
      {"[-R-]", [](Unattended& w) { w.system.driveTypes['R'] = DriveType::RamDisk; }, RestoreResult::Refused,
       "Drive R: cannot be restored."},
      {"[-Q-]", nullptr, RestoreResult::Refused, "Drive Q: cannot be restored."},  // no root directory
      // a second volume of the disk the system stands on
      {"[-E-]",
       [](Unattended& w) {
         w.system.disks = {{'C', {0}}, {'E', {0}}};
       },
       RestoreResult::Refused, "Drive E: cannot be restored."},
      {"[-E-]", [](Unattended& w) { w.device.writable = false; }, RestoreResult::Refused,
       "The SD CARD in drive E: is write-protected."},
      {"[-E-]", [](Unattended& w) { w.files.unreadable = {"E:\\"}; }, RestoreResult::Refused,
       "The files on the SD CARD in drive E: cannot be read,\nso its Project Folder cannot be saved.\n\nThe drive "
       "has not been changed."},
      {"[-E-]", [](Unattended& w) { w.preflight.volumeBytes = std::uint64_t{5} << 30; }, RestoreResult::Refused,
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive E: holds 5120 MB."},
      {"[-E-]", [](Unattended& w) { w.preflight.archive.present = false; }, RestoreResult::Refused,
       "The installer archive wincesys.exe cannot be installed: it is not there"},
      {"[-E-]", [](Unattended& w) { w.preflight.formatter = false; }, RestoreResult::Refused, "FORMAT cannot be found"},
      {"[-E-]",
       [](Unattended& w) {
         w.preflight.root = {{"Project", "", true}, {"project", "", true}};
       },
       RestoreResult::Refused,
       "The Project Folder on drive E: cannot be saved: the card's root holds 2 entries that each answer to the name "
       "Project"},
      {"[-E-]", [](Unattended& w) { w.preflight.root.reset(); }, RestoreResult::Refused,
       "The Project Folder on drive E: cannot be saved: the card's root folder cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drive) + " " + c.box);
    Unattended w;
    if (c.setup) c.setup(w);
    const auto sectors = w.card.sectors;
    const auto files = w.files.nodes;
    EXPECT_EQ(RunUnattendedRestore(w.ctx, c.drive), c.result);
    ASSERT_EQ(w.ui.boxes.size(), 1u);
    EXPECT_EQ(w.ui.boxes[0].text.substr(0, c.box.size()), c.box) << w.ui.boxes[0].text;
    EXPECT_EQ(w.ui.boxes[0].flags, 0x30u);
    for (const char* what : kCardChanges) EXPECT_TRUE(w.JournalOf(what).empty()) << what;
    EXPECT_EQ(w.card.sectors, sectors);
    EXPECT_EQ(w.files.nodes, files);
  }
}

// FORMAT that fails or is missing when it is started: the boot records are
// not written over the old volume, and the project waits, named.
TEST(RunUnattendedRestore, AFailedFormatStopsBeforeTheBootRecordsAndTheProjectWaits) {
  Unattended w;
  w.format.succeeds = false;
  const Sector mbr = w.card.Mbr();
  const Sector boot = w.card.VolumeBoot();
  EXPECT_EQ(RunUnattendedRestore(w.ctx, "[-E-]"), RestoreResult::Failed);
  ASSERT_EQ(w.ui.boxes.size(), 1u);
  EXPECT_EQ(w.ui.boxes[0].text, "Failed to Format the Drive.");
  EXPECT_TRUE(w.installer.commands.empty());
  // Only the mark (the disk signature) that binds the saved copy to the card.
  EXPECT_TRUE(std::equal(mbr.begin(), mbr.begin() + kMbrDiskSignature, w.card.Mbr().begin()));
  EXPECT_TRUE(std::equal(mbr.begin() + kMbrDiskSignature + 4, mbr.end(), w.card.Mbr().begin() + kMbrDiskSignature + 4));
  EXPECT_EQ(w.card.VolumeBoot(), boot);
  EXPECT_EQ(w.files.Get("C:\\Temp\\QV1\\Project\\screens\\s1.bmp").value_or(FakeFiles::Node{}).size, 40000u);
  EXPECT_EQ(w.Messages().back(), "::Warning:: The Project Folder is saved in C:\\Temp\\QV1\\Project");
}

TEST(RunUnattendedRestore, StopsAtAFailedStep) {
  struct Case {
    const char* name;
    std::function<void(Unattended&)> setup;
    bool installs;
    bool projectWaits;  // false: still on the card, never formatted
  } cases[] = {
      {"acquisition", [](Unattended& w) { w.device.volumeOpens = false; }, false, false},
      // The first write to the disk is the mark that binds the copy.
      {"master boot record", [](Unattended& w) { w.device.failing.insert("write-disk"); }, false, false},
      {"boot sector", [](Unattended& w) { w.format.shape.media = 0xF0; }, false, true},
      {"firmware", [](Unattended& w) { w.installer.outcome.exitCode = 2; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unattended w;
    c.setup(w);
    EXPECT_EQ(RunUnattendedRestore(w.ctx, "[-E-]"), RestoreResult::Failed);
    EXPECT_EQ(w.installer.commands.size(), c.installs ? 1u : 0u);
    EXPECT_FALSE(w.ui.boxes.empty());
    if (c.projectWaits) {
      EXPECT_EQ(w.device.openHandles, 0);
      EXPECT_EQ(w.Messages().back(), "::Warning:: The Project Folder is saved in C:\\Temp\\QV1\\Project");
    } else {
      EXPECT_TRUE(w.JournalOf("format").empty());
      EXPECT_TRUE(w.files.Get("E:\\Project\\main.prj"));
    }
  }
}

TEST(RunUnattendedRestore, AcceptsFixedDrivesOtherThanTheSystemOnes) {
  Unattended w;
  w.system.driveTypes['F'] = DriveType::Fixed;
  w.device.volumeLetter = 'F';
  w.files.AddFile("F:\\Project\\f.prj", 7);
  EXPECT_EQ(RunUnattendedRestore(w.ctx, "[-F-]"), RestoreResult::Completed);
  EXPECT_TRUE(w.files.Get("F:\\Project\\f.prj"));
}

// A service script's run: no box ever waits for a hand, the boxes' texts
// are in the log, and the outcome is what it would be with boxes.
TEST(RunUnattendedRestore, QuietShowsNoBox) {
  const struct {
    const char* name;
    std::function<void(Unattended&)> setup;
    RestoreResult result;
    std::string logged;
  } cases[] = {
      {"refused", [](Unattended& w) { w.preflight.formatter = false; }, RestoreResult::Refused,
       "::Warning:: Message (answered OK without showing it): FORMAT cannot be found"},
      {"failed", [](Unattended& w) { w.format.succeeds = false; }, RestoreResult::Failed,
       "::Warning:: Message (answered OK without showing it): Failed to Format the Drive."},
      {"restored", nullptr, RestoreResult::Completed, "::Info:: System restored to FLASH successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unattended w;
    if (c.setup) c.setup(w);
    w.ctx.log.SetQuiet(true);
    w.cardLog.SetQuiet(true);
    EXPECT_EQ(RunUnattendedRestore(w.ctx, "[-E-]"), c.result);
    EXPECT_TRUE(w.ui.boxes.empty());
    const auto m = w.Messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(c.logged, 0) == 0; }))
        << c.logged;
  }
}

}  // namespace
}  // namespace tessarin::test
