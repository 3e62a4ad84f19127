// The steps of the restore sequence by name, for whoever follows the
// restore by its steps rather than by the log's words: each step tells when
// it begins and when it ends, whatever its log lines say.
#pragma once

namespace tessarin {

enum class RestoreStep {
  BackupProject,     // the card's Project folder saved
  SavedProjects,     // the saved copies matched to the card, this restore's bound to it
  FirstLock,         // the card locked before formatting
  FirstUnlock,       // and let go for the formatter
  Format,            // the card formatted
  Lock,              // the card locked for the boot records
  MasterBootRecord,  // the master boot record written and read back
  BootSector,        // the volume boot sector written and read back
  Unlock,            // the card let go for the installer
  Firmware,          // the system installed and its files marked
  RestoreProject,    // the Project folder put back
  CleanUp,           // the saved copy deleted
};

// The step's stable name: never translated, never changed with a log line.
constexpr const char* RestoreStepName(RestoreStep step) {
  switch (step) {
    case RestoreStep::BackupProject:
      return "backup-project";
    case RestoreStep::SavedProjects:
      return "saved-projects";
    case RestoreStep::FirstLock:
      return "first-lock";
    case RestoreStep::FirstUnlock:
      return "first-unlock";
    case RestoreStep::Format:
      return "format";
    case RestoreStep::Lock:
      return "lock";
    case RestoreStep::MasterBootRecord:
      return "master-boot-record";
    case RestoreStep::BootSector:
      return "boot-sector";
    case RestoreStep::Unlock:
      return "unlock";
    case RestoreStep::Firmware:
      return "firmware";
    case RestoreStep::RestoreProject:
      return "restore-project";
    case RestoreStep::CleanUp:
      return "clean-up";
  }
  return "unknown";
}

// Told by the sequence at each step's start and successful end; a step
// that fails is begun and never ended. Does nothing unless a platform
// wants it.
class RestoreStepObserver {
 public:
  virtual ~RestoreStepObserver() = default;
  virtual void OnStepBegins(RestoreStep /*step*/) {}
  virtual void OnStepEnds(RestoreStep /*step*/) {}
};

}  // namespace tessarin
