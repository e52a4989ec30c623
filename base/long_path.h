#pragma once
// The "\\?\" form of a path, in which the system takes a path beyond 260 characters whether or
// not long paths are enabled. Plain wide characters in and out, no Windows calls.
#include <cstddef>

// The "\\?\" form of an absolute, normalised path into `out`: "C:\x" -> "\\?\C:\x" and
// "\\server\share\x" -> "\\?\UNC\server\share\x"; a path already in that form, or in the
// device form "\\.\", is copied as it is. False, with `out` empty, when the result does not fit
// `capacity`. The system takes this form beyond 260 characters whether or not long paths are
// enabled, and without changing it in any way: the path must have no "." or ".." components.
bool addLongPathPrefix(const wchar_t* path, wchar_t* out, size_t capacity);

// The inverse, in place: "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share\x" -> "\\server\share\x";
// any other path, other long forms included, stays as it is.
void removeLongPathPrefix(wchar_t* path);

// What the launcher hands to the system when it creates or removes below the target directory:
// the "\\?\" form of `path` in `buffer` when it fits `capacity`, otherwise `path` itself (a
// path within 4 characters of its buffer's limit keeps its plain form, and a path that is not
// a full one, with a drive and its root or a server, stays as it is).
const wchar_t* longFormFor(const wchar_t* path, wchar_t* buffer, size_t capacity);
