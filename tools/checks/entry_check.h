#pragma once
// Whether the launcher can start an application DLL, judged from its bytes before packing:
// the child loads it with LoadLibraryExW and calls its export at ordinal 1, so it must be a
// PE32+ x86-64 DLL (the DLL flag set) whose ordinal 1 is a function of its own (an address in
// an executable section, not a forwarder to another DLL).
#include <string>
#include <vector>

namespace tarvex {

// The name the SDK header (include/tarvex/entry.h) gives the entry function. mingw-w64
// numbers exports in the order of their names unless a .def file says otherwise, so another
// name at ordinal 1 is most likely a function that was never meant as the entry.
constexpr const char* kUsualEntryName = "tarvex_main";

// False with `problem` (one sentence naming `display` and what is wrong) when the launcher
// could not start the DLL. True otherwise; `warning` is then set (else empty) when ordinal 1
// carries a name other than kUsualEntryName.
bool checkEntryImage(const std::vector<unsigned char>& bytes, const std::string& display, std::string* problem,
                     std::string* warning);

// One sentence naming `display` when `bytes` are not a PE32+ x86-64 DLL the launcher's
// process can load (for the entry and each DLL it needs); empty when they are.
std::string loadableDllProblem(const std::vector<unsigned char>& bytes, const std::string& display);

}  // namespace tarvex
