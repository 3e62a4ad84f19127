// The program's log file: %LOCALAPPDATA%\Tessarin\Tessarin.log (on
// Windows XP "Local Settings\Application Data\Tessarin"), or Tessarin.log
// in the temporary folder where that folder cannot be made. Every run
// appends to it; nothing ever shortens it.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "card/run_record.h"

namespace tessarin {

class Win32LogFile final : public LogFilePort {
 public:
  // The file at DefaultPath(), or at the path given.
  explicit Win32LogFile(std::string path = DefaultPath()) : path_(std::move(path)) {}
  ~Win32LogFile() override;
  Win32LogFile(const Win32LogFile&) = delete;
  Win32LogFile& operator=(const Win32LogFile&) = delete;

  // Opened at the first line. Each line goes to the end of the file with
  // CR LF and is flushed to the disk before this returns: a killed program
  // or a power cut leaves every line it wrote. Other programs may read the
  // file meanwhile, and another Tessarin may append to it.
  bool AppendLine(const std::string& line) override;
  std::string Where() const override { return path_; }

  // Where the file is kept on this machine.
  static std::string DefaultPath();

 private:
  bool Open();
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::string path_;
  bool tried_ = false;
};

}  // namespace tessarin
