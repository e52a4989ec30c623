#pragma once
// Normalising image paths so that two ways of writing one executable path compare equal.
#include <cstddef>

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share\x" -> "\\server\share\x", in place; any
// other path, other long forms included, stays as it is.
void removeLongPathPrefix(wchar_t* path);

// The "\\?\" form of an absolute, normalised path into `out`: "C:\x" -> "\\?\C:\x" and
// "\\server\share\x" -> "\\?\UNC\server\share\x"; a path already in that form, or in the
// device form "\\.\", is copied as it is. False, with `out` empty, when the result does not fit
// `capacity`. The system takes this form beyond 260 characters whether or not long paths are
// enabled, and without changing it in any way: the path must have no "." or ".." components.
bool addLongPathPrefix(const wchar_t* path, wchar_t* out, size_t capacity);

// Replaces `path` in place by the final path of the file it names, without the "\\?\" and
// "\\?\UNC\" prefixes. Unchanged when the file cannot be opened. A result that does not fit
// `capacity` stops the run.
void resolveFinalPath(wchar_t* path, size_t capacity);

// Replaces the directory part of `path` in place by its short (8.3) form, keeping the last
// component. A result that does not fit `capacity` stops the run.
void shortenDirectoryPart(wchar_t* path, size_t capacity);

// Both of the above, in this order: the form in which the role test compares image paths.
void normaliseImagePath(wchar_t* path, size_t capacity);
