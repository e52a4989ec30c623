#pragma once
// Checking the unpacked payload against the manifest that the build put into it.
//
// The manifest is the file "payload.manifest" at the top of the payload: UTF-8 lines of
// "<SHA-256 as 64 lower-case hex digits> <size in bytes> <relative path with backslashes>";
// lines starting with '#' are comments. It lists every file of the payload except itself.
#include <string>
#include <vector>

namespace app {

constexpr wchar_t kManifestName[] = L"payload.manifest";

struct VerifyResult {
  size_t verifiedFiles = 0;         // files whose size and digest match their line
  bool ok = false;                  // every listed file matched, and no file is unlisted
  std::vector<std::string> errors;  // one line per problem, for the report and the user
};

// Walks `payloadDirectory` and checks every file in it against the manifest found there.
VerifyResult verifyPayload(const std::wstring& payloadDirectory);

// The SHA-256 of a file as 64 lower-case hex digits (Windows' bcrypt); empty when the file
// cannot be read or bcrypt fails. `size` receives the number of bytes read.
std::string sha256OfFile(const std::wstring& path, unsigned long long* size);

}  // namespace app
