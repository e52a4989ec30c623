/* Passes on chain_leaf's answer less 7: 7 - 7 = 0, so chain_entry answers 90. */
int chain_leaf(void);
__declspec(dllexport) int chain_mid(void) { return chain_leaf() - 7; }
