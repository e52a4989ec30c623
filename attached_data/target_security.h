#pragma once
// The security with which the target directory is created. Its DACL is protected (nothing is
// inherited from the shared folder above it) and holds one entry with full control, inherited
// by every file and directory below:
// - for the current user, in an unelevated run;
// - for the Administrators group, in an elevated run. The user's unelevated processes share
//   the user's account, so an entry for the user would let them replace the application's
//   files between unpacking and loading. The SACL then also holds a mandatory label at the
//   process's own integrity level with no-write-up, inherited likewise, so that a process of
//   a lower level cannot write below the directory whatever the DACL says; and its owner is
//   the Administrators group, which no unelevated process can make the owner of what it
//   creates (attached_data/target_descriptor.h: what an elevated child checks).
#include <windows.h>

#include "base/token_facts.h"

struct TargetSecurity {
  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char dacl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char sacl[sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE];
  TokenFacts token;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

// Fills `security` from this process's token (read through securityCalls()); its `attributes`
// then point at its descriptor. A token that cannot be read, or a descriptor that cannot be
// built, stops the run with a fatal message.
void buildTargetSecurity(TargetSecurity* security);
