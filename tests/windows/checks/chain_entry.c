/* chain_entry.dll -> chain_mid.dll -> chain_leaf.dll: where the loader finds a dependency's
   own dependency. Answers 90 + what the chain gives (0). */
int chain_mid(void);
__declspec(dllexport) int tarvex_main(int argc, void** argv, const void* dllPath) {
  (void)argc; (void)argv; (void)dllPath;
  return 90 + chain_mid();
}
