/* The same entry built for 32-bit x86: the 64-bit launcher cannot load it. */
__declspec(dllexport) int tarvex_main(int argc, void** argv, const void* dllPath) {
  (void)argv; (void)dllPath;
  return argc;
}
