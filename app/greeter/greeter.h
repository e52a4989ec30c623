#pragma once
// The application's module DLL (modules\greeter.dll in the payload), loaded at run time. It
// links the C++ run-time dynamically, so loading it also shows that the payload's top
// directory stays on the process's DLL search list.
#include <cstddef>

#ifdef TARVEX_GREETER_BUILD
#define TARVEX_GREETER_API extern "C" __declspec(dllexport)
#else
#define TARVEX_GREETER_API extern "C"
#endif

// The name under which the application looks the function up.
#define TARVEX_GREETER_COMPOSE "greeterCompose"

// Composes the greeting from the greeting and closing texts (UTF-8) and the arguments the
// application was given (element 0, the program, is left out). Writes a UTF-8, NUL-terminated
// text into `output`; returns the length it needs without the NUL, so a caller whose buffer
// was too small (result >= capacity) asks again with a larger one.
using GreeterCompose = size_t (*)(const char* greeting, const char* closing, int argc,
                                  const wchar_t* const* argv, char* output, size_t capacity);
