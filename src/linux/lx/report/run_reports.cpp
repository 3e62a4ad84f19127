#include "lx/report/run_reports.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "card/card_types.h"
#include "lx/report/parent_channel.h"
#include "lx/support/json_line.h"
#include "lx/support/sha256.h"
#include "lx/support/terminal_text.h"
#include "restore/saved_projects.h"

namespace tessarin::linux_port {
namespace {

// The wall clock with its offset from UTC: "2026-01-05 14:03:07 +0100".
std::string Now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &local));
}

// The wall clock for machines, in UTC whatever TZ says, to the millisecond:
// "2026-01-05T13:03:07.250Z" (RFC 3339).
std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  n += static_cast<std::size_t>(
      std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000)));
  return std::string(buf, n);
}

const char* IconName(unsigned flags) {
  switch (flags & kMbIconMask) {
    case kMbIconQuestion:
      return "question";
    case kMbIconExclamation:
      return "exclamation";
    case 0x10:
      return "error";
    case 0x40:
      return "information";
    default:
      return "none";
  }
}

const char* AnswerName(int answer) {
  switch (answer) {
    case kIdYes:
      return "yes";
    case kIdNo:
      return "no";
    case kIdCancel:
      return "cancel";
    default:
      return "ok";
  }
}

// A message box's lines as one line of the service record.
std::string OneLine(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return EscapeForTerminal(out);
}

// ", mark 1A2B3C4D" for the service record; empty without a mark.
std::string MarkSuffix(std::optional<std::uint32_t> mark) { return mark ? ", mark " + MarkText(*mark) : std::string(); }

JsonObject TransferJson(const Transfer& t) {
  JsonObject o;
  o.UInt("bytes", t.bytes).Num("seconds", t.seconds);
  if (t.seconds > 0)
    o.Num("rate", t.Rate());
  else
    o.Null("rate");
  return o;
}

std::string TransferText(const Transfer& t) {
  char text[96];
  if (t.seconds > 0)
    std::snprintf(text, sizeof text, "%llu bytes in %.1f s (%.1f MB/s)", static_cast<unsigned long long>(t.bytes),
                  t.seconds, t.Rate() / 1e6);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(t.bytes));
  return text;
}

std::string VolumeText(const std::optional<VolumeIdentity>& v) {
  if (!v) return "no FAT volume";
  std::string text = v->fileSystem;
  text += v->label.empty() ? ", no label" : ", label \"" + EscapeForTerminal(v->label) + "\"";
  if (v->serial) text += ", serial " + VolumeSerialText(*v->serial);
  return text;
}

}  // namespace

std::string CardIdentityJson(const RunIdentity& id, const std::optional<VolumeIdentity>& volume,
                             std::optional<std::uint32_t> mark) {
  JsonObject card;
  card.Str("path", id.path).Bool("block_device", id.blockDevice).UInt("size", id.sizeBytes);
  card.OptStr("mark", mark ? std::optional<std::string>(MarkText(*mark)) : std::nullopt);
  if (id.disk) {
    card.Str("bus", id.disk->bus).Str("vendor", id.disk->vendor).Str("model", id.disk->model);
    card.Str("serial", id.disk->serial);
  }
  if (volume) {
    card.Str("file_system", volume->fileSystem).Str("label", volume->label);
    card.OptStr("volume_serial",
                volume->serial ? std::optional<std::string>(VolumeSerialText(*volume->serial)) : std::nullopt);
  } else {
    card.Null("file_system").Null("label").Null("volume_serial");
  }
  return card.Text();
}

// An event of the run: the report's format, its name, the card's target
// and the time first.
class JsonReport::Event {
 public:
  Event(const char* name, const std::string& target, const std::string& run) {
    object_.Int("format", kReportFormat).Str("event", name).Str("target", target);
    if (!run.empty()) object_.Str("run", run);
    object_.Str("time", UtcNow());
  }
  JsonObject* operator->() { return &object_; }
  std::string Text() const { return object_.Text() + "\n"; }

 private:
  JsonObject object_;
};

JsonReport::Event JsonReport::NewEvent(const char* name) { return Event(name, id_.target, run_); }

void JsonReport::Emit(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

namespace {

std::string ArchiveJson(const RunIdentity& id) {
  JsonObject archive;
  archive.Str("path", id.archive);
  if (id.archiveBytes)
    archive.UInt("size", *id.archiveBytes);
  else
    archive.Null("size");
  archive.OptStr("sha256", id.archiveSha256);
  return archive.Text();
}

}  // namespace

void JsonReport::Start(const RunIdentity& id) {
  id_ = id;
  started_ = std::chrono::steady_clock::now();
  Event e = NewEvent("start");
  e->Str("version", id.version).Str("system", id.system);
  e->Raw("archive", ArchiveJson(id));
  e->Raw("card", CardIdentityJson(id, id.before.volume, id.before.mark));
  Emit(e.Text());
}

void JsonReport::WouldBeRestored(const RunIdentity& id) {
  id_ = id;
  Event e = NewEvent("check");
  e->Int("status", kExitRestored).Str("result", "would-be-restored").Null("code").Null("reason");
  e->Str("version", id.version).Str("system", id.system);
  e->Raw("archive", ArchiveJson(id));
  e->Raw("card", CardIdentityJson(id, id.before.volume, id.before.mark));
  Emit(e.Text());
}

void JsonReport::EndOpenStep(const char* state) {
  if (step_.empty()) return;
  Event e = NewEvent("step");
  e->Str("step", step_).Str("state", state);
  e->Num("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStarted_).count());
  Emit(e.Text());
  step_.clear();
}

// The line's own time stamp follows the locale (LC_TIME) and the time
// zone; the event's "time" tells the same for machines.
void JsonReport::OnLogLine(const std::string& line) {
  const LogLineParts parts = SplitLogLine(line);
  Event e = NewEvent("log");
  e->Str("level", parts.level).Str("text", parts.text);
  Emit(e.Text());
}

void JsonReport::OnSequenceStep(const char* step, bool begins) {
  if (!begins) {
    if (step_ == step) EndOpenStep("end");
    return;
  }
  EndOpenStep("end");
  step_ = step;
  stepStarted_ = std::chrono::steady_clock::now();
  Event b = NewEvent("step");
  b->Str("step", step_).Str("state", "begin");
  Emit(b.Text());
}

void JsonReport::OnMessage(const std::string& text, unsigned flags, int answer) {
  Event e = NewEvent("message");
  e->Str("text", text).Str("icon", IconName(flags)).Str("answer", AnswerName(answer));
  Emit(e.Text());
}

void JsonReport::OnDiagnostic(const std::string& text) {
  Event e = NewEvent("diagnostic");
  e->Str("text", text);
  Emit(e.Text());
}

void JsonReport::OnStepBegin(const std::string& step) {
  task_ = step;
  taskDetail_.clear();
  lastDone_ = 0;
  lastTotal_ = 0;
  lastProgress_ = taskStarted_ = std::chrono::steady_clock::now();
  Event e = NewEvent("progress");
  e->Str("step", step_).Str("task", task_).Str("state", "begin");
  Emit(e.Text());
}

void JsonReport::OnStepDetail(const std::string& detail) { taskDetail_ = detail; }

void JsonReport::OnStepAdvance(std::uint64_t done, std::uint64_t total) {
  // Twice a second is plenty for a machine, and the last one always.
  const auto now = std::chrono::steady_clock::now();
  if (done < total && now - lastProgress_ < std::chrono::milliseconds(500)) return;
  if (done == lastDone_ && (done < total || lastTotal_ == total)) return;
  lastProgress_ = now;
  lastDone_ = done;
  lastTotal_ = total;
  Event e = NewEvent("progress");
  e->Str("step", step_).Str("task", task_).UInt("done", done).UInt("total", total);
  const std::uint64_t counted = std::min(done, total);
  if (total > 0)
    e->Num("percent", 100.0 * static_cast<double>(counted) / static_cast<double>(total));
  else
    e->Null("percent");
  // The rate and the time left once a second of the task tells them.
  const double seconds = std::chrono::duration<double>(now - taskStarted_).count();
  if (seconds >= 1.0 && counted > 0) {
    const double rate = static_cast<double>(counted) / seconds;
    e->Num("rate", rate).Num("seconds_left", static_cast<double>(total - counted) / rate);
  } else {
    e->Null("rate").Null("seconds_left");
  }
  if (!taskDetail_.empty()) e->Str("detail", taskDetail_);
  Emit(e.Text());
}

void JsonReport::OnStepEnd() {
  Event e = NewEvent("progress");
  e->Str("step", step_).Str("task", task_).Str("state", "end");
  Emit(e.Text());
  task_.clear();
}

void JsonReport::Refused(const std::string& given, RunCode code, const std::string& reason, int status, bool check) {
  id_.target = given;
  Event e = NewEvent(check ? "check" : "result");
  e->Int("status", status).Str("result", ResultName(status)).Str("code", RunCodeName(code)).Str("reason", reason);
  if (!check) e->Null("saved_project");
  Emit(e.Text());
}

void JsonReport::Finish(const RunOutcome& outcome) {
  EndOpenStep(outcome.status == kExitRestored || outcome.status == kExitProjectNotRestored ? "end" : "failed");
  Event e = NewEvent("result");
  e->Int("status", outcome.status).Str("result", ResultName(outcome.status));
  if (outcome.code) {
    e->Str("code", RunCodeName(*outcome.code));
    // The sentence for people; the messages and the log say more.
    e->Str("reason", RunCodeMeaning(*outcome.code));
  } else {
    e->Null("code").Null("reason");
  }
  e->OptStr("saved_project",
            outcome.savedProject.empty() ? std::nullopt : std::optional<std::string>(outcome.savedProject));
  e->Raw("card", CardIdentityJson(id_, outcome.volumeAfter, outcome.markAfter));
  e->Num("seconds", outcome.seconds);
  e->Raw("written", TransferJson(outcome.transfers.written).Text());
  e->Raw("read_back", TransferJson(outcome.transfers.readBack).Text());
  Emit(e.Text());
}

std::unique_ptr<ServiceLog> ServiceLog::Open(const std::string& file, const std::string& run, std::string& error) {
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    error = file + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ServiceLog>(new ServiceLog(fd, run));
}

ServiceLog::~ServiceLog() { close(fd_); }

void ServiceLog::Add(const std::string& line) {
  block_ += line;
  block_ += '\n';
}

void ServiceLog::Header(const std::string& version) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string user = std::to_string(getuid());
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) user = found->pw_name;
  block_.clear();
  Add("== tessarin " + version + ", " + Now("%Y-%m-%d %H:%M:%S %z") + ", host " + EscapeForTerminal(host) + ", user " +
      EscapeForTerminal(user) + ", pid " + std::to_string(getpid()) + (run_.empty() ? "" : ", run " + run_));
}

bool ServiceLog::Refused(const std::string& given, const std::string& version, const std::string& reason, int status) {
  Header(version);
  block_ += "card: " + EscapeForTerminal(given) + "\n";
  block_ += "result: " + std::string(ResultName(status)) + " (exit status " + std::to_string(status) +
            "): " + OneLine(reason) + "\n\n";
  return WriteBlock();
}

void ServiceLog::Start(const RunIdentity& id) {
  Header(id.version);
  std::string card = "card: " + EscapeForTerminal(id.path) +
                     (id.target != id.path ? " (" + EscapeForTerminal(id.target) + ")" : "") + ", " +
                     SizeText(id.sizeBytes);
  if (id.disk) {
    card += ", " + id.disk->bus;
    const std::string name = id.disk->vendor.empty() ? id.disk->model : id.disk->vendor + " " + id.disk->model;
    if (!name.empty() && name != " ") card += " " + EscapeForTerminal(name);
    if (!id.disk->serial.empty()) card += ", serial " + EscapeForTerminal(id.disk->serial);
  } else if (!id.blockDevice) {
    card += ", image file";
  }
  Add(card);
  Add("card before: " + EscapeForTerminal(DescribeFirstPartition(id.before)) + MarkSuffix(id.before.mark));
  Add("archive: " + EscapeForTerminal(id.archive) + ", " +
      (id.archiveBytes ? std::to_string(*id.archiveBytes) + " bytes" : std::string("missing")) +
      (id.archiveSha256 ? ", sha256 " + *id.archiveSha256 : std::string()));
  Add("system: " + id.system);
}

void ServiceLog::OnLogLine(const std::string& line) { Add(EscapeForTerminal(line)); }

void ServiceLog::OnMessage(const std::string& text, unsigned flags, int answer) {
  std::string line = "[tessarin] " + OneLine(text);
  if ((flags & kMbTypeMask) == kMbYesNo || (flags & kMbTypeMask) == kMbYesNoCancel)
    line += std::string(" [") + AnswerName(answer) + "]";
  Add(line);
}

void ServiceLog::OnDiagnostic(const std::string& text) { Add("tessarin: " + OneLine(text)); }

bool ServiceLog::Finish(const RunOutcome& outcome) {
  block_ += "card after: " + VolumeText(outcome.volumeAfter) + MarkSuffix(outcome.markAfter) + "\n";
  block_ += "written: " + TransferText(outcome.transfers.written) +
            ", read back: " + TransferText(outcome.transfers.readBack) + "\n";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
  block_ += "result: " + std::string(ResultName(outcome.status)) + " (exit status " + std::to_string(outcome.status) +
            ") after " + seconds;
  if (!outcome.savedProject.empty())
    block_ += "; the Project folder is saved in " + EscapeForTerminal(outcome.savedProject);
  block_ += "\n\n";
  return WriteBlock();
}

bool ServiceLog::WriteBlock() {
  // One write: runs that end at the same moment append whole blocks.
  const char* p = block_.data();
  std::size_t left = block_.size();
  while (left > 0) {
    const ssize_t w = write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

RunReporting::RunReporting() = default;
RunReporting::~RunReporting() = default;

bool RunReporting::Open(const Options& options, std::string& error) {
  options_ = options;
  // The others first: they report that the service record cannot be
  // opened.
  if (options.json) json_ = std::make_unique<JsonReport>(stdout, options.runId);
  if (options.reportFd >= 0) channel_ = std::make_unique<ParentChannel>(options.reportFd);
  if (!options.logFile.empty()) {
    log_ = ServiceLog::Open(options.logFile, options.runId, error);
    if (!log_) return false;
  }
  return true;
}

std::vector<RunListener*> RunReporting::Listeners() {
  std::vector<RunListener*> listeners;
  if (json_) listeners.push_back(json_.get());
  if (log_) listeners.push_back(log_.get());
  if (channel_) listeners.push_back(channel_.get());
  return listeners;
}

void RunReporting::AskParent(const std::string& question) {
  if (channel_) channel_->Ask(question);
}

void RunReporting::Identify(const std::string& given, const CardTarget& target, const std::string& system,
                            const std::string& archive, const std::string& version,
                            const std::optional<ArchiveRead>& read) {
  RunIdentity& id = identity_;
  id.target = given;
  id.path = target.path;
  id.blockDevice = target.blockDevice;
  id.sizeBytes = target.sizeBytes;
  id.system = system;
  id.version = version;
  id.archive = archive;
  if (!archive.empty() && archive[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) id.archive = std::string(cwd) + "/" + archive;
  }
  if (!json_ && !log_) return;  // the parent channel needs no identity
  if (target.blockDevice) id.disk = DescribeDisk(target.device, SystemRoots{});
  id.before = SummarizeCardAt(target.path);
  // The archive the checks read and the installation reads: not read
  // again by its name, which may name another file by now.
  if (read) {
    id.archiveBytes = read->bytes;
    id.archiveSha256 = read->sha256;
    return;
  }
  struct stat st {};
  if (stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    id.archiveBytes = static_cast<std::uint64_t>(st.st_size);
    id.archiveSha256 = FileSha256(archive);
  }
}

void RunReporting::Start(const std::string& given, const CardTarget& target, const std::string& system,
                         const std::string& archive, const std::string& version,
                         const std::optional<ArchiveRead>& read) {
  started_ = true;
  startedAt_ = std::chrono::steady_clock::now();
  Identify(given, target, system, archive, version, read);
  if (json_) json_->Start(identity_);
  if (log_) log_->Start(identity_);
}

void RunReporting::WouldBeRestored(const std::string& given, const CardTarget& target, const std::string& system,
                                   const std::string& archive, const std::string& version,
                                   const std::optional<ArchiveRead>& read) {
  if (channel_) channel_->Finish(kExitRestored, {}, {});
  if (!json_) return;
  Identify(given, target, system, archive, version, read);
  json_->WouldBeRestored(identity_);
}

void RunReporting::Finish(int status, std::optional<RunCode> code) {
  const std::string saved = options_.savedProject ? options_.savedProject() : std::string();
  if (channel_) channel_->Finish(status, saved, code ? RunCodeName(*code) : "");
  if (!started_ || (!json_ && !log_)) return;
  RunOutcome outcome;
  outcome.status = status;
  outcome.code = code;
  outcome.savedProject = saved;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
  outcome.transfers = transfers_;
  const CardSummary after = cardAfter_ ? *cardAfter_ : SummarizeCardAt(identity_.path);
  outcome.volumeAfter = after.volume;
  outcome.markAfter = after.mark;
  if (json_) json_->Finish(outcome);
  if (log_ && !log_->Finish(outcome)) {
    std::fprintf(stderr, "tessarin: %s: the run's record could not be appended: %s\n", options_.logFile.c_str(),
                 std::strerror(errno));
  }
}

void RunReporting::ReadCardAfter() {
  if (started_ && (json_ || log_)) cardAfter_ = SummarizeCardAt(identity_.path);
}

int RunReporting::Refuse(const std::string& given, RunCode code, const std::string& reason, bool shown) {
  if (!shown) {
    const bool sentence = !reason.empty() && reason.back() == '.';
    std::fprintf(stderr, "tessarin: %s%s Nothing was changed.\n", EscapeForTerminal(reason).c_str(),
                 sentence ? "" : ".");
    std::fflush(stderr);
  }
  return EndBeforeTheCard(given, code, reason, kExitRefused);
}

int RunReporting::StopBeforeTheCard(const std::string& given) {
  return EndBeforeTheCard(given, RunCode::kInterrupted, "stopped by an interrupt before the card was changed",
                          kExitInterrupted);
}

int RunReporting::EndBeforeTheCard(const std::string& given, RunCode code, const std::string& reason, int status) {
  if (started_) {
    Finish(status, code);
    return status;
  }
  if (json_) json_->Refused(given, code, reason, status, options_.check);
  if (options_.check && !json_) {
    // --check's verdict on standard output; the reason stays with the
    // failures on standard error.
    std::fprintf(stdout, "tessarin: %s: %s (%s)\n", EscapeForTerminal(given).c_str(), ResultName(status),
                 RunCodeName(code));
    std::fflush(stdout);
  }
  if (log_ && !log_->Refused(given, identity_.version.empty() ? options_.version : identity_.version, reason, status)) {
    std::fprintf(stderr, "tessarin: %s: the run's record could not be appended: %s\n", options_.logFile.c_str(),
                 std::strerror(errno));
  }
  if (channel_) channel_->Finish(status, {}, RunCodeName(code));
  return status;
}

}  // namespace tessarin::linux_port
