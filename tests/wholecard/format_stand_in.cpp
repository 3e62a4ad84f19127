// The system's FORMAT command for the whole-card suite: a window that
// waits in GetMessage (so that WaitForInputIdle returns as it does for the
// real command) and, on the first Enter, has the card formatted by the
// suite's Linux side. It writes its command line to the request file
// named by TESSARIN_FORMAT_REQUEST, waits for "<request>.done" to appear
// and ends with the exit code written there. Further Enters, which the
// program sends while the format runs, are taken and ignored.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
  char value[4096];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

bool g_asked = false;

// The exit code the Linux side answered with; 1 when it did not answer in
// two minutes.
int AskForFormat() {
  const std::string request = Env("TESSARIN_FORMAT_REQUEST");
  if (request.empty()) return 1;
  const std::string done = request + ".done";
  DeleteFileA(done.c_str());
  const std::string text = GetCommandLineA();
  const HANDLE h =
      CreateFileA(request.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  for (int i = 0; i < 1200; ++i) {
    const HANDLE answer =
        CreateFileA(done.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (answer != INVALID_HANDLE_VALUE) {
      char code[16] = {};
      DWORD got = 0;
      ReadFile(answer, code, sizeof code - 1, &got, nullptr);
      CloseHandle(answer);
      return static_cast<int>(std::strtol(code, nullptr, 10));
    }
    Sleep(100);
  }
  return 1;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KEYDOWN && wParam == VK_RETURN) {
    if (!g_asked) {
      g_asked = true;
      PostQuitMessage(AskForFormat());
    }
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  WNDCLASSA cls{};
  cls.lpfnWndProc = WindowProc;
  cls.hInstance = instance;
  cls.lpszClassName = "TessarinCardFormat";
  RegisterClassA(&cls);
  const HWND window = CreateWindowA(cls.lpszClassName, "FORMAT", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200,
                                    100, nullptr, nullptr, instance, nullptr);
  ShowWindow(window, show);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}
