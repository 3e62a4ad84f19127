// How a restore ends: its exit status, what a box says once the card was
// changed, and the run's record in the log file.
#include "restore/run_outcome.h"

#include <gtest/gtest.h>

#include <functional>

#include "card/run_record.h"
#include "fakes.h"
#include "install/project_folder.h"

namespace tessarin::test {
namespace {

using Lines = std::vector<std::string>;

TEST(ExitStatusOf, TellsTheOutcomeAndNeverThatNothingChangedAfterAWrite) {
  const struct {
    RestoreResult result;
    int unchanged;  // the status while the card was never written and no copy was left
    int copyLeft;   // the card never written, a saved copy of its project left on this PC
    int changed;    // once the card was written
  } cases[] = {
      {RestoreResult::Completed, 0, 0, 0}, {RestoreResult::ProjectNotRestored, 4, 4, 4},
      {RestoreResult::NoDrive, 2, 2, 1},   {RestoreResult::Declined, 3, 3, 1},
      {RestoreResult::Refused, 2, 2, 1},   {RestoreResult::Failed, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    EXPECT_EQ(ExitStatusOf(c.result, false), c.unchanged);
    EXPECT_EQ(ExitStatusOf(c.result, false, true), c.copyLeft);
    EXPECT_EQ(ExitStatusOf(c.result, true), c.changed);
    EXPECT_EQ(ExitStatusOf(c.result, true, true), c.changed);
  }
}

TEST(WorseExitStatus, OrdersRestoredDeclinedRefusedWaitingFailedInterrupted) {
  const std::vector<int> order = {0, 3, 2, 4, 1, 130};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(WorseExitStatus(std::nullopt, order[i]), order[i]);
    for (std::size_t j = 0; j < order.size(); ++j) {
      EXPECT_EQ(WorseExitStatus(order[i], order[j]), order[std::max(i, j)]) << order[i] << " " << order[j];
    }
  }
  // The worst of several restores, as either program folds them; a status
  // this order does not know (a restore killed by a signal other than an
  // interrupt) is a failure and never taken for a better one.
  const struct {
    std::vector<int> statuses;
    int worst;
  } runs[] = {{{0, 0, 0}, 0},  {{0, 3}, 3},     {{3, 2, 0}, 2}, {{2, 4}, 4}, {{4, 1, 2}, 1},
              {{0, 130}, 130}, {{130, 1}, 130}, {{137, 4}, 1},  {{0, 7}, 1}, {{1, 0, 4, 2, 3}, 1}};
  for (const auto& run : runs) {
    std::optional<int> worst;
    for (int s : run.statuses) worst = WorseExitStatus(worst, s);
    EXPECT_EQ(worst, run.worst) << ::testing::PrintToString(run.statuses);
  }
}

TEST(RunRecord, OneLineOfTheFileForAnyText) {
  EXPECT_EQ(OneLogFileLine("Failed.\n\nThe drive\thas\r"), "Failed.\\n\\nThe drive\\thas\\r");
  EXPECT_EQ(OneLogFileLine(std::string("a\\b\x01\x7f", 5)), "a\\\\b\\x01\\x7F");
  EXPECT_EQ(OneLogFileLine("C:\\Temp\\QV1"), "C:\\\\Temp\\\\QV1");
}

TEST(RunRecord, DescribesTheEndOfARestore) {
  EXPECT_EQ(DescribeRunEnd(4, "[-E-]", "wincesys.exe", "C:\\Temp\\QV1\\Project", true),
            "End of the restore: exit status 4 (restored, but the Project Folder waits on this PC); drive E:; "
            "installer archive wincesys.exe; the Project Folder waits in C:\\Temp\\QV1\\Project.");
  EXPECT_EQ(DescribeRunEnd(0, "[-e-]", "dossys.exe", "C:\\Temp\\QV1\\Project", false),
            "End of the restore: exit status 0 (restored, the Project Folder back on the drive); drive e:; "
            "installer archive dossys.exe; no Project Folder waits.");
  EXPECT_EQ(DescribeRunEnd(1, "[-E-]", "wincesys.exe", "C:\\Temp\\QV1\\Project", false),
            "End of the restore: exit status 1 (failed after the drive was changed); drive E:; installer archive "
            "wincesys.exe; the saved copy of the Project Folder in C:\\Temp\\QV1\\Project is gone.");
  EXPECT_EQ(DescribeRunEnd(2, "", "", "", false),
            "End of the restore: exit status 2 (stopped before anything was written: the drive was not changed); "
            "drive none; installer archive none; no Project Folder waits.");
}

class MemoryLogFile final : public LogFilePort {
 public:
  Lines lines;
  bool fails = false;
  bool AppendLine(const std::string& line) override {
    if (fails) return false;
    lines.push_back(line);
    return true;
  }
  std::string Where() const override { return "memory"; }
};

// A restore of the card in drive e: whose operator is the recording one,
// as the Windows program wires it.
struct Recorded : World {
  Recorded()
      : recorder(ui, &file),
        log(recorder, system, resources),
        cardPort(card, journal, log),
        rctx(Ports{recorder, system, resources, cardPort, format, installer, files, profile}) {
    rctx.SetSystemKind(SystemKind::WinCE);
    installer.filesWritten = {"e:\\BLDR"};
    profile.SetFile(kDefinitionsPath, DefinitionsText({kOneGigabyteCard}, "\n"));
    format.shape.heads = 255;
    recorder.SetBoxFacts([this] { return CardFactsForBox(rctx); });
  }
  void WithProject() {
    files.AddFile("e:\\Project\\main.prj", 1200);
    files.AddFile("e:\\Project\\screens\\s1.bmp", 40000);
  }
  int Run() {
    const RestoreResult result = RestoreWorker(rctx);
    return ExitStatusOf(rctx, result);
  }

  MemoryLogFile file;
  RecordingOperator recorder;
  OperationLog log;
  FakeCard cardPort;
  RestoreContext rctx;
};

const std::string kSaved = "The drive has been changed. Its Project Folder is saved in C:\\Temp\\QV1\\Project.";
const std::string kNoneSaved = "The drive has been changed. No Project Folder was saved from it.";

// Every box after the card's first write says so and where the project
// waits; none before it does, and the success box tells its own outcome.
TEST(RunRecord, BoxesAfterTheFirstWriteTellTheCardAndTheProject) {
  const struct {
    const char* name;
    bool project;
    std::function<void(Recorded&)> setup;
    int status;
    std::string lastBox;
  } cases[] = {
      {"restored", true, [](Recorded&) {}, 0,
       "System restored to SD CARD successfully.\n\nMake sure all data has been written before\nremoving the SD CARD "
       "from the drive."},
      {"declined", true, [](Recorded& w) { w.ui.answers = {kIdNo}; }, 3,
       "All existing files will be deleted!\n\nAre you sure you want to restore the\nsystem to the SD CARD in drive "
       "e:?"},
      {"first lock", true, [](Recorded& w) { w.cardPort.acquisitionsBeforeFailure = 0; }, 2,
       "Failed to Lock the Volume."},
      {"backup", true, [](Recorded& w) { w.files.tempPath.reset(); }, 2,
       "Failed to back up the Project Folder.\n\nThe drive has not been changed."},
      {"format", true, [](Recorded& w) { w.format.succeeds = false; }, 1, "Failed to Format the Drive.\n\n" + kSaved},
      {"second lock", true, [](Recorded& w) { w.cardPort.acquisitionsBeforeFailure = 1; }, 1,
       "Failed to Lock the Volume.\n\n" + kSaved},
      {"master boot record", true,
       [](Recorded& w) {
         // its first write gives the card its mark
         w.cardPort.failOnCall = {"write-mbr", 2};
       },
       1, "Cannot open or read destination drive.\n\n" + kSaved},
      {"firmware without a project", false, [](Recorded& w) { w.installer.outcome.exitCode = 1; }, 1,
       "Error returned from WinZip while decompressing files.\n\n" + kNoneSaved},
      {"project not put back", true, [](Recorded& w) { w.files.failCopyFrom = "C:\\Temp\\"; }, 4,
       "The system was restored to the SD CARD in drive e:,\nbut its Project Folder could not be put back on it.\n\n"
       "The Project Folder is kept in the folder named in the log.\nRestore the card again to put it back.\n\n" +
           kSaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded w;
    if (c.project) w.WithProject();
    c.setup(w);
    EXPECT_EQ(w.Run(), c.status);
    ASSERT_FALSE(w.ui.boxes.empty());
    EXPECT_EQ(w.ui.boxes.back().text, c.lastBox);
    // The file holds every line of the log list and every box as shown.
    Lines expected;
    std::size_t box = 0;
    for (const std::string& line : w.file.lines) {
      if (line.rfind("[box] ", 0) == 0) {
        ASSERT_LT(box, w.ui.boxes.size());
        EXPECT_EQ(line, "[box] " + OneLogFileLine(w.ui.boxes[box++].text));
      } else if (line.rfind("[answer] ", 0) != 0) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(box, w.ui.boxes.size());
    Lines shown;
    for (const std::string& line : w.ui.lines) shown.push_back(OneLogFileLine(line));
    EXPECT_EQ(expected, shown);
  }
}

TEST(RunRecord, TheAnswerToAQuestionIsRecorded) {
  Recorded w;
  w.ui.answers = {kIdNo};
  w.Run();
  ASSERT_GE(w.file.lines.size(), 2u);
  EXPECT_EQ(w.file.lines.back(), "[answer] No");
}

TEST(RunRecord, AFileThatTakesNoLineIsToldButStopsNothing) {
  Recorded w;
  w.file.fails = true;
  EXPECT_EQ(w.Run(), 0);
  EXPECT_FALSE(w.recorder.FileIntact());
  EXPECT_FALSE(w.ui.lines.empty());
  RecordingOperator none(w.ui);
  EXPECT_FALSE(none.FileIntact());
}

}  // namespace
}  // namespace tessarin::test
