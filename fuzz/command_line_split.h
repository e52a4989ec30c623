#pragma once
// The standard Windows splitting of a command line into arguments, written here from its
// documented rules so that host programs can check what the launcher's quoting produces:
//
// - Element 0, the program path: a double quote starts or ends a quoted part and is dropped;
//   outside one, a space or tab ends the element. Backslashes are plain characters.
// - Every later element: spaces and tabs outside quotes separate elements. 2n backslashes and
//   a double quote give n backslashes, and the quote starts or ends a quoted part; 2n+1
//   backslashes and a double quote give n backslashes and a literal quote; backslashes before
//   anything else are copied as they are. A line that ends inside quotes ends the element.
//
// The two splitters differ in one place only: inside a quoted part, two double quotes in a
// row (not after a backslash) give one literal quote; the C run-time stays inside the quoted
// part, CommandLineToArgvW leaves it.
#include <string>
#include <vector>

std::vector<std::wstring> splitLikeCommandLineToArgvW(const std::wstring& line);
std::vector<std::wstring> splitLikeCRuntime(const std::wstring& line);
