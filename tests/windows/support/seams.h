#pragma once
// What the in-process tests of the reclaim and the cache put in the launcher's tables of system
// calls (base/file_calls.h, base/security_calls.h, launcher/reclaim.h) to show what Wine cannot:
// a volume that keeps owners and DACLs, a directory's descriptor, an elevated token, a network
// share, a process with a directory's id, and the handles' names that these answers go by. One
// state per test program; each test resets what it set.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace seams {

// ---------------------------------------------------------------- SIDs and descriptors

inline std::vector<unsigned char> sidOf(WELL_KNOWN_SID_TYPE type) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  return sid;
}

inline std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  DWORD length = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &length));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

struct AceSpec {
  PSID sid;
  DWORD mask;
  BYTE flags;
  bool deny;
};

constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// A self-relative descriptor: an owner and a DACL of the given entries (none at all with
// `nullDacl`), protected or not. Sized as the system sizes a directory's: a buffer's slack
// would travel with the descriptor.
inline std::vector<unsigned char> descriptor(PSID owner, const std::vector<AceSpec>& aces, bool isProtected,
                                             bool nullDacl = false) {
  DWORD aclSize = sizeof(ACL);
  for (const AceSpec& ace : aces) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(ace.sid);
  std::vector<unsigned char> acl(aclSize);
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(acl.size()), ACL_REVISION));
  for (const AceSpec& ace : aces) {
    if (ace.deny)
      EXPECT_TRUE(AddAccessDeniedAceEx(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, ace.flags, ace.mask, ace.sid));
    else
      EXPECT_TRUE(AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, ace.flags, ace.mask, ace.sid));
  }
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&absolute, owner, FALSE));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullDacl ? nullptr : reinterpret_cast<PACL>(acl.data()), FALSE));
  if (isProtected) EXPECT_TRUE(SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<unsigned char> relative(size);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &size));
  return relative;
}

// `owner`, and a protected DACL of full control for each holder, inherited by files and
// folders: a run's own when the owner is the one holder.
inline std::vector<unsigned char> fullControl(PSID owner, const std::vector<PSID>& holders) {
  std::vector<AceSpec> aces;
  for (PSID sid : holders) aces.push_back({sid, FILE_ALL_ACCESS, kInherit, false});
  return descriptor(owner, aces, true);
}

// ---------------------------------------------------------------- the handles' names

// Every handle that the launcher opens through the tables below, by the last component of its
// path (or the name it was opened by relative to a folder's handle).
inline std::map<HANDLE, std::wstring> openedNames;

inline HANDLE WINAPI recordingCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                         DWORD flags, HANDLE tmpl) {
  HANDLE h = CreateFileW(path, access, share, sa, how, flags, tmpl);
  // The last component by hand: the paths come in the "\\?\" form.
  const wchar_t* name = wcsrchr(path, L'\\');
  if (h != INVALID_HANDLE_VALUE) openedNames[h] = name != nullptr ? name + 1 : path;
  return h;
}

using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
inline NtOpenFileCall realNtOpenFile() {
  return reinterpret_cast<NtOpenFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
}
inline NTSTATUS NTAPI recordingNtOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                          PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  const NTSTATUS result = realNtOpenFile()(handle, access, object, status, share, options);
  if (result >= 0)
    openedNames[*handle] = std::wstring(object->ObjectName->Buffer, object->ObjectName->Length / sizeof(wchar_t));
  return result;
}

// ---------------------------------------------------------------- owners kept, and the token

// The descriptor that each directory answers, by the name it was opened by, as `descriptorKey`
// maps it (the cache's tests give every key one entry); a name without one cannot be read.
inline std::map<std::wstring, std::vector<unsigned char>> descriptors;
inline std::wstring (*descriptorKey)(const std::wstring& name) = nullptr;
inline bool volumeKeepsAcls = true;
inline bool fakeElevated = false;

inline BOOL WINAPI aclVolume(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR, DWORD) {
  *flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | (volumeKeepsAcls ? FILE_PERSISTENT_ACLS : 0);
  return TRUE;
}

inline BOOL WINAPI keptSecurity(HANDLE h, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR out, DWORD size, LPDWORD needed) {
  const std::wstring& name = openedNames[h];
  auto found = descriptors.find(descriptorKey != nullptr ? descriptorKey(name) : name);
  if (found == descriptors.end()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *needed = static_cast<DWORD>(found->second.size());
  if (size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(out, found->second.data(), found->second.size());
  return TRUE;
}

inline BOOL WINAPI elevationToken(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size, PDWORD length) {
  if (!GetTokenInformation(token, kind, data, size, length)) return FALSE;
  if (kind == TokenElevation) static_cast<TOKEN_ELEVATION*>(data)->TokenIsElevated = fakeElevated;
  return TRUE;
}

// ---------------------------------------------------------------- a network share

// The volume query of base/file_calls.h answering as a network share does.
inline NTSTATUS NTAPI remoteVolume(HANDLE, PIO_STATUS_BLOCK, PVOID data, ULONG size, FS_INFORMATION_CLASS kind) {
  if (kind != FileFsDeviceInformation || size < sizeof(FILE_FS_DEVICE_INFORMATION)) return static_cast<NTSTATUS>(0xC000000D);
  auto* device = static_cast<FILE_FS_DEVICE_INFORMATION*>(data);
  device->DeviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
  device->Characteristics = 0x10;  // FILE_REMOTE_DEVICE
  return 0;
}

// ---------------------------------------------------------------- the process with a directory's id

// A process that has the id in a directory's name, as the system answers for it: one that
// cannot be opened (openError), its exit code, and its creation time against `directoryBorn`.
enum class Born { Before, After, Unreadable };
struct ProcessFake {
  DWORD openError;  // 0: opens
  DWORD exitCode;   // STILL_ACTIVE: running
  Born born;
};
inline ProcessFake processFake = {0, STILL_ACTIVE, Born::Before};
inline ULONGLONG directoryBorn = 0;

inline HANDLE WINAPI fakeOpenProcess(DWORD, BOOL, DWORD) {
  if (processFake.openError != 0) {
    SetLastError(processFake.openError);
    return nullptr;
  }
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}
inline BOOL WINAPI fakeExitCode(HANDLE, LPDWORD code) {
  *code = processFake.exitCode;
  return TRUE;
}
inline BOOL WINAPI fakeProcessTimes(HANDLE, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel, LPFILETIME user) {
  if (processFake.born == Born::Unreadable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A millisecond either side of the directory's own time.
  const ULONGLONG t = processFake.born == Born::After ? directoryBorn + 10000 : directoryBorn - 10000;
  created->dwLowDateTime = static_cast<DWORD>(t);
  created->dwHighDateTime = static_cast<DWORD>(t >> 32);
  *exited = *kernel = *user = FILETIME{0, 0};
  return TRUE;
}

inline ULONGLONG creationTimeOf(const wchar_t* directory) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(GetFileAttributesExW(directory, GetFileExInfoStandard, &data)) << GetLastError();
  return (static_cast<ULONGLONG>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
}

// Everything above back to its start.
inline void resetSeams() {
  openedNames.clear();
  descriptors.clear();
  descriptorKey = nullptr;
  volumeKeepsAcls = true;
  fakeElevated = false;
  processFake = {0, STILL_ACTIVE, Born::Before};
  directoryBorn = 0;
}

}  // namespace seams
