// The system calls that the launcher does not import. The token calls: taken from a library the
// process already has when it holds them all, and otherwise from ADVAPI32, loaded from the
// system folder; each way, they read this process's own token as the linked calls do.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/system_libraries.h"

namespace {

[[noreturn]] void failTest(const char* message, DWORD code) {
  fprintf(stderr, "%s (%lu)\n", message, code);
  ExitProcess(99);
}

// The user SID of this process's token, read through `calls`, equals the one read through the
// calls the test itself links; and the SID calls find its last sub-authority.
void expectReadsOwnToken(const TokenCalls& calls) {
  HANDLE token = nullptr;
  ASSERT_TRUE(calls.openProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) << GetLastError();
  alignas(8) unsigned char viaTable[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char viaLinked[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD length = 0;
  ASSERT_TRUE(calls.getTokenInformation(token, TokenUser, viaTable, sizeof viaTable, &length)) << GetLastError();
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, viaLinked, sizeof viaLinked, &length)) << GetLastError();
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(viaTable)->User.Sid;
  EXPECT_TRUE(EqualSid(sid, reinterpret_cast<TOKEN_USER*>(viaLinked)->User.Sid));
  const UCHAR count = *calls.getSidSubAuthorityCount(sid);
  ASSERT_GT(count, 0);
  EXPECT_EQ(*calls.getSidSubAuthority(sid, count - 1), *GetSidSubAuthority(sid, count - 1));

  // The descriptor calls build what the target directory's security builds.
  alignas(8) unsigned char dacl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR descriptor;
  EXPECT_TRUE(calls.initializeAcl(reinterpret_cast<ACL*>(dacl), sizeof dacl, ACL_REVISION));
  EXPECT_TRUE(calls.addAccessAllowedAceEx(reinterpret_cast<ACL*>(dacl), ACL_REVISION, 0, FILE_ALL_ACCESS, sid));
  EXPECT_TRUE(calls.initializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(calls.setSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(dacl), FALSE));
  EXPECT_TRUE(IsValidSecurityDescriptor(&descriptor));
}

// A library to try first, and whether the calls are to come from it.
struct Source {
  const char* name;
  const wchar_t* library;
  bool fromIt;
};
void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }
std::string sourceName(const ::testing::TestParamInfo<Source>& info) { return info.param.name; }

class TokenCallsFrom : public ::testing::TestWithParam<Source> {};

TEST_P(TokenCallsFrom, ReadTheProcessToken) {
  TokenCalls calls = {};
  EXPECT_EQ(findTokenCalls(GetParam().library, &calls, failTest), GetParam().fromIt);
  expectReadsOwnToken(calls);
}

INSTANTIATE_TEST_SUITE_P(SystemLibraries, TokenCallsFrom,
                         ::testing::Values(Source{"Kernelbase", L"kernelbase.dll", true},
                                           // Lacks them, as KERNELBASE before Windows 8 does.
                                           Source{"Kernel32", L"kernel32.dll", false},
                                           // Not in the process: it is not loaded for them.
                                           Source{"NotLoaded", L"tarvex-not-loaded.dll", false}),
                         sourceName);

TEST(SystemLibraries, DefaultTableIsTheResidentOne) {
  TokenCalls resident = {};
  ASSERT_TRUE(findTokenCalls(L"kernelbase.dll", &resident, failTest));
  EXPECT_EQ(tokenCalls(failTest).openProcessToken, resident.openProcessToken);
  EXPECT_EQ(tokenCalls(failTest).setSecurityDescriptorSacl, resident.setSecurityDescriptorSacl);
}

}  // namespace
