#include "attached_data/target_security.h"

#include "base/fatal.h"
#include "base/system_libraries.h"

void buildTargetSecurity(TargetSecurity* security) {
  const char* const message = "Error, couldn't set up the target directory's security.";
  const TokenCalls& calls = tokenCalls();
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &security->token, &error)) fatalSystemError(message, error);

  PSID holder = tokenUserSid(security->token);
  if (security->token.elevated) {
    DWORD size = sizeof(security->administrators);
    if (!calls.createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, security->administrators, &size))
      fatalSystemError(message, GetLastError());
    holder = security->administrators;
  }
  const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  ACL* dacl = reinterpret_cast<ACL*>(security->dacl);
  if (!calls.initializeAcl(dacl, sizeof(security->dacl), ACL_REVISION) ||
      !calls.addAccessAllowedAceEx(dacl, ACL_REVISION, inherit, FILE_ALL_ACCESS, holder) ||
      !calls.initializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !calls.setSecurityDescriptorDacl(&security->descriptor, TRUE, dacl, FALSE) ||
      !calls.setSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    fatalSystemError(message, GetLastError());
  // The owner too, in an elevated run: whatever the system's default owner for objects made by
  // administrators, the directory then belongs to the Administrators group, which no unelevated
  // process can give a directory it makes. That is what an elevated child checks.
  if (security->token.elevated && !calls.setSecurityDescriptorOwner(&security->descriptor, holder, FALSE))
    fatalSystemError(message, GetLastError());
  if (security->token.elevated) {
    // A label at the process's own level needs no privilege to set.
    ACL* sacl = reinterpret_cast<ACL*>(security->sacl);
    if (!calls.initializeAcl(sacl, sizeof(security->sacl), ACL_REVISION) ||
        !calls.addMandatoryAce(sacl, ACL_REVISION, inherit, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                               tokenIntegritySid(security->token)) ||
        !calls.setSecurityDescriptorSacl(&security->descriptor, TRUE, sacl, FALSE))
      fatalSystemError(message, GetLastError());
  }
  security->attributes.nLength = sizeof(security->attributes);
  security->attributes.lpSecurityDescriptor = &security->descriptor;
  security->attributes.bInheritHandle = FALSE;
}
