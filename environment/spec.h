#pragma once
// Expanding a spec, a path template such as "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}", into a
// path. The run values ({PID}, {TIME}, {TIME_US}, {RANDOM}) are read back from the environment
// or made and stored there, so that a parent and its child expand a spec alike.
#include <cstddef>
#include <cstdint>

// The launcher's built-in spec for the target directory of a run.
extern const wchar_t kTargetDirectorySpec[];

// Expands `spec` into `output` (capacity in wide characters, NUL included, at least 1).
// True when the whole spec expanded; false for an unknown token name, a literal that finds no
// room, a failing profile-folder lookup or a failing nested {PROGRAM}. The output always holds
// a NUL-terminated string. A token value that does not fit stops the run (fatalLimitError), as
// does a parent marker (TOLMAR_ONEFILE_PARENT) with a character that is not a digit; a program
// path that cannot be read stops it too (fatalSystemError). A capacity of 0 gives false with
// nothing written.
bool expandSpec(wchar_t* output, const wchar_t* spec, size_t capacity);

// The one text that {PROGRAM}, {PROGRAM_BASE} and {PROGRAM_DIR} read: the launcher's full
// module path, whatever argument 0 says (a bare name, a name found on PATH, a relative path or
// a forward slash), without the "\\?\" of a drive or UNC path (removeLongPathPrefix). A parent
// reads its own (GetModuleFileNameW) at its first expansion. A child is given its parent's text
// by the role test before it expands anything (launcher/role.h): under Wine a child's own module
// path can differ from the text its parent started it with (the letter case of the file on
// disk), and a child must arrive at exactly the folders its parent made and checked.
// `modulePath` is copied (a path of kImagePathCompareCapacity characters or more stops the run);
// null forgets the text, so that the next expansion reads this process's own again.
void setProgramPath(const wchar_t* modulePath);

// The 11-character base64url word of {RANDOM}; `word` receives 11 characters and a NUL.
void makeRandomWord(wchar_t word[12]);
// The same from a given seed (0 counts as 1): the deterministic core, for tests.
void makeRandomWordFromSeed(uint32_t seed, wchar_t word[12]);
