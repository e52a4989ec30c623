/* Answers a fixed 7, which chain_mid subtracts; change both together. */
__declspec(dllexport) int chain_leaf(void) { return 7; }
