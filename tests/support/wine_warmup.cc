// Started once before the Windows tests under wine, with its output going
// nowhere: creating a window makes wine start its desktop process, which
// then outlives the program. Started by a test instead, that process would
// inherit ctest's output pipe and keep ctest waiting after the test ends.
#include <windows.h>

int main() {
  HWND hWnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hWnd) DestroyWindow(hWnd);
  return 0;
}
