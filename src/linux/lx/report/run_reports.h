// The reports of one restore besides the terminal: one JSON object per
// line on standard output for machines (--json), and the block a run
// appends to the service record (--log FILE).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx/card/card_list.h"
#include "lx/card/card_summary.h"
#include "lx/card/card_target.h"
#include "lx/support/run_codes.h"
#include "lx/support/run_events.h"

namespace tessarin::linux_port {

// What the reports say about a run before it starts.
struct RunIdentity {
  std::string target;  // as given on the command line
  std::string path;    // the card's absolute path
  bool blockDevice = false;
  std::uint64_t sizeBytes = 0;
  std::optional<ListedCard> disk;  // a block device's bus, vendor, model, serial
  CardSummary before;              // the card as it was found
  std::string system;              // "Windows CE"
  std::string archive;             // the installer archive's path
  std::optional<std::uint64_t> archiveBytes;
  std::optional<std::string> archiveSha256;
  std::string version;
};

// How it ended.
struct RunOutcome {
  int status = kExitFailed;
  std::optional<RunCode> code;                // none for a restored card
  std::string savedProject;                   // the folder where the project waits; empty when none
  std::optional<VolumeIdentity> volumeAfter;  // the card's volume as the run left it
  std::optional<std::uint32_t> markAfter;     // the card's mark as the run left it
  double seconds = 0;
  Throughput transfers;  // what the long steps wrote and read back
};

// The card's identity as a JSON object.
// mark: the disk signature the card carries (none without a partition
// table).
std::string CardIdentityJson(const RunIdentity& id, const std::optional<VolumeIdentity>& volume,
                             std::optional<std::uint32_t> mark);

class JsonReport final : public RunListener {
 public:
  // run: the run's id, on every object; empty: none.
  JsonReport(std::FILE* out, std::string run) : out_(out), run_(std::move(run)) {}

  void Start(const RunIdentity& id);
  void Finish(const RunOutcome& outcome);
  // The run ended before the card was touched: refused (2) or stopped
  // (130). With check, as the verdict of --check.
  void Refused(const std::string& given, RunCode code, const std::string& reason, int status, bool check);
  // --check: every check passed.
  void WouldBeRestored(const RunIdentity& id);

  void OnLogLine(const std::string& line) override;
  void OnMessage(const std::string& text, unsigned flags, int answer) override;
  void OnDiagnostic(const std::string& text) override;
  void OnStepBegin(const std::string& step) override;
  void OnStepDetail(const std::string& detail) override;
  void OnStepAdvance(std::uint64_t done, std::uint64_t total) override;
  void OnStepEnd() override;
  void OnSequenceStep(const char* step, bool begins) override;

 private:
  class Event;
  Event NewEvent(const char* name);
  void Emit(const std::string& line);
  void EndOpenStep(const char* state);

  std::FILE* out_;
  std::string run_;
  RunIdentity id_;
  std::string step_;  // the sequence step running
  std::chrono::steady_clock::time_point stepStarted_;
  std::string task_;  // the long step running within it
  std::string taskDetail_;
  std::chrono::steady_clock::time_point lastProgress_;
  std::uint64_t lastDone_ = 0;
  std::uint64_t lastTotal_ = 0;
  std::chrono::steady_clock::time_point taskStarted_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class ServiceLog final : public RunListener {
 public:
  // Opens file for appending (made when missing). None, with the reason in
  // error, when it cannot be.
  static std::unique_ptr<ServiceLog> Open(const std::string& file, const std::string& run, std::string& error);
  ~ServiceLog() override;

  void Start(const RunIdentity& id);
  // Appends the run's whole block in one write; false (errno set) when the
  // file would not take it.
  bool Finish(const RunOutcome& outcome);
  // A run that never reached the card: the header and the reason.
  bool Refused(const std::string& given, const std::string& version, const std::string& reason,
               int status = kExitRefused);

  void OnLogLine(const std::string& line) override;
  void OnMessage(const std::string& text, unsigned flags, int answer) override;
  void OnDiagnostic(const std::string& text) override;

 private:
  ServiceLog(int fd, std::string run) : fd_(fd), run_(std::move(run)) {}
  void Add(const std::string& line);
  void Header(const std::string& version);
  bool WriteBlock();

  int fd_;
  std::string run_;
  std::string block_;
};

class ParentChannel;

// The reports a run was asked for, together: opened before the card is
// touched, told who the card is, and told how the run ended.
// The installer archive as the run's checks read it.
struct ArchiveRead {
  std::uint64_t bytes = 0;
  std::string sha256;
};

class RunReporting {
 public:
  struct Options {
    bool json = false;    // JSON lines on standard output instead of the log
    bool check = false;   // --check: the verdict is the report
    std::string logFile;  // the service record to append to; empty: none
    int reportFd = -1;    // the channel to the program that restores several cards
    std::function<std::string()> savedProject;
    std::string version;
    std::string runId;  // the run's id, in every report
  };
  RunReporting();
  ~RunReporting();

  // False, with the reason, when the service record cannot be opened.
  bool Open(const Options& options, std::string& error);
  std::vector<RunListener*> Listeners();
  // Several cards: hands the question to the program that restores them.
  void AskParent(const std::string& question);

  // read: the archive as the run's checks read it, when they have.
  void Start(const std::string& given, const CardTarget& target, const std::string& system, const std::string& archive,
             const std::string& version, const std::optional<ArchiveRead>& read = std::nullopt);
  // What the restore wrote and read back, for the result.
  void SetTransfers(const Throughput& transfers) { transfers_ = transfers; }
  // code: why it did not end restored; none for a card restored.
  void Finish(int status, std::optional<RunCode> code);
  // --check: the card passed every check; the report says what would be
  // restored.
  void WouldBeRestored(const std::string& given, const CardTarget& target, const std::string& system,
                       const std::string& archive, const std::string& version, const std::optional<ArchiveRead>& read);
  // Reads the card for the result now, as the restore left it: the card
  // may leave its reader before the result is reported.
  void ReadCardAfter();
  // The run stops before the card is touched: standard error says why
  // (unless shown already), and so does every report. Returns the exit
  // status for it (2).
  int Refuse(const std::string& given, RunCode code, const std::string& reason, bool shown = false);
  // The run is stopped by an interrupt before the card is touched: every
  // report says so. Returns the exit status for it (130).
  int StopBeforeTheCard(const std::string& given);
  bool Started() const { return started_; }

 private:
  int EndBeforeTheCard(const std::string& given, RunCode code, const std::string& reason, int status);
  void Identify(const std::string& given, const CardTarget& target, const std::string& system,
                const std::string& archive, const std::string& version, const std::optional<ArchiveRead>& read);
  Options options_;
  std::unique_ptr<JsonReport> json_;
  std::unique_ptr<ServiceLog> log_;
  std::unique_ptr<ParentChannel> channel_;
  RunIdentity identity_;
  bool started_ = false;
  std::chrono::steady_clock::time_point startedAt_;
  std::optional<CardSummary> cardAfter_;
  Throughput transfers_;
};

}  // namespace tessarin::linux_port
