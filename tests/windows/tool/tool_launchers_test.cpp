// Launchers that the host tool made, run: `tarvex build` around a small application (plain,
// with an icon, version information and the console subsystem, and signed), `tarvex link`
// around a file that is no block at all, the launcher image itself and a launcher whose block
// descriptor is damaged.
#include <gtest/gtest.h>
#include <windows.h>

#include "attached_data/format.h"
#include "tests/windows/support/process.h"

using namespace testsupport;

namespace {

// Runs `exe` with two arguments in a temporary folder of its own; the probe application
// answers 43 when it found its data file, and the folder must be empty afterwards.
void expectProbeRuns(const std::wstring& exe) {
  ScratchDir temp(L"tool");
  ProcessOptions options;
  options.tempDir = temp.wpath();
  const ProcessResult r = runProcess(exe, {exe, L"one", L"two words"}, options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 43u) << "40 + the argument count; 3: the data file was not unpacked\n" << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(listDirectory(temp.path()).empty()) << "the target directory is removed after the run";
}

void expectHeaderError(const std::wstring& exe) {
  ScratchDir temp(L"tool");
  ProcessOptions options;
  options.tempDir = temp.wpath();
  const ProcessResult r = runProcess(exe, {exe}, options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, "Error, couldn't find attached data header.\r\n");
  EXPECT_TRUE(listDirectory(temp.path()).empty());
}

uint16_t subsystemOf(const std::wstring& exe) {
  const std::string file = readFileBytes(exe);
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  return attached_format::readLe16(b + attached_format::readLe32(b + 0x3C) + 24 + 68);
}

std::wstring versionString(const std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return L"<none>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

}  // namespace

TEST(ToolLaunchers, BuiltLauncherUnpacksAndRunsTheApplication) { expectProbeRuns(TARVEX_TEST_PROBE_LAUNCHER); }

TEST(ToolLaunchers, LinkedNonBlockStopsWithTheHeaderError) { expectHeaderError(TARVEX_TEST_NOT_A_BLOCK_LAUNCHER); }

// The launcher image carries no block section.
TEST(ToolLaunchers, LauncherImageStopsWithTheHeaderError) { expectHeaderError(TARVEX_TEST_LAUNCHER_IMAGE); }

TEST(ToolLaunchers, DamagedDescriptorStopsWithTheHeaderError) {
  ScratchDir dir(L"descriptor");
  std::string file = readFileBytes(TARVEX_TEST_PROBE_LAUNCHER);
  const size_t magic = file.rfind("TVXBLOCK");
  ASSERT_NE(magic, std::string::npos);
  ASSERT_EQ(magic % 4096, 0u) << "the descriptor opens the last section";
  file[magic + 8] = 9;  // the descriptor version
  const std::wstring exe = dir.wpath() + L"\\damaged.exe";
  writeFileBytes(exe, file);
  expectHeaderError(exe);
}

TEST(ToolLaunchers, DressedLauncherRunsAndShowsItsVersionAndIcon) {
  const std::wstring exe = TARVEX_TEST_DRESSED_LAUNCHER;
  expectProbeRuns(exe);
  EXPECT_EQ(subsystemOf(exe), 3) << "console subsystem";
  EXPECT_EQ(subsystemOf(TARVEX_TEST_PROBE_LAUNCHER), 2) << "GUI subsystem by default";

  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00030004u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(versionString(info, L"ProductName"), L"Tarvex Probe");
  EXPECT_EQ(versionString(info, L"CompanyName"), L"Example Ltd");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"A probe");
  EXPECT_EQ(versionString(info, L"LegalCopyright"), L"(c) 2026 Example");
  EXPECT_EQ(versionString(info, L"FileVersion"), L"1.2.3.4");
  EXPECT_EQ(versionString(info, L"ProductVersion"), L"1.2.3.4");
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"probe_dressed.exe");

  // The icon group and its images through the system's resource loader. (Not through
  // ExtractIconEx: under Wine that starts the desktop process, which inherits the test's
  // output pipe and keeps CTest waiting.)
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  int groups = 0;
  EnumResourceNamesW(module, RT_GROUP_ICON, [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
  }, reinterpret_cast<LONG_PTR>(&groups));
  EXPECT_EQ(groups, 1);
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const unsigned char*>(LockResource(LoadResource(module, group)));
  ASSERT_EQ(SizeofResource(module, group), 6u + 14 * 2);
  ASSERT_EQ(attached_format::readLe16(dir + 4), 2) << "both images of probe.ico";
  for (int i = 0; i < 2; ++i) {
    const unsigned char* entry = dir + 6 + 14 * i;
    SCOPED_TRACE(i);
    EXPECT_EQ(entry[0], 16 << i) << "width";
    HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(attached_format::readLe16(entry + 12)), RT_ICON);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(SizeofResource(module, image), attached_format::readLe32(entry + 8));
    const auto* bitmap = static_cast<const unsigned char*>(LockResource(LoadResource(module, image)));
    EXPECT_EQ(attached_format::readLe32(bitmap), 40u) << "a bitmap header";
    EXPECT_EQ(attached_format::readLe32(bitmap + 4), static_cast<uint32_t>(16 << i));
  }
  FreeLibrary(module);
  module = LoadLibraryExW(TARVEX_TEST_PROBE_LAUNCHER, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr) << "no icon unless asked for";
  FreeLibrary(module);
}

// Signed by launchers.sh with a throwaway certificate: runs as before, the certificate table
// behind the image changes nothing for the launcher.
TEST(ToolLaunchers, SignedLauncherRunsEndToEnd) {
  const std::string file = readFileBytes(TARVEX_TEST_SIGNED_LAUNCHER);
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  const size_t security = attached_format::readLe32(b + 0x3C) + 24 + 112 + 8 * 4;  // certificate table
  ASSERT_NE(attached_format::readLe32(b + security + 4), 0u) << "the launcher is not signed";
  expectProbeRuns(TARVEX_TEST_SIGNED_LAUNCHER);
}
