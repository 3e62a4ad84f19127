// The answers about the test card that Wine's devices cannot give. The
// copy of the program that the whole-card suite runs takes its KERNEL32
// imports from this library (its import names the library instead of
// KERNEL32.dll, nothing else changed); every other import is forwarded
// to KERNEL32 itself. Three calls are watched:
//   - CreateFileA and CloseHandle remember the handles opened on the
//     card's volume ("\\.\X:") and physical disk ("\\.\PhysicalDriveN");
//   - DeviceIoControl passes every request to Wine first. Where Wine
//     refuses IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on the card's volume
//     or IOCTL_DISK_IS_WRITABLE on the card's volume or disk, it answers
//     as Windows does for a card in a reader: one extent on disk N at the
//     partition's offset, and writable (unless TESSARIN_CARD_PROTECTED is
//     set, then ERROR_WRITE_PROTECT).
//   - WriteFile counts the writes to the card's volume and disk; with
//     TESSARIN_SHIM_STOP_AFTER_WRITE=N the process ends, as if killed,
//     right after the N-th (a test's stop between two writes).
// The card is named by TESSARIN_CARD_LETTER, TESSARIN_CARD_DISK,
// TESSARIN_CARD_START and TESSARIN_CARD_BYTES (the partition's offset and
// length in bytes). Every answer given in Wine's place is noted in the
// file named by TESSARIN_SHIM_LOG, if any.
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

CRITICAL_SECTION g_lock;
std::map<HANDLE, std::string>* g_cardHandles = nullptr;  // "disk" or "volume"
long g_cardWrites = 0;

std::string Env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

void Note(const std::string& line) {
  const std::string log = Env("TESSARIN_SHIM_LOG");
  if (log.empty()) return;
  const HANDLE h = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

bool SameText(const char* a, const std::string& b) { return lstrcmpiA(a, b.c_str()) == 0; }

// "volume" or "disk" for the card's device paths, else empty.
std::string CardPathKind(const char* path) {
  if (path == nullptr) return {};
  const std::string letter = Env("TESSARIN_CARD_LETTER");
  const std::string disk = Env("TESSARIN_CARD_DISK");
  if (letter.size() != 1 || disk.empty()) return {};
  if (SameText(path, "\\\\.\\" + letter + ":")) return "volume";
  if (SameText(path, "\\\\.\\PhysicalDrive" + disk)) return "disk";
  return {};
}

std::string CardHandleKind(HANDLE h) {
  EnterCriticalSection(&g_lock);
  const auto it = g_cardHandles->find(h);
  std::string kind = it == g_cardHandles->end() ? std::string() : it->second;
  LeaveCriticalSection(&g_lock);
  return kind;
}

bool IsCardHandle(HANDLE h) { return !CardHandleKind(h).empty(); }

ULONGLONG EnvNumber(const char* name) { return std::strtoull(Env(name).c_str(), nullptr, 10); }

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&g_lock);
    g_cardHandles = new std::map<HANDLE, std::string>();
  }
  return TRUE;
}

HANDLE WINAPI ShimCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE templateFile) {
  const HANDLE opened = ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
  const std::string kind = CardPathKind(name);
  if (opened != INVALID_HANDLE_VALUE && !kind.empty()) {
    EnterCriticalSection(&g_lock);
    (*g_cardHandles)[opened] = kind;
    LeaveCriticalSection(&g_lock);
  }
  return opened;
}

BOOL WINAPI ShimCloseHandle(HANDLE handle) {
  EnterCriticalSection(&g_lock);
  g_cardHandles->erase(handle);
  LeaveCriticalSection(&g_lock);
  return ::CloseHandle(handle);
}

BOOL WINAPI ShimWriteFile(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  const BOOL ok = ::WriteFile(file, bytes, size, written, overlapped);
  const DWORD error = GetLastError();
  const std::string kind = CardHandleKind(file);
  if (!kind.empty()) {
    const long n = InterlockedIncrement(&g_cardWrites);
    Note("write " + std::to_string(n) + " to the card's " + kind + (ok ? "" : " failed"));
    if (n == std::strtol(Env("TESSARIN_SHIM_STOP_AFTER_WRITE").c_str(), nullptr, 10)) {
      Note("stopped after write " + std::to_string(n));
      TerminateProcess(GetCurrentProcess(), 9);
    }
  }
  SetLastError(error);
  return ok;
}

BOOL WINAPI ShimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
  if (::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped)) return TRUE;
  const DWORD refused = GetLastError();
  if (!IsCardHandle(device) || overlapped != nullptr) {
    SetLastError(refused);
    return FALSE;
  }
  if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
    if (outSize < sizeof(VOLUME_DISK_EXTENTS) || out == nullptr) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    VOLUME_DISK_EXTENTS answer{};
    answer.NumberOfDiskExtents = 1;
    answer.Extents[0].DiskNumber = static_cast<DWORD>(EnvNumber("TESSARIN_CARD_DISK"));
    answer.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(EnvNumber("TESSARIN_CARD_START"));
    answer.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(EnvNumber("TESSARIN_CARD_BYTES"));
    std::memcpy(out, &answer, sizeof answer);
    if (returned != nullptr) *returned = sizeof answer;
    Note("disk extents answered (Wine's error " + std::to_string(refused) + ")");
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (code == IOCTL_DISK_IS_WRITABLE) {
    if (returned != nullptr) *returned = 0;
    Note("writable answered (Wine's error " + std::to_string(refused) + ")");
    if (!Env("TESSARIN_CARD_PROTECTED").empty()) {
      SetLastError(ERROR_WRITE_PROTECT);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(refused);
  return FALSE;
}

}  // extern "C"
