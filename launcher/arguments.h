#pragma once
// The argument vector of a launcher made with --no-wildcards.

// Splits this process's command line once more, as the C run-time's start-up did but with its
// wildcard expansion off, and makes the result the run-time's __argc and __wargv: an argument
// with * or ? then stays as typed. Called at entry, before anything reads the vector.
void splitArgumentsWithoutWildcards();
