// Running the installer archive: a hidden process in the current directory,
// waited for without a time limit while the operator's window stays
// painted.
#pragma once

#include <windows.h>

#include "card/installer_port.h"

namespace tessarin {

class Win32Installer : public InstallerPort {
 public:
  // window: repainted while the installer runs; may be none (and set
  // later, once the dialog exists). pollMs: how often it is repainted.
  explicit Win32Installer(HWND window = nullptr, unsigned pollMs = 100) : window_(window), pollMs_(pollMs) {}

  void SetWindow(HWND window) { window_ = window; }

  // CreateProcessA with the command line in a writable buffer, no
  // application name (the platform's search finds the archive), the
  // window hidden, this process's environment and current directory. The
  // exit code is read once the process has ended, so any code the
  // installer returns, 259 included, is its verdict.
  InstallerOutcome RunInstaller(const InstallerCommand& command) override;

  // The installer is a program of its own (a self-extracting archive)
  // that writes through the file system, so what it wrote is taken as the
  // file system tells it: every file and folder under the card's root once
  // it has ended, each file read through the file API and digested, the
  // system files with their marks. The card is then read past Windows'
  // cache (RawVolume) and every one of them compared: present, same name,
  // size, contents and, for the system files, marks. Entries on the card
  // that the file system does not show are not looked at.
  bool ProveInstallation(const InstallerCommand& command, const std::vector<std::string>& systemFiles,
                         std::uint32_t attributes, std::vector<std::string>& problems) override;

 private:
  HWND window_;
  unsigned pollMs_;
};

}  // namespace tessarin
