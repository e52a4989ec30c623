/* The DLL that delay_user.dll loads on first use. */
__declspec(dllexport) int delayed_value(void) { return 21; }
