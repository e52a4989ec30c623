#pragma once
// The standard Windows splitting of a command line into arguments, written here from its
// documented rules so that host programs can check what the launcher's quoting produces:
//
// - Element 0, the program path: backslashes are plain characters. CommandLineToArgvW takes
//   a line that starts with a double quote up to the next one, which ends the element, and
//   any other line up to the first space or tab. The C run-time lets every double quote
//   start or end a quoted part (and drops it); a space or tab outside one ends the element.
// - Every later element: spaces and tabs outside quotes separate elements. 2n backslashes and
//   a double quote give n backslashes, and the quote starts or ends a quoted part; 2n+1
//   backslashes and a double quote give n backslashes and a literal quote; backslashes before
//   anything else are copied as they are. A line that ends inside quotes ends the element.
//
// Besides element 0, the two splitters differ in one place: inside a quoted part, two double
// quotes in a row (not after a backslash) give one literal quote; the C run-time stays
// inside the quoted part, CommandLineToArgvW leaves it. The launcher's quoting meets
// neither difference: element 0 holds no quote and is followed by a blank, and it never
// writes two quotes in a row inside a quoted part.
#include <string>
#include <vector>

std::vector<std::wstring> splitLikeCommandLineToArgvW(const std::wstring& line);
std::vector<std::wstring> splitLikeCRuntime(const std::wstring& line);

// A C run-time that expands wildcards (the launcher's does) replaces an element that holds a
// * or ? outside every quoted part by the names of the files it matches. One flag per element
// after element 0, in the C run-time's split: true where that could happen.
std::vector<bool> bareWildcardsLikeCRuntime(const std::wstring& line);
