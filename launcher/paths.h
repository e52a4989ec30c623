#pragma once
// Normalising image paths so that two ways of writing one executable path compare equal.
#include <cstddef>

#include "base/long_path.h"

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share\x" -> "\\server\share\x", in place; any
// other path, other long forms included, stays as it is.
void removeLongPathPrefix(wchar_t* path);

// addLongPathPrefix, the "\\?\" form of an absolute path, lives in base/long_path.h.

// Replaces `path` in place by the final path of the file it names, without the "\\?\" and
// "\\?\UNC\" prefixes. Unchanged when the file cannot be opened. A result that does not fit
// `capacity` stops the run.
void resolveFinalPath(wchar_t* path, size_t capacity);

// Replaces the directory part of `path` in place by its short (8.3) form, keeping the last
// component. A result that does not fit `capacity` stops the run.
void shortenDirectoryPart(wchar_t* path, size_t capacity);

// Both of the above, in this order: the form in which the role test compares image paths.
void normaliseImagePath(wchar_t* path, size_t capacity);
