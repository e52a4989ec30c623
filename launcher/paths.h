#pragma once
// Normalising image paths so that two ways of writing one executable path compare equal.
#include <cstddef>

#include "base/long_path.h"

// removeLongPathPrefix ("\\?\C:\x" -> "C:\x", in place) and its inverse addLongPathPrefix live in
// base/long_path.h: the spec's program tokens need the first too.

// Replaces `path` in place by the final path of the file it names, without the "\\?\" and
// "\\?\UNC\" prefixes. Unchanged when the file cannot be opened. A result that does not fit
// `capacity` stops the run.
void resolveFinalPath(wchar_t* path, size_t capacity);

// Replaces the directory part of `path` in place by its short (8.3) form, keeping the last
// component. A result that does not fit `capacity` stops the run.
void shortenDirectoryPart(wchar_t* path, size_t capacity);

// Both of the above, in this order: the form in which the role test compares image paths.
void normaliseImagePath(wchar_t* path, size_t capacity);
