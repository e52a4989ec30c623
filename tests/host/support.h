#pragma once
// Shared helpers of the host tool's tests: scratch directories, files, running the tool's
// commands in-process, and building or taking apart blocks independently of the writer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh directory below the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes `bytes` to `path`, creating its parent directories.
void writeFile(const fs::path& path, const std::string& bytes);
void writeFile(const fs::path& path, const Bytes& bytes);
Bytes readFile(const fs::path& path);

// Deterministic pseudo-random bytes (incompressible) and a compressible text of `size` bytes.
Bytes randomBytes(size_t size, uint32_t seed);
Bytes textBytes(size_t size);

struct ToolResult {
  int exitCode;
  std::string out;
  std::string err;
};
// Runs a command of the tool as a function, capturing its two streams.
ToolResult runTool(const std::vector<std::string>& args);

// Every regular file below `dir`, relative, "/" between components.
std::vector<std::string> filesBelow(const fs::path& dir);

// u"..." from UTF-8 text, for expectations.
std::u16string u16(const std::string& utf8);

// Little-endian writes into a byte vector.
void putLe16(Bytes& out, uint16_t v);
void putLe32(Bytes& out, uint32_t v);
void putLe64(Bytes& out, uint64_t v);
uint64_t getLe64(const Bytes& in, size_t at);
uint32_t getLe32(const Bytes& in, size_t at);

// A minimal PE32+ x86-64 DLL whose ordinal 1 is a function of its own, with an import
// descriptor for each of `imports` and, at ordinals 2 on, an export forwarder with each text
// of `forwarders` ("OTHER.name"). Enough for the tool's checks; not meant to be loaded.
Bytes craftedDll(const std::vector<std::string>& imports, const std::vector<std::string>& forwarders = {});

// One zstd frame of `content` with its size and a content checksum.
Bytes zstdFrame(const Bytes& content, int level = 3);
// The whole decompressed content of a data part (every frame); fails the test on error.
Bytes decompressAll(const unsigned char* data, size_t size);

// A hand-built block: entries as given, `data` as the data part, then the padding and the
// trailer as the format has them. Byte vectors over the tests' one block builder
// (tests/host/blocks/block_builder.h).
struct TestEntry {
  uint32_t flags;
  uint64_t size;
  std::u16string name;
  std::u16string secondName;  // written only when flags has 2
};
Bytes encodeTestIndex(const std::vector<TestEntry>& entries);
Bytes buildTestBlock(const Bytes& index, const Bytes& data);

}  // namespace testsupport
