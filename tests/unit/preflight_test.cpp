// The checks before the first write: every refusal comes before the
// question, shows its text, names what it refers to and leaves the card,
// its project folder and the temporary folder as they were.
#include "restore/preflight.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes.h"
#include "restore/restore_sequence.h"

namespace tessarin::test {
namespace {

// A removable card in drive e: with a project folder, and every answer of
// the platform in favour of the restore.
struct Checked : World {
  Checked() {
    ctx.preflight = &preflight;
    installer.filesWritten = {"e:\\BLDR"};
    profile.SetFile(kDefinitionsPath, DefinitionsText({kOneGigabyteCard}, "\n"));
    files.AddFile("e:\\Project\\main.prj", 1200);
    files.AddFile("e:\\Project\\screens\\s1.bmp", 40000);
    journal.clear();
  }
};

const char* const kCardChanges[] = {"open", "acquire", "format", "mkdir", "copy", "write", "install", "delete"};

TEST(Preflight, RefusesBeforeTheQuestionAndChangesNothing) {
  const struct {
    const char* name;
    std::function<void(Checked&)> setup;
    std::string box;  // how the box begins
  } cases[] = {
      {"above the size window", [](Checked& w) { w.preflight.volumeBytes = std::uint64_t{5} << 30; },
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive E: holds 5120 MB."},
      {"below the size window", [](Checked& w) { w.preflight.volumeBytes = 50'000'000; },
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive E: holds 47 MB."},
      {"a fixed drive as large as a hard disk, for a kind without a window",
       [](Checked& w) {
         w.SetKind(SystemKind::Dos);
         w.system.driveTypes['E'] = DriveType::Fixed;
         w.preflight.volumeBytes = std::uint64_t{500} << 30;
       },
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive E:, a fixed drive, holds 512000 MB."},
      {"a fixed drive of unknown size",
       [](Checked& w) {
         w.system.driveTypes['E'] = DriveType::Fixed;
         w.preflight.volumeBytes.reset();
       },
       "The size of the fixed drive E: cannot be read, so it cannot be told from a hard disk."},
      {"no installer archive",
       [](Checked& w) {
         w.preflight.archive = ArchiveFacts{};
         w.preflight.archive.path = "C:\\Tessarin\\wincesys.exe";
       },
       "The installer archive wincesys.exe cannot be installed: it is not there (C:\\Tessarin\\wincesys.exe)."},
      {"an archive that is a folder", [](Checked& w) { w.preflight.archive.isFile = false; },
       "The installer archive wincesys.exe cannot be installed: it is not a file"},
      {"an archive that cannot be read", [](Checked& w) { w.preflight.archive.readable = false; },
       "The installer archive wincesys.exe cannot be installed: it cannot be read whole"},
      {"an empty archive", [](Checked& w) { w.preflight.archive.size = 0; },
       "The installer archive wincesys.exe cannot be installed: it is empty"},
      {"an archive that is no program",
       [](Checked& w) { w.preflight.archive.whyNotStartable = "it is not a Windows program"; },
       "The installer archive wincesys.exe cannot be installed: it is not a Windows program"},
      {"no FORMAT", [](Checked& w) { w.preflight.formatter = false; },
       "FORMAT cannot be found (C:\\Windows\\system32\\format.com), so drive E: cannot be formatted."},
      {"write-protected", [](Checked& w) { w.device.writable = false; }, "The SD CARD in drive e: is write-protected."},
      {"a geometry no definition repairs",
       [](Checked& w) {
         w.SetKind(SystemKind::Dos);
         w.preflight.volumeBytes = std::uint64_t{8} << 30;
       },
       "Tessarin only supports disk sizes between 64MB and 4GB.\n\nDrive E: reports 255 heads"},
      {"a geometry to repair without the definition file", [](Checked& w) { w.files.Forget(kDefinitionsPath); },
       "The SD CARD definition file is not present. \n\nDrive E: reports 255 heads"},
      {"a drive the drive list leaves out", [](Checked& w) { w.ui.values.drive = "[-c-]"; },
       "Drive C: cannot be restored."},
      {"a project path longer than the system takes", [](Checked& w) { w.preflight.maxPath = 30; },
       "The Project Folder on drive E: cannot be saved: the path of Project\\main.prj would be 31 characters long"},
      {"no room for the project's copy", [](Checked& w) { w.preflight.freeBytes = 20000; },
       "The Project Folder on drive E: cannot be saved: it needs about 52 KB, and the temporary folder has only 19 KB "
       "free."},
      {"no temporary folder", [](Checked& w) { w.files.tempPath.reset(); },
       "The Project Folder on drive E: cannot be saved: the temporary folder cannot be determined."},
      // Only one of them would be saved, the other formatted away.
      {"two project folders differing in case",
       [](Checked& w) {
         w.preflight.root = {{"BLDR", "", false}, {"Project", "", true}, {"PROJECT", "", true}};
       },
       "The Project Folder on drive E: cannot be saved: the card's root holds 2 entries that each answer to the name "
       "Project: the folder \"Project\" and the folder \"PROJECT\"; only one of them would be saved, and the other "
       "lost when the card is formatted."},
      {"a file beside the project folder",
       [](Checked& w) {
         w.preflight.root = {{"PROJECT", "", false}, {"Project", "", true}};
       },
       "The Project Folder on drive E: cannot be saved: the card's root holds 2 entries that each answer to the name "
       "Project: the file \"PROJECT\" and the folder \"Project\";"},
      {"a folder that answers by its short name",
       [](Checked& w) {
         w.preflight.root = {{"Project", "", true}, {"Project old", "PROJEC~1", true}, {"P\x01", "PROJECT", true}};
       },
       "The Project Folder on drive E: cannot be saved: the card's root holds 2 entries that each answer to the name "
       "Project: the folder \"Project\" and the folder \"P\\x01\" (short name PROJECT);"},
      {"a root that cannot be listed", [](Checked& w) { w.preflight.root.reset(); },
       "The Project Folder on drive E: cannot be saved: the card's root folder cannot be read, so it cannot be told "
       "whether it holds another entry named Project."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked w;
    c.setup(w);
    const auto sectors = w.card.sectors;
    const auto files = w.files.nodes;
    EXPECT_EQ(RestoreWorker(w.ctx), RestoreResult::Refused);
    ASSERT_EQ(w.ui.boxes.size(), 1u) << "no question is asked";
    const std::string& box = w.ui.boxes[0].text;
    EXPECT_EQ(box.substr(0, c.box.size()), c.box) << box;
    EXPECT_NE(box.find("Nothing has been changed."), std::string::npos) << box;
    EXPECT_EQ(w.ui.boxes[0].flags, 0x30u);
    ASSERT_FALSE(w.Messages().empty());
    EXPECT_EQ(w.Messages().back().rfind("::Error:: ", 0), 0u) << w.Messages().back();
    EXPECT_NE(w.Messages().back().find("was not changed."), std::string::npos) << w.Messages().back();
    for (const char* what : kCardChanges) EXPECT_TRUE(w.JournalOf(what).empty()) << what;
    EXPECT_EQ(w.card.sectors, sectors);
    EXPECT_EQ(w.files.nodes, files);
    EXPECT_EQ(w.journal.back(), "idle");
  }
}

TEST(Preflight, LetsTheOperatorDecideWhatItCannotRefuse) {
  const struct {
    const char* name;
    std::function<void(Checked&)> setup;
    std::vector<std::string> notices;
  } cases[] = {
      {"every answer in favour", nullptr, {}},
      {"a removable card of unknown size, checked once formatted",
       [](Checked& w) { w.preflight.volumeBytes.reset(); },
       {"::Warning:: The size of drive E: cannot be read before formatting; it is checked once the drive is "
        "formatted."}},
      {"the window's own bounds", [](Checked& w) { w.preflight.volumeBytes = 60'000'000; }, {}},
      {"a reader whose geometry needs no repair, without the definition file",
       [](Checked& w) {
         w.preflight.heads = 16;
         w.files.Forget(kDefinitionsPath);
       },
       {}},
      {"a fixed CompactFlash card", [](Checked& w) { w.system.driveTypes['E'] = DriveType::Fixed; }, {}},
      {"no room, but nothing to save",
       [](Checked& w) {
         w.preflight.freeBytes = 0;
         w.ui.values.preserveProject = false;
       },
       {}},
      // The operator is asked about it once the card is held.
      {"a project folder that cannot be read", [](Checked& w) { w.files.unreadable = {"e:\\"}; }, {}},
      {"neither the project folder nor the root can be read",
       [](Checked& w) {
         w.files.unreadable = {"e:\\"};
         w.preflight.root.reset();
       },
       {}},
      {"one project folder among names like it",
       [](Checked& w) {
         w.preflight.root = {{"BLDR", "", false},
                             {"Projects", "PROJEC~1", true},
                             {"Project.bak", "PROJEC~1.BAK", false},
                             {"project", "PROJECT", true}};
       },
       {}},
      {"a project folder and a root that cannot be listed, nothing to save",
       [](Checked& w) {
         w.preflight.root.reset();
         w.ui.values.preserveProject = false;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked w;
    if (c.setup) c.setup(w);
    w.ui.answers = {kIdNo};
    const auto sectors = w.card.sectors;
    EXPECT_EQ(RestoreWorker(w.ctx), RestoreResult::Declined);
    ASSERT_EQ(w.ui.boxes.size(), 1u);
    EXPECT_EQ(w.ui.boxes[0].flags, 0x24u) << w.ui.boxes[0].text;
    EXPECT_EQ(w.Messages(), c.notices);
    EXPECT_EQ(w.card.sectors, sectors);
  }
}

TEST(Preflight, AsksForTheArchiveOfTheKindThatIsInstalled) {
  for (const auto& [kind, archive] :
       {std::pair{SystemKind::WinCE, "wincesys.exe"}, std::pair{SystemKind::Dos, "dossys.exe"},
        std::pair{SystemKind::RomDos, "romdossys.exe"}}) {
    Checked w;
    w.SetKind(kind);
    w.ui.answers = {kIdNo};
    RestoreWorker(w.ctx);
    EXPECT_EQ(w.preflight.archivesAsked, std::vector<std::string>{archive});
  }
}

TEST(Preflight, CardSizeByKindAndDriveType) {
  const struct {
    SystemKind kind;
    DriveType type;
    double bytes;
    SizeCheck expected;
  } cases[] = {
      {SystemKind::WinCE, DriveType::Removable, 6.0e7, SizeCheck::Within},
      {SystemKind::WinCE, DriveType::Removable, 4.2e9, SizeCheck::Within},
      {SystemKind::WinCE, DriveType::Removable, 59'999'744, SizeCheck::Outside},
      {SystemKind::WinCE, DriveType::Removable, 4.2e9 + 512, SizeCheck::Outside},
      {SystemKind::Dos, DriveType::Removable, 8e9, SizeCheck::Within},  // no window of its own
      {SystemKind::RomDos, DriveType::Removable, 1e6, SizeCheck::Within},
      {SystemKind::Dos, DriveType::Fixed, 8e9, SizeCheck::Outside},  // a hard disk
      {SystemKind::RomDos, DriveType::Fixed, 1e6, SizeCheck::Outside},
      {SystemKind::Dos, DriveType::Fixed, 2e9, SizeCheck::Within},  // a CompactFlash card
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckCardSize(c.kind, c.type, c.bytes), c.expected)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.type) << " " << c.bytes;
}

TEST(Preflight, ProjectTreeAgainstTheRoomWhereItIsSaved) {
  const std::vector<TreeEntry> tree{{"a", false, 1}, {"d", true, 0}, {"d\\b", false, 4097}};
  EXPECT_EQ(BytesToSave(tree), 4096u * 5);
  SaveRoom room{"C:\\T\\QVFFFF\\Project\\", '\\', 0, std::nullopt};
  const std::size_t longest = room.copyPrefix.size() + 3;  // "d\b"
  const struct {
    const char* name;
    std::size_t maxPath;
    std::optional<std::uint64_t> freeBytes;
    std::vector<TreeEntry> extra;
    std::string why;  // how the reason begins; empty: it can be saved
  } cases[] = {
      {"within every limit", longest, 4096u * 5, {}, ""},
      {"one character too long",
       longest - 1,
       std::nullopt,
       {},
       "the path of Project\\d\\b would be " + std::to_string(longest) + " characters long"},
      {"one byte short", 0, 4096u * 5 - 1, {}, "it needs about 20 KB, and the temporary folder has only 19 KB free"},
      {"free space unknown", 0, std::nullopt, {}, ""},
      {"a name no path may hold", 0, std::nullopt, {{"d\\x\x01y", false, 1}}, "the name d\\x\\x01y cannot be saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TreeEntry> entries = tree;
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    room.maxPath = c.maxPath;
    room.freeBytes = c.freeBytes;
    const std::string why = WhyProjectCannotBeSaved(entries, room);
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
    EXPECT_EQ(why.empty(), c.why.empty()) << why;
  }
}

// Each program words these in its own way; what is wrong, and by how
// much, is told the same to both.
TEST(Preflight, SaveProblemsTellWhatAndByHowMuch) {
  SaveRoom room{"/var/tmp/QVFFFF/Project/", '/', 40, std::nullopt};
  room.maxName = 10;
  const std::size_t prefix = room.copyPrefix.size();  // 24
  const struct {
    const char* path;
    const char* name;
    SaveProblem::Kind kind;
    std::uint64_t size, limit;
  } cases[] = {
      {"a/main.prj", "main.prj", SaveProblem::Kind::None, 0, 0},
      {"a/\x01.txt", "\x01.txt", SaveProblem::Kind::UnsafeName, 0, 0},
      {"a/..", "..", SaveProblem::Kind::UnsafeName, 0, 0},
      {"a/elevenchars", "elevenchars", SaveProblem::Kind::LongName, 11, 10},
      {"a/0123456789", "0123456789", SaveProblem::Kind::None, 0, 0},  // 24 + 12: within 40
      {"abcdefgh/0123456789", "0123456789", SaveProblem::Kind::LongPath, prefix + 19, 40},
      // The name is told before the path it makes too long.
      {"abcdefgh/elevenchars", "elevenchars", SaveProblem::Kind::LongName, 11, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const SaveProblem problem = SaveEntryProblem(c.path, c.name, room);
    EXPECT_EQ(problem.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(problem), c.kind != SaveProblem::Kind::None);
    EXPECT_EQ(problem.why.empty(), c.kind != SaveProblem::Kind::UnsafeName);
    if (c.kind == SaveProblem::Kind::LongName || c.kind == SaveProblem::Kind::LongPath) {
      EXPECT_EQ(problem.size, c.size);
      EXPECT_EQ(problem.limit, c.limit);
    }
  }
  room.maxName = 0;  // no limit of its own
  EXPECT_FALSE(SaveEntryProblem("elevenchars", "elevenchars", room));

  // The copy's size in the folder's own blocks, with what it takes beside
  // the tree.
  const std::vector<TreeEntry> tree{{"a", false, 1}, {"d", true, 0}, {"d/b", false, 1025}, {"e", false, 0}};
  room.blockBytes = 512;
  room.extraBytes = 3000;
  EXPECT_EQ(BytesToSave(tree, room), 3000u + 512 + 512 + 1536 + 0);
  room.freeBytes = 5559;
  const SaveProblem space = SaveSpaceProblem(5560, room);
  EXPECT_EQ(space.kind, SaveProblem::Kind::NoRoom);
  EXPECT_EQ(space.size, 5560u);
  EXPECT_EQ(space.limit, 5559u);
  EXPECT_FALSE(SaveSpaceProblem(5559, room));
  room.freeBytes.reset();
  EXPECT_FALSE(SaveSpaceProblem(std::uint64_t{1} << 40, room));  // cannot be told: the copy's own write tells

  EXPECT_EQ(CopyPrefixIn("/var/tmp", '/'), "/var/tmp/QVFFFF/Project/");
  EXPECT_EQ(CopyPrefixIn("C:\\Temp\\", '\\'), "C:\\Temp\\QVFFFF\\Project\\");
}

// The first fault in the order missing, not a file, unreadable, empty,
// not startable; the words are the platform's.
TEST(Preflight, ArchiveFaultsInTheirOrder) {
  const auto facts = [](bool present, bool isFile, bool readable, std::uint64_t size, const char* why) {
    ArchiveFacts f;
    f.present = present;
    f.isFile = isFile;
    f.readable = readable;
    f.size = size;
    f.whyNotStartable = why;
    return f;
  };
  const struct {
    ArchiveFacts facts;
    ArchiveFault fault;
  } cases[] = {
      {facts(true, true, true, 10, ""), ArchiveFault::None},
      {facts(false, false, false, 0, "x"), ArchiveFault::Missing},
      {facts(true, false, false, 0, "x"), ArchiveFault::NotAFile},
      {facts(true, true, false, 0, "x"), ArchiveFault::Unreadable},
      {facts(true, true, true, 0, "x"), ArchiveFault::Empty},
      {facts(true, true, true, 10, "not a program"), ArchiveFault::NotStartable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveFaultOf(c.facts), c.fault) << static_cast<int>(c.fault);
    EXPECT_EQ(WhyArchiveUnfit(c.facts).empty(), c.fault == ArchiveFault::None);
  }
}

TEST(Preflight, GeometryRepairNeedsADefinitionThatFits) {
  EXPECT_FALSE(NeedsGeometryRepair(std::nullopt));
  EXPECT_FALSE(NeedsGeometryRepair(16u));
  EXPECT_TRUE(NeedsGeometryRepair(17u));
  Checked w;
  EXPECT_EQ(WhyNoCardDefinitionFits(w.ctx.CardDefinitions(), 1.0e9), std::nullopt);
  EXPECT_EQ(WhyNoCardDefinitionFits(w.ctx.CardDefinitions(), 8.0e9), 0u);
  w.files.Forget(kDefinitionsPath);
  const std::optional<unsigned> missing = WhyNoCardDefinitionFits(w.ctx.CardDefinitions(), 1.0e9);
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(*missing, 0u);
}

}  // namespace
}  // namespace tessarin::test
