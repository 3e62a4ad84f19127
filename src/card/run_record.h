// The run's record outside the window: every log line and every box the
// operator is shown, also written to a log file that outlives the program,
// and the facts a box adds once the card has been changed.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "card/operator_port.h"

namespace tessarin {

// Where the record goes: a file the platform appends to. Each line is
// handed over whole and reaches the file before AppendLine returns, so
// that a killed program leaves what it said.
class LogFilePort {
 public:
  virtual ~LogFilePort() = default;
  // False when the line could not be written.
  virtual bool AppendLine(const std::string& line) = 0;
  // Where the file is, for the operator; empty when there is none.
  virtual std::string Where() const = 0;
};

// A text made one line of the file: line breaks and other control
// characters written as "\n", "\r", "\t" or "\xNN", a backslash doubled.
std::string OneLogFileLine(const std::string& text);

// The operator's side as the restore sees it: everything passed on to the
// real operator, every log line and box also recorded in the log file, and
// every box extended by the facts of the moment (see SetBoxFacts).
class RecordingOperator final : public OperatorPort {
 public:
  explicit RecordingOperator(OperatorPort& inner, LogFilePort* file = nullptr) : inner_(inner), file_(file) {}

  void SetFile(LogFilePort* file) { file_ = file; }
  // What every box adds after its own text, separated by an empty line,
  // asked anew for each box; nothing when it answers empty.
  void SetBoxFacts(std::function<std::string()> facts) { facts_ = std::move(facts); }

  // A line for the file alone (the run's start and end).
  void Record(const std::string& line);
  // False once a line could not be written to the file (or there is none).
  bool FileIntact() const { return file_ != nullptr && fileIntact_; }

  int ShowMessageBox(const std::string& text, unsigned flags) override;
  void AddLogLine(const std::string& line) override;
  void AddLogLineNoScroll(const std::string& line) override;
  void StartProgressAnimation() override { inner_.StartProgressAnimation(); }
  void StopProgressAnimation() override { inner_.StopProgressAnimation(); }
  void SetBusy(bool busy) override { inner_.SetBusy(busy); }
  DialogValues ExchangeIntoMembers() override { return inner_.ExchangeIntoMembers(); }

 private:
  OperatorPort& inner_;
  LogFilePort* file_;
  std::function<std::string()> facts_;
  std::mutex lock_;
  bool fileIntact_ = true;
};

}  // namespace tessarin
