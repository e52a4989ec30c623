/*
 * Judges a DLL from its bytes in two stages, each stopping at the first fault. loadableDllProblem
 * serves any DLL: it reads the header facts first and parses the full layout last. checkEntryImage
 * runs it on the entry, then looks at the export at ordinal 1.
 */
#include "tools/checks/entry_check.h"

#include "tools/image/pe.h"
#include "tools/image/pe_directories.h"

namespace tarvex {

std::string loadableDllProblem(const std::vector<unsigned char>& bytes, const std::string& display) {
  const ImageKind kind = readImageKind(bytes.data(), bytes.size());
  if (!kind.pe) return "'" + display + "' is not a Windows DLL (no PE header)";
  // Tested before the magic, so that a 32-bit DLL is reported by its machine instead of as "not a
  // PE32+ image".
  if (kind.machine != 0x8664)
    return "'" + display + "' is an image for " + machineName(kind.machine) +
           "; the launcher is a 64-bit x86-64 process and loads only x86-64 DLLs";
  if (kind.magic != 0x20B) return "'" + display + "' is not a PE32+ image";
  if (!kind.dll) return "'" + display + "' is a program (.exe), not a DLL: link it with -shared";
  // Only the success of the parse counts; the layout itself is dropped.
  PeLayout pe;
  std::string error;
  if (!parsePe(bytes.data(), bytes.size(), &pe, &error)) return "'" + display + "' is damaged: " + error;
  return std::string();
}

bool checkEntryImage(const std::vector<unsigned char>& bytes, const std::string& display, std::string* problem,
                     std::string* warning) {
  // Cleared before the first return, so a refused entry never carries a stale warning.
  warning->clear();
  *problem = loadableDllProblem(bytes, display);
  if (!problem->empty()) {
    *problem = "entry " + *problem;
    return false;
  }
  ExportFacts facts;
  std::string error;
  if (!readExport(bytes.data(), bytes.size(), 1, &facts, &error)) {
    *problem = "entry '" + display + "' is damaged: " + error;
    return false;
  }
  if (!facts.present) {
    *problem = "entry '" + display +
               "' has no export at ordinal 1, the function the launcher calls (export it with a .def "
               "file line 'entry @1')";
    return false;
  }
  // A forwarder leads to a name instead of code, so it is told apart before the test for an
  // executable address.
  if (facts.forwarder) {
    *problem = "entry '" + display + "' forwards ordinal 1 to '" + facts.forwardTo +
               "' in another DLL instead of exporting a function of its own";
    return false;
  }
  if (!facts.executable) {
    *problem = "entry '" + display + "': ordinal 1" + (facts.name.empty() ? "" : " ('" + facts.name + "')") +
               " is not a function: its address lies outside the DLL's executable sections";
    return false;
  }
  // An export by ordinal alone has no name to compare and passes without a warning.
  if (!facts.name.empty() && facts.name != kUsualEntryName) {
    *warning = "warning: ordinal 1 of '" + display + "' is '" + facts.name + "', not '" + kUsualEntryName +
               "': the launcher will call '" + facts.name + "' (a .def file line 'entry @1' puts the entry there)";
  }
  return true;
}

}  // namespace tarvex
