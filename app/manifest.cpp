/*
 * Reads the manifest into a map keyed by relative path, lists the files on disk, and hashes each
 * one that has an entry. Entries met on disk are marked, so those left unmarked at the end are the
 * missing files. A manifest that cannot be read or parsed ends the check at once, while problems
 * with single files are gathered so that one run reports them together.
 */
#include "app/manifest.h"

#include <windows.h>
#include <bcrypt.h>

#include <map>
#include <sstream>
#include <vector>

#include "app/text.h"

namespace app {
namespace {

struct ManifestLine {
  std::string digest;
  unsigned long long size = 0;
  bool seen = false;
};

// Capital digits are refused because sha256OfFile writes lower-case ones and the digests are
// compared as plain strings.
bool isHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Relative path -> expected digest and size; false with an error for a malformed line.
bool parseManifest(const std::string& text, std::map<std::wstring, ManifestLine>* lines,
                   std::vector<std::string>* errors) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the '\r' of a CRLF ending in place; it would become part of the path, and a
    // blank line would count as malformed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t first = line.find(' ');
    // Only the first two spaces separate fields, so in "<digest> 12 a b.txt" the path is "a
    // b.txt". Without a first space this is npos too, and one test below covers both cases.
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || second + 1 >= line.size()) {
      errors->push_back("manifest line " + std::to_string(number) + " is malformed");
      return false;
    }
    ManifestLine entry;
    entry.digest = line.substr(0, first);
    // Digits only: stoull by itself would accept a sign and would stop quietly at other
    // characters, reading "12x" as 12.
    const std::string sizeText = line.substr(first + 1, second - first - 1);
    if (!isHexDigest(entry.digest) || sizeText.empty() ||
        sizeText.find_first_not_of("0123456789") != std::string::npos) {
      errors->push_back("manifest line " + std::to_string(number) + " is malformed");
      return false;
    }
    // A path listed twice keeps its later line, so the map holds one entry per path.
    entry.size = std::stoull(sizeText);
    (*lines)[fromUtf8(line.substr(second + 1))] = entry;
  }
  return true;
}

// Every regular file below `root`, as paths relative to it.
void listFiles(const std::wstring& root, const std::wstring& relative, std::vector<std::wstring>* files) {
  const std::wstring directory = relative.empty() ? root : root + L"\\" + relative;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  // A directory that cannot be listed adds no error here; verifyPayload reports its listed files
  // as missing.
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    // Following "." would recurse into the same directory again, and ".." would climb out of the
    // payload.
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      listFiles(root, path, files);
    else
      files->push_back(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::string sha256OfFile(const std::wstring& path, unsigned long long* size) {
  *size = 0;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string hex;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
      BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    std::vector<unsigned char> chunk(1 << 16);
    bool good = true;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
        good = false;
        break;
      }
      // A successful read of zero bytes is the end of the file. An empty file therefore still gets
      // a digest, with size 0.
      if (got == 0) break;
      *size += got;
      if (BCryptHashData(hash, chunk.data(), got, 0) != 0) {
        good = false;
        break;
      }
    }
    unsigned char digest[32];
    // The text stays empty unless every step succeeded, which is how the caller recognises a
    // failure.
    if (good && BCryptFinishHash(hash, digest, sizeof(digest), 0) == 0) {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char b : digest) {
        // High half first: the byte 0x3C becomes "3c".
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
    }
  }
  // The hash goes before the provider it was created from; either is still null when its own step
  // failed or was not reached.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  CloseHandle(file);
  return hex;
}

VerifyResult verifyPayload(const std::wstring& payloadDirectory) {
  VerifyResult result;
  const std::optional<std::string> text = readWholeFile(payloadDirectory + L"\\" + kManifestName);
  if (!text) {
    result.errors.push_back("the manifest " + toUtf8(kManifestName) + " cannot be read");
    return result;
  }
  std::map<std::wstring, ManifestLine> expected;
  if (!parseManifest(*text, &expected, &result.errors)) return result;

  std::vector<std::wstring> files;
  listFiles(payloadDirectory, L"", &files);
  for (const std::wstring& relative : files) {
    // The manifest has no line for itself and would otherwise be reported as unlisted.
    if (relative == kManifestName) continue;
    // The marker that the launcher writes beside the files when it keeps them in its cache.
    if (relative == L"tarvex.cache") continue;
    auto line = expected.find(relative);
    if (line == expected.end()) {
      result.errors.push_back("not in the manifest: " + toUtf8(relative));
      continue;
    }
    // Marked before the file is read, so an unreadable or altered file is reported for that alone
    // and not as missing too.
    line->second.seen = true;
    unsigned long long size = 0;
    const std::string digest = sha256OfFile(payloadDirectory + L"\\" + relative, &size);
    if (digest.empty())
      result.errors.push_back("cannot be read: " + toUtf8(relative));
    else if (size != line->second.size)
      result.errors.push_back("size " + std::to_string(size) + " instead of " +
                              std::to_string(line->second.size) + ": " + toUtf8(relative));
    else if (digest != line->second.digest)
      result.errors.push_back("digest mismatch: " + toUtf8(relative));
    else
      ++result.verifiedFiles;
  }
  for (const auto& [relative, line] : expected)
    if (!line.seen) result.errors.push_back("missing: " + toUtf8(relative));
  result.ok = result.errors.empty() && result.verifiedFiles == expected.size();
  return result;
}

}  // namespace app
