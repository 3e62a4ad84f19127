#include "install/firmware.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace tessarin::test {
namespace {

TEST(InstallerCommandFor, EachKindRunsItsArchiveAgainstTheCardRoot) {
  using Names = std::vector<std::string>;
  struct {
    SystemKind kind;
    char letter;
    const char* archive;
    const char* commandLine;
    Names firstFiles;
  } cases[] = {
      {SystemKind::RomDos, 'E', "romdossys.exe", "romdossys.exe -auto E:\\", {"IBMBIO.COM", "IBMDOS.COM"}},
      {SystemKind::Dos, 'E', "dossys.exe", "dossys.exe -auto E:\\", {"io.sys", "msdos.sys", "drvspace.bin"}},
      {SystemKind::WinCE, 'e', "wincesys.exe", "wincesys.exe -y -oe:\\", {"BLDR"}},  // the letter as given
      {static_cast<SystemKind>(0), 'F', "dossys.exe", "dossys.exe -auto F:\\", {}},
      {static_cast<SystemKind>(4), 'F', "dossys.exe", "dossys.exe -auto F:\\", {}},
  };
  for (const auto& c : cases) {
    const InstallerCommand cmd = InstallerCommandFor(c.kind, c.letter, '\\');
    EXPECT_EQ(cmd.archive, c.archive);
    EXPECT_EQ(cmd.commandLine, c.commandLine);
    EXPECT_EQ(cmd.driveLetter, c.letter);
    EXPECT_EQ(cmd.firstFiles, c.firstFiles);
  }
}

TEST(InstallFirmware, MarksTheSystemFilesOfTheKindInOrder) {
  struct {
    SystemKind kind;
    std::vector<std::string> files;
  } cases[] = {
      {SystemKind::RomDos, {"e:\\IBMBIO.COM", "e:\\IBMDOS.COM"}},
      {SystemKind::Dos, {"e:\\io.sys", "e:\\msdos.sys", "e:\\drvspace.bin"}},
      {SystemKind::WinCE, {"e:\\BLDR"}},
  };
  for (const auto& c : cases) {
    World w;
    w.SetKind(c.kind);
    w.installer.filesWritten = c.files;
    w.installer.filesWritten.push_back("e:\\other.dat");
    EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), 0);
    std::vector<std::string> marked;
    for (const std::string& e : w.JournalOf("attrib ")) marked.push_back(e.substr(7));
    EXPECT_EQ(marked, c.files);
    for (const std::string& f : c.files) EXPECT_EQ(w.files.Get(f)->attributes, 0x27u) << f;
    EXPECT_EQ(w.files.Get("e:\\other.dat")->attributes, 0u);
    EXPECT_TRUE(w.ui.boxes.empty());
  }
}

TEST(InstallFirmware, UnknownKindMarksNothing) {
  World w;
  g_nSystemKind = static_cast<SystemKind>(7);
  EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), 0);
  EXPECT_EQ(w.installer.commands.at(0).commandLine, "dossys.exe -auto e:\\");
  EXPECT_TRUE(w.JournalOf("attrib").empty());
}

TEST(InstallFirmware, MissingSystemFilesPassWithoutAWord) {
  World w;
  w.SetKind(SystemKind::Dos);
  w.installer.filesWritten = {"e:\\io.sys"};
  EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), 0);
  EXPECT_EQ(w.JournalOf("attrib").size(), 3u);
  EXPECT_TRUE(w.ui.boxes.empty());
}

TEST(InstallFirmware, ACardThatDoesNotGiveBackTheInstallationFailsTheStep) {
  for (const bool proves : {true, false}) {
    SCOPED_TRACE(proves);
    World w;
    w.SetKind(SystemKind::RomDos);
    w.installer.filesWritten = {"e:\\IBMBIO.COM", "e:\\IBMDOS.COM"};
    w.installer.proves = proves;
    EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), proves ? 0 : -1);
    // Proven after the marking, with the system files and their marks.
    const Journal proofs = w.JournalOf("prove");
    ASSERT_EQ(proofs, Journal{"prove e:\\IBMBIO.COM e:\\IBMDOS.COM 39"});
    EXPECT_LT(std::find(w.journal.begin(), w.journal.end(), "attrib e:\\IBMDOS.COM") - w.journal.begin(),
              std::find(w.journal.begin(), w.journal.end(), proofs[0]) - w.journal.begin());
    EXPECT_EQ(w.BoxTexts(), proves ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Error returned from WinZip while decompressing files."});
    // A card that failed its proof is not read for the boot file.
    EXPECT_EQ(w.JournalOf("open").empty(), !proves);
  }
}

// A mark the card does not keep fails the step before the proof, naming
// the file in the log and the box; a file the archive did not bring is
// still passed over.
TEST(InstallFirmware, AMarkThatDoesNotTakeFailsTheStepNamingTheFile) {
  const std::string heading = "The system files on the drive did not take their marks:\n\n";
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::string finding;  // none: it passes
  } cases[] = {
      {"marks kept", nullptr, ""},
      {"only the archive bit kept", [](World& w) { w.files.marksIgnored["e:\\ibmdos.com"] = 0x20; },
       "e:\\IBMDOS.COM: marked read-only, hidden, system and archive, but it reads back as archive"},
      {"no mark kept", [](World& w) { w.files.marksIgnored["e:\\ibmbio.com"] = 0x00; },
       "e:\\IBMBIO.COM: marked read-only, hidden, system and archive, but it reads back as no mark"},
      // Bits beyond the four marks (a folder, a device) do not count.
      {"other bits", [](World& w) { w.files.marksIgnored["e:\\ibmbio.com"] = 0x827; }, ""},
      {"the mark refused",
       [](World& w) {
         w.faults.op = "attrib";
         w.faults.nth = 2;
       },
       "e:\\IBMDOS.COM: could not be marked read-only, hidden, system and archive"},
      {"the mark refused, the card unreadable",
       [](World& w) {
         w.faults.op = "attrib";
         w.faults.nth = 1;
         w.files.unreadable = {"e:\\"};
       },
       "e:\\IBMBIO.COM: cannot be read to be marked read-only, hidden, system and archive"},
      {"marks not read back",
       [](World& w) {
         w.faults.op = "attributes";
         w.faults.nth = 1;
       },
       "e:\\IBMBIO.COM: its marks cannot be read back"},
      {"a system file not brought", [](World& w) { w.installer.filesWritten.pop_back(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.SetKind(SystemKind::RomDos);
    w.installer.filesWritten = {"e:\\IBMBIO.COM", "e:\\IBMDOS.COM"};
    if (c.setup) c.setup(w);
    const int result = InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]");
    if (c.finding.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(w.ui.boxes.empty());
      continue;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(w.BoxTexts(), std::vector<std::string>{heading + c.finding});
    const std::vector<std::string> messages = w.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "::Error:: The system files on the drive did not take their marks: " + c.finding),
              messages.end());
    // A card whose marks did not take is not taken for installed.
    EXPECT_TRUE(w.JournalOf("prove").empty());
  }
}

// What the proof finds is named: in the log every entry, in the box the
// first few.
TEST(InstallFirmware, TheProofsFindingsAreNamed) {
  const std::string heading = "The drive does not give back what was installed on it:";
  std::vector<std::string> many;
  for (int i = 0; i < 7; ++i) many.push_back("F" + std::to_string(i) + ".TXT: missing on the card");
  struct {
    std::vector<std::string> problems;
    std::string box;
  } cases[] = {
      {{"NK.BIN: its contents differ from what was written"},
       heading + "\n\nNK.BIN: its contents differ from what was written"},
      {many, heading + "\n\nF0.TXT: missing on the card\nF1.TXT: missing on the card\nF2.TXT: missing on the "
                       "card\nF3.TXT: missing on the card\nF4.TXT: missing on the card\n... and 2 more, named in "
                       "the log."},
  };
  for (const auto& c : cases) {
    World w;
    w.installer.filesWritten = {"e:\\BLDR", "e:\\NK.BIN"};
    w.installer.proves = false;
    w.installer.proofProblems = c.problems;
    EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), -1);
    EXPECT_EQ(w.BoxTexts(), std::vector<std::string>{c.box});
    const std::vector<std::string> messages = w.Messages();
    for (const std::string& p : c.problems)
      EXPECT_NE(std::find(messages.begin(), messages.end(), "::Error:: " + heading + " " + p), messages.end()) << p;
  }
}

TEST(InstallFirmware, FailsWhenTheBootSectorWouldNotFindItsFile) {
  const std::string notFound =
      "The system will not start from this SD CARD.\n\nThe boot sector looks for the following file among the "
      "first\nentries of the root folder only, and it is not there:\n\n";
  const std::string scattered =
      "The system will not start from this SD CARD.\n\nThe boot sector reads the following file in one piece, "
      "but it\nis stored in scattered parts:\n\n";
  std::vector<RootEntry> twentyFirst;
  for (int i = 0; i < 20; ++i) twentyFirst.push_back({"F" + std::to_string(i) + ".TXT", 10, 0x20, {}});
  twentyFirst.push_back({"BLDR", 40'000, 0x27, {}});
  struct Case {
    const char* name;
    SystemKind kind;
    std::optional<std::vector<RootEntry>> root;
    std::function<void(World&)> setup;
    std::string box;  // none: it passes
  } cases[] = {
      {"BLDR after 20 other files", SystemKind::WinCE, twentyFirst, nullptr, notFound + "BLDR"},
      {"BLDR scattered", SystemKind::WinCE, std::vector<RootEntry>{{"BLDR", 40'000, 0x27, {5, 6, 9, 10, 11, 12}}},
       nullptr, scattered + "BLDR"},
      // Where the archive brought no BLDR there is nothing to start.
      {"no BLDR", SystemKind::WinCE, std::vector<RootEntry>{{"NK.BIN", 10, 0x20, {}}}, nullptr, notFound + "BLDR"},
      {"no IBMBIO.COM", SystemKind::RomDos, std::vector<RootEntry>{}, nullptr, notFound + "IBMBIO.COM"},
      {"root folder unreadable", SystemKind::WinCE, std::nullopt,
       [](World& w) {
         w.faults.op = "read-volume";
         w.faults.nth = 2;
       },
       "Cannot open or read destination drive."},
      {"volume does not open", SystemKind::WinCE, std::nullopt, [](World& w) { w.device.volumeOpens = false; },
       "Cannot open or read destination drive."},
      {"BLDR first", SystemKind::WinCE, std::nullopt, nullptr, ""},
      {"DOS: sector 12 is started, no file", SystemKind::Dos, std::vector<RootEntry>{}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.SetKind(c.kind);
    w.installer.filesWritten = {"e:\\" + SystemFilesFor(c.kind, 'e', '\\').front().substr(3), "e:\\NK.BIN"};
    w.installer.rootFolder = c.root;
    if (c.setup) c.setup(w);
    EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"),
              c.box.empty() ? 0 : -1);
    EXPECT_EQ(w.BoxTexts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    if (!c.box.empty()) {
      EXPECT_EQ(w.ui.boxes[0].flags, 0x30u);
    }
    // The files are marked all the same; the card is not held afterwards.
    EXPECT_EQ(w.files.Get(w.installer.filesWritten[0])->attributes, 0x27u);
    EXPECT_EQ(w.device.openHandles, 0);
    EXPECT_EQ(w.device.liveBuffers, 0);
  }
}

TEST(InstallFirmware, FailuresAreReportedAndMarkNothing) {
  struct {
    const char* name;
    InstallerOutcome outcome;
    std::string box;
    bool stopsAnimation;
  } cases[] = {
      {"exit code 1", {true, {}, 1}, "Error returned from WinZip while decompressing files.", false},
      {"exit code 259", {true, {}, 259}, "Error returned from WinZip while decompressing files.", false},
      // The box names the archive that could not be started.
      {"not started",
       {false, Failure::Win32(FailureKind::NotFound, 2), 0},
       "Error 2\n\nThe system has no description of this error.\n\nThe installer archive wincesys.exe could not be "
       "started.",
       true},
      {"not started, no code",
       {false, {}, 0},
       "Error 13\n\nThe system has no description of this error.\n\nThe installer archive wincesys.exe could not be "
       "started.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.ui.StartProgressAnimation();
    w.installer.outcome = c.outcome;
    w.installer.filesWritten = {"e:\\BLDR"};
    EXPECT_EQ(InstallFirmware(w.installer, w.files, w.handleCard, w.ctx.log, g_nSystemKind, "[-e-]"), -1);
    EXPECT_EQ(w.BoxTexts(), std::vector<std::string>{c.box});
    EXPECT_EQ(w.ui.boxes[0].flags, 0x30u);
    EXPECT_EQ(w.ui.animating, !c.stopsAnimation);
    EXPECT_TRUE(w.JournalOf("attrib").empty());
    if (!c.outcome.started) {
      EXPECT_EQ(w.Messages(), std::vector<std::string>{"::Error:: The installer archive wincesys.exe could not be "
                                                       "started."});
    }
  }
}

}  // namespace
}  // namespace tessarin::test
