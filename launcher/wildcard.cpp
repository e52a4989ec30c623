// Asks the C run-time's start-up to split the command line with its wildcard expansion (it
// passes this flag to __wgetmainargs): an argument with * or ? that names existing files
// arrives in the argument vector as those files' names.
//
// The start-up of every program refers to this flag, so the library member that defines it is
// linked into every program built with the launcher's library. It therefore lives alone here,
// apart from wWinMain and the attached data block that only a launcher executable has.
int _dowildcard = -1;
