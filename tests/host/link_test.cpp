// `tarvex link` and `tarvex build`: launchers written from the build's launcher image, read
// back with a PE reader of the test's own, with objdump and with wrestool; the launcher
// options and their refusals; `tarvex list` on launchers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/host/support.h"
#include "tools/image/link.h"
#include "tools/image/resources.h"

#ifndef TARVEX_TEST_LAUNCHER_IMAGE
#error "TARVEX_TEST_LAUNCHER_IMAGE must name the build's launcher image"
#endif
#ifndef TARVEX_TEST_TOOL
#error "TARVEX_TEST_TOOL must name the built host tool"
#endif

namespace {

using namespace testsupport;

// Most tests pass this with --launcher, so that a TARVEX_LAUNCHER set in the caller's environment
// cannot change what they link.
const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not survive the
  // change. The change holds for the whole process, child processes included, until the destructor
  // runs.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than set to an empty text; had_ keeps the
  // two cases apart.
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Runs a shell command; its standard output and error together, and its exit status.
std::string shell(const std::string& command, int* status) {
  std::string out;
  // The redirection is appended to the text, so in a chain such as "cd / && tool" it covers the
  // last command only.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // No process could be started: -1 makes the callers' check for status 0 fail.
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  *status = pclose(pipe);
  // The status is the wait status from pclose, not the bare exit code: a command that exits with 1
  // gives 256. Only a comparison with 0 is meaningful without the wait macros.
  return out;
}

// `text` as one word of the shell.
std::string shellWord(const std::string& text) {
  // Inside single quotes the shell takes everything literally except the single quote itself. That
  // one closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string shellWord(const fs::path& path) { return shellWord(path.string()); }

// Reads through at(), so an offset past the end throws and fails the test instead of reading
// foreign memory.
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }

// ---------------------------------------------------------------- an independent PE reader

struct Section {
  // The field order matters: readPe fills this struct by position.
  std::string name;
  // virtualSize is the exact number of bytes in use; rawSize is what the section takes in the
  // file, rounded up to the file alignment. Addresses are relative to the image base, offsets to
  // the start of the file.
  uint32_t virtualSize, virtualAddress, rawSize, rawOffset, characteristics;
};

// coff and optional are file offsets of the two headers, kept so that tests can patch a field in
// place, such as optional + 36 for the file alignment. Each directory is a pair of address and
// size.
struct Pe {
  size_t coff = 0, optional = 0;
  uint16_t subsystem = 0;
  uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0;
  uint32_t initializedData = 0, checkSum = 0, symbolTable = 0;
  std::vector<std::pair<uint32_t, uint32_t>> directories;
  std::vector<Section> sections;
};

// The checks here are EXPECT, because ASSERT cannot be used in a function that returns a value. A
// wrong signature is therefore recorded and reading goes on with whatever follows.
Pe readPe(const Bytes& file) {
  Pe pe;
  // The DOS header holds the file offset of the PE signature at 0x3C. The COFF header follows the
  // 4-byte signature, and the optional header follows the COFF header's 20 bytes.
  const size_t nt = getLe32(file, 0x3C);
  EXPECT_EQ(getLe32(file, nt), 0x00004550u) << "PE signature";
  pe.coff = nt + 4;
  EXPECT_EQ(le16(file, pe.coff), 0x8664) << "x86-64";
  const size_t count = le16(file, pe.coff + 2);
  pe.symbolTable = getLe32(file, pe.coff + 8);
  pe.optional = pe.coff + 20;
  const size_t opt = pe.optional;
  // The format decides the offsets below: in PE32+ the count of directories is at 108 and the
  // first directory at 112, while the 32-bit format has them 16 bytes earlier.
  EXPECT_EQ(le16(file, opt), 0x20B) << "PE32+";
  pe.initializedData = getLe32(file, opt + 8);
  pe.sectionAlignment = getLe32(file, opt + 32);
  pe.fileAlignment = getLe32(file, opt + 36);
  pe.sizeOfImage = getLe32(file, opt + 56);
  pe.sizeOfHeaders = getLe32(file, opt + 60);
  pe.checkSum = getLe32(file, opt + 64);
  pe.subsystem = le16(file, opt + 68);
  // Eight bytes per directory, address then size, so the base relocations, directory 5, are at 112
  // + 40 = 152. The count is taken from the file, not assumed to be 16.
  for (uint32_t i = 0; i < getLe32(file, opt + 108); ++i)
    pe.directories.emplace_back(getLe32(file, opt + 112 + 8 * i), getLe32(file, opt + 116 + 8 * i));
  // The section table starts where the optional header ends, and that header's size is read from
  // the COFF header, as it depends on the number of directories.
  const size_t table = opt + le16(file, pe.coff + 16);
  for (size_t i = 0; i < count; ++i) {
    const size_t h = table + 40 * i;
    // A name of eight characters has no terminating zero in the file, so exactly eight bytes are
    // taken first; going through c_str() then cuts the zero padding of shorter names, or ".rsrc"
    // would not compare equal.
    pe.sections.push_back({std::string(reinterpret_cast<const char*>(&file.at(h)), 8).c_str(), getLe32(file, h + 8),
                           getLe32(file, h + 12), getLe32(file, h + 16), getLe32(file, h + 20), getLe32(file, h + 36)});
  }
  return pe;
}

// The PE checksum, summed here as plain 32-bit additions folded at the end.
uint32_t checksum(const Bytes& file, size_t field) {
  // 64 bits hold the carries of all the words until the loop at the end folds them into 16:
  // 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and then 1.
  uint64_t sum = 0;
  // The condition amounts to i < size, so an odd last byte is still counted, with a zero as its
  // high byte. The bytes 01 02 03 sum to 0x0201 + 0x0003 = 0x0204, and adding the length gives
  // 0x0207.
  for (size_t i = 0; i + 1 < file.size() + 1; i += 2) {
    // The field cannot cover itself, so its four bytes count as zero. The loop steps by two, which
    // leaves out exactly those bytes when the field's offset is even.
    if (i >= field && i < field + 4) continue;
    sum += file[i] + (i + 1 < file.size() ? file[i + 1] * 256u : 0u);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The length is added after folding, so the result can be wider than 16 bits.
  return static_cast<uint32_t>(sum) + static_cast<uint32_t>(file.size());
}

// The pointer leads into pe.sections, so it is good only while that Pe lives unchanged. The first
// match wins; no match gives null.
const Section* find(const Pe& pe, const std::string& name) {
  for (const Section& s : pe.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Everything the launcher's file must satisfy; returns the block that its descriptor names.
// `settings`: the bytes expected between the descriptor and the block (none by default).
Bytes expectCleanLauncher(const Bytes& file, uint16_t subsystem, const Bytes& settings = {}) {
  // Checks that later steps do not depend on are EXPECT, so one run shows every deviation. Where
  // going on would index or copy out of range, the function records a failure and returns an empty
  // block instead.
  const Pe pe = readPe(file);
  EXPECT_EQ(pe.subsystem, subsystem);
  EXPECT_EQ(pe.symbolTable, 0u) << "no symbol table";
  EXPECT_EQ(pe.fileAlignment, 4096u);
  EXPECT_EQ(pe.checkSum, checksum(file, pe.optional + 64)) << "CheckSum";
  // Sections follow each other without gaps, in memory and in the file, and the file ends
  // with the last one.
  uint64_t rva = pe.sectionAlignment, raw = pe.sizeOfHeaders, initialized = 0;
  for (const Section& s : pe.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.virtualAddress, rva);
    // The next section starts at the following multiple of the alignment. An empty section counts
    // as one byte and so still takes a whole step. With alignment 0x1000, address 0x1000 and size
    // 0x1001, the sum 0x3000 is already a multiple and is the next address.
    rva = (s.virtualAddress + std::max<uint64_t>(s.virtualSize, 1) + pe.sectionAlignment - 1) /
          pe.sectionAlignment * pe.sectionAlignment;
    // A section of zeros only, such as .bss, takes memory but no bytes in the file, so it must not
    // move the expected file offset.
    if (s.rawSize) {
      EXPECT_EQ(s.rawOffset, raw);
      EXPECT_EQ(s.rawOffset % pe.fileAlignment, 0u);
      EXPECT_EQ(s.rawSize % pe.fileAlignment, 0u);
      raw = s.rawOffset + s.rawSize;
    }
    // 0x40 marks initialized data; the raw sizes of such sections must add up to the total in the
    // optional header.
    if (s.characteristics & 0x40) initialized += s.rawSize;
  }
  // After the loop rva is the first address behind the last section, which is by definition the
  // size of the image.
  EXPECT_EQ(pe.sizeOfImage, rva);
  EXPECT_EQ(file.size(), raw) << "nothing after the last section";
  EXPECT_EQ(pe.initializedData, initialized);
  // Resources, relocations and the certificate table.
  const Section* rsrc = find(pe, ".rsrc");
  const Section* reloc = find(pe, ".reloc");
  // Must come before the checks below, which dereference both pointers and index directory 5.
  if (rsrc == nullptr || reloc == nullptr || pe.directories.size() < 6) {
    ADD_FAILURE() << "no .rsrc or .reloc, or too few data directories";
    return {};
  }
  // Directory 2, the resources, must match its section exactly, by its unpadded size. Directory 5,
  // the relocations, need only lie inside its section.
  EXPECT_EQ(pe.directories[2], std::make_pair(rsrc->virtualAddress, rsrc->virtualSize));
  EXPECT_GE(pe.directories[5].first, reloc->virtualAddress);
  EXPECT_LE(pe.directories[5].first + pe.directories[5].second, reloc->virtualAddress + reloc->virtualSize);
  // Directory 4 would point at an Authenticode signature. One taken over from elsewhere could not
  // match the bytes of this file, so the entry must be empty.
  EXPECT_EQ(pe.directories[4], std::make_pair(0u, 0u));
  // The block section: last, read-only data, a descriptor and then the block, 16-aligned.
  const Section& block = pe.sections.back();
  EXPECT_EQ(block.name, ".tarvex");
  // 0x40000000 is the right to read, 0x40 initialized data; any write or execute bit would make
  // the value differ.
  EXPECT_EQ(block.characteristics, 0x40000040u) << "initialized data, read-only, not executable";
  EXPECT_EQ(block.rawOffset % 4096, 0u);
  // The descriptor starts the section: magic at 0, version at 8, its own size at 12, the block's
  // offset at 16 and the block's size at 24, 32 bytes in all.
  const size_t d = block.rawOffset;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[d]), 8), "TVXBLOCK");
  // The descriptor of every earlier launcher: version 1, 32 bytes; the settings, if any,
  // between it and the block.
  EXPECT_EQ(getLe32(file, d + 8), 1u);
  EXPECT_EQ(getLe32(file, d + 12), 32u);
  const uint64_t offset = getLe64(file, d + 16), size = getLe64(file, d + 24);
  // The offset counts from the start of the descriptor, not from its end. Without settings it is
  // 32; with 32 bytes of settings it is 64.
  EXPECT_EQ(offset, 32u + settings.size()) << "the block right behind the descriptor and the settings";
  EXPECT_TRUE(std::equal(settings.begin(), settings.end(), file.begin() + d + 32)) << "the settings' bytes";
  EXPECT_EQ((block.virtualAddress + offset) % 16, 0u);
  EXPECT_EQ(block.virtualSize, offset + size);
  // Keeps the copy below inside the section when the descriptor's numbers are wrong.
  if (offset + size > block.rawSize) {
    ADD_FAILURE() << "block past its section";
    return {};
  }
  return Bytes(file.begin() + d + offset, file.begin() + d + offset + size);
}

// Leaves two things behind that callers rely on: the folder "in" with two files, for build, and
// "b.blk" packed from it, for link. Many callers use only these and drop the returned bytes.
Bytes packed(const ScratchDir& dir) {
  writeFile(dir / "in/app.dll", randomBytes(3000, 4));
  writeFile(dir / "in/data/x.txt", textBytes(100));
  EXPECT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "b.blk").string()}).exitCode, 0);
  return readFile(dir / "b.blk");
}

// A .ico file of `count` images (PNG-signed bytes of different sizes), laid out as icon
// editors write them: the directory, then the images back to back.
Bytes iconFile(int count) {
  Bytes ico;
  putLe16(ico, 0);
  putLe16(ico, 1);
  putLe16(ico, static_cast<uint16_t>(count));
  std::vector<Bytes> images;
  // The first image lies behind the 6-byte header and 16 bytes for each entry: at 38 for two
  // images, at 54 for three.
  uint32_t offset = 6 + 16 * count;
  for (int i = 0; i < count; ++i) {
    // Only the signature is that of a PNG; random bytes follow. The images have 108, 145 and 182
    // bytes, so one mistaken for another shows up.
    Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes tail = randomBytes(100 + 37 * i, 10 + i);
    image.insert(image.end(), tail.begin(), tail.end());
    // Sides of 16, 32, 64 and 128. A fifth image would give 256, which the cast turns into 0, the
    // way the format writes 256.
    const uint8_t side = static_cast<uint8_t>(16 << i);
    ico.insert(ico.end(), {side, side, 0, 0});
    // One colour plane and 32 bits per pixel, then the image's size and its offset from the start
    // of the file.
    putLe16(ico, 1);
    putLe16(ico, 32);
    putLe32(ico, static_cast<uint32_t>(image.size()));
    putLe32(ico, offset);
    offset += static_cast<uint32_t>(image.size());
    images.push_back(image);
  }
  for (const Bytes& image : images) ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

// ---------------------------------------------------------------- the written launcher

TEST(Link, WritesACleanLauncherAroundTheBlock) {
  ScratchDir dir;
  const Bytes block = packed(dir);
  // A space and both kinds of quotes in the folder's name: the path must reach the file system
  // exactly as given.
  const fs::path out = dir / "with space 'and' \"quotes\"/app.exe";
  fs::create_directories(out.parent_path());
  const ToolResult r = runTool({"link", (dir / "b.blk").string(), "-o", out.string(), "--launcher", kImage});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Bytes file = readFile(out);
  // 2 is the Windows GUI subsystem, what a launcher gets without --console.
  EXPECT_EQ(expectCleanLauncher(file, 2), block);
  // The image's own sections before the resources come over unchanged.
  const Bytes image = readFile(kImage);
  const Pe in = readPe(image), written = readPe(file);
  for (const Section& s : in.sections) {
    // From the resources on, link lays the sections out anew, so only those before them can be
    // compared byte for byte.
    if (s.name == ".rsrc" || s.name == ".reloc") break;
    SCOPED_TRACE(s.name);
    const Section* copy = find(written, s.name);
    ASSERT_NE(copy, nullptr);
    // The address must stay because code and data in the image refer to each other by it. The file
    // offset may differ, so the bytes are compared through each file's own offset.
    EXPECT_EQ(copy->virtualAddress, s.virtualAddress);
    EXPECT_TRUE(std::equal(image.begin() + s.rawOffset, image.begin() + s.rawOffset + s.rawSize,
                           file.begin() + copy->rawOffset));
  }
}

TEST(Link, AnyBytesMakeALauncher) {
  ScratchDir dir;
  // Link does not look into the block. 0 leaves a section with nothing but the descriptor, 37
  // needs padding, 4096 - 32 fills one page exactly together with the 32-byte descriptor, and
  // 70000 spans several pages.
  for (size_t size : {0, 1, 37, 4096 - 32, 70000}) {
    SCOPED_TRACE(size);
    const Bytes junk = randomBytes(size, static_cast<uint32_t>(size));
    writeFile(dir / "junk.bin", junk);
    const ToolResult r = runTool({"link", (dir / "junk.bin").string(), "-o", (dir / "j.exe").string(), "--launcher", kImage});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(expectCleanLauncher(readFile(dir / "j.exe"), 2), junk);
  }
}

// The same image, block and options give the same bytes, in any folder, by link or build,
// and through the built tool with no compiler on PATH.
TEST(Link, IsReproducibleAndNeedsNoOtherProgram) {
  ScratchDir dir;
  packed(dir);
  writeFile(dir / "icon.ico", iconFile(2));
  const std::vector<std::string> options = {"--launcher", kImage, "--icon", (dir / "icon.ico").string(),
                                            "--version", "1.2.3.4", "--company", "Ex\xC3\xA4mple", "--console"};
  std::vector<fs::path> outputs;
  // The folders differ in name and depth, but the file is called app.exe in each: the output's own
  // name goes into the version information as OriginalFilename, so another name would give other
  // bytes.
  for (const char* folder : {"one", "two/deeper"}) {
    fs::create_directories(dir / folder);
    std::vector<std::string> args = {"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                                     (dir / folder / "app.exe").string()};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(runTool(args).exitCode, 0);
    outputs.push_back(dir / folder / "app.exe");
  }
  // The environment is emptied, and PATH names a folder that this test never creates, so no helper
  // program could be found by name. Changing to / makes any dependence on the current directory
  // show.
  std::string command = "cd / && env -i PATH=" + shellWord(dir / "empty-bin") + " " + TARVEX_TEST_TOOL + " link " +
                        shellWord(dir / "b.blk") + " -o " + shellWord(dir / "app.exe");
  for (const std::string& option : options) command += " " + shellWord(option);
  int status = 0;
  const std::string output = shell(command, &status);
  ASSERT_EQ(status, 0) << output;
  outputs.push_back(dir / "app.exe");
  // Compares the two files from build and the one from link with the first.
  for (const fs::path& path : outputs) EXPECT_EQ(readFile(path), readFile(outputs[0])) << path;
}

// objdump reads the launcher without a warning and sees what the test's own reader sees.
TEST(Link, ObjdumpReadsTheLauncher) {
  ScratchDir dir;
  packed(dir);
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage}).exitCode, 0);
  int status = 0;
  const std::string headers = shell("x86_64-w64-mingw32-objdump -p -h " + shellWord(dir / "a.exe"), &status);
  ASSERT_EQ(status, 0) << headers;
  // Matches "Warning" and "warning" alike. shell() merges the error output into the text, so a
  // complaint from objdump lands here.
  EXPECT_EQ(headers.find("arning"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Subsystem\t\t00000002"), std::string::npos) << headers;
  char sum[32];
  std::snprintf(sum, sizeof sum, "CheckSum\t\t%08x", readPe(readFile(dir / "a.exe")).checkSum);
  EXPECT_NE(headers.find(sum), std::string::npos) << headers;
  EXPECT_NE(headers.find(".tarvex"), std::string::npos);
  // Section names also stand before their flags in the listing, so the search for the flags starts
  // at the name. If the name is missing, the search starts past the end, finds nothing, and the
  // ASSERT stops the test.
  const size_t flags = headers.find("CONTENTS", headers.find(".tarvex"));
  ASSERT_NE(flags, std::string::npos);
  // The whole rest of the line is compared, so an additional flag such as CODE would fail too.
  EXPECT_EQ(headers.substr(flags, headers.find('\n', flags) - flags), "CONTENTS, ALLOC, LOAD, READONLY, DATA");
}

// wrestool (icoutils) finds the manifest in every launcher, and the icon group, its images
// and the version information where they were asked for.
TEST(Link, ResourcesReadBackWithWrestool) {
  ScratchDir dir;
  packed(dir);
  const Bytes ico = iconFile(3);
  writeFile(dir / "icon.ico", ico);
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "plain.exe").string(), "--launcher", kImage}).exitCode, 0);
  const ToolResult r = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "My App.exe").string(), "--launcher", kImage,
                                "--icon", (dir / "icon.ico").string(), "--version", "1.2.3.65535", "--product-name",
                                "Tarvex Probe", "--company", "Example Ltd", "--description", "A probe",
                                "--copyright", "(c) 2026 Example"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectCleanLauncher(readFile(dir / "My App.exe"), 2);
  int status = 0;
  const std::string plain = shell("wrestool -l " + shellWord(dir / "plain.exe"), &status);
  ASSERT_EQ(status, 0) << plain;
  // Resource types by number: 24 is the manifest, 3 a single icon image, 14 the icon group and 16
  // the version information.
  EXPECT_NE(plain.find("--type=24 --name=1"), std::string::npos) << plain;
  // The space after the 3 ends the number, so no longer type number beginning with 3 can match.
  EXPECT_EQ(plain.find("--type=3 "), std::string::npos) << plain;
  const std::string dressed = shell("wrestool -l " + shellWord(dir / "My App.exe"), &status);
  ASSERT_EQ(status, 0) << dressed;
  for (const char* expected : {"--type=24 --name=1", "--type=14 --name=1", "--type=3 --name=1", "--type=3 --name=3",
                               "--type=16 --name=1"})
    EXPECT_NE(dressed.find(expected), std::string::npos) << expected << "\n" << dressed;
  // The icon group as wrestool rebuilds it is the .ico file given (wrestool writes 16 bytes
  // per image more than the file holds, of no meaning).
  shell("wrestool -x --type=14 -o " + shellWord(dir / "back.ico") + " " + shellWord(dir / "My App.exe"), &status);
  ASSERT_EQ(status, 0);
  Bytes back = readFile(dir / "back.ico");
  // The file given has 54 bytes of header and entries and 435 of images, 489 in all; wrestool's
  // has 48 more, 537. They are cut off before the comparison.
  ASSERT_EQ(back.size(), ico.size() + 16 * 3);
  back.resize(ico.size());
  EXPECT_EQ(back, ico);
  // The version information: the fixed part's versions and the strings, as UTF-16.
  shell("wrestool -x --raw --type=16 -o " + shellWord(dir / "version.bin") + " " + shellWord(dir / "My App.exe"), &status);
  ASSERT_EQ(status, 0);
  const Bytes version = readFile(dir / "version.bin");
  // The signature 0xFEEF04BD of the fixed version part, as it lies in memory, low byte first. The
  // offsets below count from it.
  const Bytes signature = {0xBD, 0x04, 0xEF, 0xFE};
  const auto fixed = std::search(version.begin(), version.end(), signature.begin(), signature.end());
  ASSERT_NE(fixed, version.end());
  const size_t at = static_cast<size_t>(fixed - version.begin());
  // Each 32-bit half holds two of the four numbers, the first in the high 16 bits: 1.2 is
  // 0x00010002 and 3.65535 is 0x0003FFFF, which also shows that the largest number allowed fits.
  EXPECT_EQ(getLe32(version, at + 8), 0x00010002u) << "file version, high";
  EXPECT_EQ(getLe32(version, at + 12), 0x0003FFFFu) << "file version, low";
  EXPECT_EQ(getLe32(version, at + 16), 0x00010002u) << "product version, high";
  // Good for ASCII only: each character is followed by a zero byte, so "A" becomes 41 00.
  auto utf16 = [](const std::string& ascii) {
    Bytes out;
    for (char c : ascii) out.insert(out.end(), {static_cast<unsigned char>(c), 0});
    return out;
  };
  for (const char* text : {"ProductName", "Tarvex Probe", "CompanyName", "Example Ltd", "FileDescription", "A probe",
                           "LegalCopyright", "(c) 2026 Example", "OriginalFilename", "My App.exe", "1.2.3.65535",
                           "040904B0", "Translation"}) {
    const Bytes needle = utf16(text);
    EXPECT_NE(std::search(version.begin(), version.end(), needle.begin(), needle.end()), version.end()) << text;
  }
}

TEST(Link, ConsoleOptionSetsTheConsoleSubsystem) {
  ScratchDir dir;
  packed(dir);
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "c.exe").string(), "--launcher", kImage, "--console"})
                .exitCode,
            0);
  // 3 is the console subsystem; everything else about the launcher must hold as before.
  expectCleanLauncher(readFile(dir / "c.exe"), 3);
}

// --no-wildcards, by link and by build, goes into the launcher's settings, and list shows it;
// without it there are none. The sections before the block are the same.
TEST(Link, NoWildcardsIsStoredInTheSettingsAndListed) {
  ScratchDir dir;
  const Bytes block = packed(dir);
  const std::string blk = (dir / "b.blk").string();
  ASSERT_EQ(runTool({"link", blk, "-o", (dir / "plain.exe").string(), "--launcher", kImage}).exitCode, 0);
  ASSERT_EQ(runTool({"link", blk, "-o", (dir / "typed.exe").string(), "--launcher", kImage, "--no-wildcards"}).exitCode,
            0);
  ASSERT_EQ(runTool({"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                     (dir / "built.exe").string(), "--launcher", kImage, "--no-wildcards", "--console"})
                .exitCode,
            0);
  const Bytes plain = readFile(dir / "plain.exe"), typed = readFile(dir / "typed.exe");
  // Magic, one record, zero; tag 3 with no value; zeros up to the block's 16-byte alignment.
  Bytes settings = {'T', 'V', 'X', 'S', 'E', 'T', 'N', 'G', 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  settings.resize(32, 0);  // the block at 64, not 32 + 24
  EXPECT_EQ(expectCleanLauncher(plain, 2), block);
  EXPECT_EQ(expectCleanLauncher(typed, 2, settings), block);
  EXPECT_EQ(expectCleanLauncher(readFile(dir / "built.exe"), 3, settings), block);
  const Pe a = readPe(plain), b = readPe(typed);
  ASSERT_EQ(a.sections.size(), b.sections.size());
  for (size_t i = 0; i + 1 < a.sections.size(); ++i) {
    SCOPED_TRACE(a.sections[i].name);
    EXPECT_TRUE(std::equal(plain.begin() + a.sections[i].rawOffset,
                           plain.begin() + a.sections[i].rawOffset + a.sections[i].rawSize,
                           typed.begin() + b.sections[i].rawOffset));
  }

  const ToolResult fromBlock = runTool({"list", blk});
  const ToolResult fromPlain = runTool({"list", (dir / "plain.exe").string()});
  const ToolResult fromTyped = runTool({"list", (dir / "typed.exe").string()});
  ASSERT_EQ(fromTyped.exitCode, 0) << fromTyped.err;
  const std::string manifest = "launcher: execution level asInvoker, DPI awareness unaware, code page ANSI, ";
  EXPECT_EQ(fromPlain.out, fromBlock.out + manifest + "wildcards expanded\nlauncher signature: not signed\n");
  EXPECT_EQ(fromTyped.out,
            fromBlock.out + manifest + "wildcards passed on as typed\nlauncher signature: not signed\n");
  EXPECT_NE(runTool({"list", blk, "--json"}).out.find("\"launcher\": null,"), std::string::npos);
  EXPECT_NE(runTool({"list", (dir / "plain.exe").string(), "--json"}).out.find("\"wildcards\": true,"),
            std::string::npos);
  EXPECT_NE(runTool({"list", (dir / "typed.exe").string(), "--json"}).out.find("\"wildcards\": false,"),
            std::string::npos);

  // A setting that this version does not know is refused, not ignored; so is a stray byte.
  const struct {
    size_t at;
    unsigned char value;
    const char* problem;
  } damages[] = {{32 + 16, 99, "a setting this launcher does not know"}, {32 + 30, 1, "stray bytes"}};
  for (const auto& damage : damages) {
    Bytes damaged = typed;
    damaged[b.sections.back().rawOffset + damage.at] = damage.value;
    writeFile(dir / "damaged.exe", damaged);
    const ToolResult r = runTool({"list", (dir / "damaged.exe").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(damage.problem), std::string::npos) << r.err;
  }
}

// A launcher written on Linux is a program: 0777 less the umask, like a linker's output.
TEST(Link, WrittenLauncherIsExecutable) {
  ScratchDir dir;
  packed(dir);
  // 022 gives 0755, 077 gives 0700 and 002 gives 0775.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    // The mask is written in decimal, so the files are m18.exe, m63.exe and m2.exe. With its own
    // name each file is newly created and cannot keep the permissions of an earlier one.
    const fs::path out = dir / ("m" + std::to_string(mask) + ".exe");
    const int code = runTool({"link", (dir / "b.blk").string(), "-o", out.string(), "--launcher", kImage}).exitCode;
    // Put back before the ASSERT: a failing ASSERT leaves the test at once, and the mask belongs
    // to the whole process, so later tests would run with it.
    umask(old);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0777 & ~mask));
  }
}

// ---------------------------------------------------------------- refusals

struct OptionCase {
  const char* label;
  // An option beginning with "DIR/" stands for a file in the scratch folder, which does not exist
  // yet when the table is built.
  std::vector<std::string> options;
  // In this table 2 means that the command line itself is wrong, and 1 that a file it names cannot
  // be used.
  int exitCode;
  std::string message;
};

class BadOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BadOptionTest, RefusesInOneLineWithoutOutput) {
  ScratchDir dir;
  writeFile(dir / "b.blk", std::string("any"));
  writeFile(dir / "text.ico", std::string("just some text, not an icon at all"));
  Bytes cut = iconFile(2);
  // One byte less makes the second and last image end just past the file, while the first remains
  // whole: the message must name image 2.
  cut.resize(cut.size() - 1);
  writeFile(dir / "cut.ico", cut);
  // Both commands take the launcher options and must refuse them with the same words and exit
  // code.
  for (const char* command : {"link", "build"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, (dir / "b.blk").string(), "-o", (dir / "out.exe").string(), "--launcher", kImage};
    if (std::string(command) == "build") {
      writeFile(dir / "in/app.dll", std::string("x"));
      // Replaces the arguments for link altogether, since build takes a folder and an entry
      // instead of a block.
      args = {command, (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "out.exe").string(), "--launcher", kImage};
    }
    for (std::string option : GetParam().options) {
      // rfind with position 0 is a test for the prefix; the four characters of "DIR/" are then
      // dropped and the rest is put below the scratch folder.
      if (option.rfind("DIR/", 0) == 0) option = (dir / option.substr(4)).string();
      args.push_back(option);
    }
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(GetParam().message), std::string::npos) << "the first line says it";
    // For an option given twice more lines may follow the first; any other refusal must be a
    // single line.
    if (GetParam().message.find("twice") == std::string::npos)
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

// The bounds are tested one step beyond: 65536 where 65535 is allowed, 257 characters where 256
// are. In "{TEMP}/app_{PID}/data" a per-run token is present, but not in the last part, and the
// spec is still refused. The --cache names are judged by the same rules for parts, so "nul.txt" is
// a device there too.
const OptionCase kOptionCases[] = {
    {"three_numbers", {"--version", "1.2.3"}, 2, "--version must be four numbers"},
    {"five_numbers", {"--version", "1.2.3.4.5"}, 2, "--version must be four numbers"},
    {"above_65535", {"--version", "1.2.3.65536"}, 2, "not '1.2.3.65536'"},
    {"not_numbers", {"--version", "a.b.c.d"}, 2, "--version must be four numbers"},
    {"empty_part", {"--version", "1..2.3"}, 2, "--version must be four numbers"},
    {"sign", {"--version", "1.2.3.-4"}, 2, "--version must be four numbers"},
    {"text_too_long", {"--description", std::string(257, 'x')}, 2, "--description is longer than 256 characters"},
    {"text_empty", {"--company", ""}, 2, "--company must be a non-empty text"},
    {"text_not_utf8", {"--product-name", "\xFF"}, 2, "--product-name must be a non-empty text"},
    {"icon_twice", {"--icon", "DIR/text.ico", "--icon", "DIR/text.ico"}, 2, "option '--icon' given twice"},
    {"console_twice", {"--console", "--console"}, 2, "option '--console' given twice"},
    {"icon_not_an_icon", {"--icon", "DIR/text.ico"}, 1, "not an icon file"},
    {"icon_cut_short", {"--icon", "DIR/cut.ico"}, 1, "image 2 lies outside the file"},
    {"icon_missing", {"--icon", "DIR/none.ico"}, 1, "cannot open"},
    {"dpi_unknown", {"--dpi-aware", "high"}, 2, "--dpi-aware must be unaware, system, per-monitor or per-monitor-v2, not 'high'"},
    {"dpi_case", {"--dpi-aware", "System"}, 2, "--dpi-aware must be"},
    {"hide_console_without_console", {"--hide-console", "hide-early"}, 2, "--hide-console needs --console"},
    {"hide_console_unknown", {"--console", "--hide-console", "hide"}, 2,
     "--hide-console must be hide-early, hide-late, minimize-early or minimize-late, not 'hide'"},
    {"uac_admin_twice", {"--uac-admin", "--uac-admin"}, 2, "option '--uac-admin' given twice"},
    // Target directory specs that the launcher would expand otherwise than meant, and NAMEs.
    {"spec_unknown_token", {"--target-dir", "{TEMP}\\app_{PIDD}"}, 2, "unknown token"},
    {"spec_unclosed_brace", {"--target-dir", "{TEMP}\\app_{PID"}, 2, "'{' is not closed"},
    {"spec_brace_in_token", {"--target-dir", "{TEMP}\\app_{P{ID}"}, 2, "'{' is not closed"},
    {"spec_stray_brace", {"--target-dir", "{TEMP}\\app}_{PID}"}, 2, "'}' closes no '{'"},
    {"spec_relative", {"--target-dir", "runs\\app_{PID}"}, 2, "expands to a relative path"},
    {"spec_rooted", {"--target-dir", "\\runs\\app_{PID}"}, 2, "expands to a relative path"},
    {"spec_root_with_text", {"--target-dir", "{TEMP}x\\app_{PID}"}, 2, "expands to a relative path"},
    {"spec_folder_token_inside", {"--target-dir", "{TEMP}\\{PROGRAM_BASE}_{PID}"}, 2, "may only stand alone"},
    {"spec_root_only", {"--target-dir", "{TEMP}"}, 2, "names no folder below its root"},
    {"spec_device_part", {"--target-dir", "C:/CON/app_{PID}"}, 2, "a part that Windows opens as a device"},
    {"spec_dot_dot_part", {"--target-dir", "{HOME}/../app_{RANDOM}"}, 2, "a part '.' or '..'"},
    {"spec_trailing_dot", {"--target-dir", "{TEMP}/app_{TIME}."}, 2, "ending in a dot or a space"},
    {"spec_forbidden_character", {"--target-dir", "{TEMP}/a|b_{PID}"}, 2, "a character Windows forbids"},
    {"spec_empty_part", {"--target-dir", "{TEMP}//app_{PID}"}, 2, "an empty part"},
    {"spec_no_per_run_token", {"--target-dir", "{TEMP}/app_{PID}/data"}, 2, "two runs would share one folder"},
    {"spec_empty", {"--target-dir", ""}, 2, "the spec is empty"},
    {"cache_name_dot_dot", {"--cache", "MyCo/.."}, 2, "a part '.' or '..'"},
    {"cache_name_rooted", {"--cache", "/MyApp"}, 2, "begins with a separator"},
    {"cache_name_colon", {"--cache", "C:MyApp"}, 2, "holds ':'"},
    {"cache_name_empty", {"--cache", ""}, 2, "an empty part"},
    {"cache_name_device", {"--cache", "MyCo/nul.txt"}, 2, "opens as a device"},
};

INSTANTIATE_TEST_SUITE_P(Link, BadOptionTest, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Replaces the first occurrence of `from` in `bytes` by `to` (same length).
Bytes patched(Bytes bytes, const std::string& from, const std::string& to) {
  // The bytes are overwritten in place and the length stays the same, so no header offset or
  // section moves. If the text is not found, a failure is recorded and the bytes come back
  // unchanged.
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end()) << from;
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

// Writes through at(), so an offset outside the image throws instead of damaging memory.
void setLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// The launcher image with one field of its optional header changed by `edit`.
Bytes imageWith(void (*edit)(Bytes& image, const Pe& pe)) {
  Bytes image = readFile(kImage);
  // Parsed before the edit, so the edit sees the original values and can derive new ones from
  // them. As `edit` is a plain function pointer, only lambdas without captures fit; all they need
  // comes in as arguments.
  const Pe pe = readPe(image);
  edit(image, pe);
  return image;
}

struct ImageCase {
  const char* label;
  // Called when the test runs, not when the table is built, so its own EXPECTs count for the right
  // test.
  Bytes (*make)(const ScratchDir& dir);
  std::string message;
};

class BadImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BadImageTest, RefusesWithoutOutput) {
  ScratchDir dir;
  // Written before make() is called, because the "made_launcher" row links this very block.
  writeFile(dir / "b.blk", std::string("any"));
  writeFile(dir / "image.exe", GetParam().make(dir));
  const ToolResult r = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "out.exe").string(), "--launcher",
                                (dir / "image.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

// The edited values sit close to the rules: 0x100 is a power of two but below 512, 0x600 is 1536,
// inside the range but no power of two, and 0x100000 is 1048576. In "mz_only" the PE offset is
// zero, so the signature is looked for at the start of the file, where "MZ" stands.
const ImageCase kImageCases[] = {
    {"text", [](const ScratchDir&) { return Bytes{'h', 'e', 'l', 'l', 'o'}; }, "is not a launcher image: no MZ header"},
    {"mz_only", [](const ScratchDir&) { Bytes b(64, 0); b[0] = 'M', b[1] = 'Z'; return b; }, "no PE header"},
    {"other_program",
     [](const ScratchDir&) { return patched(readFile(kImage), "tarvex launcher image", "someone else's image"); },
     "is not a tarvex launcher image"},
    {"other_version",
     [](const ScratchDir&) { return patched(readFile(kImage), "settings version 1\n", "settings version 7\n"); },
     "another version (1, launcher settings version 7; this tool writes version 1, launcher settings version 1)"},
    {"made_launcher",
     [](const ScratchDir& dir) {
       // A real launcher, made from the unchanged image, now offered as an image itself.
       EXPECT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "made.exe").string(), "--launcher", kImage}).exitCode, 0);
       return readFile(dir / "made.exe");
     },
     "already carries a block"},
    // Images that the tool would lay out wrongly or break.
    {"file_alignment_256",
     [](const ScratchDir&) { return imageWith([](Bytes& b, const Pe& pe) { setLe32(b, pe.optional + 36, 0x100); }); },
     "file alignment 256 is not a power of two from 512 to 65536"},
    {"file_alignment_not_a_power_of_two",
     [](const ScratchDir&) { return imageWith([](Bytes& b, const Pe& pe) { setLe32(b, pe.optional + 36, 0x600); }); },
     "alignment is not a power of two"},
    {"section_alignment_1_mib",
     [](const ScratchDir&) { return imageWith([](Bytes& b, const Pe& pe) { setLe32(b, pe.optional + 32, 0x100000); }); },
     "section alignment 1048576"},
    {"relocation_directory_not_the_section",
     [](const ScratchDir&) {
       // Moves the directory's start 8 bytes into the section and leaves its size, so the two no
       // longer coincide.
       return imageWith([](Bytes& b, const Pe& pe) { setLe32(b, pe.optional + 112 + 8 * 5, pe.directories[5].first + 8); });
     },
     "base-relocation directory is not exactly its .reloc section"},
    {"relocation_into_the_resources",
     [](const ScratchDir&) {
       return imageWith([](Bytes& b, const Pe& pe) {
         // The first block's page moved onto the resources: its relocations now patch them.
         const Section* reloc = find(pe, ".reloc");
         const Section* rsrc = find(pe, ".rsrc");
         // ASSERT works here because the lambda returns nothing. It leaves only the lambda; the
         // image then goes on unedited.
         ASSERT_TRUE(reloc && rsrc);
         // A relocation block begins with the address of the page it patches, so replacing these
         // four bytes redirects all its entries.
         setLe32(b, reloc->rawOffset, rsrc->virtualAddress);
       });
     },
     "a base relocation patches its section .rsrc, which the tool moves"},
    {"force_integrity",
     [](const ScratchDir&) {
       // The two-byte field of DLL characteristics starts at 70 in the optional header; 0x80 in
       // its low byte is FORCE_INTEGRITY.
       return imageWith([](Bytes& b, const Pe& pe) { b.at(pe.optional + 70) |= 0x80; });
     },
     "forces integrity checks (FORCE_INTEGRITY)"},
};

INSTANTIATE_TEST_SUITE_P(Link, BadImageTest, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.label); });

// `build` and `version` judge the image as `link` does.
TEST(Link, BuildAndVersionRefuseAnImageTheToolWouldBreak) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", std::string("MZ"));
  writeFile(dir / "image.exe", imageWith([](Bytes& b, const Pe& pe) { b.at(pe.optional + 70) |= 0x80; }));
  // Without --no-check, and with an app.dll of only two bytes: the message must still name the
  // image's flag.
  const ToolResult built = runTool({"build", (dir / "in").string(), "--entry", "app.dll", "-o",
                                    (dir / "out.exe").string(), "--launcher", (dir / "image.exe").string()});
  EXPECT_EQ(built.exitCode, 1);
  EXPECT_NE(built.err.find("FORCE_INTEGRITY"), std::string::npos) << built.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
  // Version reports the unusable image in its standard output, not as an error text.
  const ToolResult version = runTool({"version", "--launcher", (dir / "image.exe").string()});
  EXPECT_NE(version.out.find("launcher image: not usable:"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("FORCE_INTEGRITY"), std::string::npos) << version.out;
}

// A hostile resource tree: many entries that all point at one block of data. Its copies
// would add up to far more than the image; the reader stops at a limit instead.
Bytes hostileResourceSection(uint32_t entries, uint32_t dataSize) {
  Bytes section;
  // One directory header of 16 bytes: twelve zeros, no named entries, then the number of entries
  // with an id. The number has 16 bits, so at most 65535 entries.
  auto directory = [&](uint32_t count) {
    for (int i = 0; i < 12; ++i) section.push_back(0);
    putLe16(section, 0);
    putLe16(section, static_cast<uint16_t>(count));
  };
  directory(1);                       // types: one
  putLe32(section, 10);
  // The top bit says that the offset leads to another directory; without it the offset leads to a
  // data entry. Each of the first two directories takes 16 + 8 = 24 bytes, hence 24 and 48.
  putLe32(section, 0x80000000u | 24);  // -> ids at 24
  directory(1);                       // ids: one
  putLe32(section, 1);
  putLe32(section, 0x80000000u | 48);  // -> languages at 48
  directory(entries);                 // languages: every entry the same data entry
  // The third directory starts at 48 and its entries at 64. With 5000 entries the shared data
  // entry is at 40064 and the data, 16 bytes further, at 40080.
  const uint32_t dataEntry = 64 + 8 * entries;
  for (uint32_t i = 0; i < entries; ++i) {
    putLe32(section, i);
    putLe32(section, dataEntry);
  }
  // The address equals the offset only because the tests pass 0 for the section's own address.
  putLe32(section, dataEntry + 16);  // the data right behind, at RVA = offset
  putLe32(section, dataSize);
  putLe32(section, 0);
  putLe32(section, 0);
  section.resize(section.size() + dataSize, 0x5A);
  return section;
}

TEST(Resources, HostileTreesStopAtALimit) {
  std::vector<tarvex::Resource> resources;
  std::string error;
  // 5000 entries of 16 bytes copy to just 80,000 bytes, so it is the limit on the number that
  // stops the reader.
  const Bytes many = hostileResourceSection(5000, 16);
  EXPECT_FALSE(tarvex::readResources(many.data(), many.size(), 0, 0, &resources, &error));
  EXPECT_NE(error.find("more than 4096 resources"), std::string::npos) << error;
  // 100 entries are far below 4096, but their copies would come to 100 MiB, so here the limit on
  // bytes applies.
  const Bytes large = hostileResourceSection(100, 1u << 20);
  EXPECT_FALSE(tarvex::readResources(large.data(), large.size(), 0, 0, &resources, &error));
  EXPECT_NE(error.find("more than 64 MiB"), std::string::npos) << error;
  // 60 MiB stays under both limits. The vector has been through two failed calls, so a size of
  // exactly 60 also shows that nothing of theirs is left in it.
  const Bytes sane = hostileResourceSection(60, 1u << 20);
  EXPECT_TRUE(tarvex::readResources(sane.data(), sane.size(), 0, 0, &resources, &error)) << error;
  EXPECT_EQ(resources.size(), 60u);
}

// An icon file of `count` entries that all point at one PNG image of `imageSize` bytes at the
// same offset; with `distinct`, entry i takes i bytes fewer of it (other bytes to copy).
Bytes iconSharingOneImage(int count, size_t imageSize, bool distinct) {
  Bytes ico;
  putLe16(ico, 0);
  putLe16(ico, 1);
  putLe16(ico, static_cast<uint16_t>(count));
  const uint32_t offset = 6 + 16 * count;
  for (int i = 0; i < count; ++i) {
    ico.insert(ico.end(), {32, 32, 0, 0});
    putLe16(ico, 1);
    putLe16(ico, 32);
    // Entry i ends i bytes earlier, so the sizes differ while each entry still lies inside the
    // file. The image must be longer than the number of entries.
    putLe32(ico, static_cast<uint32_t>(imageSize - (distinct ? i : 0)));
    putLe32(ico, offset);
  }
  Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  image.resize(imageSize, 0x5A);
  ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

// 255 entries that name one 4 MiB image make one RT_ICON, not 255 copies; other bytes for
// each entry are copied only up to 64 MiB in all.
TEST(Resources, IconImagesAreSharedAndCapped) {
  std::vector<tarvex::Resource> resources;
  std::string error;
  // Copied for each entry this would be 1020 MiB. Two resources must come out instead: the image
  // once, and the group that refers to it.
  ASSERT_TRUE(tarvex::iconResources(iconSharingOneImage(255, 4u << 20, false), &resources, &error)) << error;
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].type, tarvex::kRtIcon);
  EXPECT_EQ(resources[0].data.size(), 4u << 20);
  // A reference into the vector, which the next call to iconResources fills again; it must not be
  // used after that.
  const Bytes& group = resources[1].data;
  // An entry of the group has 14 bytes, not the 16 of the .ico file, because it ends in a 2-byte
  // id instead of a 4-byte offset. The id is at 12, and here each one must be 1.
  ASSERT_EQ(group.size(), 6u + 14 * 255);
  for (size_t i = 0; i < 255; ++i) EXPECT_EQ(le16(group, 6 + 14 * i + 12), 1) << "entry " << i;

  // 255 images of almost 1 MiB, no two alike, go past the limit; 60 of them stay below it and give
  // 60 icons and one group.
  EXPECT_FALSE(tarvex::iconResources(iconSharingOneImage(255, 1u << 20, true), &resources, &error));
  EXPECT_NE(error.find("more than 64 MiB"), std::string::npos) << error;
  ASSERT_TRUE(tarvex::iconResources(iconSharingOneImage(60, 1u << 20, true), &resources, &error)) << error;
  EXPECT_EQ(resources.size(), 61u);
}

TEST(Link, FindsTheImageByOptionVariableOrBesideTheTool) {
  ScratchDir dir;
  writeFile(dir / "b.blk", std::string("any"));
  {
    // The variable names a file that does not exist. The error must show that path: the tool does
    // not quietly go on to the image beside itself.
    const ScopedEnv image("TARVEX_LAUNCHER", (dir / "nowhere.exe").string());
    const ToolResult r = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no launcher image at '" + (dir / "nowhere.exe").string() + "'"), std::string::npos) << r.err;
    EXPECT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage}).exitCode, 0)
        << "the option wins over the variable";
  }
  {
    const ScopedEnv image("TARVEX_LAUNCHER", kImage);
    EXPECT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "b.exe").string()}).exitCode, 0);
  }
  int status = 0;
  // The variable is removed for this one process and no option is given, so only the image beside
  // the tool is left to be found.
  const std::string output = shell("env -u TARVEX_LAUNCHER " + std::string(TARVEX_TEST_TOOL) + " link " +
                                       shellWord(dir / "b.blk") + " -o " + shellWord(dir / "c.exe"),
                                   &status);
  EXPECT_EQ(status, 0) << output;
  // Equal bytes mean that all three ways led to the same image. The differing file names do no
  // harm, as no version information was asked for.
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "c.exe"));
  EXPECT_EQ(readFile(dir / "b.exe"), readFile(dir / "c.exe"));
}

TEST(Link, MissingBlockIsReported) {
  ScratchDir dir;
  const ToolResult r = runTool({"link", (dir / "none.bin").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("block file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
}

TEST(Build, RefusedInputOrMissingImageWritesNothing) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", std::string("x"));
  // An ordinary file name on the host, but one that Windows opens as a device, so the pack step
  // has to refuse it.
  writeFile(dir / "in/CON", std::string("x"));
  fs::create_directories(dir / "tmp");
  // Sends temporary files to a folder of the test's own, so that the check at the end can see
  // whether either failed build left one behind.
  const ScopedEnv tmpVar("TMPDIR", (dir / "tmp").string());
  ToolResult r = runTool({"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "a.exe").string(), "--launcher", kImage});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("reserves for a device"), std::string::npos) << r.err;
  // The folder must be acceptable now, or the second build would stop at the same error and never
  // get to the missing image.
  fs::remove(dir / "in/CON");
  r = runTool({"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "a.exe").string(), "--launcher",
               (dir / "none.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no launcher image"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// ---------------------------------------------------------------- list on launchers

// The version information and the icon that a launcher was made with, in the text and in the
// JSON listing; a launcher without them has neither line nor value.
TEST(ListLauncher, ShowsItsVersionInformationAndIcon) {
  ScratchDir dir;
  packed(dir);
  writeFile(dir / "icon.ico", iconFile(3));
  ToolResult r = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "My App.exe").string(), "--launcher", kImage,
                          "--icon", (dir / "icon.ico").string(), "--version", "1.2.3.65535", "--product-name",
                          "Tarvex \"Probe\"", "--company", "Exämple Ltd"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runTool({"list", (dir / "My App.exe").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nversion: 1.2.3.65535, CompanyName \"Exämple Ltd\", OriginalFilename \"My App.exe\", "
                       "ProductName \"Tarvex \"Probe\"\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nicon: 3 images (16 x 16 32-bit, 32 x 32 32-bit, 64 x 64 32-bit)\n"), std::string::npos)
      << r.out;
  const ToolResult json = runTool({"list", (dir / "My App.exe").string(), "--json"});
  EXPECT_NE(json.out.find("\"version\": {\"fileVersion\": \"1.2.3.65535\", \"strings\": {\"CompanyName\": "
                          "\"Exämple Ltd\", \"FileVersion\": \"1.2.3.65535\", \"OriginalFilename\": \"My App.exe\", "
                          "\"ProductName\": \"Tarvex \\\"Probe\\\"\", \"ProductVersion\": \"1.2.3.65535\"}}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"icon\": [{\"width\": 16, \"height\": 16, \"bitCount\": 32}, {\"width\": 32, "
                          "\"height\": 32, \"bitCount\": 32}, {\"width\": 64, \"height\": 64, \"bitCount\": 32}]"),
            std::string::npos)
      << json.out;
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "plain.exe").string(), "--launcher", kImage}).exitCode,
            0);
  const ToolResult plain = runTool({"list", (dir / "plain.exe").string()});
  EXPECT_EQ(plain.out.find("\nversion:"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\nicon:"), std::string::npos) << plain.out;
  EXPECT_NE(runTool({"list", (dir / "plain.exe").string(), "--json"}).out.find("\"version\": null, \"icon\": null"),
            std::string::npos);
}

TEST(ListLauncher, ListsTheBlockInsideALauncher) {
  ScratchDir dir;
  packed(dir);
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage}).exitCode, 0);
  const ToolResult fromBlock = runTool({"list", (dir / "b.blk").string()});
  const ToolResult fromLauncher = runTool({"list", (dir / "a.exe").string()});
  ASSERT_EQ(fromLauncher.exitCode, 0) << fromLauncher.err;
  // The block's listing, then what the launcher's manifest and settings say, and its signature.
  EXPECT_EQ(fromLauncher.out, fromBlock.out +
                                  "launcher: execution level asInvoker, DPI awareness unaware, code page ANSI, "
                                  "wildcards expanded\nlauncher signature: not signed\n");
  EXPECT_NE(fromLauncher.out.find("2 files"), std::string::npos);
}

// The settings: stored between the descriptor and the block, shown by list, the cache key the
// block's own (another block, another key). A launcher without settings keeps its block right
// behind the descriptor.
TEST(ListLauncher, ShowsTheTargetDirectoryAndTheCache) {
  ScratchDir dir;
  packed(dir);
  writeFile(dir / "other.blk", std::string("other bytes"));
  const std::string block = (dir / "b.blk").string();
  ASSERT_EQ(runTool({"link", block, "-o", (dir / "plain.exe").string(), "--launcher", kImage}).exitCode, 0);
  ToolResult r = runTool({"link", block, "-o", (dir / "s.exe").string(), "--launcher", kImage, "--target-dir",
                          "{CACHE_DIR}/MyCo/run_{PID}_{RANDOM}"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runTool({"list", (dir / "s.exe").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Below the files and the launcher's line.
  const ToolResult fromBlock = runTool({"list", block});
  EXPECT_EQ(r.out.find(fromBlock.out), 0u) << r.out;
  EXPECT_NE(r.out.find("wildcards expanded\ntarget directory: {CACHE_DIR}\\MyCo\\run_{PID}_{RANDOM}\n"),
            std::string::npos)
      << r.out;

  // In cache mode the spec names BASE and needs no per-run token.
  r = runTool({"link", block, "-o", (dir / "c.exe").string(), "--launcher", kImage, "--cache", "MyCo/MyApp",
               "--target-dir", "D:/Apps"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(runTool({"link", (dir / "other.blk").string(), "-o", (dir / "o.exe").string(), "--launcher", kImage,
                     "--cache", "MyCo/MyApp"}).exitCode, 0);
  const ToolResult cached = runTool({"list", (dir / "c.exe").string()});
  const ToolResult other = runTool({"list", (dir / "o.exe").string()});
  ASSERT_EQ(cached.exitCode, 0) << cached.err;
  const size_t at = cached.out.find("cache: MyCo\\MyApp, key ");
  ASSERT_NE(at, std::string::npos) << cached.out;
  const std::string key = cached.out.substr(cached.out.find(", key ", at) + 6, 32);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(other.out.find(key), std::string::npos) << "another block, another key";
  EXPECT_NE(cached.out.find("target directory: D:\\Apps\n"), std::string::npos) << cached.out;
  unsigned char expected[16];
  const Bytes blockBytes = readFile(dir / "b.blk");
  tarvex::cacheKey(blockBytes.data(), blockBytes.size(), expected);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", expected[i]);
  EXPECT_EQ(key, std::string(hex));

  const ToolResult json = runTool({"list", "--json", (dir / "c.exe").string()});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // In the launcher object, beside its manifest and its other settings.
  EXPECT_NE(json.out.find("\"targetDirectory\": \"D:\\\\Apps\", \"cache\": {\"name\": \"MyCo\\\\MyApp\", \"key\": \"" +
                          key + "\"}, "),
            std::string::npos)
      << json.out;

  // The files listed above the settings are the block's; without settings, no settings lines
  // and the block right behind the descriptor.
  const ToolResult plain = runTool({"list", (dir / "plain.exe").string()});
  EXPECT_EQ(cached.out.find(fromBlock.out), 0u) << cached.out;
  EXPECT_EQ(plain.out.find("target directory"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("cache:"), std::string::npos) << plain.out;
  const Bytes plainBytes = readFile(dir / "plain.exe");
  const size_t section = readPe(plainBytes).sections.back().rawOffset;
  EXPECT_EQ(getLe64(plainBytes, section + 16), 32u);
  const Bytes cachedBytes = readFile(dir / "c.exe");
  const size_t cachedSection = readPe(cachedBytes).sections.back().rawOffset;
  EXPECT_EQ(getLe64(cachedBytes, cachedSection + 16) % 16, 0u);
  EXPECT_GT(getLe64(cachedBytes, cachedSection + 16), 32u);
}

TEST(ListLauncher, ReportsLaunchersWithoutOrWithDamagedBlocks) {
  ScratchDir dir;
  packed(dir);
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage}).exitCode, 0);
  ToolResult r = runTool({"list", kImage});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("a launcher image without a block"), std::string::npos) << r.err;
  const Bytes good = readFile(dir / "a.exe");
  Bytes otherVersion = good;
  // The low byte of the descriptor's version, 1 in the launcher just written.
  otherVersion[readPe(good).sections.back().rawOffset + 8] = 2;
  writeFile(dir / "version.exe", otherVersion);
  r = runTool({"list", (dir / "version.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("descriptor is of another version"), std::string::npos) << r.err;
  // A file that starts like an executable but is none is read as a block.
  Bytes mz(40, 0);
  // At 40 bytes the file is shorter than a DOS header of 64, so it cannot be an executable. Read
  // as a block, its only bytes that are not zero form the size of the index: 0x5A4D is 23117, far
  // beyond 40.
  mz[0] = 'M', mz[1] = 'Z';
  writeFile(dir / "mz.blk", mz);
  r = runTool({"list", (dir / "mz.blk").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("index size runs past the end of the block"), std::string::npos) << r.err;
  // A block that is damaged inside the launcher: offsets count from the block's start.
  Bytes damaged = good;
  const Pe pe = readPe(damaged);
  // This launcher has no settings, so the block starts 32 bytes into the section and the changed
  // byte is at 16 inside it. The message must say 16, not the position in the .exe file.
  damaged[pe.sections.back().rawOffset + 32 + 16] = 9;  // the first entry's flags
  writeFile(dir / "damaged.exe", damaged);
  r = runTool({"list", (dir / "damaged.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("at offset 16 (0x10): index entry flags above 7"), std::string::npos) << r.err;
}

}  // namespace
