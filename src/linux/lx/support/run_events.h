// What one restore tells besides the terminal: the report for machines
// (--json), the service record (--log) and, for a card among several, the
// program that restores them all. The terminal operator passes every log
// line, message and step of progress on to each listener.
#pragma once

#include <cstdint>
#include <string>

namespace tessarin::linux_port {

class RunListener {
 public:
  virtual ~RunListener() = default;
  // A log line as the dialog lists it: the time stamp, then the message.
  virtual void OnLogLine(const std::string& /*line*/) {}
  // A message box with the answer it got (kIdOk for a box without a
  // question).
  virtual void OnMessage(const std::string& /*text*/, unsigned /*flags*/, int /*answer*/) {}
  // A failure of a tool or the system's reason, as standard error has it.
  virtual void OnDiagnostic(const std::string& /*text*/) {}
  // A long step (formatting, unpacking, copying) begins, tells where it
  // is, moves on (bytes or files done of a total), and ends.
  virtual void OnStepBegin(const std::string& /*step*/) {}
  virtual void OnStepDetail(const std::string& /*detail*/) {}
  virtual void OnStepAdvance(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
  virtual void OnStepEnd() {}
  // A step of the restore sequence begins or ends, by its stable name
  // ("format", "firmware", ...), as the sequence itself tells it.
  virtual void OnSequenceStep(const char* /*step*/, bool /*begins*/) {}
};

// Bytes a restore moved in its long steps, and the time those steps took.
struct Transfer {
  std::uint64_t bytes = 0;
  double seconds = 0;
  // Bytes a second; 0 when no time was measured.
  double Rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};
// What a restore wrote to the card (installing, copying the Project
// folder) and read back from it to prove it.
struct Throughput {
  Transfer written;
  Transfer readBack;
};

// A new id for one run of a restore, for its reports and its saved copy's
// note: a random UUID ("5f0c6a52-8d0e-4c1b-9a57-6c1d2e3f4a5b").
std::string NewRunId();

// A log line's parts: the time stamp, the level ("info", "warning",
// "error"; empty for a line without one) and the text after the level.
struct LogLineParts {
  std::string time;
  std::string level;
  std::string text;
};
LogLineParts SplitLogLine(const std::string& line);

// The exit statuses of a restore, and what each means in the reports.
enum ExitStatus : int {
  kExitRestored = 0,
  kExitFailed = 1,
  kExitRefused = 2,  // a check refused the card: nothing was changed
  kExitDeclined = 3,
  kExitProjectNotRestored = 4,
  kExitUsage = 64,  // the command line is wrong (EX_USAGE); nothing was done
  kExitInterrupted = 130,
};
// "restored", "failed", "refused", "declined", "project-not-restored",
// "stopped".
const char* ResultName(int status);

}  // namespace tessarin::linux_port
