#pragma once
// Whose the cache's folders are: the user's token, the owner rule for KEY (the fill's owner and
// DACL), and whether NAME's volume keeps the security it is given at all.
#include <windows.h>

#include "base/token_facts.h"
#include "launcher/owner_rule.h"

// The token's facts, read once; false when they cannot be read.
bool readCacheOwners();
// After readCacheOwners: the token (whether the run is elevated).
const TokenFacts& cacheOwnerToken();

// Whether the directory `directory` (opened with READ_CONTROL) carries the owner and DACL that
// a fill of this run's kind gives it (launcher/owner_rule.h). After readCacheOwners.
bool holdsRunsDescriptor(HANDLE directory);

// Whether the clean-up under NAME may take the open directory (opened with READ_CONTROL) as far
// as its owner goes: the reclaim's owner rule (launcher/owner_rule.h), applied where the volume
// keeps security (volumeKeepsAcls, asked on first need) and to every directory there. After
// readCacheOwners.
bool cleanUpOwnerAllows(HANDLE directory);

// Whether the volume of NAME keeps the security it is given: it says so (FILE_PERSISTENT_ACLS),
// and a directory made there (probe_{PID}_{RANDOM}) with a run's DACL reads it back. Wine says
// so for its drives but keeps nothing; the read-back tells. Asked once per run, and only where
// it decides something (launcher/owner_rule.h's decision, with the probe as the witness). A
// probe that cannot be made, or a volume that cannot be asked, counts as kept: the rules then
// apply, and fail safe.
bool volumeKeepsAcls();
// Whether the volume was asked already.
bool volumeAclsKnown();
// Whether the probe could not be made: nothing can be made under NAME.
bool cacheFolderUnwritable();

// Tests only: forgets the token and the volume's answer.
void forgetCacheOwners();
