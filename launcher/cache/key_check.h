#pragma once
// The check of KEY: a plain directory, where the volume keeps security the fill's owner and
// DACL, holding exactly the index's files at their sizes and the marker, which is found by
// listing its directories (one listing each) against the index's table.
#include "attached_data/header.h"
#include "launcher/cache/index_facts.h"

enum class KeyState { Absent, Passed, Failed };

// Checks cacheRun's KEY; on Passed, KEY is held (cacheRun.keyHold) and marked used. On Failed,
// `*reason` says why.
KeyState checkKey(const AttachedDataHeader& header, IndexFacts& facts, const char** reason);

// KEY's last-write time set to now: the clean-up of old keys keeps the most recently used
// other key by it. Through a handle of its own, opened as KEY itself, which the run holds
// already (nobody can put anything in its place); a time that cannot be set leaves the last
// one (the fill's, or an earlier hit's).
void markKeyUsed();
