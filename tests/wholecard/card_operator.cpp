// Plays the operator for the whole-card suite: starts the program in the
// working folder and restores the card in the named drive.
//
//   card_operator PROGRAM WORKDIR dialog LETTER   picks "[-x-]" in the drive
//       list, presses Restore, answers the question with Yes, acknowledges
//       every later box and, once the controls are enabled again, Exit
//   card_operator PROGRAM WORKDIR drive LETTER    starts with /DRIVE:X and
//       acknowledges every box
//
// Every box is printed ("box: <text>"), the dialog's log lines at the end
// ("log: <line>"), and the program's exit status last ("exit: N"); the
// operator ends with that status, or 100 when the program could not be
// driven (a window missing, no end within the time allowed).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "res/resource_ids.h"

namespace {

using namespace std::chrono_literals;
using tessarin::IDC_DRIVE_LIST;
using tessarin::IDC_LOG_LIST;
using tessarin::IDC_PRESERVE_PROJECT;
using tessarin::IDC_RESTORE;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    Sleep(100);
  }
  return condition();
}

std::string ClassOf(HWND hwnd) {
  char name[256] = {};
  GetClassNameA(hwnd, name, sizeof name);
  return name;
}

std::string TextOf(HWND hwnd) {
  char text[4096] = {};
  SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
  return text;
}

struct Search {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectDialog(HWND hwnd, LPARAM p) {
  auto* s = reinterpret_cast<Search*>(p);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner == s->pid && IsWindowVisible(hwnd) && ClassOf(hwnd) == "#32770") s->found.push_back(hwnd);
  return TRUE;
}

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> DialogsOf(DWORD pid) {
  Search s{pid, {}};
  EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

bool IsMainDialog(HWND hwnd) {
  return GetDlgItem(hwnd, IDC_LOG_LIST) != nullptr && GetDlgItem(hwnd, IDC_DRIVE_LIST) != nullptr;
}

// The box's longest static text.
std::string BoxText(HWND box) {
  std::vector<HWND> children;
  EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(&children));
  std::string text;
  for (HWND child : children) {
    if (ClassOf(child) != "Static") continue;
    const std::string t = TextOf(child);
    if (t.size() > text.size()) text = t;
  }
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

HWND FindBox(DWORD pid) {
  for (HWND w : DialogsOf(pid))
    if (!IsMainDialog(w)) return w;
  return nullptr;
}

void Answer(HWND box, int button) {
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  WaitFor([&] { return !IsWindow(box); }, 10s);
}

// Acknowledges a box if one is showing; true when one was.
bool AcknowledgeBox(DWORD pid) {
  HWND box = FindBox(pid);
  if (box == nullptr) return false;
  std::printf("box: %s\n", BoxText(box).c_str());
  std::fflush(stdout);
  Answer(box, GetDlgItem(box, IDOK) != nullptr ? IDOK : IDYES);
  return true;
}

std::string ListText(HWND control, UINT message, LRESULT index) {
  wchar_t wide[1024] = {};
  SendMessageW(control, message, index, reinterpret_cast<LPARAM>(wide));
  char text[2048] = {};
  WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
  return text;
}

bool ControlsEnabled(HWND dialog) {
  for (int id : {IDC_DRIVE_LIST, IDC_PRESERVE_PROJECT, IDC_RESTORE, IDOK})
    if (!IsWindowEnabled(GetDlgItem(dialog, id))) return false;
  return true;
}

int Fail(const char* why) {
  std::printf("operator: %s\n", why);
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: card_operator PROGRAM WORKDIR dialog|drive LETTER");
  const std::string program = argv[1], workDir = argv[2], how = argv[3];
  const char letter = argv[4][0];
  std::string commandLine = "\"" + program + "\"";
  if (how == "drive") commandLine += std::string(" /DRIVE:") + letter;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, workDir.c_str(), &si,
                      &pi))
    return Fail("the program cannot be started");
  const auto ended = [&](DWORD ms) { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; };
  const auto deadline = std::chrono::steady_clock::now() + 8min;
  const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

  if (how == "dialog") {
    HWND dialog = nullptr;
    WaitFor(
        [&] {
          for (HWND w : DialogsOf(pi.dwProcessId))
            if (IsMainDialog(w)) dialog = w;
          return dialog != nullptr;
        },
        60s);
    if (dialog == nullptr) return Fail("no main dialog");
    HWND combo = GetDlgItem(dialog, IDC_DRIVE_LIST);
    const std::string entry = std::string("[-") + static_cast<char>(letter | 0x20) + "-]";
    const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    LRESULT pick = -1;
    for (LRESULT i = 0; i < count; ++i)
      if (ListText(combo, CB_GETLBTEXT, i) == entry) pick = i;
    if (pick < 0) return Fail("the drive list does not offer the card's drive");
    SendMessageA(combo, CB_SETCURSEL, pick, 0);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_RESTORE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_RESTORE)));
    HWND question = nullptr;
    WaitFor([&] { return (question = FindBox(pi.dwProcessId)) != nullptr; }, 60s);
    if (question == nullptr) return Fail("no question");
    // The box's text may come a moment after its window.
    std::string asked;
    WaitFor([&] { return !(asked = BoxText(question)).empty(); }, 5s);
    std::printf("question: %s\n", asked.c_str());
    Answer(question, IDYES);
    // Boxes until the run has ended and the controls are back.
    while (!late()) {
      if (AcknowledgeBox(pi.dwProcessId)) continue;
      if (ControlsEnabled(dialog) && FindBox(pi.dwProcessId) == nullptr) {
        Sleep(500);
        if (FindBox(pi.dwProcessId) == nullptr && ControlsEnabled(dialog)) break;
      }
      if (ended(200)) break;
    }
    if (late()) return Fail("the restore did not end");
    if (IsWindow(dialog)) {
      HWND list = GetDlgItem(dialog, IDC_LOG_LIST);
      const LRESULT lines = SendMessageA(list, LB_GETCOUNT, 0, 0);
      for (LRESULT i = 0; i < lines; ++i) std::printf("log: %s\n", ListText(list, LB_GETTEXT, i).c_str());
      PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    }
  }
  while (!ended(200)) {
    if (late()) return Fail("the program did not end");
    AcknowledgeBox(pi.dwProcessId);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("exit: %lu\n", static_cast<unsigned long>(code));
  return static_cast<int>(code);
}
