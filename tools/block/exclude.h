#pragma once
// `--exclude PATTERN`: files and folders that a pack leaves out, named by a glob on the
// payload-relative path with "/" between components (whatever the system's separator).
//   *      any run of characters within one component
//   ?      one character other than "/"
//   [abc]  one of the characters listed; [a-z] a range; [!abc] or [^abc] none of them
//   **     any run of characters, "/" included (so "**/.#*" is ".#*" in any folder)
//   \c     the character c itself
// The pattern must match the whole path: ".git" is the .git folder at the top, not one
// deeper. A folder that matches is left out with all it holds; a pattern ending in "/"
// matches folders only. Letter case counts, as in the file names being packed.
#include <string>

namespace tarvex {

// False with a message for a pattern that cannot match as meant: empty, or an unclosed "[".
bool checkExcludePattern(const std::string& pattern, std::string* error);

// Whether `pattern` (checked) matches `path` ("/" between components, no leading "/");
// `directory` says whether path names a folder.
bool excludeMatches(const std::u16string& pattern, const std::u16string& path, bool directory);

}  // namespace tarvex
