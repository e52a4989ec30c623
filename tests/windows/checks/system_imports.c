/* An application DLL that imports USER32 and an API set (api-ms-win-core-synch-l1-2-0.dll,
   through an import library made from api_set.def): both are Windows' own. Answers 60. */
#include <windows.h>

BOOL WINAPI WaitOnAddress(volatile VOID* address, PVOID compare, SIZE_T size, DWORD milliseconds);

__declspec(dllexport) int tarvex_main(int argc, wchar_t** argv, const wchar_t* dllPath) {
  (void)argc; (void)argv; (void)dllPath;
  LONG value = 1, compare = 0;
  /* Returns at once: the value differs from the one compared with. */
  WaitOnAddress(&value, &compare, sizeof value, 0);
  return GetSystemMetrics(SM_CXSCREEN) >= 0 ? 60 : 3;
}
