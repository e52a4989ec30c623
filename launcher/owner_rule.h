#pragma once
// Whose directories a run may take away: the rules that the reclaim of dead runs' directories
// (launcher/reclaim.h) and the cache's clean-up under NAME (launcher/cache/cache.h) both
// follow, beside the liveness rule that they share through the reclaim's process look-up and
// the hold.
// - The owner rule: only a directory with the owner and DACL that a run of this kind gives
//   its own (the user with the user's one entry in an unelevated run, the Administrators
//   group with its one entry in an elevated one), never a directory of another user's, nor
//   one of the user's that the user's unelevated processes could have made for an elevated
//   run. It applies where the volume keeps what it is given, which a directory this run made
//   a moment ago shows by reading back as made; where the volume keeps nothing (FAT, or Wine,
//   which reports FILE_PERSISTENT_ACLS yet keeps no descriptors), no owner can decide.
// - Nothing on a network share, or on a volume whose kind cannot be told: other machines'
//   runs there are named after their own processes, and their users are not this machine's.
// The queries go through launcher/reclaim.h's table, the token through base/security_calls.h.
#include <windows.h>

#include "base/token_facts.h"

// The owner and the one entry of a directory that a run of this kind makes.
struct RunHolder {
  TokenFacts token;
  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  PSID sid;  // the user's in an unelevated run, Administrators' (in `administrators`) in an elevated one
};

// Reads this process's token; false when it, or the Administrators group's SID, cannot be read.
bool readRunHolder(RunHolder* holder);

// Whether the open directory (opened with READ_CONTROL) carries the owner `holder` and a run's
// DACL for it (launcher/reclaim.h's descriptorIsRuns). False when the descriptor cannot be read.
bool carriesRunsDescriptor(HANDLE directory, PSID holder);

enum class OwnerRule {
  Undecided,   // not asked yet
  Apply,       // the volume keeps owners and DACLs: every directory must pass
  NotKept,     // it keeps none, or not what it is given: the name and the liveness rule decide
  Unworkable,  // this run cannot tell: nothing is taken
};

// Whether the volume that holds the open entry says that it keeps ACLs (FILE_PERSISTENT_ACLS);
// false with *known false when it cannot say.
bool volumeReportsAcls(HANDLE entry, bool* known);

// How the owner rule applies on the volume of `witness`, a directory that this run made with a
// run's owner and DACL (attached_data/target_security.h), opened with READ_CONTROL: NotKept where the
// volume says it keeps no ACLs, or where the witness does not read back as made; Apply where it
// does; Unworkable where the volume or the witness cannot be asked.
OwnerRule decideOwnerRule(HANDLE witness, PSID holder);

// Whether the open directory may go as far as its owner goes: under Apply only with a run's
// owner and DACL, under NotKept always, otherwise never.
bool ownerAllows(OwnerRule rule, HANDLE directory, PSID holder);

// Whether the open folder lies on a volume known to be local: the refusal of network shares.
bool folderIsLocal(HANDLE folder);
