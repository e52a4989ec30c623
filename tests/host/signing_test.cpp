// Signing the payload and the launcher with the user's command (--sign-command), through
// osslsigncode and a throwaway certificate made here with openssl: every PE file comes out
// signed in the block (read back by `list` and `extract`), the user's folder is unchanged, the
// launcher verifies, a command that fails or lies stops with nothing written, and
// --require-signed names the files without a signature. The command's own splitting rules,
// as a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/host/support.h"
#include "tools/image/authenticode.h"
#include "tools/image/sign_command.h"

namespace {

using namespace testsupport;

const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// ---------------------------------------------------------------- the command's splitting

struct SplitCase {
  const char* label;
  std::string text;
  std::vector<std::string> words;
  bool inPlace;
};

const SplitCase kSplitCases[] = {
    {"plain", "osslsigncode sign -in {in} -out {out}", {"osslsigncode", "sign", "-in", "{in}", "-out", "{out}"}, false},
    {"windows_paths_need_no_quotes", "C:\\Tools\\signtool.exe sign /f C:\\keys\\a.pfx {file}",
     {"C:\\Tools\\signtool.exe", "sign", "/f", "C:\\keys\\a.pfx", "{file}"}, true},
    {"single_quotes_keep_everything", "'C:\\Program Files\\signer.exe' '-p \"x\\\"' {file}",
     {"C:\\Program Files\\signer.exe", "-p \"x\\\"", "{file}"}, true},
    {"double_quotes_take_two_escapes", "s \"a \\\"b\\\" \\\\ \\x\" {in} {out}", {"s", "a \"b\" \\ \\x", "{in}", "{out}"},
     false},
    {"quotes_join_parts_of_a_word", "s -in=\"{in}\" -out='my {out}'", {"s", "-in={in}", "-out=my {out}"}, false},
    {"empty_arguments_and_tabs", "s\t''  \"\" {file} ", {"s", "", "", "{file}"}, true},
    {"braces_that_are_no_placeholder", "s {in} {out} '{\"json\": 1}' {2}",
     {"s", "{in}", "{out}", "{\"json\": 1}", "{2}"}, false},
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsAsTheHelpSays) {
  tarvex::SignCommand command;
  std::string error;
  ASSERT_TRUE(tarvex::parseSignCommand(GetParam().text, &command, &error)) << error;
  EXPECT_EQ(command.words, GetParam().words);
  EXPECT_EQ(command.inPlace, GetParam().inPlace);
}

INSTANTIATE_TEST_SUITE_P(SignCommand, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SignCommand, RefusesWhatCannotSign) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "--sign-command is empty"},
      {" \t ", "--sign-command is empty"},
      {"s 'a {in} {out}", "the single quote at character 3 is never closed"},
      {"s \"a\\\" {in} {out}", "the double quote at character 3 is never closed"},
      {"s {in}", "needs {in} and {out}"},
      {"s -out {out}", "needs {in} and {out}"},
      {"s {file} {in} {out}", "not both"},
      {"s {inn} {out}", "unknown placeholder {inn}"},
      {"s {File}", "unknown placeholder {File}"},
  };
  for (const auto& c : cases) {
    tarvex::SignCommand command;
    std::string error;
    EXPECT_FALSE(tarvex::parseSignCommand(c.text, &command, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
  }
}

TEST(SignCommand, PlaceholdersAreReplacedOnceInsideArguments) {
  tarvex::SignCommand command;
  std::string error;
  ASSERT_TRUE(tarvex::parseSignCommand("s -in={in} -out={out} {in}{out}", &command, &error)) << error;
  // A path that holds a placeholder's text is not replaced again.
  const std::vector<std::string> arguments = tarvex::signArguments(command, "/p/{out}/a.dll", "/q/b.dll");
  EXPECT_EQ(arguments, (std::vector<std::string>{"s", "-in=/p/{out}/a.dll", "-out=/q/b.dll", "/p/{out}/a.dll/q/b.dll"}));
}

// ---------------------------------------------------------------- signing whole payloads

// A shell command's exit code, its output into `log`.
int shell(const std::string& command, const fs::path& log) {
  return std::system((command + " > '" + log.string() + "' 2>&1").c_str());
}

std::string readText(const fs::path& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Every file below `dir` with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : filesBelow(dir)) files[name] = readFile(dir / name);
  return files;
}

class Signing : public ::testing::Test {
 protected:
  // Two throwaway signers, made once: the one the tests sign with, and an earlier one.
  static void SetUpTestSuite() {
    keys_ = new ScratchDir();
    for (const char* name : {"signer", "earlier"}) {
      const std::string subject = std::string("/CN=tarvex ") + name + "/O=Example Ltd/C=DE";
      ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + subject + "' -keyout '" +
                          (*keys_ / (std::string(name) + ".key")).string() + "' -out '" +
                          (*keys_ / (std::string(name) + ".pem")).string() + "'",
                      *keys_ / "openssl.log"),
                0)
          << readText(*keys_ / "openssl.log");
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The tool's own temporary folders go to a folder of the test's, so that the test sees
  // whether the staging folder stays.
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // osslsigncode with a fixed signing time, so that it gives the same bytes each time.
  static std::string signCommand(const std::string& signer = "signer") {
    return "osslsigncode sign -certs '" + (*keys_ / (signer + ".pem")).string() + "' -key '" +
           (*keys_ / (signer + ".key")).string() + "' -h sha256 -time 1700000000 -in {in} -out {out}";
  }
  static std::string subject(const std::string& signer = "signer") {
    return "C=DE, O=Example Ltd, CN=tarvex " + signer;
  }

  // A payload with PE files of several kinds, data files (one that starts with "MZ" but is no
  // PE) and a DLL that an earlier signer signed.
  fs::path payload() {
    const fs::path in = dir_ / "in";
    writeFile(in / "app.dll", craftedDll({}));
    writeFile(in / "lib" / "helper.dll", craftedDll({"KERNEL32.dll"}));
    writeFile(in / "lib" / "speedups.pyd", craftedDll({}));
    writeFile(in / "bin" / "tool.exe", craftedDll({}));
    writeFile(in / "data" / "readme.txt", std::string("hello"));
    writeFile(in / "data" / "mz.bin", std::string("MZ, but not a program"));
    writeFile(dir_ / "unsigned-pre.dll", craftedDll({}));
    EXPECT_EQ(shell("osslsigncode sign -certs '" + (*keys_ / "earlier.pem").string() + "' -key '" +
                        (*keys_ / "earlier.key").string() + "' -h sha256 -in '" + (dir_ / "unsigned-pre.dll").string() +
                        "' -out '" + (in / "lib" / "pre.dll").string() + "'",
                    dir_ / "pre.log"),
              0)
        << readText(dir_ / "pre.log");
    return in;
  }

  std::string verify(const fs::path& file) {
    shell("osslsigncode verify -CAfile '" + (*keys_ / "signer.pem").string() + "' -in '" + file.string() + "'",
          dir_ / "verify.log");
    return readText(dir_ / "verify.log");
  }

  void expectNoStagingLeft() { EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << filesBelow(dir_ / "tmp").size(); }

  static ScratchDir* keys_;
  ScratchDir dir_;
};

ScratchDir* Signing::keys_ = nullptr;

TEST_F(Signing, EveryPeFileOfThePayloadIsSignedAndTheUsersFolderIsNot) {
  const fs::path in = payload();
  const std::map<std::string, Bytes> before = snapshot(in);
  const fs::path exe = dir_ / "app.exe";
  const ToolResult r = runTool({"build", in.string(), "--entry", "app.dll", "-o", exe.string(), "--launcher", kImage,
                                "--sign-command", signCommand()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Four signed here (the fifth was signed before), and the launcher.
  EXPECT_NE(r.out.find("; signed: 4 PE files and the launcher\n"), std::string::npos) << r.out;
  EXPECT_EQ(snapshot(in), before) << "the user's files changed";
  expectNoStagingLeft();

  const ToolResult listed = runTool({"list", exe.string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string mine = "  signed by " + subject() + ": ";
  for (const char* name : {"app.dll", "bin\\tool.exe", "lib\\helper.dll", "lib\\speedups.pyd"})
    EXPECT_NE(listed.out.find(mine + name + "\n"), std::string::npos) << name << "\n" << listed.out;
  // Signed already: kept as it is.
  EXPECT_NE(listed.out.find("  signed by " + subject("earlier") + ": lib\\pre.dll\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("PE files: 5, 5 signed\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("mz.bin\n", listed.out.find("PE files")), std::string::npos) << "not a PE: " << listed.out;
  EXPECT_NE(listed.out.find("launcher signature: signed by " + subject() + "\n"), std::string::npos) << listed.out;
  const std::string verified = verify(exe);
  EXPECT_NE(verified.find("Signature verification: ok"), std::string::npos) << verified;
  EXPECT_EQ(verified.find("MISMATCH"), std::string::npos) << verified;

  const ToolResult json = runTool({"list", exe.string(), "--json"});
  EXPECT_NE(json.out.find("\"name\": \"app.dll\", \"signature\": {\"signed\": true, \"subject\": \"" + subject() + "\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"name\": \"data\\\\mz.bin\", \"signature\": null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"signature\": {\"signed\": true, \"subject\": \"" + subject() + "\"}}"), std::string::npos)
      << "the launcher's: " << json.out;

  // What the block carries is each file with a signature added and nothing else changed; the
  // data files and the DLL signed before are the user's bytes.
  const ToolResult extracted = runTool({"extract", exe.string(), "-o", (dir_ / "out").string()});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  for (const auto& file : before) {
    SCOPED_TRACE(file.first);
    const Bytes packed = readFile(dir_ / "out" / file.first);
    const tarvex::PeSigningLayout layout = tarvex::readSigningLayout(file.second.data(), file.second.size());
    if (!layout.pe || file.first == "lib/pre.dll") {
      EXPECT_EQ(packed, file.second);
      continue;
    }
    std::string why;
    EXPECT_TRUE(tarvex::sameImageApartFromSignature(file.second, packed, &why)) << why;
  }
}

TEST_F(Signing, ResignSignsFilesSignedBeforeAnew) {
  const fs::path in = payload();
  const fs::path blk = dir_ / "app.blk";
  ASSERT_EQ(runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--sign-command", signCommand(),
                     "--resign"})
                .exitCode,
            0);
  const ToolResult listed = runTool({"list", blk.string()});
  EXPECT_NE(listed.out.find("  signed by " + subject() + ": lib\\pre.dll\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("earlier"), std::string::npos) << listed.out;
  // Its earlier signature is gone, not nested: the signed copy is the unsigned DLL signed once.
  ASSERT_EQ(runTool({"extract", blk.string(), "-o", (dir_ / "out").string()}).exitCode, 0);
  std::string why;
  EXPECT_TRUE(tarvex::sameImageApartFromSignature(readFile(dir_ / "unsigned-pre.dll"),
                                                  readFile(dir_ / "out" / "lib" / "pre.dll"), &why))
      << why;
  const ToolResult usage = runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--resign"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("--resign needs --sign-command"), std::string::npos) << usage.err;
}

TEST_F(Signing, TheSameInputsAndCommandGiveTheSameBytes) {
  const fs::path in = payload();
  for (const char* name : {"one.exe", "two.exe"}) {
    const ToolResult r = runTool({"build", in.string(), "--entry", "app.dll", "-o", (dir_ / name).string(),
                                  "--launcher", kImage, "--sign-command", signCommand(), "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(readFile(dir_ / "one.exe"), readFile(dir_ / "two.exe"));
}

TEST_F(Signing, LinkSignsTheLauncher) {
  writeFile(dir_ / "any.blk", std::string("any bytes"));
  const fs::path exe = dir_ / "a.exe";
  const ToolResult r = runTool({"link", (dir_ / "any.blk").string(), "-o", exe.string(), "--launcher", kImage,
                                "--sign-command", signCommand()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(verify(exe).find("Signature verification: ok"), std::string::npos) << verify(exe);
  const Bytes bytes = readFile(exe);
  const tarvex::SignatureFacts facts = tarvex::readSignature(bytes.data(), bytes.size());
  EXPECT_TRUE(facts.present);
  EXPECT_EQ(facts.subject, subject());
  expectNoStagingLeft();
}

// A command that fails, writes nothing, or writes something that is not the file it was given
// with a signature: one line naming the file, the exit code and what the command said, and no
// output, for pack, build and link alike.
TEST_F(Signing, AFailingOrLyingCommandStopsWithNothingWritten) {
  const fs::path in = payload();
  const std::string sign = signCommand();
  // Signs, then changes one byte of the code that the signature does not cover.
  const std::string lying = "sh -c '" + sign.substr(0, sign.find(" -in ")) +
                            " -in \"$1\" -out \"$2\" && printf X | dd of=\"$2\" bs=1 seek=512 conv=notrunc' sh {in} {out}";
  // Signs, then adds a byte behind the certificate table.
  const std::string appending =
      "sh -c '" + sign.substr(0, sign.find(" -in ")) + " -in \"$1\" -out \"$2\" && printf X >> \"$2\"' sh {in} {out}";
  const struct {
    std::string command;
    std::string message;
  } cases[] = {
      {"false {in} {out}", "signing 'app.dll' failed: the command failed (false, exit code 1: no output)"},
      {"sh -c 'echo the key is locked >&2; exit 3' sh {in} {out}",
       "signing 'app.dll' failed: the command failed (sh, exit code 3: the key is locked)"},
      {"true {in} {out}", "signing 'app.dll' failed: the command wrote nothing to {out} (true, exit code 0"},
      {"cp {in} {out}", "signing 'app.dll' failed: the signed file carries no certificate table (cp, exit code 0"},
      {"touch {file}", "signing 'app.dll' failed: the signed file carries no certificate table (touch, exit code 0"},
      {lying, "differs from the one given to the command at offset 512, outside its certificate table and checksum"},
      {appending, "the signed file's certificate table is not the last thing in it"},
      {"tarvex-no-such-signer {file}", "signing 'app.dll' failed: cannot start 'tarvex-no-such-signer'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path blk = dir_ / "a.blk", exe = dir_ / "a.exe";
    const ToolResult packed = runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--sign-command",
                                       c.command});
    const ToolResult built = runTool({"build", in.string(), "--entry", "app.dll", "-o", exe.string(), "--launcher",
                                      kImage, "--sign-command", c.command});
    for (const ToolResult* r : {&packed, &built}) {
      EXPECT_EQ(r->exitCode, 1);
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
      EXPECT_EQ(r->err.find('\n'), r->err.size() - 1) << "one line: " << r->err;
    }
    EXPECT_FALSE(fs::exists(blk));
    EXPECT_FALSE(fs::exists(exe));
    expectNoStagingLeft();
  }
  writeFile(dir_ / "any.blk", std::string("any bytes"));
  const ToolResult linked = runTool({"link", (dir_ / "any.blk").string(), "-o", (dir_ / "l.exe").string(), "--launcher",
                                     kImage, "--sign-command", "cp {in} {out}"});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_NE(linked.err.find("signing '" + (dir_ / "l.exe").string() + "' failed: the signed file carries no"),
            std::string::npos)
      << linked.err;
  EXPECT_FALSE(fs::exists(dir_ / "l.exe"));
}

TEST_F(Signing, RequireSignedNamesTheUnsignedFiles) {
  const fs::path in = payload();
  for (int i = 0; i < 24; ++i) writeFile(in / "plugins" / ("p" + std::to_string(i) + ".dll"), craftedDll({}));
  const fs::path blk = dir_ / "a.blk";
  ToolResult r = runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--require-signed"});
  EXPECT_EQ(r.exitCode, 1);
  // 28 unsigned (the DLL signed before is not among them), 20 of them named.
  EXPECT_EQ(r.err.rfind("tarvex pack: 28 PE files of the payload carry no signature (--require-signed):\n  app.dll\n", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\n  and 8 more\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pre.dll"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("mz.bin"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(blk));
  // Signed while packing, nothing is missing.
  r = runTool({"build", in.string(), "--entry", "app.dll", "-o", (dir_ / "a.exe").string(), "--launcher", kImage,
               "--require-signed", "--sign-command", signCommand()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(runTool({"list", (dir_ / "a.exe").string()}).out.find("PE files: 29, 29 signed\n"), std::string::npos);
}

}  // namespace
