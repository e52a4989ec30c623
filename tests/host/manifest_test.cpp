// The manifest options of `tarvex link` and `tarvex build` (--uac-admin, --dpi-aware, --utf8):
// the manifest read back from the written launcher with wrestool and parsed by Python's XML
// reader, what `tarvex list` says of it, and the editor's own cases on manifests of other
// shapes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

#include "tests/host/support.h"
#include "tools/image/manifest.h"

#ifndef TARVEX_TEST_LAUNCHER_IMAGE
#error "TARVEX_TEST_LAUNCHER_IMAGE must name the build's launcher image"
#endif

namespace {

using namespace testsupport;

// The launcher image that the build made. Tests pass it with --launcher and also read its own
// manifest as the reference.
const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// Runs `command` and returns its output with the error stream mixed in, so a failure can be shown
// whole. `status` receives what pclose returns, a wait status and not a plain exit code: zero
// means success, and -1 that the command could not be started.
std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  *status = pclose(pipe);
  return out;
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The raw manifest resource of `exe`, as wrestool extracts it.
std::string manifestOf(const fs::path& exe, const fs::path& scratch) {
  int status = 0;
  const fs::path out = scratch / "manifest.xml";
  // Tests call this several times with the same scratch directory. Without the removal a failed
  // extraction could hand back the manifest of the previous launcher.
  fs::remove(out);
  // Type 24 is Windows' resource type for manifests, and name 1 is the one it uses for the
  // manifest of a program.
  const std::string said = shell("wrestool -x --raw --type=24 --name=1 -o " + quoted(out) + " " + quoted(exe), &status);
  EXPECT_EQ(status, 0) << said;
  const Bytes bytes = readFile(out);
  return std::string(bytes.begin(), bytes.end());
}

// Parses `manifest` with Python's XML reader (namespace-aware) and prints, one per line, the
// execution level and the text of dpiAware, dpiAwareness and activeCodePage, each as
// "namespace|value" ("-" when missing). A manifest that is not well-formed makes it fail.
std::string readWithPython(const std::string& manifest, const fs::path& scratch) {
  writeFile(scratch / "m.xml", manifest);
  // The script compares local names and prints the namespace separately, so a prefix makes no
  // difference but a wrong namespace shows. It fails if an element occurs twice, which catches an
  // edit that adds a second copy instead of changing the first.
  writeFile(scratch / "read.py", std::string(R"(import sys
from xml.dom import minidom
doc = minidom.parse(sys.argv[1])
assert doc.documentElement.localName == "assembly"
def one(name, attribute=None):
    found = [e for e in doc.getElementsByTagName("*") if e.localName == name]
    if not found:
        return "-"
    assert len(found) == 1, name
    e = found[0]
    value = e.getAttribute(attribute) if attribute else "".join(t.data for t in e.childNodes)
    return (e.namespaceURI or "") + "|" + value
for name, attribute in (("requestedExecutionLevel", "level"), ("dpiAware", None), ("dpiAwareness", None),
                        ("activeCodePage", None)):
    print(one(name, attribute))
)"));
  int status = 0;
  // The output includes the error stream, so a traceback appears in the failure message below.
  const std::string out = shell("python3 " + quoted(scratch / "read.py") + " " + quoted(scratch / "m.xml"), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// These constants end in the '|' that the script prints between namespace and value, so an
// expected line is simply the constant followed by the value.
const char kV3[] = "urn:schemas-microsoft-com:asm.v3|";
const char k2005[] = "http://schemas.microsoft.com/SMI/2005/WindowsSettings|";
const char k2016[] = "http://schemas.microsoft.com/SMI/2016/WindowsSettings|";
const char k2019[] = "http://schemas.microsoft.com/SMI/2019/WindowsSettings|";

struct ManifestCase {
  const char* label;
  std::vector<std::string> options;
  // Four lines in the script's fixed order, whatever the order of the options: execution level,
  // dpiAware, dpiAwareness, activeCodePage.
  std::string elements;  // readWithPython's lines
  // The start of the line only; the test appends the part about wildcards, so that the code page
  // is compared up to its end.
  std::string listLine;  // what `tarvex list` says
};

class ManifestOptionTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestOptionTest, WrittenIntoTheLauncherAndListed) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(2000, 7));
  // Both ways of making a launcher must write the same manifest: `build` goes straight from the
  // directory, `link` starts from a block packed beforehand.
  for (const char* command : {"link", "build"}) {
    SCOPED_TRACE(command);
    const fs::path exe = dir / (std::string(command) + ".exe");
    // The arguments for `build`; the branch below replaces them for `link`.
    std::vector<std::string> args = {"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                                      exe.string(), "--launcher", kImage};
    if (std::string(command) == "link") {
      ASSERT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                         (dir / "b.blk").string()})
                    .exitCode,
                0);
      args = {"link", (dir / "b.blk").string(), "-o", exe.string(), "--launcher", kImage};
    }
    // Appended after either set of arguments, so both commands get the same options.
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const ToolResult made = runTool(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Checks the manifest with tools independent of this program, while the `list` check below
    // covers the program's own reading of it.
    EXPECT_EQ(readWithPython(manifestOf(exe, dir.path()), dir.path()), GetParam().elements);
    const ToolResult listed = runTool({"list", exe.string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(GetParam().listLine + ", wildcards expanded\n"), std::string::npos) << listed.out;
  }
}

// "none" and "dpi_unaware" give the same `list` line but different elements: without the option no
// DPI element is written, with it both say so explicitly. "per-monitor-v2" writes a list with
// permonitor as second choice, and the older dpiAware element gets true/pm. "all" gives its
// options in another order than the elements come out.
const ManifestCase kManifestCases[] = {
    {"none", {}, std::string(kV3) + "asInvoker\n-\n-\n-\n",
     "launcher: execution level asInvoker, DPI awareness unaware, code page ANSI"},
    {"uac_admin", {"--uac-admin"}, std::string(kV3) + "requireAdministrator\n-\n-\n-\n",
     "launcher: execution level requireAdministrator, DPI awareness unaware, code page ANSI"},
    {"dpi_unaware", {"--dpi-aware", "unaware"},
     std::string(kV3) + "asInvoker\n" + k2005 + "false\n" + k2016 + "unaware\n-\n",
     "launcher: execution level asInvoker, DPI awareness unaware, code page ANSI"},
    {"dpi_system", {"--dpi-aware", "system"},
     std::string(kV3) + "asInvoker\n" + k2005 + "true\n" + k2016 + "system\n-\n",
     "launcher: execution level asInvoker, DPI awareness system, code page ANSI"},
    {"dpi_per_monitor", {"--dpi-aware", "per-monitor"},
     std::string(kV3) + "asInvoker\n" + k2005 + "true/pm\n" + k2016 + "permonitor\n-\n",
     "launcher: execution level asInvoker, DPI awareness per-monitor, code page ANSI"},
    {"dpi_per_monitor_v2", {"--dpi-aware", "per-monitor-v2"},
     std::string(kV3) + "asInvoker\n" + k2005 + "true/pm\n" + k2016 + "permonitorv2,permonitor\n-\n",
     "launcher: execution level asInvoker, DPI awareness per-monitor-v2, code page ANSI"},
    {"utf8", {"--utf8"}, std::string(kV3) + "asInvoker\n-\n-\n" + k2019 + "UTF-8\n",
     "launcher: execution level asInvoker, DPI awareness unaware, code page UTF-8"},
    {"all", {"--utf8", "--dpi-aware", "system", "--uac-admin"},
     std::string(kV3) + "requireAdministrator\n" + k2005 + "true\n" + k2016 + "system\n" + k2019 + "UTF-8\n",
     "launcher: execution level requireAdministrator, DPI awareness system, code page UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestOptionTest, ::testing::ValuesIn(kManifestCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the elements asked for change: the rest of the image's manifest stays byte for byte,
// and a launcher made without the options carries the image's manifest unchanged.
TEST(Manifest, ChangesOnlyWhatWasAskedFor) {
  ScratchDir dir;
  // `link` takes these three bytes as they are; the test looks only at the manifest.
  writeFile(dir / "b.blk", std::string("any"));
  const std::string original = manifestOf(kImage, dir.path());
  // The replacement further down needs this text: if it were missing, `find` would return npos and
  // `replace` would throw.
  ASSERT_NE(original.find("level=\"asInvoker\""), std::string::npos) << original;
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "plain.exe").string(), "--launcher", kImage}).exitCode, 0);
  EXPECT_EQ(manifestOf(dir / "plain.exe", dir.path()), original);

  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "admin.exe").string(), "--launcher", kImage,
                     "--uac-admin"})
                .exitCode,
            0);
  std::string expected = original;
  // 9 is the length of "asInvoker". Nothing but this value may differ, so the expected manifest is
  // made from the original text and not written out.
  expected.replace(expected.find("asInvoker"), 9, "requireAdministrator");
  EXPECT_EQ(manifestOf(dir / "admin.exe", dir.path()), expected);

  // The new element is one line of its own among the other settings of windowsSettings.
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", (dir / "utf8.exe").string(), "--launcher", kImage,
                     "--utf8"})
                .exitCode,
            0);
  // Not const, because the new line is cut out again below and what remains must equal the
  // original.
  std::string utf8 = manifestOf(dir / "utf8.exe", dir.path());
  // Starts with the line break, so that erasing it leaves no empty line behind.
  const std::string line =
      "\n      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>";
  const size_t at = utf8.find(line);
  ASSERT_NE(at, std::string::npos) << utf8;
  utf8.erase(at, line.size());
  EXPECT_EQ(utf8, original);
}

// The editor on manifests of other shapes: existing elements get new values in place, missing
// parents are made, empty elements are opened, and what is not well-formed is refused.
TEST(Manifest, EditsManifestsOfOtherShapes) {
  struct Case {
    const char* label;
    std::string in;
    tarvex::ManifestRequest request;
    std::string out;
  };
  // Asks for every change at once. With PerMonitor both DPI elements are needed, so a bare
  // manifest has to gain four elements and their parents.
  tarvex::ManifestRequest all;
  all.requireAdministrator = true;
  all.dpi = tarvex::DpiMode::PerMonitor;
  all.utf8 = true;
  // Asks for one change only; it also serves as the request for the refused manifests.
  tarvex::ManifestRequest utf8;
  utf8.utf8 = true;
  const std::string head = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
  // In the first case the closing tag stays on the line of the last new element, because the input
  // had no line break before it. The second keeps the byte order mark, the prefix, the single
  // quotes and the attribute order, opens the self-closing activeCodePage, and puts the missing
  // dpiAwareness after the comment. The third takes its indentation from the line that holds the
  // element: two spaces there give four for the child and two for the closing tag.
  const Case cases[] = {
      {"bare root", head + "</assembly>", all,
       head + "\n  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n    <security>\n      <requestedPrivileges>\n"
              "        <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
              "      </requestedPrivileges>\n    </security>\n  </trustInfo>\n"
              "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n    <windowsSettings>\n"
              "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>\n"
              "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">permonitor</dpiAwareness>\n"
              "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>\n"
              "    </windowsSettings>\n  </application></assembly>"},
      {"values replaced in place, prefixes kept",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + head +
           "<asmv3:application xmlns:asmv3=\"urn:schemas-microsoft-com:asm.v3\"><asmv3:windowsSettings>"
           "<dpiAware>true</dpiAware><activeCodePage/><!-- note --></asmv3:windowsSettings></asmv3:application>"
           "<trustInfo><security><requestedPrivileges><requestedExecutionLevel uiAccess='false' level='asInvoker'/>"
           "</requestedPrivileges></security></trustInfo></assembly>",
       all,
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + head +
           "<asmv3:application xmlns:asmv3=\"urn:schemas-microsoft-com:asm.v3\"><asmv3:windowsSettings>"
           "<dpiAware>true/pm</dpiAware><activeCodePage>UTF-8</activeCodePage><!-- note -->\n  "
           "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">permonitor</dpiAwareness>"
           "</asmv3:windowsSettings></asmv3:application>"
           "<trustInfo><security><requestedPrivileges><requestedExecutionLevel uiAccess='false' level='requireAdministrator'/>"
           "</requestedPrivileges></security></trustInfo></assembly>"},
      {"empty windowsSettings opened", head + "\n  <application><windowsSettings/></application>\n</assembly>", utf8,
       head + "\n  <application><windowsSettings>\n    <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/"
              "WindowsSettings\">UTF-8</activeCodePage>\n  </windowsSettings></application>\n</assembly>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string edited, error;
    ASSERT_TRUE(tarvex::editManifest(c.in, c.request, &edited, &error)) << error;
    EXPECT_EQ(edited, c.out);
    tarvex::ManifestFacts facts;
    // Reads the result back, so the edited text must also make sense to the program's own reader.
    // Each request above sets `utf8`, which is why one expected code page fits all three cases.
    ASSERT_TRUE(tarvex::readManifestFacts(edited, &facts, &error)) << error;
    EXPECT_EQ(facts.codePage, "UTF-8");
  }

  // Each text has one defect, and the message fragment makes sure that it is refused for that
  // defect.
  const std::pair<const char*, const char*> refused[] = {
      {"<assembly><a></assembly>", "closes no open element"},
      {"<assembly>", "is never closed"},
      {"<assembly a=\"1\" a=\"2\"/>", "attribute a twice"},
      {"<assembly a=1/>", "unquoted attribute value"},
      {"<assembly>&</assembly>", "entity reference"},
      {"<assembly/><assembly/>", "more than one root"},
      {"<other/>", "not <assembly>"},
      {"<!DOCTYPE assembly><assembly/>", "document type declaration"},
      {"<assembly><!-- open </assembly>", "unclosed comment"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    // Filled beforehand to show that a refused edit leaves the output string alone.
    std::string edited = "untouched", error;
    EXPECT_FALSE(tarvex::editManifest(text, utf8, &edited, &error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_EQ(edited, "untouched");
  }
}

// What Windows reads from manifests that other tools wrote.
TEST(Manifest, FactsAsWindowsReadsThem) {
  // Letter case and surrounding spaces do not matter: True/PM counts as per-monitor and " utf-8 "
  // as UTF-8. A dpiAwareness value with a known entry wins over dpiAware, and its first known
  // entry counts, so "bogus, system" gives system. When none is known, dpiAware decides:
  // "nonsense" beside true gives system. Legacy means the ANSI code page, and a locale name is
  // passed on as it is.
  const struct {
    const char* settings;
    const char* dpi;
    const char* codePage;
  } cases[] = {
      {"", "unaware", "ANSI"},
      {"<dpiAware>True/PM</dpiAware>", "per-monitor", "ANSI"},
      {"<dpiAware>true</dpiAware><dpiAwareness>PerMonitorV2, PerMonitor</dpiAwareness>", "per-monitor-v2", "ANSI"},
      {"<dpiAware>true</dpiAware><dpiAwareness>nonsense</dpiAwareness>", "system", "ANSI"},
      {"<dpiAwareness>bogus, system</dpiAwareness><activeCodePage>Legacy</activeCodePage>", "system", "ANSI"},
      {"<activeCodePage> utf-8 </activeCodePage>", "unaware", "UTF-8"},
      {"<activeCodePage>en-US</activeCodePage>", "unaware", "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The elements carry no namespaces here, so the facts have to be found by local name.
    const std::string manifest =
        std::string("<assembly><application><windowsSettings>") + c.settings + "</windowsSettings></application></assembly>";
    tarvex::ManifestFacts facts;
    std::string error;
    ASSERT_TRUE(tarvex::readManifestFacts(manifest, &facts, &error)) << error;
    // None of these manifests has a requestedExecutionLevel, so this is the value reported in its
    // absence.
    EXPECT_EQ(facts.executionLevel, "asInvoker");
    EXPECT_EQ(facts.dpiAwareness, c.dpi);
    EXPECT_EQ(facts.codePage, c.codePage);
  }
}

// `launcher` with the one occurrence of `from` replaced by `to`, of the same length.
Bytes replacedOnce(Bytes launcher, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  const auto at = std::search(launcher.begin(), launcher.end(), from.begin(), from.end());
  EXPECT_NE(at, launcher.end()) << from;
  if (at == launcher.end()) return launcher;
  EXPECT_EQ(std::search(at + 1, launcher.end(), from.begin(), from.end()), launcher.end()) << from;
  std::copy(to.begin(), to.end(), at);
  return launcher;
}

bool holdsControlCharacter(const std::string& text, bool newlines) {
  return std::any_of(text.begin(), text.end(), [&](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && !(newlines && c == '\n')) || c == 0x7F;
  });
}

// A launcher's manifest may come from anyone: what `tarvex list` shows of it reaches a
// terminal or a CI log with its control characters escaped, as names are.
TEST(Manifest, ListedTextsAreEscaped) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(2000, 7));
  ASSERT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "b.blk").string()})
                .exitCode,
            0);
  const fs::path exe = dir / "a.exe";
  ASSERT_EQ(runTool({"link", (dir / "b.blk").string(), "-o", exe.string(), "--launcher", kImage, "--uac-admin",
                     "--dpi-aware", "per-monitor", "--utf8"})
                .exitCode,
            0);
  Bytes launcher = readFile(exe);
  launcher = replacedOnce(launcher, "\"requireAdministrator\"", "\"\x1b[31m\n::error::pwned\"");
  launcher = replacedOnce(launcher, ">permonitor<", ">xxxxxxxxxx<");
  launcher = replacedOnce(launcher, ">true/pm<", ">\x1b]0;t\x07x<");
  launcher = replacedOnce(launcher, ">UTF-8<", ">\x1b[2Kx<");
  writeFile(exe, launcher);
  const ToolResult listed = runTool({"list", exe.string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nlauncher: execution level <U+001B>[31m<U+000A>::error::pwned, DPI awareness "
                            "<U+001B>]0;t<U+0007>x, code page <U+001B>[2Kx, wildcards expanded\n"),
            std::string::npos)
      << listed.out;
  EXPECT_FALSE(holdsControlCharacter(listed.out, true)) << listed.out;
  const ToolResult json = runTool({"list", exe.string(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"executionLevel\": \"\\u001B[31m\\u000A::error::pwned\""), std::string::npos) << json.out;
  EXPECT_FALSE(holdsControlCharacter(json.out, true)) << json.out;

  // A manifest refused says so in one line, its names escaped.
  writeFile(exe, replacedOnce(launcher, "</security>", "</secu\x1b[2J>"));
  const ToolResult refused = runTool({"list", exe.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the manifest is not well-formed: the end tag </secu<U+001B>[2J> closes no open element"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_FALSE(holdsControlCharacter(refused.err, true)) << refused.err;
}

// Setting a value replaces an element's content: where that content holds elements (the
// execution level asked for, say), the edit is refused rather than dropping them.
TEST(Manifest, ValueOverElementsIsRefused) {
  const std::string manifest =
      "<assembly><application><windowsSettings><dpiAware>true<trustInfo><security><requestedPrivileges>"
      "<requestedExecutionLevel level=\"asInvoker\"/></requestedPrivileges></security></trustInfo></dpiAware>"
      "</windowsSettings></application></assembly>";
  tarvex::ManifestRequest request;
  request.requireAdministrator = true;
  request.dpi = tarvex::DpiMode::System;
  std::string edited = "untouched", error;
  EXPECT_FALSE(tarvex::editManifest(manifest, request, &edited, &error));
  EXPECT_EQ(error, "the manifest's <dpiAware> holds elements where its value belongs");
  EXPECT_EQ(edited, "untouched");
  // Text and comments are its value: replaced.
  request.requireAdministrator = false;
  ASSERT_TRUE(tarvex::editManifest("<assembly><application><windowsSettings><dpiAware>true<!-- old --></dpiAware>"
                                   "</windowsSettings></application></assembly>",
                                   request, &edited, &error))
      << error;
  EXPECT_NE(edited.find("<dpiAware>true</dpiAware>"), std::string::npos) << edited;
}

}  // namespace
