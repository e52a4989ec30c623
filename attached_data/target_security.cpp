#include "attached_data/target_security.h"

#include "base/fatal.h"

void buildTargetSecurity(TargetSecurity* security) {
  const char* const message = "Error, couldn't set up the target directory's security.";
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &security->token, &error)) fatalSystemError(message, error);

  PSID holder = tokenUserSid(security->token);
  if (security->token.elevated) {
    DWORD size = sizeof(security->administrators);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, security->administrators, &size))
      fatalSystemError(message, GetLastError());
    holder = security->administrators;
  }
  const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  ACL* dacl = reinterpret_cast<ACL*>(security->dacl);
  if (!InitializeAcl(dacl, sizeof(security->dacl), ACL_REVISION) ||
      !AddAccessAllowedAceEx(dacl, ACL_REVISION, inherit, FILE_ALL_ACCESS, holder) ||
      !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&security->descriptor, TRUE, dacl, FALSE) ||
      !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    fatalSystemError(message, GetLastError());
  if (security->token.elevated) {
    // A label at the process's own level needs no privilege to set.
    ACL* sacl = reinterpret_cast<ACL*>(security->sacl);
    if (!InitializeAcl(sacl, sizeof(security->sacl), ACL_REVISION) ||
        !AddMandatoryAce(sacl, ACL_REVISION, inherit, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                         tokenIntegritySid(security->token)) ||
        !SetSecurityDescriptorSacl(&security->descriptor, TRUE, sacl, FALSE))
      fatalSystemError(message, GetLastError());
  }
  security->attributes.nLength = sizeof(security->attributes);
  security->attributes.lpSecurityDescriptor = &security->descriptor;
  security->attributes.bInheritHandle = FALSE;
}
