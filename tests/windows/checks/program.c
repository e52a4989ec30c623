/* A program, not a DLL: the launcher cannot load it as its application. */
int main(void) { return 0; }
