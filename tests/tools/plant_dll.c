/* A DLL planted beside the program under a system DLL's name (winhttp.dll
 * and others): when anything loads it, DllMain appends the DLL's own path to
 * the file named by HV_PLANT_MARKER. It exports nothing. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH], me[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"HV_PLANT_MARKER", marker, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  DWORD len = GetModuleFileNameW(self, me, MAX_PATH);
  HANDLE f = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD done = 0;
    WriteFile(f, me, len * sizeof(wchar_t), &done, NULL);
    WriteFile(f, L"\n", sizeof(wchar_t), &done, NULL);
    CloseHandle(f);
  }
  return TRUE;
}
