/*
 * Supplies the host tests with scratch directories, file access, repeatable input bytes,
 * in-process runs of the tool, and blocks and DLLs made by hand. Set-up that fails throws
 * std::runtime_error, which ends the test, while decompressAll records a test failure and returns
 * what it has. The block helpers only convert byte types and leave the layout to the shared block
 * builder. No helper keeps changing state between calls, so they can be used in any order.
 */
#include "tests/host/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/host/blocks/block_builder.h"
#include "tools/block/names.h"
#include "tools/cli/tool.h"

namespace testsupport {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X in place and creates the directory under that unique name, so it
  // needs a writable string and path_ is taken from it afterwards.
  std::string pattern = (fs::temp_directory_path() / "tarvex-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which would end the program from
  // within a destructor.
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // A bare file name has no parent, and there is then nothing to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well, since writing to a stream that did not open leaves it failed.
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
  // The state must not be zero, because shifts and XORs would then yield zeros for ever; the + 1
  // prevents that for seed 0. The same seed gives the same bytes on every run.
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
  // Steps through the 59 characters 7 at a time. Adding i / 61 moves the pattern on by one every
  // 61 bytes, so it does not simply repeat after 59: byte 0 takes character 0, byte 1 takes 7,
  // byte 61 takes 428 % 59 = 15.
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
  // Directory iteration has no defined order, so sorting is what lets tests compare the list with
  // a fixed one. Empty directories leave no trace in it.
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
  // Starts at the highest byte and shifts it up. at() throws when fewer than eight bytes follow
  // `at`, so a short input cannot be read past its end.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in.at(at + static_cast<size_t>(i));
  return v;
}
uint32_t getLe32(const Bytes& in, size_t at) {
  uint32_t v = 0;
  // The bytes 2C 01 00 00 give 0x12C = 300.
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
  // Each turn yields at most one buffer of 131072 bytes and moves in.pos on. When a frame is
  // finished the next call starts the following one, so frames in a row need no handling of their
  // own.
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
  // The last hint is 0 only when a frame was completed and flushed. Empty input never enters the
  // loop and passes with empty content.
  EXPECT_EQ(hint, 0u) << "data part ends inside a frame";
  return out;
}

Bytes encodeTestIndex(const std::vector<TestEntry>& entries) {
  testblocks::Bytes index;
  // Entries are joined in the order given, without sorting, so the caller decides the order in the
  // index.
  for (const TestEntry& e : entries)
    index += (e.flags & 2) ? testblocks::entry(e.flags, e.size, e.name, e.secondName)
                           : testblocks::entry(e.flags, e.size, e.name);
  return toBytes(index);
}

Bytes buildTestBlock(const Bytes& index, const Bytes& data) {
  return toBytes(testblocks::block(fromBytes(index), fromBytes(data)));
}

// Builds the section first, because the headers need its final offsets and sizes, then the
// headers, and joins them. An address in the image is 0x1000 plus the offset in the section.
Bytes craftedDll(const std::vector<std::string>& imports, const std::vector<std::string>& forwarders) {
  constexpr uint32_t kSectionRva = 0x1000, kRaw = 0x200;
  // The section: a return instruction (ordinal 1), the export directory with its address
  // table and forwarder texts, the import descriptors and the module names.
  Bytes section = {0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t exportAt = static_cast<uint32_t>(section.size());
  const uint32_t functions = 1 + static_cast<uint32_t>(forwarders.size());
  // The 40-byte directory is followed by one 4-byte address per function. With one forwarder that
  // is 16 + 40 + 8, so its text starts at offset 64, address 0x1040.
  section.resize(exportAt + 40 + 4 * functions, 0);
  auto setLe32At = [&section](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) section[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  setLe32At(exportAt + 16, 1);  // ordinal base
  setLe32At(exportAt + 20, functions);
  setLe32At(exportAt + 28, kSectionRva + exportAt + 40);
  setLe32At(exportAt + 40, kSectionRva);  // ordinal 1: the return instruction
  for (size_t i = 0; i < forwarders.size(); ++i) {
    // The slot takes the current end of the section, so it must be set before the text is
    // appended. Slot 0, at offset 40, belongs to ordinal 1.
    setLe32At(exportAt + 44 + 4 * i, kSectionRva + static_cast<uint32_t>(section.size()));
    for (char c : forwarders[i]) section.push_back(static_cast<unsigned char>(c));
    section.push_back(0);
  }
  // Measured after the texts and before the imports: PE takes an exported address inside the
  // export directory's range as a forwarder. Ordinal 1 points to 0x1000, before that range, and so
  // remains code.
  const uint32_t exportSize = static_cast<uint32_t>(section.size()) - exportAt;
  while (section.size() % 4) section.push_back(0);
  const uint32_t importAt = static_cast<uint32_t>(section.size());
  // One descriptor more than there are imports; the last stays zero and ends the list.
  section.resize(importAt + 20 * (imports.size() + 1), 0);
  for (size_t i = 0; i < imports.size(); ++i) {
    setLe32At(importAt + 20 * i + 12, kSectionRva + static_cast<uint32_t>(section.size()));
    for (char c : imports[i]) section.push_back(static_cast<unsigned char>(c));
    section.push_back(0);
  }
  const uint32_t importSize = 20 * static_cast<uint32_t>(imports.size() + 1);
  // Rounds up to the file alignment of 0x200, so a section of 0x90 bytes takes 0x200.
  const uint32_t rawSize = static_cast<uint32_t>((section.size() + 0x1FF) / 0x200 * 0x200);
  section.resize(rawSize, 0);

  Bytes dll(kRaw, 0);
  auto set16 = [&dll](size_t at, uint16_t v) { dll[at] = v & 0xFF, dll[at + 1] = v >> 8; };
  auto set32 = [&dll](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dll[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  dll[0] = 'M', dll[1] = 'Z';
  set32(0x3C, 0x40);
  dll[0x40] = 'P', dll[0x41] = 'E';
  const size_t coff = 0x44, opt = coff + 20;
  set16(coff, 0x8664);
  set16(coff + 2, 1);       // one section
  set16(coff + 16, 240);    // the optional header's size
  set16(coff + 18, 0x2022);  // executable, large addresses, DLL
  set16(opt, 0x20B);
  set32(opt + 24, 0x80000000);  // image base (low half)
  dll[opt + 28] = 0x01;         // 0x180000000
  set32(opt + 32, 0x1000);
  set32(opt + 36, 0x200);
  // The image's size in memory, with the section rounded up to 0x1000: 0x200 raw bytes give 0x2000
  // in all.
  set32(opt + 56, kSectionRva + (rawSize + 0xFFF) / 0x1000 * 0x1000);
  set32(opt + 60, kRaw);
  set16(opt + 68, 2);
  // Sixteen directories of 8 bytes behind the first 112 bytes make up the 240 declared above. Only
  // the first two, exports and imports, are filled.
  set32(opt + 108, 16);
  set32(opt + 112, kSectionRva + exportAt);
  set32(opt + 116, exportSize);
  set32(opt + 120, kSectionRva + importAt);
  set32(opt + 124, importSize);
  const size_t header = opt + 240;
  std::memcpy(&dll[header], ".text", 5);
  set32(header + 8, rawSize);
  set32(header + 12, kSectionRva);
  set32(header + 16, rawSize);
  set32(header + 20, kRaw);
  set32(header + 36, 0x60000020);  // code, execute, read
  // The headers fill exactly kRaw bytes, so the section lands at the file offset its header names.
  for (unsigned char byte : section) dll.push_back(byte);
  return dll;
}

}  // namespace testsupport
