/* Exports `cleanup` and `tarvex_main` with no .def file: mingw-w64 numbers them by name, so
   `cleanup` lands at ordinal 1 and is what the launcher calls. Answers 71 from cleanup. */
__declspec(dllexport) int cleanup(int argc, void** argv, const void* dllPath) {
  (void)argc; (void)argv; (void)dllPath;
  return 71;
}
__declspec(dllexport) int tarvex_main(int argc, void** argv, const void* dllPath) {
  (void)argc; (void)argv; (void)dllPath;
  return 70;
}
