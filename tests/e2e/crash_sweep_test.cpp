// Restores that die: the Linux program killed, or its card pulled, at
// writes chosen over every step of a restore (inside mkfs.fat, the boot
// records, the installer, the copy back up to its very last write), the
// PC's power cut while the saved copy is still in its page cache, and the
// hostile and unlucky cases around the saved copy. Whatever stopped the
// restore, the next plain restore of the same card must end with the
// card's Project folder as it was: names, short names, contents and
// attributes, on a volume fsck.fat finds sound, and no saved copy left.
// A restore asked for its progress (SIGUSR1) at a write of any step
// answers, and ends as well as one never asked.
//
// The writes are numbered by a preloaded hook (crash_writes.c) across
// tessarin and the tools it starts. A first restore only counts them and
// notes the step each belongs to, from the log lines printed before it.
// TESSARIN_SWEEP_POINTS (write numbers, separated by commas) sweeps those
// writes alone, to look at one point again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "restore/saved_projects.h"

namespace e2e {
namespace {

// The smallest card the sample definitions and a FAT32 volume of 512-byte
// clusters allow: the formatter's writes grow with the card.
constexpr std::uint64_t kCardMegabytes = 64;
// How long one restore may take before the sweep calls it hung.
constexpr int kRunSeconds = 120;
const char kSuccessLine[] = "::Info:: System restored to FLASH successfully.";
const char kSuccessText[] = "System restored to SD CARD successfully.";

// The last lines of a program's output, for a report.
std::string LastLines(const std::string& text, std::size_t count = 4) {
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

// The operator's project: long names, short names that clash, a lower-case
// 8.3 name, folders three deep, an empty folder, an empty file, files of a
// few clusters, and attributes set on files and on a folder.
Tree ProjectTree() {
  Tree t = {
      {"main.prj", Noise(3000, 1)},
      {"Setup.ini", "[Panel]\nLanguage=de\nContrast=7\n"},
      {"readme.txt", "lower-case short name"},
      {"A long file name with several words.txt", Noise(1700, 2)},
      {"Recipe list.csv", "recipe;name\n1;Alpha\n2;Beta\n"},
      {"empty.dat", ""},
      {"Screens/start.bmp", Noise(20000, 3)},
      {"Screens/Line 1 overview.bmp", Noise(6000, 4)},
      {"Screens/Line 2 overview.bmp", Noise(6000, 5)},
      {"Recipes/Archive 2025/recipe01 (old).rcp", Noise(900, 6)},
      {"Recipes/Archive 2025/notes.txt", "kept for the audit"},
      {"Fonts/panel font.fnt", Noise(4000, 7)},
      {"Empty folder/", ""},
  };
  for (int i = 1; i <= 4; ++i)
    t["alarm_log_2026-12-10_000" + std::to_string(i) + ".csv"] = Noise(1000 + 300 * i, 10 + i);
  for (int i = 1; i <= 5; ++i) t["Recipes/recipe0" + std::to_string(i) + ".rcp"] = Noise(200 * i, 20 + i);
  return t;
}

// mattrib's flags and the project's paths they go to.
const std::vector<std::pair<std::string, std::string>> kProjectAttributes = {
    {"+r", "main.prj"},
    {"+h", "Setup.ini"},
    {"+s", "Screens/Line 1 overview.bmp"},
    {"-a", "Recipes/recipe01.rcp"},
    {"+h +r", "Fonts"},
    {"+h", "Recipes/Archive 2025/notes.txt"},
};

// The card's Project folder as the independent tools see it.
struct ProjectState {
  bool present = false;
  std::string unreadable;                           // mdir's complaint when the folder cannot be listed
  std::set<Listed> names;                           // long and short names
  std::map<std::string, std::string> contents;      // sizes and hashes
  std::map<std::string, std::uint32_t> attributes;  // mattrib's reading
};

ProjectState ProjectOn(const fs::path& card, const fs::path& scratch) {
  ProjectState p;
  const std::string volume = CardVolume(card);
  const Output listed = Shell("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(volume) + " ::/Project");
  p.present = listed.status == 0;
  if (!p.present) {
    p.unreadable = listed.err;
    return p;
  }
  p.names = MdirListing(volume, "Project");
  p.contents = Digest(CardTree(card, "Project", scratch));
  for (const auto& a : ParseAttributeListing(Mtools(card, "mattrib -/ ::/Project")))
    p.attributes[a.path] = a.attributes;
  return p;
}

// A short list of what differs between two maps (or sets): missing,
// unexpected and changed entries, ten of each at most.
template <typename Collection>
void CompareInto(std::ostringstream& d, const char* what, const Collection& want, const Collection& got) {
  if (want == got) return;
  std::vector<std::string> missing, unexpected;
  for (const auto& e : want)
    if (std::find(got.begin(), got.end(), e) == got.end()) missing.push_back(::testing::PrintToString(e));
  for (const auto& e : got)
    if (std::find(want.begin(), want.end(), e) == want.end()) unexpected.push_back(::testing::PrintToString(e));
  auto list = [&d](const char* label, const std::vector<std::string>& items) {
    if (items.empty()) return;
    d << "  " << label << ":";
    for (std::size_t i = 0; i < items.size() && i < 10; ++i) d << " " << items[i];
    if (items.size() > 10) d << " ... and " << items.size() - 10 << " more";
    d << "\n";
  };
  d << what << " differ\n";
  list("wanted", missing);
  list("found", unexpected);
}

// What differs between the project wanted and the one found; empty when
// they are the same.
std::string Differences(const ProjectState& want, const ProjectState& got) {
  if (!got.present) return "no Project folder on the card (mdir: " + LastLines(got.unreadable, 1) + ")\n";
  std::ostringstream d;
  CompareInto(d, "names", want.names, got.names);
  CompareInto(d, "contents", want.contents, got.contents);
  CompareInto(d, "attributes", want.attributes, got.attributes);
  return d.str();
}

std::string Entries(const fs::path& dir) {
  std::string names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names += " " + e.path().filename().string();
  return names;
}

// One write of a whole restore to the card, in the order they happened.
struct CardWrite {
  long long number = 0;
  std::string program;  // the process that wrote
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string step;  // the last log line before it; the formatter named
};

// A run of the hook: what happens at which write.
struct Hook {
  std::string action;  // "kill", "eio", "pause"; empty: count only
  long long at = 0;
  fs::path counter;
  fs::path log;       // the counting run's list of writes
  fs::path paused;    // made when a pause begins
  fs::path go;        // the pause ends when it exists
  fs::path disk;      // the PC's disk image, copied as it is when killed
  fs::path diskCopy;  // to here
};

std::string HookLauncher(const fs::path& card, const Hook& hook) {
  std::string l = "LD_PRELOAD=" + Quote(Built("TESSARIN_CRASH_WRITES")) +
                  " ASAN_OPTIONS=verify_asan_link_order=0 TESSARIN_CRASH_CARD=" + Quote(card) +
                  " TESSARIN_CRASH_COUNTER=" + Quote(hook.counter);
  if (!hook.action.empty())
    l += " TESSARIN_CRASH_ACTION=" + hook.action + " TESSARIN_CRASH_AT=" + std::to_string(hook.at);
  if (!hook.log.empty()) l += " TESSARIN_CRASH_LOG=" + Quote(hook.log);
  if (!hook.paused.empty()) l += " TESSARIN_CRASH_PAUSED=" + Quote(hook.paused);
  if (!hook.go.empty()) l += " TESSARIN_CRASH_GO=" + Quote(hook.go);
  if (!hook.disk.empty())
    l += " TESSARIN_CRASH_DISK=" + Quote(hook.disk) + " TESSARIN_CRASH_DISK_COPY=" + Quote(hook.diskCopy);
  return l;
}

long long WritesCounted(const fs::path& counter) {
  const std::string text = ReadFileBytes(counter);
  return text.empty() ? 0 : std::atoll(text.c_str());
}

// tessarin --yes --save-dir SAVE TARGETS in the working folder work, its
// TMPDIR an empty folder of its own (the copies go to SAVE, never there);
// launcher goes before it (environment, a hook).
Output Restore(const fs::path& work, const fs::path& save, const std::string& targets,
               const std::string& launcher = {}) {
  const fs::path tmp = save.parent_path() / (save.filename().string() + ".tmpdir");
  fs::create_directories(tmp);
  // "; exit": the shell of the run itself waits for it, and reports a
  // restore killed in the run's error output, not in the test's.
  return Shell("cd " + Quote(work) + " && TMPDIR=" + Quote(tmp) + " " + launcher + " timeout -s KILL " +
               std::to_string(kRunSeconds) + " " + Quote(Built("TESSARIN_PROGRAM")) + " --yes --save-dir " +
               Quote(save) + " " + targets + "; exit $?");
}

void MakeSaveFolder(const fs::path& save) {
  fs::create_directories(save);
  fs::permissions(save, fs::perms::owner_all, fs::perm_options::replace);
}

// What a restore leaves for the next one to find: anything in the save
// folder and in the restore's own TMPDIR.
std::string LeftBehind(const fs::path& save) {
  std::string left = Entries(save);
  const std::string inTmp = Entries(save.parent_path() / (save.filename().string() + ".tmpdir"));
  if (!inTmp.empty()) left += " (in TMPDIR:" + inTmp + ")";
  return left;
}

// The save folder's QV folders.
std::vector<fs::path> SavedCopies(const fs::path& save) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(save, ec))
    if (e.path().filename().string().rfind("QV", 0) == 0) found.push_back(e.path());
  return found;
}

// The card with its project, the working folder with the installer
// archive, and the writes of a whole restore: made once for the program.
class Bench {
 public:
  static const Bench& Get() {
    static const Bench bench;
    return bench;
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  fs::path card;  // never restored itself: copied for every run
  fs::path work;  // wincesys.exe, CFDef.ini
  ProjectState project;
  std::vector<CardWrite> writes;
  std::string countingRun;  // what went wrong making the bench; empty when it is sound

  const fs::path& scratch() const { return scratch_.path(); }

  // A fresh card for one run, a copy of the bench's.
  void CopyCard(const fs::path& to) const { MustShell("cp --sparse=always " + Quote(card) + " " + Quote(to)); }

  // The writes of the steps whose name holds text, in order.
  std::vector<CardWrite> StepWrites(const std::string& text) const {
    std::vector<CardWrite> found;
    for (const CardWrite& w : writes)
      if (w.step.find(text) != std::string::npos) found.push_back(w);
    return found;
  }
  // The first write after the formatter's last: the card is formatted.
  long long FirstAfterFormatting() const {
    long long last = 0;
    for (const CardWrite& w : writes)
      if (w.program == "mkfs.fat") last = w.number;
    return last + 1;
  }
  long long FirstOfFormatting() const {
    for (const CardWrite& w : writes)
      if (w.program == "mkfs.fat") return w.number;
    return 0;
  }

 private:
  Bench() {
    card = scratch() / "card.img";
    work = scratch() / "work";
    fs::create_directories(work);
    MakeCard(card, {kCardMegabytes, std::nullopt, true});
    WriteTree(scratch() / "project", ProjectTree());
    PutOnCard(card, scratch() / "project", "Project");
    for (const auto& [flags, path] : kProjectAttributes)
      Mtools(card, "mattrib " + flags + " " + Quote("::/Project/" + path));
    project = ProjectOn(card, scratch());
    MakeInstaller(work / "wincesys.exe",
                  {{"BLDR", Noise(3000, 30)},
                   {"NK.BIN", Noise(40000, 31)},
                   {"Windows/shell.exe", Noise(5000, 32)},
                   {"Windows/panel.cfg", "Model=demo\n"}},
                  {"BLDR", "NK.BIN", "Windows/shell.exe", "Windows/panel.cfg"}, scratch());
    PutCardDefinitions(work);
    CountWrites();
  }

  // A whole restore of a copy of the card, counted: the log lines before
  // each write name its step.
  void CountWrites() {
    const fs::path run = scratch() / "counting";
    fs::create_directories(run);
    const fs::path counted = run / "card.img";
    CopyCard(counted);
    MakeSaveFolder(run / "save");
    Hook hook;
    hook.counter = run / "counter";
    hook.log = run / "writes";
    const fs::path out = run / "stdout";
    // Standard output goes to a file, so that the hook can tell how much
    // of the log was printed before each write.
    const Output r = Shell("cd " + Quote(work) + " && TMPDIR=" + Quote(run / "save") + " " +
                           HookLauncher(counted, hook) + " " + Quote(Built("TESSARIN_PROGRAM")) + " --yes --save-dir " +
                           Quote(run / "save") + " " + Quote(counted) + " >" + Quote(out));
    if (r.status != 0)
      countingRun = "the counted restore ended with status " + std::to_string(r.status) + ":\n" + r.err;
    const std::string log = ReadFileBytes(out);
    std::istringstream lines(ReadFileBytes(hook.log));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string word;
      CardWrite w;
      long long printed = -1;
      fields >> word >> w.number >> w.program >> w.offset >> w.length >> printed;
      if (word != "write") continue;
      std::string before = printed >= 0 ? log.substr(0, static_cast<std::size_t>(printed)) : std::string();
      while (!before.empty() && before.back() == '\n') before.pop_back();
      const std::size_t start = before.rfind('\n');
      std::string last = start == std::string::npos ? before : before.substr(start + 1);
      const std::size_t marker = last.find("::");
      if (marker != std::string::npos) last = last.substr(marker);
      if (last.rfind("::Info:: ", 0) == 0) last = last.substr(9);
      w.step = last.empty() ? "before the first log line" : last;
      if (w.program != "tessarin") w.step = w.program + " during " + w.step;
      writes.push_back(w);
    }
    if (writes.empty() && countingRun.empty()) countingRun = "the counted restore wrote nothing to the card";
  }

  Scratch scratch_;
};

// Consecutive writes of one step.
struct Step {
  std::string name;
  std::size_t first = 0;  // index into the writes
  std::size_t count = 0;
};

std::vector<Step> Steps(const std::vector<CardWrite>& writes) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (steps.empty() || steps.back().name != writes[i].step) steps.push_back({writes[i].step, i, 0});
    ++steps.back().count;
  }
  return steps;
}

// The writes given in TESSARIN_SWEEP_POINTS, to look at them again; none
// when it is not set.
std::optional<std::vector<long long>> ChosenPoints() {
  const char* chosen = std::getenv("TESSARIN_SWEEP_POINTS");
  if (chosen == nullptr) return std::nullopt;
  std::vector<long long> points;
  std::istringstream list(chosen);
  for (std::string n; std::getline(list, n, ',');)
    if (!n.empty()) points.push_back(std::atoll(n.c_str()));
  return points;
}

// The writes to stop at: every write of a short step; of a long one the
// first, the last and others spread evenly between, more the longer it
// is.
std::vector<long long> KillPoints(const std::vector<CardWrite>& writes) {
  if (auto chosen = ChosenPoints()) return *chosen;
  std::vector<long long> points;
  for (const Step& s : Steps(writes)) {
    const std::size_t wanted =
        s.count <= 8 ? s.count : std::min<std::size_t>(s.count, 6 + static_cast<std::size_t>(2 * std::log2(s.count)));
    for (std::size_t k = 0; k < wanted; ++k) {
      const std::size_t index = s.first + (wanted == 1 ? 0 : k * (s.count - 1) / (wanted - 1));
      if (points.empty() || points.back() != writes[index].number) points.push_back(writes[index].number);
    }
  }
  return points;
}

// One write of every step: its middle one, where a step that counts its
// bytes is under way.
std::vector<long long> MiddlePoints(const std::vector<CardWrite>& writes) {
  if (auto chosen = ChosenPoints()) return *chosen;
  std::vector<long long> points;
  for (const Step& s : Steps(writes)) points.push_back(writes[s.first + (s.count - 1) / 2].number);
  return points;
}

const CardWrite* WriteNumbered(const std::vector<CardWrite>& writes, long long number) {
  for (const CardWrite& w : writes)
    if (w.number == number) return &w;
  return nullptr;
}

// A restore of a fresh copy of the bench's card, in dir, with the hook
// acting at write `at`.
struct HookedRestore {
  fs::path card;
  fs::path save;
  Output run;
  long long reached = 0;  // the writes counted
};

HookedRestore RestoreWithHook(const Bench& bench, const std::string& action, long long at, const fs::path& dir) {
  fs::create_directories(dir);
  HookedRestore r;
  r.card = dir / "card.img";
  r.save = dir / "save";
  bench.CopyCard(r.card);
  MakeSaveFolder(r.save);
  Hook hook;
  hook.action = action;
  hook.at = at;
  hook.counter = dir / "counter";
  r.run = Restore(bench.work, r.save, Quote(r.card), HookLauncher(r.card, hook));
  r.reached = WritesCounted(hook.counter);
  return r;
}

// Why the hook never acted; empty when the restore reached write `at`.
std::string NotReached(const HookedRestore& r, long long at) {
  if (r.reached >= at) return {};
  return "the restore made only " + std::to_string(r.reached) + " writes (status " + std::to_string(r.run.status) +
         "): the point was never reached\n" + LastLines(r.run.err);
}

// What is wrong after `done` (called `which`), a restore that must have
// put the card back whole: its status, the project, the volume, and what
// it left behind. A copy whose card never got its mark (a stop at the
// mark's own write) cannot be told from one whose card did: it may stay,
// named, unless nothing may stay at all.
std::string RestoredCardFaults(const Bench& bench, const HookedRestore& r, const std::string& which, const Output& done,
                               bool nothingLeft, const fs::path& dir) {
  std::string faults;
  if (done.status != 0)
    faults += which + " ended with status " + std::to_string(done.status) + ":\n" + LastLines(done.err) +
              LastLines(done.out, 2);
  faults += Differences(bench.project, ProjectOn(r.card, dir));
  for (const std::string& f : FsckFindings(r.card)) faults += "fsck.fat: " + f + "\n";
  std::string left;
  for (const fs::path& copy : SavedCopies(r.save))
    if (nothingLeft || (done.out + done.err).find(copy.string()) == std::string::npos)
      left += " " + copy.filename().string();
  const std::string inTmp = Entries(r.save.parent_path() / (r.save.filename().string() + ".tmpdir"));
  if (!left.empty())
    faults += std::string("left in the save folder") + (nothingLeft ? "" : " and not named") + ":" + left + "\n";
  if (!inTmp.empty()) faults += "left in TMPDIR:" + inTmp + "\n";
  return faults;
}

// One point of the sweep: the restore stopped at write `at`, then a plain
// restore. What went wrong; empty when the card came back whole.
std::string StoppedPoint(const Bench& bench, const std::string& action, long long at, const fs::path& dir) {
  const HookedRestore stopped = RestoreWithHook(bench, action, at, dir);
  if (const std::string missed = NotReached(stopped, at); !missed.empty()) return missed;
  std::string faults;
  if (action == "eio" && (stopped.run.status == 0 || stopped.run.status == 137))
    faults += "the restore whose card failed ended with status " + std::to_string(stopped.run.status) + "\n";
  const Output next = Restore(bench.work, stopped.save, Quote(stopped.card));
  faults += RestoredCardFaults(bench, stopped, "the next restore", next, false, dir);
  return faults;
}

// One point of the progress sweep: SIGUSR1 to tessarin at write `at`, and
// the restore goes on to its end as if nothing had been asked.
std::string ProgressPoint(const Bench& bench, const std::string& action, long long at, const fs::path& dir) {
  const HookedRestore asked = RestoreWithHook(bench, action, at, dir);
  if (const std::string missed = NotReached(asked, at); !missed.empty()) return missed;
  std::string faults;
  const std::size_t line = asked.run.err.find(kProgressLine);
  if (line == std::string::npos) {
    faults += "no progress line on standard error:\n" + LastLines(asked.run.err);
  } else {
    const std::size_t end = asked.run.err.find('\n', line);
    const std::string said = asked.run.err.substr(line, end == std::string::npos ? end : end - line);
    // Every write to the card belongs to a step: the answer names it.
    const std::string step = said.substr(kProgressLine.size());
    if (step.empty() || step == "between steps") faults += "the progress line names no step: " + said + "\n";
    std::cout << ("write #" + std::to_string(at) + ": " + said + "\n") << std::flush;
  }
  const std::vector<std::string> log = LogMessages(asked.run.out);
  if (log.empty() || log.back() != kSuccessLine)
    faults += "the log does not end with the success line:\n" + LastLines(asked.run.out, 2);
  faults += RestoredCardFaults(bench, asked, "the restore asked for its progress", asked.run, true, dir);
  return faults;
}

using PointCheck = std::function<std::string(const Bench&, const std::string&, long long, const fs::path&)>;

// Every point checked, `workers` at a time; the faults reported by step.
void Sweep(const std::string& action, const std::vector<long long>& points, const PointCheck& check, int workers = 2) {
  const Bench& bench = Bench::Get();
  ASSERT_FALSE(points.empty());
  {
    std::ostringstream steps;
    steps << "a restore writes " << bench.writes.size() << " times to the card:\n";
    for (const Step& s : Steps(bench.writes))
      steps << "  " << s.count << " writes (#" << bench.writes[s.first].number << " to #"
            << bench.writes[s.first + s.count - 1].number << ") " << s.name << "\n";
    std::cout << steps.str() << "acting at " << points.size() << " of them (" << action << ")\n";
  }
  std::vector<std::string> faults(points.size());
  std::atomic<std::size_t> next{0};
  const fs::path dir = bench.scratch() / ("sweep-" + action);
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < points.size();) {
      const fs::path pointDir = dir / std::to_string(points[i]);
      try {
        faults[i] = check(bench, action, points[i], pointDir);
      } catch (const std::exception& e) {
        faults[i] = std::string("the sweep itself failed: ") + e.what() + "\n";
      }
      if (faults[i].empty()) fs::remove_all(pointDir);
    }
  };
  std::vector<std::thread> others;
  for (int k = 1; k < workers; ++k) others.emplace_back(worker);
  worker();
  for (std::thread& t : others) t.join();

  std::map<std::string, std::vector<std::size_t>> failedByStep;
  std::map<std::string, std::size_t> triedByStep;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CardWrite* w = WriteNumbered(bench.writes, points[i]);
    const std::string step = w != nullptr ? w->step : "write beyond the counted restore";
    ++triedByStep[step];
    if (!faults[i].empty()) failedByStep[step].push_back(i);
  }
  for (const auto& [step, failed] : failedByStep) {
    std::ostringstream report;
    report << action << " in step \"" << step << "\": " << failed.size() << " of " << triedByStep[step]
           << " points failed\n";
    for (std::size_t i : failed) report << "--- write #" << points[i] << ":\n" << faults[i];
    ADD_FAILURE() << report.str();
  }
}

// The restore killed (SIGKILL to tessarin and to mkfs.fat while it runs)
// at each chosen write: the write never reaches the card.
TEST(CrashSweep, KilledAtAnyWrite) {
  ASSERT_EQ(Bench::Get().countingRun, "");
  Sweep("kill", KillPoints(Bench::Get().writes), StoppedPoint);
}

// The card pulled at each chosen write: that write and every later one
// fail with EIO; the restore ends with a failure, not a success.
TEST(CrashSweep, CardFailingFromAnyWrite) {
  ASSERT_EQ(Bench::Get().countingRun, "");
  Sweep("eio", KillPoints(Bench::Get().writes), StoppedPoint);
}

// The operator asks for the progress (SIGUSR1, sent to tessarin while it
// or mkfs.fat writes) once in every step: the line comes, and the restore
// ends as any other, the card whole. One restore at a time: the points are
// few, and the machine running them is shared.
TEST(CrashSweep, ProgressAskedAtAWriteOfEveryStep) {
  ASSERT_EQ(Bench::Get().countingRun, "");
  Sweep("usr1", MiddlePoints(Bench::Get().writes), ProgressPoint, 1);
}

// A mounted file system, unmounted at the end of its scope.
class Mount {
 public:
  Mount(const std::string& device, const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    const Output r = Shell("mount -o " + options + " " + Quote(device) + " " + Quote(at));
    if (r.status != 0) error_ = r.err.empty() ? "mount failed" : r.err;
  }
  ~Mount() {
    if (error_.empty()) Shell("umount " + Quote(at_));
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  std::string error_;
};

// The PC loses its power while a restore runs: the save folder lies on an
// ext4 file system (an image on a loop device); the restore is killed, and
// at that instant the hook copies the file system's image as it is on its
// device: what the program flushed is there, what waits in the page cache
// is not. Then the next restore runs with the save folder on that copy: it
// puts the complete project back (exit 0), or leaves the card as the cut
// left it and names the copy (non-zero). Never a project of empty or
// missing files with exit 0.
TEST(PowerCut, TheNextRestoreNeverTrustsWhatWasNotOnTheDisk) {
  if (geteuid() != 0) E2E_MACHINE_LACKS() << "mounting a file system needs root";
  const Bench& bench = Bench::Get();
  ASSERT_EQ(bench.countingRun, "");
  const std::vector<CardWrite> copyBack = bench.StepWrites("Restoring Project Folder");
  struct Cut {
    const char* name;
    long long at;
  };
  const std::vector<Cut> cuts = {
      {"as formatting begins", bench.FirstOfFormatting()},
      {"once the card is formatted", bench.FirstAfterFormatting()},
      {"halfway through the copy back",
       copyBack.empty() ? bench.writes.back().number : copyBack[copyBack.size() / 2].number},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path disk = s / "pc.img";
    const fs::path snapshot = s / "pc-after-the-cut.img";
    const fs::path card = s / "card.img";
    bench.CopyCard(card);
    MustShell("truncate -s 64M " + Quote(disk) + " && mkfs.ext4 -q -F " + Quote(disk));
    std::string cardAfterCut;
    {
      const LoopDevice loop(disk);
      if (loop.device().empty()) E2E_MACHINE_LACKS() << "no loop device for the PC's disk: " << loop.error();
      // No periodic journal commit while the restore runs: an fsync
      // commits the journal (every entry made so far, and the data of the
      // files flushed); the other files' data waits in the page cache.
      const Mount mount(loop.device(), s / "pc", "commit=300");
      if (!mount.error().empty()) E2E_MACHINE_LACKS() << "cannot mount an ext4 image here: " << mount.error();
      const fs::path save = s / "pc" / "save";
      MakeSaveFolder(save);
      Hook hook;
      hook.action = "kill";
      hook.at = c.at;
      hook.counter = s / "counter";
      hook.disk = disk;
      hook.diskCopy = snapshot;
      Restore(bench.work, save, Quote(card), HookLauncher(card, hook));
      ASSERT_EQ(WritesCounted(hook.counter), c.at) << "the restore did not reach the point";
      ASSERT_TRUE(fs::exists(snapshot));
      cardAfterCut = FileHash(card);
      // How often the journal was committed: by the program's flushes, and
      // by anything on the machine that syncs every file system.
      std::cout << c.name << ": "
                << Shell("head -1 /proc/fs/jbd2/" + fs::path(loop.device()).filename().string() + "-*/info").out;
    }

    const LoopDevice loop(snapshot);
    ASSERT_FALSE(loop.device().empty()) << loop.error();
    const Mount mount(loop.device(), s / "restarted", "defaults");
    ASSERT_EQ(mount.error(), "");
    const fs::path save = s / "restarted" / "save";
    std::cout << c.name << ": the save folder after the cut:\n"
              << Shell("cd " + Quote(save) + " && find . -printf '  %M %s %p\\n' | sort -k3").out;
    const Output next = Restore(bench.work, save, Quote(card));
    if (next.status == 0) {
      const std::string differences = Differences(bench.project, ProjectOn(card, s.path()));
      EXPECT_TRUE(differences.empty()) << "restored with exit 0, but the project is not the card's:\n"
                                       << differences << next.err;
      EXPECT_EQ(FsckFindings(card), std::vector<std::string>{});
      // A copy the cut spoiled may stay, named.
      for (const fs::path& left : SavedCopies(save))
        EXPECT_NE((next.err + next.out).find(left.string()), std::string::npos) << left << " left unnamed";
    } else {
      EXPECT_EQ(FileHash(card), cardAfterCut) << "a restore that did not finish changed the card:\n" << next.err;
      EXPECT_NE((next.err + next.out).find(save.string() + "/QV"), std::string::npos)
          << "the saved copy is not named:\n"
          << next.err << next.out;
    }
  }
}

// ---------------------------------------------------------------------
// The table: each case's setup beside what must hold after it.

// One case's bench: a card of its own (a copy of the bench's card), the
// save folder, and what the setup leaves for the expectation.
struct RowBench {
  Scratch s;
  fs::path card;
  fs::path save;
  std::map<std::string, fs::path> paths;
  std::map<std::string, std::string> notes;
  RowBench() : card(s / "card.img"), save(s / "save") {
    Bench::Get().CopyCard(card);
    MakeSaveFolder(save);
  }
};

// The card holds the bench's project, as it was.
void ExpectTheProject(const fs::path& card, const fs::path& scratch) {
  const std::string differences = Differences(Bench::Get().project, ProjectOn(card, scratch));
  EXPECT_TRUE(differences.empty()) << differences;
}

struct Row {
  const char* name;
  std::function<void(RowBench&)> setup;
  std::function<void(RowBench&)> expect;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A restore killed at write `at`, with the hook.
Output Killed(RowBench& c, const fs::path& card, long long at) {
  Hook hook;
  hook.action = "kill";
  hook.at = at;
  hook.counter = c.s / ("counter-" + card.filename().string());
  const Output r = Restore(Bench::Get().work, c.save, Quote(card), HookLauncher(card, hook));
  EXPECT_EQ(WritesCounted(hook.counter), at) << "the killed restore did not reach write " << at << ":\n" << r.err;
  return r;
}

// Patches the long name of a card entry in place, a name mtools would
// never write: the placeholder's long-name slots, found as UTF-16 in the
// volume's directory entries, get the name's characters (as many). The
// short name and so the long name's checksum stay as they are.
void PatchLongName(const fs::path& card, const std::string& placeholder, const std::string& name) {
  ASSERT_EQ(placeholder.size(), name.size());
  ASSERT_LE(name.size(), 26u);  // two long-name entries
  const std::string bytes = ReadFileBytes(card);
  std::fstream image(card, std::ios::in | std::ios::out | std::ios::binary);
  // Character slots of a long-name entry: 5 at 1, 6 at 14, 2 at 28.
  const std::size_t kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  auto chars = [&](std::size_t entry) {
    std::string text;
    for (std::size_t slot : kSlots) {
      const char lo = bytes[entry + slot], hi = bytes[entry + slot + 1];
      if (hi != 0 || lo == 0) break;
      text += lo;
    }
    return text;
  };
  int patched = 0;
  const std::size_t volumeStart = static_cast<std::size_t>(kPartitionStart) * 512;
  for (std::size_t at = volumeStart + 32; at + 32 <= bytes.size(); at += 32) {
    // The first part of the name (order 1) follows the last (order 0x42).
    if (bytes[at + 11] != 0x0F || bytes[at] != 0x01 || bytes[at - 32 + 11] != 0x0F ||
        static_cast<unsigned char>(bytes[at - 32]) != 0x42)
      continue;
    if (chars(at) != placeholder.substr(0, 13) || chars(at - 32) != placeholder.substr(13)) continue;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::size_t entry = i < 13 ? at : at - 32;
      image.seekp(static_cast<std::streamoff>(entry + kSlots[i % 13]));
      image.put(name[i]);
    }
    ++patched;
  }
  ASSERT_EQ(patched, 1) << "the placeholder's entries were not found once";
}

// Clone B of the case's card A: the same bytes, so the same MBR signature
// and partition extent.
fs::path MakeClone(RowBench& c) {
  const fs::path b = c.s / "clone-b.img";
  c.paths["b"] = b;
  Bench::Get().CopyCard(b);
  return b;
}

// A's restore killed once A is formatted, then B restored, then A.
void RestoreClonesInTurn(RowBench& c) {
  const fs::path& b = c.paths["b"];
  c.notes["b project"] = ::testing::PrintToString(Digest(CardTree(b, "Project", c.s.path())));
  Killed(c, c.card, Bench::Get().FirstAfterFormatting());
  const Output onB = Restore(Bench::Get().work, c.save, Quote(b));
  c.notes["b err"] = onB.err;
  c.notes["b card"] = ::testing::PrintToString(Digest(CardTree(b, "Project", c.s.path())));
  c.notes["copies after b"] = std::to_string(SavedCopies(c.save).size());
  const Output onA = Restore(Bench::Get().work, c.save, Quote(c.card));
  c.notes["a status"] = std::to_string(onA.status);
  c.notes["a err"] = onA.err;
}

// B keeps its own project (or has none), never A's; A's copy waits for A,
// whose next restore puts it back.
void ExpectClonesKeptApart(RowBench& c) {
  const std::string none = ::testing::PrintToString(std::map<std::string, std::string>{});
  EXPECT_TRUE(c.notes["b card"] == c.notes["b project"] || c.notes["b card"] == none)
      << "B got another project than its own: " << c.notes["b card"] << "\n"
      << c.notes["b err"];
  EXPECT_EQ(c.notes["copies after b"], "1") << "A's copy must wait for A";
  EXPECT_EQ(c.notes["a status"], "0") << c.notes["a err"];
  ExpectTheProject(c.card, c.s.path());
  EXPECT_EQ(LeftBehind(c.save), "");
}

// The copy a restore of the case's card leaves when it is killed once the
// card is formatted.
fs::path PlantedCopy(RowBench& c) {
  Killed(c, c.card, Bench::Get().FirstAfterFormatting());
  const std::vector<fs::path> copies = SavedCopies(c.save);
  EXPECT_EQ(copies.size(), 1u);
  c.paths["planted"] = copies.empty() ? c.save / "QV-missing" : copies[0];
  return c.paths["planted"];
}

// Only the checks before the question, as the restore runs them.
Output Check(const fs::path& save, const std::string& targets) {
  const fs::path tmp = save.parent_path() / (save.filename().string() + ".tmpdir");
  fs::create_directories(tmp);
  return Shell("cd " + Quote(Bench::Get().work) + " && TMPDIR=" + Quote(tmp) + " " + Quote(Built("TESSARIN_PROGRAM")) +
               " --check --save-dir " + Quote(save) + " " + targets + " </dev/null; exit $?");
}

// The planted copy names this card's mark, but nobody may trust it: the
// next restore (with or without the project preserved) stops before the
// first write, the card as it was, and names the folder and why; the
// check says the same. Never put on the card, never removed.
void ExpectPlantedCopyStopsTheRestore(RowBench& c) {
  const std::string before = FileHash(c.card);
  for (const char* args : {"", "--no-preserve "}) {
    SCOPED_TRACE(args);
    const Output check = Check(c.save, args + Quote(c.card));
    const Output run = Restore(Bench::Get().work, c.save, args + Quote(c.card));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(check.status, 2) << check.err;
    EXPECT_EQ(FileHash(c.card), before) << "the card was changed";
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.paths["planted"]))) << "the folder was removed";
    for (const Output* o : {&run, &check}) {
      EXPECT_NE(o->err.find(c.paths["planted"].string() + ") is not trusted: "), std::string::npos)
          << "the folder is not named as this card's:\n"
          << o->err;
      EXPECT_NE(o->err.find("otherwise move it out of"), std::string::npos) << o->err;
    }
  }
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"CardNameLeadingOutOfTheSaveFolder",
       // A file of the card's Project folder named ../../../../tmp/x, as a
       // card from the field may hold: joined below the saved copy, the
       // name leads out of it. The save folder lies deep in this case's
       // folder, with a "tmp" folder at every level above it for the name
       // to land in.
       [](RowBench& c) {
         const fs::path deep = c.s / "up1" / "up2" / "up3";
         for (fs::path level = deep; level != c.s.path().parent_path(); level = level.parent_path())
           fs::create_directories(level / "tmp");
         MakeSaveFolder(deep / "save");
         c.paths["save"] = deep / "save";
         c.notes["outside before"] = Shell("ls -d /tmp/x /tmp/tmp/x 2>/dev/null").out;
         WriteTree(c.s / "extra", {{"placeholder_name1", "written outside"}});
         Mtools(c.card, "mcopy " + Quote(c.s / "extra" / "placeholder_name1") + " ::/Project/");
         PatchLongName(c.card, "placeholder_name1", "../../../../tmp/x");
         c.notes["before"] = FileHash(c.card);
         const Output run = Restore(Bench::Get().work, c.paths["save"], Quote(c.card));
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "2") << c.notes["err"];
         EXPECT_NE(c.notes["err"].find("../../../../tmp/x"), std::string::npos) << "the entry is not named";
         EXPECT_EQ(FileHash(c.card), c.notes["before"]);
         EXPECT_EQ(LeftBehind(c.paths["save"]), "");
         EXPECT_EQ(Shell("find " + Quote(c.s.path()) + " -name x").out, "") << "written outside the saved copy";
         EXPECT_EQ(Shell("ls -d /tmp/x /tmp/tmp/x 2>/dev/null").out, c.notes["outside before"]);
       }},
      {"TwoClonesOfOneCard",
       // B is a copy of A (the same MBR signature and partition extent)
       // whose project changed since.
       [](RowBench& c) {
         const fs::path b = MakeClone(c);
         WriteTree(c.s / "b-only", {{"clone B.txt", "only on the clone"}});
         Mtools(b, "mcopy " + Quote(c.s / "b-only" / "clone B.txt") + " ::/Project/");
         Mtools(b, "mdel ::/Project/readme.txt");
         RestoreClonesInTurn(c);
       },
       ExpectClonesKeptApart},
      {"TwoClonesTheOtherWithoutProject",
       // The same, but B's Project folder was deleted: nothing of B's own
       // stands in the way of A's copy.
       [](RowBench& c) {
         const fs::path b = MakeClone(c);
         Mtools(b, "mattrib -/ -r -h -s ::/Project");
         Mtools(b, "mdeltree ::/Project");
         RestoreClonesInTurn(c);
       },
       ExpectClonesKeptApart},
      // Copies of this card made by a real restore (killed once the card was
      // formatted), then made untrustworthy: they name this card and its
      // mark, but anyone could have put them there or changed them since.
      {"CopyOfAnotherUser", [](RowBench& c) { MustShell("chown -R 65534:65534 " + Quote(PlantedCopy(c))); },
       ExpectPlantedCopyStopsTheRestore},
      {"CopyWritableByAll",
       [](RowBench& c) {
         fs::permissions(PlantedCopy(c), fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
       },
       ExpectPlantedCopyStopsTheRestore},
      {"CopyWritableByTheGroup",
       [](RowBench& c) {
         fs::permissions(PlantedCopy(c), fs::perms::group_write | fs::perms::group_exec, fs::perm_options::add);
       },
       ExpectPlantedCopyStopsTheRestore},
      {"CopyBehindASymbolicLink",
       // The save folder's QV entry is a link to the real copy, moved
       // elsewhere.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         fs::create_directories(c.s / "elsewhere");
         fs::rename(copy, c.s / "elsewhere" / copy.filename());
         fs::create_directory_symlink(c.s / "elsewhere" / copy.filename(), copy);
       },
       ExpectPlantedCopyStopsTheRestore},
      {"CopyRemovedWhileTheInstallerRuns",
       // The restore waits at the installer's first write while the saved
       // copy is deleted.
       [](RowBench& c) {
         const std::vector<CardWrite> installing = Bench::Get().StepWrites("Installing Firmware");
         ASSERT_FALSE(installing.empty());
         Hook hook;
         hook.action = "pause";
         hook.at = installing.front().number;
         hook.counter = c.s / "counter";
         hook.paused = c.s / "paused";
         hook.go = c.s / "go";
         Output run;
         std::thread restore(
             [&] { run = Restore(Bench::Get().work, c.save, Quote(c.card), HookLauncher(c.card, hook)); });
         const bool paused = WaitUntil([&] { return fs::exists(hook.paused); });
         const std::vector<fs::path> copies = SavedCopies(c.save);
         for (const fs::path& copy : copies) fs::remove_all(copy);
         WriteFileBytes(hook.go, "");
         restore.join();
         ASSERT_TRUE(paused) << "the restore never reached the installer's first write:\n" << run.err;
         ASSERT_EQ(copies.size(), 1u);
         c.paths["removed"] = copies[0];
         c.notes["status"] = std::to_string(run.status);
         c.notes["out"] = run.out;
         c.notes["err"] = run.err;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "4") << c.notes["err"];
         EXPECT_EQ(c.notes["err"].find(kSuccessText), std::string::npos) << c.notes["err"];
         EXPECT_EQ(c.notes["out"].find(kSuccessLine), std::string::npos) << c.notes["out"];
         EXPECT_NE(c.notes["err"].find(c.paths["removed"].string()), std::string::npos)
             << "the vanished copy is not named:\n"
             << c.notes["err"];
       }},
      {"NoPreserveSetsTheCardsCopyAside",
       // A copy waits for the card; the operator restores it without its
       // project; the panel then writes new work: the next plain restore
       // keeps the new work, never the stale copy.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         const Output check = Check(c.save, "--no-preserve " + Quote(c.card));
         const Output run = Restore(Bench::Get().work, c.save, "--no-preserve " + Quote(c.card));
         c.notes["check status"] = std::to_string(check.status);
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err + run.out;
         WriteTree(c.s / "new", {{"new work.txt", "written by the panel since"}});
         Mtools(c.card, "mmd ::/Project");
         Mtools(c.card, "mcopy " + Quote(c.s / "new" / "new work.txt") + " ::/Project/");
         const Output next = Restore(Bench::Get().work, c.save, Quote(c.card));
         c.notes["next status"] = std::to_string(next.status);
         c.notes["next"] = next.err + next.out;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "0") << c.notes["err"];
         EXPECT_EQ(c.notes["check status"], "0");
         EXPECT_NE(c.notes["err"].find(c.paths["planted"].string() + "/Project is set aside"), std::string::npos)
             << c.notes["err"];
         EXPECT_EQ(c.notes["next status"], "0") << c.notes["next"];
         EXPECT_EQ(Digest(CardTree(c.card, "Project", c.s.path())),
                   (std::map<std::string, std::string>(Digest(ReadTree(c.s / "new")))))
             << "the new work is not what the card holds:\n"
             << c.notes["next"];
         // The stale copy is kept, and named in every run.
         EXPECT_TRUE(fs::exists(c.paths["planted"] / "Project"));
         EXPECT_NE(c.notes["next"].find("set aside by an earlier restore"), std::string::npos) << c.notes["next"];
       }},
      {"DuplicateOfAWaitingCopy",
       // The waiting copy copied whole (cp -a QV1 QV2): one goes back, the
       // other is named as its duplicate and set aside; new work written
       // since is kept by the next restore.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         c.paths["duplicate"] = c.save / "QVFF00";
         MustShell("cp -a " + Quote(copy) + " " + Quote(c.paths["duplicate"]));
         const Output check = Check(c.save, Quote(c.card));
         const Output run = Restore(Bench::Get().work, c.save, Quote(c.card));
         c.notes["check"] = check.err;
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err + run.out;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "0") << c.notes["err"];
         ExpectTheProject(c.card, c.s.path());
         for (const std::string* said : {&c.notes["err"], &c.notes["check"]})
           EXPECT_NE(said->find(c.paths["duplicate"].string() + " is a duplicate of " + c.paths["planted"].string()),
                     std::string::npos)
               << *said;
         EXPECT_EQ(c.notes["err"].find("does not carry its mark"), std::string::npos) << c.notes["err"];
         WriteTree(c.s / "new", {{"new work.txt", "written by the panel since"}});
         Mtools(c.card, "mcopy " + Quote(c.s / "new" / "new work.txt") + " ::/Project/");
         const Output next = Restore(Bench::Get().work, c.save, Quote(c.card));
         EXPECT_EQ(next.status, 0) << next.err;
         EXPECT_TRUE(Digest(CardTree(c.card, "Project", c.s.path())).count("new work.txt")) << next.err << next.out;
         EXPECT_TRUE(fs::exists(c.paths["duplicate"] / "Project"));
       }},
      {"DamagedWaitingCopySetAside",
       // The waiting copy no longer gives its digest (a byte changed, the
       // sizes as saved): refused with the way on, which keeps both the
       // damaged copy and what the card holds now.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         MustShell("printf X | dd of=" + Quote(copy / "Project" / "main.prj") +
                   " bs=1 seek=5 conv=notrunc 2>/dev/null");
         WriteTree(c.s / "now", {{"what the card holds.txt", "the card's Project as it is now"}});
         Mtools(c.card, "mmd ::/Project");
         Mtools(c.card, "mcopy " + Quote(c.s / "now" / "what the card holds.txt") + " ::/Project/");
         c.notes["before"] = FileHash(c.card);
         const Output check = Check(c.save, Quote(c.card));
         const Output refused = Restore(Bench::Get().work, c.save, Quote(c.card));
         c.notes["check status"] = std::to_string(check.status);
         c.notes["refused status"] = std::to_string(refused.status);
         c.notes["refused"] = refused.err;
         c.notes["after refusal"] = FileHash(c.card);
         const std::string setAside = "--set-aside " + Quote(copy) + " " + Quote(c.card);
         const Output checkAside = Check(c.save, setAside);
         const Output run = Restore(Bench::Get().work, c.save, setAside);
         c.notes["check aside status"] = std::to_string(checkAside.status);
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err + run.out;
         const Output next = Restore(Bench::Get().work, c.save, Quote(c.card));
         c.notes["next status"] = std::to_string(next.status);
         c.notes["next"] = next.err + next.out;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["refused status"], "2") << c.notes["refused"];
         EXPECT_EQ(c.notes["check status"], "2");
         EXPECT_EQ(c.notes["after refusal"], c.notes["before"]);
         EXPECT_NE(c.notes["refused"].find("are as many as saved, but their names or contents differ"),
                   std::string::npos)
             << c.notes["refused"];
         EXPECT_NE(c.notes["refused"].find("tessarin --set-aside " + c.paths["planted"].string()), std::string::npos)
             << c.notes["refused"];
         EXPECT_EQ(c.notes["status"], "0") << c.notes["err"];
         EXPECT_EQ(c.notes["check aside status"], "0");
         EXPECT_EQ(Digest(CardTree(c.card, "Project", c.s.path())),
                   (std::map<std::string, std::string>(Digest(ReadTree(c.s / "now")))));
         EXPECT_TRUE(fs::exists(c.paths["planted"] / "Project" / "main.prj")) << "the damaged copy is gone";
         EXPECT_EQ(c.notes["next status"], "0") << c.notes["next"];
         EXPECT_NE(c.notes["next"].find(c.paths["planted"].string()), std::string::npos) << c.notes["next"];
       }},
      {"CleanUpCutShort",
       // What a restore stopped while it deleted a copy it had put back
       // leaves: its note says so, part of its Project gone. The next
       // restore names it and removes it.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         const std::string text = ReadFileBytes(copy / "Card.txt");
         auto note = tessarin::ParseSavedCardNote(text);
         ASSERT_TRUE(note);
         note->state = tessarin::CopyState::Finished;
         note->setAsideAt = "2026-12-12 10:00:00";
         WriteFileBytes(copy / "Card.txt", tessarin::FormatSavedCardNote(*note));
         fs::remove_all(copy / "Project" / "Screens");
         // The card was put back whole before its copy went.
         const Output run = Restore(Bench::Get().work, c.save, "--no-preserve " + Quote(c.card));
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err + run.out;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "0") << c.notes["err"];
         EXPECT_FALSE(fs::exists(fs::symlink_status(c.paths["planted"]))) << "what was left stays";
         EXPECT_NE(c.notes["err"].find("What was left in " + c.paths["planted"].string()), std::string::npos)
             << c.notes["err"];
         EXPECT_EQ(LeftBehind(c.save), "");
       }},
      {"CopyInTheDefaultSaveFolderOfAnotherRun",
       // The card's copy waits in the default save folder ($TMPDIR) of a
       // run that was killed; the next run saves to another folder: it
       // stops before the first write and names the copy and the folder
       // to run with, which then puts it back.
       [](RowBench& c) {
         const fs::path copy = PlantedCopy(c);
         const fs::path other = c.s / "other";
         MakeSaveFolder(other);
         const fs::path defaultFolder = c.s / "other.tmpdir";
         fs::create_directories(defaultFolder);
         c.paths["moved"] = defaultFolder / copy.filename();
         fs::rename(copy, c.paths["moved"]);
         c.notes["before"] = FileHash(c.card);
         const Output check = Check(other, Quote(c.card));
         const Output run = Restore(Bench::Get().work, other, Quote(c.card));
         c.notes["check status"] = std::to_string(check.status);
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err;
         c.notes["after"] = FileHash(c.card);
         const Output there = Restore(Bench::Get().work, defaultFolder, Quote(c.card));
         c.notes["there status"] = std::to_string(there.status);
         c.notes["there"] = there.err;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "2") << c.notes["err"];
         EXPECT_EQ(c.notes["check status"], "2");
         EXPECT_EQ(c.notes["after"], c.notes["before"]);
         EXPECT_NE(c.notes["err"].find("waits in " + c.paths["moved"].string() + "/Project, not in "),
                   std::string::npos)
             << c.notes["err"];
         EXPECT_NE(c.notes["err"].find("Run again with --save-dir"), std::string::npos) << c.notes["err"];
         EXPECT_EQ(c.notes["there status"], "0") << c.notes["there"];
         ExpectTheProject(c.card, c.s.path());
       }},
      {"FormatterThatDoesNothing",
       // A mkfs.fat first on PATH that changes nothing and says it did.
       [](RowBench& c) {
         fs::create_directories(c.s / "bin");
         StandInTool(c.s / "bin", "mkfs.fat", "exit 0");
         const Output run = Restore(Bench::Get().work, c.save, Quote(c.card), "PATH=" + Quote(c.s / "bin") + ":$PATH");
         c.notes["status"] = std::to_string(run.status);
         c.notes["err"] = run.err;
       },
       [](RowBench& c) {
         EXPECT_EQ(c.notes["status"], "1") << c.notes["err"];
         // The project is not lost: the next restore with the real
         // formatter puts it back.
         const Output next = Restore(Bench::Get().work, c.save, Quote(c.card));
         EXPECT_EQ(next.status, 0) << next.err;
         ExpectTheProject(c.card, c.s.path());
         EXPECT_EQ(FsckFindings(c.card), std::vector<std::string>{});
         EXPECT_EQ(LeftBehind(c.save), "");
       }},
      {"FourCardsTwentyTimes",
       // Four cards, each with a project of its own, restored by one
       // command, twenty times in a row.
       [](RowBench& c) {
         for (const char* name : {"a.img", "b.img", "c.img", "d.img"}) {
           const fs::path card = c.s / name;
           MakeCard(card, {kCardMegabytes, std::nullopt, true});
           const fs::path project = c.s / (std::string(name) + ".project");
           Tree tree = {{"card.txt", std::string("the project of ") + name},
                        {"Screens/start.bmp", Noise(3000 + 1000 * static_cast<std::size_t>(name[0] - 'a'), name[0])},
                        {"A long name of " + std::string(name) + ".txt", Noise(700, name[0] + 1)}};
           WriteTree(project, tree);
           PutOnCard(card, project, "Project");
           c.paths[name] = card;
           c.notes[name] = ::testing::PrintToString(Digest(ReadTree(project)));
         }
       },
       [](RowBench& c) {
         for (int round = 1; round <= 20; ++round) {
           SCOPED_TRACE("round " + std::to_string(round));
           const Output run = Restore(Bench::Get().work, c.save,
                                      Quote(c.paths["a.img"]) + " " + Quote(c.paths["b.img"]) + " " +
                                          Quote(c.paths["c.img"]) + " " + Quote(c.paths["d.img"]));
           ASSERT_EQ(run.status, 0) << run.err << run.out;
           for (const char* name : {"a.img", "b.img", "c.img", "d.img"}) {
             ASSERT_EQ(::testing::PrintToString(Digest(CardTree(c.paths[name], "Project", c.s.path()))), c.notes[name])
                 << name;
           }
           ASSERT_EQ(LeftBehind(c.save), "");
         }
       }},
  };
  return rows;
}

class CrashTable : public ::testing::TestWithParam<Row> {};

TEST_P(CrashTable, Case) {
  ASSERT_EQ(Bench::Get().countingRun, "");
  RowBench c;
  GetParam().setup(c);
  if (HasFatalFailure() || IsSkipped()) return;
  GetParam().expect(c);
}

INSTANTIATE_TEST_SUITE_P(Rows, CrashTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
