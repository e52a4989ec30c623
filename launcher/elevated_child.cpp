/*
 * Lets an elevated child go on only when its target directory can be traced to an elevated
 * launcher. checkElevatedChild reads this process's own token and returns at once when it is not
 * elevated. Otherwise it compares its user with that of the process parentProcessId() names, then
 * examines the directory. The directory passes when that same process created this one, or else
 * when its owner and access list satisfy checkElevatedTargetDescriptor. A system call that fails
 * ends the run just as a failed check does, so an elevated process gets past here only after
 * passing.
 */
#include "launcher/elevated_child.h"

#include <windows.h>

#include <cstring>

#include "attached_data/target_descriptor.h"
#include "base/capacities.h"
#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "base/system_libraries.h"
#include "base/token_facts.h"
#include "launcher/parent_process.h"
#include "launcher/role.h"

namespace {

const char kUnchecked[] = "Error, couldn't check the target directory of this elevated run";

// A SID has 8 fixed bytes, then 4 for each sub-authority, whose count is the byte at index 1.
// S-1-5-32-544 has two, which gives 8 + 4 * 2 = 16 bytes.
size_t sidLength(PSID sid) { return 8 + 4 * static_cast<size_t>(static_cast<const unsigned char*>(sid)[1]); }

bool sameSid(PSID a, PSID b) {
  // The lengths are compared first, so that memcmp never reads past the end of the shorter SID.
  return sidLength(a) == sidLength(b) && std::memcmp(a, b, sidLength(a)) == 0;
}

void checkParentUser(const TokenFacts& own) {
  HANDLE parent = securityCalls().openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentProcessId());
  if (parent == nullptr) fatalSystemError(kUnchecked, GetLastError());
  TokenFacts other;
  DWORD error = ERROR_SUCCESS;
  const bool read = readTokenFacts(parent, &other, &error);
  CloseHandle(parent);
  if (!read) fatalSystemError(kUnchecked, error);
  if (!sameSid(tokenUserSid(own), tokenUserSid(other)))
    fatalError("Error, the launcher that started this elevated run belongs to another user.");
}

void checkDirectory() {
  wchar_t longForm[kPathCapacity];
  const wchar_t* path = longFormFor(targetDirectory, longForm, kPathCapacity);
  // The directory itself, never what a reparse point leads to.
  HANDLE directory = fileCalls.createFile(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
  if (directory == INVALID_HANDLE_VALUE) fatalSystemError(kUnchecked, GetLastError());
  BY_HANDLE_FILE_INFORMATION information;
  if (!securityCalls().getFileInformationByHandle(directory, &information)) {
    // Saved before the handle is closed, since that call may overwrite the thread's last error.
    const DWORD error = GetLastError();
    fileCalls.closeHandle(directory);
    fatalSystemError(kUnchecked, error);
  }
  const DWORD attributes = information.dwFileAttributes;
  // Both tests are needed: a junction carries the directory attribute as well as the reparse one,
  // and the handle was opened on the junction itself.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    fileCalls.closeHandle(directory);
    fatalError("Error, the target directory of this elevated run is not a plain directory.");
  }
  // Started by the very launcher that its marker names: nothing but that elevated process can
  // have made itself this one's creator, and it made the directory. (Wine, which reports every
  // process as elevated, keeps no descriptor of the directory that a security check could read.)
  if (parentProcessId() != 0 && parentProcessId() == creatingProcessId()) {
    // Without the test against 0, two ids of 0 would compare equal and skip the descriptor check.
    fileCalls.closeHandle(directory);
    return;
  }
  // A descriptor larger than this makes the read fail, which ends the run; it is never judged from
  // a part.
  alignas(8) unsigned char descriptor[4096];
  DWORD needed = 0;
  const bool read = securityCalls().getKernelObjectSecurity(directory, OWNER_SECURITY_INFORMATION |
                                                                           DACL_SECURITY_INFORMATION,
                                                            descriptor, sizeof(descriptor), &needed) != FALSE;
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  fileCalls.closeHandle(directory);
  if (!read) fatalSystemError(kUnchecked, error);

  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  DWORD administratorsSize = sizeof(administrators);
  if (!tokenCalls().createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize))
    fatalSystemError(kUnchecked, GetLastError());
  // A reported size of 120 is passed on as 120; a size of 0 or above 4096 falls back to the whole
  // buffer, so the length never exceeds it.
  const size_t length = needed != 0 && needed <= sizeof(descriptor) ? needed : sizeof(descriptor);
  if (attached_format::checkElevatedTargetDescriptor(descriptor, length, administrators,
                                                     sidLength(administrators)) != attached_format::DescriptorVerdict::Ok)
    fatalError("Error, the target directory of this elevated run was not made by an elevated launcher.");
}

}  // namespace

void checkElevatedChild() {
  TokenFacts own;
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &own, &error)) fatalSystemError(kUnchecked, error);
  if (!own.elevated) return;
  // Comes before checkDirectory, whose early return for the direct creator therefore skips the
  // descriptor check but not the comparison of users.
  checkParentUser(own);
  checkDirectory();
}
