/* Calls delayed.dll's function through a delay-load import (dlltool's delay library), so
   delayed.dll is loaded on the first call. Answers 80 + delayed_value() - 21 = 80. */
int delayed_value(void);

__declspec(dllexport) int tarvex_main(int argc, void** argv, const void* dllPath) {
  (void)argc; (void)argv; (void)dllPath;
  return 80 + delayed_value() - 21;
}
