// The restore of one card, composed: the target and its hold, the card's
// volume, the adapters of the ports, the reports, the restore's state and
// the rule that stops it at a step's boundary.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card/operation_log.h"
#include "card/restore_steps.h"
#include "card/system_kinds.h"
#include "lx/app/options.h"
#include "lx/app/platform_ports.h"
#include "lx/card/card_hold.h"
#include "lx/card/card_target.h"
#include "lx/install/installer_archive.h"
#include "lx/report/run_reports.h"
#include "lx/support/run_codes.h"
#include "lx/terminal/terminal_operator.h"
#include "restore/restore_sequence.h"

namespace tessarin::linux_port {

// The code the reports give a restore that ran: none when it completed,
// else by its result and, for a failure, the step that began and did not
// end (failedStep) and whether the installed files read back different.
std::optional<RunCode> ResultCodeFor(RestoreResult result, bool cardChanged, std::optional<RestoreStep> failedStep,
                                     bool readBackDiffered);

// Whether the card leaves its reader after a restore that ended with
// status: a block device restored complete (0), unless --no-eject. Not
// after exit 4: the card is restored but its Project folder waits on this
// computer, and the --put-back the messages name needs the card where it
// is (a reader powered off must first be plugged in again). Not after a
// restore that failed, was refused, declined or stopped: the operator
// restores that card again.
bool EjectsAfter(int status, const CardTarget& target, bool noEject);

// Lets the card go through port when EjectsAfter says so, and tells what
// came of it. An eject that fails never changes the restore's status.
void EjectAfterRestore(CardEjectPort& port, const CardTarget& target, int status, bool noEject,
                       const std::function<void(const EjectOutcome&)>& tell);

class CardRestore {
 public:
  explicit CardRestore(const Options& options);
  ~CardRestore();
  CardRestore(const CardRestore&) = delete;
  CardRestore& operator=(const CardRestore&) = delete;

  // Checks the card, asks, restores; returns the exit status.
  int Run();

 private:
  struct Adapters;
  class StepRelay;

  std::optional<int> Start();
  void MakeOperator();
  std::optional<int> HoldTheCard();
  std::optional<int> CheckBeforeTheQuestion();
  std::optional<int> CheckArchiveDigest();
  int WouldBeRestored();
  std::string WhyNoCardDefinition(double capacity);
  std::string DefinitionsInUse();
  void Announce();
  int RunSequence();
  void ReportTransfers();
  void ReportTimings(std::chrono::steady_clock::time_point started);

  int Refuse(RunCode code, const std::string& why);
  int StopBeforeTheCard();
  int FailedUnexpectedly(const std::string& what);
  [[noreturn]] void StopAtBoundary();
  void OnRestoreStarted();
  std::string NameSavedProject();

  const Options& options_;
  const std::string given_;
  // This run's id: in every report, and in the note of the copy it saves.
  const std::string runId_ = NewRunId();
  RunReporting reports_;
  std::optional<CardTarget> target_;
  std::FILE* parentAnswers_ = nullptr;
  SystemKind kind_ = SystemKind::WinCE;
  std::string archive_;
  // The archive, held open from its checks to its installation.
  std::unique_ptr<InstallerArchive> heldArchive_;
  // The archive as its checks read it: what the reports give.
  std::optional<ArchiveRead> archiveRead_;
  std::unique_ptr<TerminalOperator> ui_;
  LinuxSystem system_;
  BuiltInResources resources_;
  std::unique_ptr<FileProfile> profile_;
  std::unique_ptr<OperationLog> log_;
  std::unique_ptr<CardHold> hold_;
  std::unique_ptr<Adapters> adapters_;
  std::unique_ptr<StepRelay> steps_;
  // The restore sequence runs: an interrupt that asked to stop does so at
  // the next step's boundary.
  bool stopAtBoundary_ = false;
};

}  // namespace tessarin::linux_port
