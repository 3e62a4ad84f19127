// The reports for machines as a contract: what the manual page documents
// (the events and objects with their fields, the codes) is what the program
// writes, on real runs that end every way a script must tell apart, and
// none of it follows the locale or the time zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_support.h"
#include "lx/card/card_list.h"
#include "lx/support/run_codes.h"

namespace e2e {
namespace {

using namespace tessarin::linux_port;

// What the manual's REPORTS FOR MACHINES section documents: each event's or
// object's fields (the "Fields:" line under its name), and the codes (the
// names under "Codes").
struct Contract {
  std::map<std::string, std::set<std::string>> fields;
  std::set<std::string> codes;
};

// A roff name as it reads: "\-" is a dash.
std::string Unroff(std::string text) {
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
  return text;
}

Contract ReadContract() {
  const std::string manual = ReadFileBytes(Built("TESSARIN_MAN_PAGE"));
  const std::size_t begin = manual.find(".SH REPORTS FOR MACHINES\n");
  EXPECT_NE(begin, std::string::npos);
  const std::size_t end = manual.find("\n.SH ", begin + 1);
  std::istringstream in(manual.substr(begin, end - begin));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Contract contract;
  bool inCodes = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".SS ", 0) == 0) inCodes = line == ".SS Codes";
    if (line.rfind(".B ", 0) != 0 || i == 0 || lines[i - 1] != ".TP") continue;
    const std::string name = Unroff(line.substr(3));
    if (inCodes) {
      contract.codes.insert(name);
      continue;
    }
    if (i + 1 >= lines.size() || lines[i + 1].rfind("Fields: ", 0) != 0) continue;
    std::set<std::string>& fields = contract.fields[name];
    const std::string& list = lines[i + 1];
    for (std::size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1))
      fields.insert(list.substr(at + 1, list.find('"', at + 1) - at - 1));
  }
  return contract;
}

// The contract as a Python dictionary of sets.
std::string AsPython(const Contract& contract) {
  std::string dict = "{";
  for (const auto& [name, fields] : contract.fields) {
    dict += "'" + name + "': {";
    for (const std::string& f : fields) dict += "'" + f + "', ";
    dict += "}, ";
  }
  return dict + "}";
}

// Every line valid against the schema shipped with the program, checked by
// Debian's validator (python3-jsonschema, draft 2020-12): empty when all
// are, else each line's first fault.
std::string AgainstTheSchema(const std::string& jsonLines) {
  Scratch s;
  const fs::path lines = s / "lines.json";
  std::ofstream(lines, std::ios::binary) << jsonLines;
  const std::string script =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "v = jsonschema.Draft202012Validator(schema)\n"
      "for n, line in enumerate(open(sys.argv[2], encoding='utf-8'), 1):\n"
      "    for e in sorted(v.iter_errors(json.loads(line)), key=lambda e: e.path)[:1]:\n"
      "        print(f'line {n}: {e.message} at {list(e.absolute_path)}: {line.strip()[:300]}')\n";
  const Output r = Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(Built("TESSARIN_REPORT_SCHEMA")) + " " +
                         Quote(lines) + " 2>&1");
  return r.status == 0 ? r.out : "the validator failed: " + r.out;
}

// Every object's fields documented, those of its objects too (an object
// without "event" is one of the card list), every object of the format
// and every time in UTC; empty when all is as documented, else what is
// not.
std::string Undocumented(const std::string& jsonLines, const Contract& contract) {
  const std::string check =
      "(lambda D: (lambda f: [x for o in objs for x in f(f, o, o.get('event', 'list'))])"
      "(lambda f, o, kind: [(kind, k) for k in o if k not in D.get(kind, ())]"
      " + [x for k, v in o.items() if isinstance(v, dict) for x in f(f, v, k)]"
      " + [x for k, v in o.items() if isinstance(v, list) for e in v if isinstance(e, dict) for x in f(f, e, k)]))(" +
      AsPython(contract) +
      ")"
      " + [('format', o.get('format')) for o in objs if o.get('format') != 1]"
      " + [('time', o['time']) for o in objs if 'time' in o and not "
      "__import__('re').fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z', o['time'])]"
      " + [('code', o['code']) for o in objs if o.get('code') is not None and o['code'] not in " +
      [&] {
        std::string codes = "{";
        for (const std::string& c : contract.codes) codes += "'" + c + "', ";
        return codes + "}";
      }() +
      "]";
  const std::string bad = JsonQuery(jsonLines, check);
  return (bad == "[]" ? std::string() : bad) + AgainstTheSchema(jsonLines);
}

// The code table in the program and the manual's list are the same names.
TEST(JsonReport, ManualListsEveryCodeAndEveryEvent) {
  const Contract contract = ReadContract();
  std::set<std::string> table;
  for (const RunCodeEntry& e : RunCodeTable()) {
    EXPECT_TRUE(table.insert(e.name).second) << "twice in the table: " << e.name;
    EXPECT_STRNE(e.meaning, "") << e.name;
  }
  EXPECT_EQ(contract.codes, table);
  for (const char* name : {"start", "step", "progress", "log", "message", "diagnostic", "result", "check", "summary",
                           "list", "archive", "card", "cards", "first_partition", "open_by"}) {
    const auto documented = contract.fields.find(name);
    ASSERT_NE(documented, contract.fields.end()) << "not documented: " << name;
    if (documented->second.count("event") != 0 || documented->first == "list") {
      EXPECT_EQ(documented->second.count("format"), 1u) << name;
    }
  }
}

// A card image with the demo system beside it, in its own folder.
struct Bench {
  explicit Bench(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir / "tmp");
    MakeCard(dir / "card.img", {96, std::nullopt, true});
    WriteTree(dir / "project", {{"main.prj", "project"}, {"screens/start.bmp", Noise(30000, 7)}});
    PutOnCard(dir / "card.img", dir / "project", "Project");
    MakeInstaller(dir / "wincesys.exe",
                  {{"BLDR", "loader"}, {"NK.BIN", Noise(100000, 3) + "system-image-mark" + Noise(1000, 4)}},
                  {"BLDR", "NK.BIN"}, dir);
  }
  Output Run(const std::string& args, const std::string& launcher = {}) const {
    return RunTessarin(dir, dir / "tmp", args, launcher);
  }
  std::string Garbled(const std::string& settings) const {
    return "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + Quote(Built("TESSARIN_GARBLE_WRITES")) +
           " TESSARIN_GARBLE_FILE=" + Quote(dir / "card.img") + " " + settings;
  }
  fs::path dir;
};

// Real runs that end every way a script must tell apart: restored, refused
// (alone and among several), checked, failed at a step; each object only
// of documented fields, each end with its code.
TEST(JsonReport, RunsWriteOnlyWhatTheManualDocuments) {
  const Contract contract = ReadContract();
  Scratch s;

  const Bench ok(s / "ok");
  const std::string digest = MustShell("sha256sum " + Quote(ok.dir / "wincesys.exe")).substr(0, 64);
  const Output restored = ok.Run("--yes --json card.img");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(Undocumented(restored.out, contract), "");
  // The digest without --log, and the steps as the sequence names them,
  // the project folder's among them.
  EXPECT_EQ(JsonQuery(restored.out, "objs[0]['archive']['sha256']"), digest);
  EXPECT_EQ(JsonQuery(restored.out, "[o['step'] for o in objs if o['event'] == 'step' and o['state'] == 'end']"),
            "['backup-project', 'first-lock', 'saved-projects', 'first-unlock', 'format', 'lock', "
            "'master-boot-record', 'boot-sector', 'unlock', 'firmware', 'restore-project', 'clean-up']");
  EXPECT_EQ(JsonQuery(restored.out, "(objs[-1]['event'], objs[-1]['result'], objs[-1]['code'], objs[-1]['reason'])"),
            "('result', 'restored', None, None)");
  // What the restore moved: written and read back, each with its mean rate;
  // every progress with a size gives its percentage.
  EXPECT_EQ(JsonQuery(restored.out,
                      "[objs[-1][k]['bytes'] > 100000 and (objs[-1][k]['rate'] is None) == "
                      "(objs[-1][k]['seconds'] == 0) for k in ('written', 'read_back')]"),
            "[True, True]");
  EXPECT_EQ(JsonQuery(restored.out,
                      "all(0 <= o['percent'] <= 100 and ('rate' in o) and ('seconds_left' in o) "
                      "for o in objs if o['event'] == 'progress' and o.get('total'))"),
            "True");

  // Checked: a card that would be restored (the one just restored) and
  // one refused; each verdict one object.
  MustShell("cp " + Quote(ok.dir / "card.img") + " " + Quote(ok.dir / "blank.img") +
            " && dd if=/dev/zero of=" + Quote(ok.dir / "blank.img") + " bs=512 count=1 conv=notrunc status=none");
  const Output checked = ok.Run("--check --json card.img blank.img </dev/null");
  EXPECT_EQ(checked.status, 2) << checked.err;
  EXPECT_EQ(Undocumented(checked.out, contract), "");
  EXPECT_EQ(JsonQuery(checked.out,
                      "sorted((o['target'], o['status'], o['result'], o['code'], o['archive']['sha256'] "
                      "if 'archive' in o else None) for o in objs if o['event'] == 'check')"),
            "[('blank.img', 2, 'refused', 'no-fat-partition', None), ('card.img', 0, 'would-be-restored', None, '" +
                digest + "')]");

  // Several, one refused: the result and the summary carry its code.
  const Output several = ok.Run("--yes --json card.img blank.img");
  EXPECT_EQ(several.status, 2) << several.err;
  EXPECT_EQ(Undocumented(several.out, contract), "");
  EXPECT_EQ(JsonQuery(several.out, "[(c['target'], c['result'], c['code']) for c in objs[-1]['cards']]"),
            "[('card.img', 'restored', None), ('blank.img', 'refused', 'no-fat-partition')]");

  // Refused before anything is held, and wrong usage (no JSON: nothing ran).
  const Output missing = ok.Run("--yes --json missing.img");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(JsonQuery(missing.out, "[(o['event'], o['result'], o['code']) for o in objs]"),
            "[('result', 'refused', 'target-unusable')]");
  const Output usage = ok.Run("--yes --json --bogus card.img");
  EXPECT_EQ(usage.status, 64);
  EXPECT_EQ(usage.out, "");

  // Failed at a step: the card reader changes a write (the master boot
  // record's second: its first is the card's mark), and the step that was
  // running names the code.
  struct Failure {
    const char* name;
    std::string garble;
    const char* step;
    const char* code;
  };
  const Failure failures[] = {
      {"the master boot record", "TESSARIN_GARBLE_AT=446 TESSARIN_GARBLE_SKIP=1", "master-boot-record",
       "boot-record-failed"},
      {"an installed file", "TESSARIN_GARBLE_MARK=system-image-mark", "firmware", "read-back-mismatch"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const Bench bench(s / f.code);
    const Output failed = bench.Run("--yes --json card.img", bench.Garbled(f.garble));
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(Undocumented(failed.out, contract), "");
    EXPECT_EQ(JsonQuery(failed.out, "[(o['step'], o['state']) for o in objs if o['event'] == 'step'][-1]"),
              std::string("('") + f.step + "', 'failed')");
    EXPECT_EQ(JsonQuery(failed.out, "(objs[-1]['result'], objs[-1]['code'], bool(objs[-1]['reason']))"),
              std::string("('failed', '") + f.code + "', True)");
  }

  // The card list: every field of a device that has them all, and this
  // machine's own list.
  ListedCard card;
  card.name = "sdb";
  card.path = "/dev/sdb";
  card.sizeBytes = 1u << 30;
  card.bus = "usb";
  card.backingFile = "/tmp/card.img";
  card.mediaPresent = true;
  card.mountPoints = {"/media/card"};
  card.builtOn = {"dm-0"};
  card.openBy = {{42, "dd"}};
  card.summary.layout = CardSummary::Layout::PartitionTable;
  card.summary.type = 0x0C;
  card.summary.volume = VolumeIdentity{"FAT32", "QV", 0x1234ABCDu};
  EXPECT_EQ(Undocumented(CardJsonLines({card}), contract), "");
  const Output listed = Shell(Quote(Built("TESSARIN_PROGRAM")) + " --list --all --json");
  EXPECT_EQ(listed.status, 0) << listed.err;
  if (!listed.out.empty()) {
    EXPECT_EQ(Undocumented(listed.out, contract), "");
  }
}

// Two clones of one card look alike until restored: each restore gives its
// card a new mark, which the reports give before and after, and names its
// run, as the service record does; a run that leaves the Project folder
// saved writes its id into the copy's note.
TEST(JsonReport, ClonesAreToldApartByTheirMarks) {
  Scratch s;
  const Bench a(s / "a");
  const Bench b(s / "b");
  fs::copy_file(a.dir / "card.img", b.dir / "card.img", fs::copy_options::overwrite_existing);
  const std::string before = "objs[0]['card']['mark']";
  const std::string after = "objs[-1]['card']['mark']";
  const Output first = a.Run("--yes --json --log run.log card.img");
  const Output second = b.Run("--yes --json card.img");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(JsonQuery(first.out, before), JsonQuery(second.out, before)) << "clones";
  EXPECT_NE(JsonQuery(first.out, after), JsonQuery(first.out, before));
  EXPECT_NE(JsonQuery(first.out, after), JsonQuery(second.out, after));
  EXPECT_EQ(JsonQuery(first.out, "len(set(o['run'] for o in objs))"), "1");
  EXPECT_NE(JsonQuery(first.out, "objs[0]['run']"), JsonQuery(second.out, "objs[0]['run']"));
  const std::string record = ReadFileBytes(a.dir / "run.log");
  EXPECT_NE(record.find(", run " + JsonQuery(first.out, "objs[0]['run']") + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find(", mark " + JsonQuery(first.out, after) + "\n"), std::string::npos) << record;

  // Stopped after the save: the copy's note names the run.
  const Bench c(s / "c");
  const Output failed = c.Run("--yes --json card.img", c.Garbled("TESSARIN_GARBLE_AT=446 TESSARIN_GARBLE_SKIP=1"));
  ASSERT_EQ(failed.status, 1) << failed.err;
  const std::string saved = JsonQuery(failed.out, "objs[-1]['saved_project']");
  ASSERT_NE(saved, "None") << failed.out;
  const std::string note = ReadFileBytes(fs::path(saved).parent_path() / "Card.txt");
  EXPECT_NE(note.find("\r\nRun=" + JsonQuery(failed.out, "objs[0]['run']") + "\r\n"), std::string::npos) << note;
}

// No field but the times depends on the locale or the time zone: the same
// restore under German messages, an Arabic clock and India's time zone
// reports what it reports under C, but for the times, the durations, the
// progress's pace, the run's id and the card's new mark and volume serial.
TEST(JsonReport, LocaleAndTimeZoneChangeNothingButTheTimes) {
  Scratch s;
  // Locales of our own where the machine has none installed.
  const fs::path locales = s / "locales";
  fs::create_directories(locales);
  std::string env = "LOCPATH=" + Quote(locales) + " ";
  MustShell("cp -r /usr/lib/locale/C.utf8 " + Quote(locales / "C.utf8"));
  for (const char* name : {"de_DE", "ar_EG"}) {
    const Output made = Shell("localedef -i " + std::string(name) + " -f UTF-8 " +
                              Quote(locales / (std::string(name) + ".UTF-8")) + " 2>&1");
    if (made.status > 1) GTEST_SKIP() << "localedef cannot make " << name << ": " << made.out;
  }
  env += "LANG=de_DE.UTF-8 LC_ALL=ar_EG.UTF-8 TZ=Asia/Kolkata";

  // The same card, folder and archive for both runs: the card as it was
  // put back between them.
  const Bench b(s / "b");
  fs::copy_file(b.dir / "card.img", s / "pristine.img");
  const Output plain = b.Run("--yes --json card.img", "LANG=C LC_ALL=C TZ=UTC");
  fs::copy_file(s / "pristine.img", b.dir / "card.img", fs::copy_options::overwrite_existing);
  const Output localized = b.Run("--yes --json card.img", env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(localized.status, 0) << localized.err;
  // The locale reached the program: its log's clock has Arabic digits.
  const Output log = b.Run("--yes card.img", env);
  const std::string clock = log.out.substr(0, log.out.find("::"));
  EXPECT_TRUE(std::any_of(clock.begin(), clock.end(), [](char ch) { return (ch & 0x80) != 0; })) << log.out;

  const std::string steady =
      "[{k: ({kk: vv for kk, vv in v.items() if kk not in ('volume_serial', 'mark')} if isinstance(v, dict) else "
      "(None if k == 'text' and o['event'] == 'log' else v)) "
      "for k, v in o.items() if k not in ('time', 'seconds', 'written', 'read_back', 'run')} "
      "for o in objs if o['event'] != 'progress']";
  EXPECT_EQ(JsonQuery(localized.out, steady), JsonQuery(plain.out, steady));
  // The times are the same instant in UTC, whatever the zone.
  EXPECT_EQ(JsonQuery(localized.out, "all(o['time'].endswith('Z') for o in objs)"), "True");
}

}  // namespace
}  // namespace e2e
