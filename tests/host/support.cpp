#include "tests/host/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/host/blocks/block_builder.h"
#include "tools/block/names.h"
#include "tools/cli/tool.h"

namespace testsupport {

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "tarvex-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes randomBytes(size_t size, uint32_t seed) {
  Bytes out(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<unsigned char>(state >> 24);
  }
  return out;
}

Bytes textBytes(size_t size) {
  static const std::string kWords = "launcher block index frame window checksum directory entry ";
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(kWords[(i * 7 + i / 61) % kWords.size()]);
  return out;
}

ToolResult runTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = tarvex::runTool(args, out, err);
  return {code, out.str(), err.str()};
}

std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::u16string u16(const std::string& utf8) {
  std::u16string out;
  if (!tarvex::utf8ToUtf16(utf8, &out)) throw std::runtime_error("bad UTF-8 in a test");
  return out;
}

void putLe16(Bytes& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void putLe64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
uint64_t getLe64(const Bytes& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in.at(at + static_cast<size_t>(i));
  return v;
}
uint32_t getLe32(const Bytes& in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in.at(at + static_cast<size_t>(i));
  return v;
}

namespace {
Bytes toBytes(const testblocks::Bytes& text) { return Bytes(text.begin(), text.end()); }
testblocks::Bytes fromBytes(const Bytes& bytes) { return testblocks::Bytes(bytes.begin(), bytes.end()); }
}  // namespace

Bytes zstdFrame(const Bytes& content, int level) {
  testblocks::FrameOptions options;
  options.level = level;
  options.checksum = true;
  options.contentSize = true;
  options.windowLog = 0;
  return toBytes(testblocks::frame(fromBytes(content), options));
}

Bytes decompressAll(const unsigned char* data, size_t size) {
  Bytes out;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{data, size, 0};
  std::vector<unsigned char> buffer(1 << 17);
  size_t hint = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    hint = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(hint)) {
      ZSTD_freeDCtx(context);
      ADD_FAILURE() << "decompression: " << ZSTD_getErrorName(hint);
      return out;
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.pos));
  }
  ZSTD_freeDCtx(context);
  EXPECT_EQ(hint, 0u) << "data part ends inside a frame";
  return out;
}

Bytes encodeTestIndex(const std::vector<TestEntry>& entries) {
  testblocks::Bytes index;
  for (const TestEntry& e : entries)
    index += (e.flags & 2) ? testblocks::entry(e.flags, e.size, e.name, e.secondName)
                           : testblocks::entry(e.flags, e.size, e.name);
  return toBytes(index);
}

Bytes buildTestBlock(const Bytes& index, const Bytes& data) {
  return toBytes(testblocks::block(fromBytes(index), fromBytes(data)));
}

}  // namespace testsupport
