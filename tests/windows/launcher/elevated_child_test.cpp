// An elevated child's check of its parent and its target directory, through the seams: Wine
// cannot elevate a process and keeps no security descriptor for files, so the seams report
// the elevation, the parent's user, the directory's attributes and its descriptor as a real
// elevated run would see them.
#include <gtest/gtest.h>
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "attached_data/target_security.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "launcher/elevated_child.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The seams read these globals on each call, so a test changes what the check sees by assigning
// them. SetUp puts back the first four; parentToken is filled in by notingOpenProcessToken.
bool elevated = true;
bool parentIsAnotherUser = false;
DWORD extraAttributes = 0;
std::vector<unsigned char> directoryDescriptor;
HANDLE parentToken = nullptr;

// The parent is this process itself, opened a second time: its token is told apart by handle.
HANDLE WINAPI openParent(DWORD access, BOOL inherit, DWORD) { return OpenProcess(access, inherit, GetCurrentProcessId()); }

// GetCurrentProcess returns a pseudo handle, while openParent returns a real handle to the same
// process. The comparison therefore notes the token opened through openParent's handle and leaves
// the one for the run itself unnoted.
BOOL WINAPI notingOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!OpenProcessToken(process, access, token)) return FALSE;
  if (process != GetCurrentProcess()) parentToken = *token;
  return TRUE;
}

// The real call comes first, so a size query fails with the system's own error and length, and the
// answer is edited only once the buffer is filled.
BOOL WINAPI seamTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size, PDWORD length) {
  if (!GetTokenInformation(token, kind, data, size, length)) return FALSE;
  if (kind == TokenElevation) static_cast<TOKEN_ELEVATION*>(data)->TokenIsElevated = elevated;
  // Adding 1 to the last sub-authority turns a user ending in -1001 into one ending in -1002. The
  // SID keeps its length, so it can be changed in place inside the caller's buffer.
  if (kind == TokenUser && token == parentToken && parentIsAnotherUser) {
    PSID sid = static_cast<TOKEN_USER*>(data)->User.Sid;
    *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) += 1;
  }
  return TRUE;
}

// The bits are added to the real attributes, so the directory bit stays set and a reparse point
// still looks like a directory.
BOOL WINAPI seamFileInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  if (!GetFileInformationByHandle(file, information)) return FALSE;
  information->dwFileAttributes |= extraAttributes;
  return TRUE;
}

// Follows the two-call protocol of the real function: a buffer that is too small yields the needed
// size and ERROR_INSUFFICIENT_BUFFER. The handle and the requested parts are ignored; the whole
// descriptor is returned.
BOOL WINAPI seamObjectSecurity(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor, DWORD size,
                               LPDWORD needed) {
  *needed = static_cast<DWORD>(directoryDescriptor.size());
  if (size < directoryDescriptor.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(descriptor, directoryDescriptor.data(), directoryDescriptor.size());
  return TRUE;
}

// The first call fails by design and reports the size; the second fills the buffer. The
// self-relative form refers to owner and DACL by offset, so the bytes can be copied with memcpy
// and outlive the TargetSecurity they came from.
std::vector<unsigned char> selfRelative(PSECURITY_DESCRIPTOR absolute) {
  DWORD size = 0;
  MakeSelfRelativeSD(absolute, nullptr, &size);
  std::vector<unsigned char> bytes(size);
  if (!MakeSelfRelativeSD(absolute, bytes.data(), &size)) ADD_FAILURE() << "MakeSelfRelativeSD " << GetLastError();
  return bytes;
}

// The descriptor that the launcher itself asks for in an elevated run, with `edit` applied.
std::vector<unsigned char> elevatedParentsDescriptor(void (*edit)(TargetSecurity& security) = nullptr) {
  // The flag acts through seamTokenInformation, so the token seam must be installed before this is
  // called. The old value is put back so that building a descriptor leaves the test's scenario
  // alone.
  const bool wasElevated = elevated;
  elevated = true;
  TargetSecurity security;
  buildTargetSecurity(&security);
  elevated = wasElevated;
  // The edit works on the absolute form, whose owner and DACL are pointers that can be replaced.
  // What they point to must live until selfRelative has copied it.
  if (edit != nullptr) edit(security);
  return selfRelative(&security.descriptor);
}

class ElevatedChild : public ::testing::Test {
 protected:
  ScratchDir scratch_{L"elevated"};
  // Initialised from scratch_, which must therefore stay declared before it.
  fs::path target_ = scratch_.path() / L"onefile_run";
  void SetUp() override {
    fs::create_directories(target_);
    wcscpy(targetDirectory, target_.c_str());
    elevated = true;
    parentIsAnotherUser = false;
    extraAttributes = 0;
    securityCalls().openProcess = openParent;
    securityCalls().openProcessToken = notingOpenProcessToken;
    securityCalls().getTokenInformation = seamTokenInformation;
    securityCalls().getFileInformationByHandle = seamFileInformation;
    securityCalls().getKernelObjectSecurity = seamObjectSecurity;
    // Comes last because building the descriptor already goes through the seams installed above.
    directoryDescriptor = elevatedParentsDescriptor();
  }
  void TearDown() override {
    restoreSecurityCalls();
    restoreFileCalls();
  }
};

// Returning is the whole proof: a refusal would end the test process, as the exit code expected by
// the refusal tests shows.
TEST_F(ElevatedChild, AcceptsTheDirectoryThatAnElevatedParentMade) {
  checkElevatedChild();  // returns: nothing to refuse
  SUCCEED();
}

// The parent's user and the reparse point are each refused in an elevated run, and three bytes are
// no descriptor, so a check that ran here in spite of the flag would end the process.
TEST_F(ElevatedChild, UnelevatedRunChecksNothing) {
  elevated = false;
  parentIsAnotherUser = true;
  extraAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
  directoryDescriptor = {1, 2, 3};
  checkElevatedChild();
  SUCCEED();
}

struct RefusalRow {
  const char* name;
  void (*arrange)();
  const char* message;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

// ElevatedChild already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class ElevatedChildRefuses : public ElevatedChild, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(ElevatedChildRefuses, StopsBeforeLoadingAnything) {
  GetParam().arrange();
  // The statement runs in a child process, and the pattern is matched against that child's stderr,
  // so stdout is redirected there. Flushing first keeps already buffered text from landing in
  // front of the message, which the pattern anchors with ^.
  EXPECT_EXIT(
      {
        fflush(stdout);
        _dup2(_fileno(stderr), _fileno(stdout));
        checkElevatedChild();
      },
      ::testing::ExitedWithCode(2), GetParam().message);
}

const char kNotMadeByAnElevatedLauncher[] =
    "^Error, the target directory of this elevated run was not made by an elevated launcher\\.";

// Each row changes one thing in the accepted state that SetUp leaves, so the refusal can be put
// down to that change.
INSTANTIATE_TEST_SUITE_P(
    Plants, ElevatedChildRefuses,
    ::testing::Values(
        // What an unelevated process of the same user can make: a directory of its own, with
        // any DACL it likes, owned by itself.
        RefusalRow{"directory_owned_by_the_user",
                   [] {
                     directoryDescriptor = elevatedParentsDescriptor([](TargetSecurity& s) {
                       SetSecurityDescriptorOwner(&s.descriptor, tokenUserSid(s.token), FALSE);
                     });
                   },
                   kNotMadeByAnElevatedLauncher},
        RefusalRow{"dacl_not_protected",
                   [] {
                     // The second argument selects the bit and the third gives its new value, 0.
                     // Without protection a DACL can take on entries inherited from the directory
                     // above.
                     directoryDescriptor = elevatedParentsDescriptor(
                         [](TargetSecurity& s) { SetSecurityDescriptorControl(&s.descriptor, SE_DACL_PROTECTED, 0); });
                   },
                   kNotMadeByAnElevatedLauncher},
        RefusalRow{"dacl_granting_the_user_too",
                   [] {
                     directoryDescriptor = elevatedParentsDescriptor([](TargetSecurity& s) {
                       // Static because SetSecurityDescriptorDacl stores just the pointer, and
                       // selfRelative reads the list after this lambda has returned.
                       static unsigned char dacl[1024];
                       InitializeAcl(reinterpret_cast<ACL*>(dacl), sizeof(dacl), ACL_REVISION);
                       AddAccessAllowedAceEx(reinterpret_cast<ACL*>(dacl), ACL_REVISION,
                                             OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                             s.administrators);
                       // Flags of 0 make this entry apply to the directory alone, without passing
                       // to what is created in it; even that has to be refused.
                       AddAccessAllowedAceEx(reinterpret_cast<ACL*>(dacl), ACL_REVISION, 0, FILE_ALL_ACCESS,
                                             tokenUserSid(s.token));
                       SetSecurityDescriptorDacl(&s.descriptor, TRUE, reinterpret_cast<ACL*>(dacl), FALSE);
                     });
                   },
                   kNotMadeByAnElevatedLauncher},
        RefusalRow{"reparse_point", [] { extraAttributes = FILE_ATTRIBUTE_REPARSE_POINT; },
                   "^Error, the target directory of this elevated run is not a plain directory\\."},
        RefusalRow{"parent_of_another_user", [] { parentIsAnotherUser = true; },
                   "^Error, the launcher that started this elevated run belongs to another user\\."},
        RefusalRow{"directory_missing", [] { RemoveDirectoryW(targetDirectory); },
                   "^Error, couldn't check the target directory of this elevated run \\(\\[Error \\d\\] "}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
