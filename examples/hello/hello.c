/* The application of hello.exe: prints the text of greeting.txt, which is packed beside its
 * DLL, and its arguments; its exit code is the number of arguments. */
#include <stdio.h>
#include <wchar.h>

#include <tarvex/entry.h>

int tarvex_main(int argc, wchar_t** argv, const wchar_t* dllPath) {
  /* Packed files lie beside the DLL: the current folder is the user's. */
  wchar_t path[4096];
  const wchar_t* slash = wcsrchr(dllPath, L'\\');
  size_t folder = slash ? (size_t)(slash - dllPath) + 1 : 0;
  if (folder + sizeof "greeting.txt" > sizeof path / sizeof path[0]) return 100;
  wmemcpy(path, dllPath, folder);
  wcscpy(path + folder, L"greeting.txt");

  FILE* file = _wfopen(path, L"rb");
  if (!file) {
    fprintf(stderr, "hello: cannot open %ls\n", path);
    return 100;
  }
  char text[1024];
  size_t length = fread(text, 1, sizeof text, file);
  fclose(file);
  fwrite(text, 1, length, stdout);

  for (int i = 1; i < argc; ++i) printf("argument %d: %ls\n", i, argv[i]);
  fflush(stdout);
  return argc - 1;
}
