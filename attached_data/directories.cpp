#include "attached_data/directories.h"

#include <cwchar>

#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "environment/spec.h"

wchar_t* createdDirectories[kMaxCreatedDirectories] = {};
size_t createdDirectoryCount = 0;

namespace {

constexpr size_t kNoSeparator = static_cast<size_t>(-1);

// Remembers `path` as existing while the list has room. A copy that cannot be allocated is
// simply not remembered: the directory is then asked of the system again, as for a full list.
void recordDirectory(const wchar_t* path) {
  if (createdDirectoryCount >= kMaxCreatedDirectories) return;
  wchar_t* copy = _wcsdup(path);
  if (copy == nullptr) return;
  createdDirectories[createdDirectoryCount++] = copy;
}

// The list's first entry is the user's home directory, so that it is never created.
void seedCreatedDirectories() {
  if (createdDirectoryCount > 0) return;
  wchar_t home[kPathCapacity];
  if (!expandSpec(home, L"{HOME}", kPathCapacity)) fatalSpecError(L"{HOME}");
  recordDirectory(home);
}

// The last '\' of the first `end` units of `path`, never looking at the first unit.
size_t lastSeparator(const wchar_t* path, size_t end) {
  for (size_t i = end; i > 1; --i)
    if (path[i - 1] == L'\\') return i - 1;
  return kNoSeparator;
}

// The security of the target directory: a protected DACL (nothing inherited from the shared
// folder above it) with one entry that gives the current user full control, inherited by
// every file and directory below. The caller's buffers hold the ACL and the token's user.
struct OwnerOnlySecurity {
  alignas(8) unsigned char tokenUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

void buildOwnerOnlySecurity(OwnerOnlySecurity* security) {
  const char* const message = "Error, couldn't set up the target directory's security.";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    fatalSystemError(message, GetLastError());
  DWORD length = 0;
  const BOOL gotUser = GetTokenInformation(token, TokenUser, security->tokenUser,
                                           sizeof(security->tokenUser), &length);
  const DWORD tokenError = GetLastError();
  CloseHandle(token);
  if (!gotUser) fatalSystemError(message, tokenError);
  PSID user = reinterpret_cast<TOKEN_USER*>(security->tokenUser)->User.Sid;

  ACL* acl = reinterpret_cast<ACL*>(security->acl);
  if (!InitializeAcl(acl, sizeof(security->acl), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    fatalSystemError(message, GetLastError());
  security->attributes.nLength = sizeof(security->attributes);
  security->attributes.lpSecurityDescriptor = &security->descriptor;
  security->attributes.bInheritHandle = FALSE;
}

}  // namespace

bool ensureDirectory(const wchar_t* path) {
  seedCreatedDirectories();
  for (size_t i = 0; i < createdDirectoryCount; ++i)
    if (wcscmp(createdDirectories[i], path) == 0) return true;
  // A bare drive such as "C:" exists or cannot be made; it is neither created nor recorded.
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;
  if (!fileCalls.createDirectory(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  recordDirectory(path);
  return true;
}

void ensureParentDirectories(const wchar_t* path) {
  wchar_t directory[kPathCapacity];
  const size_t length = wcslen(path);
  if (length >= kPathCapacity) fatalLimitError("a directory path does not fit 4095 characters");
  wmemcpy(directory, path, length + 1);

  // Upwards from the parent to the nearest ancestor that exists (or can be made), then down
  // again, creating each missing level: the calls of a recursion over the missing levels, in
  // their order, with one buffer however deep the path is.
  const size_t parentEnd = lastSeparator(directory, length);
  if (parentEnd == kNoSeparator) return;
  directory[parentEnd] = L'\0';
  if (ensureDirectory(directory)) return;
  size_t end = parentEnd;
  for (;;) {
    const size_t up = lastSeparator(directory, end);
    if (up == kNoSeparator) {
      ensureDirectory(directory);  // the topmost level, asked once more
      break;
    }
    directory[up] = L'\0';
    end = up;
    if (ensureDirectory(directory)) break;
  }
  while (end < parentEnd) {
    directory[end] = L'\\';
    end += 1 + wcslen(directory + end + 1);
    ensureDirectory(directory);
  }
}

void createTargetDirectory() {
  seedCreatedDirectories();
  ensureParentDirectories(targetDirectory);
  OwnerOnlySecurity security;
  buildOwnerOnlySecurity(&security);
  // Never an existing directory: whoever made it first could have planted DLLs in it.
  if (!fileCalls.createDirectory(targetDirectory, &security.attributes))
    fatalSystemError("Error, couldn't create target directory.", GetLastError());
  recordDirectory(targetDirectory);
}
