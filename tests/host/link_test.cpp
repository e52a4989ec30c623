// `tarvex link` and `tarvex build`: the launcher kit, the generated assembly, the compiler's
// argument vector, and the executable that comes out (read with a small PE reader of our own).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/host/support.h"
#include "tools/link.h"

#ifndef TARVEX_TEST_KIT_DIR
#error "TARVEX_TEST_KIT_DIR must name the build's launcher kit"
#endif
#ifndef TARVEX_TEST_TOOL
#error "TARVEX_TEST_TOOL must name the built host tool"
#endif
#ifndef TARVEX_TEST_SOURCE_DIR
#error "TARVEX_TEST_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace testsupport;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

struct QuoteCase {
  const char* label;
  std::string bytes;
  std::string quoted;
};

class AssemblerStringTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(AssemblerStringTest, Escapes) { EXPECT_EQ(tarvex::assemblerString(GetParam().bytes), GetParam().quoted); }

const QuoteCase kQuoteCases[] = {
    {"plain", "/tmp/block.bin", "/tmp/block.bin"},
    {"spaces_and_single_quotes", "/a b/it's", "/a b/it's"},
    {"double_quote", "/a\"b", "/a\\\"b"},
    {"backslash", "/a\\b", "/a\\\\b"},
    {"newline_and_tab", "/a\nb\tc", "/a\\012b\\011c"},
    {"delete", "/a\x7F", "/a\\177"},
    {"utf8", "/d\xC3\xA9j\xC3\xA0", "/d\\303\\251j\\303\\240"},
    {"dollar_and_hash", "/$x#y;z", "/$x#y;z"},
};

INSTANTIATE_TEST_SUITE_P(Link, AssemblerStringTest, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The build's own recipe (tarvex_block_source) and the tool's assembly must agree.
TEST(LinkAssembly, MatchesTheBuildsTemplate) {
  std::ifstream in(std::string(TARVEX_TEST_SOURCE_DIR) + "/cmake/TarvexLauncher.cmake");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string cmake = text.str();
  const std::string start = "file(WRITE ${asm}.in\n\"";
  const size_t from = cmake.find(start);
  ASSERT_NE(from, std::string::npos);
  const size_t to = cmake.find("\")", from);
  ASSERT_NE(to, std::string::npos);
  std::string templ;
  const std::string raw = cmake.substr(from + start.size(), to - from - start.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      templ.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
    } else {
      templ.push_back(raw[i]);
    }
  }
  const std::string marker = "@TARVEX_BLOCK_FILE@";
  const size_t at = templ.find(marker);
  ASSERT_NE(at, std::string::npos);
  templ.replace(at, marker.size(), "/build/x/block.bin");
  EXPECT_EQ(tarvex::blockAssembly("/build/x/block.bin"), templ);
}

// A stand-in compiler that records its arguments and the assembly it was given, then makes
// the output; `exitCode` other than 0 makes it fail after writing a partial output.
fs::path fakeKit(const ScratchDir& dir, int exitCode) {
  const fs::path kit = dir / "kit";
  fs::create_directories(kit);
  for (const char* name : {"libtarvex_launcher.a", "libzstd.a", "manifest.o"}) writeFile(kit / name, std::string("x"));
  const fs::path compiler = dir / "bin/fake cc";
  writeFile(compiler,
            "#!/bin/sh\n"
            "log=\"$(dirname \"$0\")/args.txt\"\n"
            ": > \"$log\"\n"
            "out=\n"
            "prev=\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
            "for a in \"$@\"; do case $a in *.S) cp \"$a\" \"$(dirname \"$0\")/assembly.S\";; esac; done\n"
            "printf 'exe' > \"$out\"\n"
            "exit " + std::to_string(exitCode) + "\n");
  fs::permissions(compiler, fs::perms::owner_all);
  writeFile(kit / "compiler.txt", compiler.string() + "\n");
  writeFile(kit / "link-options.txt", std::string("-municode\n-mwindows\n\n-Wl,--stack,8388608\n-lshell32\n"));
  return kit;
}

std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LinkCommand, PassesEveryPathIntactAndCleansUp) {
  ScratchDir dir;
  const fs::path kit = fakeKit(dir, 0);
  const fs::path odd = dir / "we\"ird $dir 'x'";
  writeFile(odd / "my block.bin", std::string("any bytes"));
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", kit.string());
  const ScopedEnv tmpVar("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");

  const ToolResult r = runTool({"link", (odd / "my block.bin").string(), "-o", (odd / "out app.exe").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> args = lines(dir / "bin/args.txt");
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-municode", "-mwindows", "-Wl,--stack,8388608"}));
  EXPECT_EQ(fs::path(args[3]).extension(), ".S");
  EXPECT_EQ(args[4], (kit / "manifest.o").string());
  EXPECT_EQ(args[5], (kit / "libtarvex_launcher.a").string());
  EXPECT_EQ(args[6], (kit / "libzstd.a").string());
  EXPECT_EQ(args[7], "-lshell32") << "libraries after the archives that need them";
  EXPECT_EQ(args[8], "-o");
  EXPECT_EQ(fs::path(args[9]).parent_path(), odd) << "linked next to the output, then renamed";
  const Bytes assembly = readFile(dir / "bin/assembly.S");
  EXPECT_EQ(std::string(assembly.begin(), assembly.end()),
            tarvex::blockAssembly((odd / "my block.bin").string()));
  EXPECT_EQ(readFile(odd / "out app.exe"), Bytes({'e', 'x', 'e'}));
  EXPECT_FALSE(fs::exists(args[3])) << "the generated assembly is removed";
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the temporary directory is removed";
  EXPECT_EQ(filesBelow(odd), (std::vector<std::string>{"my block.bin", "out app.exe"}));
}

TEST(LinkCommand, FailingCompilerLeavesNoOutput) {
  ScratchDir dir;
  const fs::path kit = fakeKit(dir, 3);
  writeFile(dir / "b.bin", std::string("x"));
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", kit.string());
  fs::create_directories(dir / "out");
  const ToolResult r = runTool({"link", (dir / "b.bin").string(), "-o", (dir / "out/a.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the cross compiler failed (exit code 3)"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

struct KitCase {
  const char* label;
  void (*damage)(const fs::path& kit);
  std::string message;
};

class LauncherKitTest : public ::testing::TestWithParam<KitCase> {};

TEST_P(LauncherKitTest, RefusesWithMessage) {
  ScratchDir dir;
  const fs::path kit = fakeKit(dir, 0);
  GetParam().damage(kit);
  writeFile(dir / "b.bin", std::string("x"));
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", kit.string());
  const ToolResult r = runTool({"link", (dir / "b.bin").string(), "-o", (dir / "a.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
  EXPECT_FALSE(fs::exists(dir / "bin/args.txt")) << "the compiler must not have run";
}

const KitCase kKitCases[] = {
    {"no_kit", [](const fs::path& kit) { fs::remove_all(kit); }, "no launcher kit at"},
    {"no_compiler_txt", [](const fs::path& kit) { fs::remove(kit / "compiler.txt"); }, "lacks compiler.txt"},
    {"no_link_options", [](const fs::path& kit) { fs::remove(kit / "link-options.txt"); }, "lacks link-options.txt"},
    {"no_launcher_library", [](const fs::path& kit) { fs::remove(kit / "libtarvex_launcher.a"); },
     "lacks libtarvex_launcher.a"},
    {"no_zstd", [](const fs::path& kit) { fs::remove(kit / "libzstd.a"); }, "lacks libzstd.a"},
    {"no_manifest", [](const fs::path& kit) { fs::remove(kit / "manifest.o"); }, "lacks manifest.o"},
    {"compiler_missing", [](const fs::path& kit) { writeFile(kit / "compiler.txt", std::string("/nonexistent/cc\n")); },
     "'/nonexistent/cc' named by the launcher kit is not installed"},
    {"compiler_txt_empty", [](const fs::path& kit) { writeFile(kit / "compiler.txt", std::string("\n")); },
     "must name one compiler"},
};

INSTANTIATE_TEST_SUITE_P(Link, LauncherKitTest, ::testing::ValuesIn(kKitCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LinkCommand, MissingBlockIsReported) {
  ScratchDir dir;
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", fakeKit(dir, 0).string());
  const ToolResult r = runTool({"link", (dir / "none.bin").string(), "-o", (dir / "a.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("block file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
}

// ---------------------------------------------------------------- real launchers

struct PeSection {
  std::string name;
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
};

struct PeImage {
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint64_t stackReserve = 0;
  std::vector<PeSection> sections;
};

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }

PeImage readPe(const Bytes& file) {
  PeImage pe;
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
    ADD_FAILURE() << "no MZ header";
    return pe;
  }
  const size_t nt = getLe32(file, 0x3C);
  if (getLe32(file, nt) != 0x00004550) {
    ADD_FAILURE() << "no PE signature";
    return pe;
  }
  const size_t coff = nt + 4;
  pe.machine = le16(file, coff);
  const uint16_t sectionCount = le16(file, coff + 2);
  const uint16_t optionalSize = le16(file, coff + 16);
  const size_t optional = coff + 20;
  pe.magic = le16(file, optional);
  pe.subsystem = le16(file, optional + 68);
  pe.stackReserve = getLe64(file, optional + 72);
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t s = optional + optionalSize + 40 * i;
    PeSection section;
    section.name = std::string(reinterpret_cast<const char*>(&file.at(s)), 8).c_str();
    section.virtualAddress = getLe32(file, s + 12);
    section.rawSize = getLe32(file, s + 16);
    section.rawOffset = getLe32(file, s + 20);
    pe.sections.push_back(section);
  }
  return pe;
}

// The PE32+ GUI image holds `block` in .rdata at a 16-aligned address, followed at the next
// multiple of 8 by its size.
void expectLauncherAround(const fs::path& exe, const Bytes& block) {
  ASSERT_TRUE(fs::exists(exe));
  const Bytes file = readFile(exe);
  const PeImage pe = readPe(file);
  EXPECT_EQ(pe.machine, 0x8664) << "x86-64";
  EXPECT_EQ(pe.magic, 0x20B) << "PE32+";
  EXPECT_EQ(pe.subsystem, 2) << "Windows GUI subsystem";
  EXPECT_EQ(pe.stackReserve, 8u << 20);
  const auto rdata = std::find_if(pe.sections.begin(), pe.sections.end(),
                                  [](const PeSection& s) { return s.name == ".rdata"; });
  ASSERT_NE(rdata, pe.sections.end());
  const auto begin = file.begin() + rdata->rawOffset;
  const auto end = begin + rdata->rawSize;
  const auto found = std::search(begin, end, block.begin(), block.end());
  ASSERT_NE(found, end) << "the block is not in .rdata";
  const uint64_t offset = static_cast<uint64_t>(found - begin);
  EXPECT_EQ((rdata->virtualAddress + offset) % 16, 0u) << "block address not 16-aligned";
  const uint64_t sizeAt = (offset + block.size() + 7) / 8 * 8;
  ASSERT_LE(sizeAt + 8, rdata->rawSize);
  EXPECT_EQ(getLe64(file, rdata->rawOffset + sizeAt), block.size()) << "tarvexAttachedDataSize";
}

class RealKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tarvex::LauncherKit kit;
    ASSERT_TRUE(tarvex::loadLauncherKit(TARVEX_TEST_KIT_DIR, &kit, &error)) << error;
  }
};

TEST_F(RealKitTest, LinksAValidAndABrokenBlock) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(3000, 4));
  writeFile(dir / "in/data/x.txt", textBytes(100));
  ASSERT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "-o", (dir / "ok.blk").string()}).exitCode, 0);
  writeFile(dir / "broken.blk", std::string("not a block, 37 bytes long, at all!!"));
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", TARVEX_TEST_KIT_DIR);
  for (const char* name : {"ok.blk", "broken.blk"}) {
    SCOPED_TRACE(name);
    const fs::path out = dir / "with space 'and' \"quotes\"" / (std::string(name) + ".exe");
    fs::create_directories(out.parent_path());
    const ToolResult r = runTool({"link", (dir / name).string(), "-o", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectLauncherAround(out, readFile(dir / name));
  }
}

// The tool finds the kit next to itself, without the environment variable.
TEST_F(RealKitTest, ToolFindsTheKitBesideItself) {
  ScratchDir dir;
  writeFile(dir / "b.blk", randomBytes(77, 1));
  const std::string command = "env -u TARVEX_LAUNCHER_KIT '" + std::string(TARVEX_TEST_TOOL) + "' link '" +
                              (dir / "b.blk").string() + "' -o '" + (dir / "a.exe").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expectLauncherAround(dir / "a.exe", readFile(dir / "b.blk"));
}

// build = pack + link: the launcher holds exactly the block that pack makes, and the
// temporary block is gone afterwards.
TEST_F(RealKitTest, BuildEmbedsThePackedBlock) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(5000, 8));
  writeFile(dir / "in/lib/a.bin", textBytes(40000));
  fs::create_directories(dir / "tmp");
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", TARVEX_TEST_KIT_DIR);
  const ScopedEnv tmpVar("TMPDIR", (dir / "tmp").string());
  ASSERT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "-o", (dir / "b.blk").string(), "--level", "5"})
                .exitCode,
            0);
  const ToolResult r =
      runTool({"build", (dir / "in").string(), "--entry", "app.dll", "-o", (dir / "app.exe").string(), "--level", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectLauncherAround(dir / "app.exe", readFile(dir / "b.blk"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(BuildCommand, RefusedInputLinksNothing) {
  ScratchDir dir;
  const fs::path kit = fakeKit(dir, 0);
  writeFile(dir / "in/app.dll", std::string("x"));
  writeFile(dir / "in/CON", std::string("x"));
  fs::create_directories(dir / "tmp");
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", kit.string());
  const ScopedEnv tmpVar("TMPDIR", (dir / "tmp").string());
  const ToolResult r = runTool({"build", (dir / "in").string(), "--entry", "app.dll", "-o", (dir / "a.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("tarvex build: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reserves for a device"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
  EXPECT_FALSE(fs::exists(dir / "bin/args.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(BuildCommand, MissingKitIsReportedBeforePacking) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", std::string("x"));
  fs::create_directories(dir / "tmp");
  const ScopedEnv kitVar("TARVEX_LAUNCHER_KIT", (dir / "nokit").string());
  const ScopedEnv tmpVar("TMPDIR", (dir / "tmp").string());
  const ToolResult r = runTool({"build", (dir / "in").string(), "--entry", "app.dll", "-o", (dir / "a.exe").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no launcher kit"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
