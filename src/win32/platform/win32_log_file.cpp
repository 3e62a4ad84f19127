#include "win32/platform/win32_log_file.h"

#include <shlobj.h>

namespace tessarin {

Win32LogFile::~Win32LogFile() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

std::string Win32LogFile::DefaultPath() {
  char folder[MAX_PATH] = {};
  if (SUCCEEDED(
          SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder)) &&
      folder[0] != '\0') {
    std::string ours = std::string(folder) + "\\Tessarin";
    if (CreateDirectoryA(ours.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = GetFileAttributesA(ours.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ours + "\\Tessarin.log";
    }
  }
  char temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) return "Tessarin.log";
  return std::string(temp, n) + "Tessarin.log";
}

bool Win32LogFile::Open() {
  if (file_ != INVALID_HANDLE_VALUE) return true;
  if (tried_) return false;
  tried_ = true;
  // Appending only: every write lands at the file's end, whoever else
  // appends at the same time.
  file_ = CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  return file_ != INVALID_HANDLE_VALUE;
}

bool Win32LogFile::AppendLine(const std::string& line) {
  if (!Open()) return false;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  if (WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 || written != text.size())
    return false;
  return FlushFileBuffers(file_) != 0;
}

}  // namespace tessarin
