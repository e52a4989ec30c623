// The Windows modules a payload needs not carry. A DLL is on this list only when every
// Windows the launcher starts on has it in System32 (the launcher itself needs Windows 7 SP1
// with KB2533623, for AddDllDirectory, or any later version): DLLs that Windows added later
// (SHCORE 8.1, D3D12 10) are absent, and so are the run-times that applications carry
// themselves (VCRUNTIME140*.dll, MSVCP*.dll, MSVCR1x0.dll, libstdc++-6.dll,
// libgcc_s_*.dll, libwinpthread-1.dll): a machine may lack them or hold another version,
// even where Wine or a developer's machine happens to have them.
#include "tools/checks/windows_dlls.h"

#include <algorithm>
#include <cctype>

namespace tarvex {

const std::vector<WindowsDllFamily>& windowsDllFamilies() {
  static const std::vector<WindowsDllFamily> kFamilies = {
      {"API sets", "api-ms-win-*.dll and ext-ms-*.dll are names, not files: the loader maps them to the "
                   "DLL that implements them through the API set schema of the running Windows",
       {}},
      {"kernel", "the native API and the Win32 base that every process loads",
       {"ntdll.dll", "kernel32.dll", "kernelbase.dll"}},
      {"system C run-time", "msvcrt.dll is Windows' own C run-time, which mingw-w64 programs use; "
                            "ucrtbase.dll is the Universal C Run-time, part of Windows 10 and later "
                            "and installed on 7 and 8.1 by Windows Update (KB2999226)",
       {"msvcrt.dll", "ucrtbase.dll"}},
      {"security and services", "the advanced Win32 API, cryptography and authentication",
       {"advapi32.dll", "sechost.dll", "bcrypt.dll", "ncrypt.dll", "crypt32.dll", "cryptsp.dll", "secur32.dll",
        "sspicli.dll", "wintrust.dll", "userenv.dll", "wtsapi32.dll", "authz.dll", "netapi32.dll"}},
      {"windowing and graphics", "the user interface: windows, drawing, controls, common dialogs, fonts",
       {"user32.dll", "gdi32.dll", "gdiplus.dll", "comctl32.dll", "comdlg32.dll", "uxtheme.dll", "dwmapi.dll",
        "imm32.dll", "msimg32.dll", "usp10.dll", "oleacc.dll", "opengl32.dll", "glu32.dll", "winspool.drv"}},
      {"DirectX", "the DirectX runtime that Windows 7 and later carry (not the D3DX or D3DCompiler "
                  "redistributables, not D3D12)",
       {"d3d9.dll", "d3d10.dll", "d3d10_1.dll", "d3d11.dll", "dxgi.dll", "d2d1.dll", "dwrite.dll", "ddraw.dll",
        "dsound.dll", "dinput8.dll", "xinput9_1_0.dll"}},
      {"shell and COM", "the shell, COM and OLE automation, property system",
       {"shell32.dll", "shlwapi.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "propsys.dll", "urlmon.dll",
        "windowscodecs.dll"}},
      {"networking", "sockets, HTTP and network configuration",
       {"ws2_32.dll", "wsock32.dll", "mswsock.dll", "winhttp.dll", "wininet.dll", "iphlpapi.dll", "dnsapi.dll",
        "wldap32.dll", "mpr.dll", "normaliz.dll"}},
      {"system information and tools", "versions, processes, devices, power, debugging help, sound",
       {"version.dll", "psapi.dll", "dbghelp.dll", "imagehlp.dll", "setupapi.dll", "cfgmgr32.dll", "hid.dll",
        "powrprof.dll", "winmm.dll", "msacm32.dll", "avrt.dll", "winusb.dll", "pdh.dll", "shfolder.dll"}},
  };
  return kFamilies;
}

const WindowsDllFamily* windowsModuleFamily(const std::string& module) {
  std::string name = module;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& families = windowsDllFamilies();
  if (name.rfind("api-ms-win-", 0) == 0 || name.rfind("ext-ms-", 0) == 0) return &families[0];
  for (const WindowsDllFamily& family : families)
    if (std::find_if(family.names.begin(), family.names.end(), [&](const char* n) { return name == n; }) !=
        family.names.end())
      return &family;
  return nullptr;
}

}  // namespace tarvex
