#pragma once
// The child's command line: an argument vector written back as one line that the standard
// Windows splitting (CommandLineToArgvW and the C run-time's) gives back unchanged. Plain
// wide characters in and out, no Windows calls: host programs and fuzzers build it too.
#include <cstddef>

// Writes the elements, quoted, into `output` (capacity in wide characters, terminator
// included). Element 0 is the program path, which the splitting reads by its own rule
// (quotes group, backslashes are plain characters); it can therefore hold no double quote.
// False when the result would not fit or element 0 holds a double quote: nothing is written
// past the buffer, nothing is truncated, and output[0] is then the terminator. An element that
// holds * or ? is quoted, so that a C run-time that expands wildcards leaves it as it is.
bool buildChildCommandLine(wchar_t* const* elements, int count, wchar_t* output, size_t capacity);
