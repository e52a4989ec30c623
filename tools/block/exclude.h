#pragma once
// `--exclude PATTERN`: files and folders that a pack leaves out, named by a glob on the
// payload-relative path with "/" between components (whatever the system's separator).
//   *      any run of characters within one component
//   ?      one character other than "/"
//   [abc]  one of the characters listed; [a-z] a range; [!abc] or [^abc] none of them
//   **     any run of characters, "/" included (so "logs/**/*.txt" is a .txt file at any
//          depth below logs; "**/" also matches no folder at all)
//   \c     the character c itself
// Where a pattern applies follows the convention of .gitignore files: a pattern without a
// "/" (other than a trailing one) matches a file or folder name at any depth ("*.tmp" leaves
// out keep/b.tmp too); a pattern with a "/" (a leading one included) matches the whole path
// from DIR ("/build" and "docs/*.md" only at the top). A folder that matches is left out with
// all it holds; a pattern ending in "/" matches folders only. Letter case counts, as in the
// file names being packed.
//
// Matching takes time in proportion to the path's length times the pattern's, whatever the
// pattern: it follows every way the pattern can be at once, never backtracking.
#include <string>

namespace tarvex {

// False with a message for a pattern that cannot match as meant: empty, or an unclosed "[".
bool checkExcludePattern(const std::string& pattern, std::string* error);

// Whether `pattern` (checked) matches `path` ("/" between components, no leading "/");
// `directory` says whether path names a folder.
bool excludeMatches(const std::u16string& pattern, const std::u16string& path, bool directory);

}  // namespace tarvex
