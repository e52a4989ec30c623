#pragma once
// What a DLL says about itself and the modules it needs, read from its own bytes: the kind
// of image (machine, PE32 or PE32+, DLL or program), one export by ordinal, and the module
// names of the import and delay-load import tables. Every offset is checked; nothing here
// trusts a field of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

// The facts of the file headers, as far as they can be read.
struct ImageKind {
  bool pe = false;          // an MZ header leading to a "PE\0\0" header
  uint16_t machine = 0;     // 0x8664 x86-64, 0x14C i386, 0xAA64 ARM64, ...
  uint16_t magic = 0;       // 0x20B PE32+, 0x10B PE32
  bool dll = false;         // IMAGE_FILE_DLL in the file header's characteristics
};
ImageKind readImageKind(const unsigned char* bytes, size_t size);

// "i386 (32-bit)", "x86-64", "ARM64", or the machine number in hex.
std::string machineName(uint16_t machine);

// One export of a PE32+ x86-64 image (parsePe accepts it), found by ordinal.
struct ExportFacts {
  bool present = false;     // the export table has this ordinal with an address
  bool forwarder = false;   // the address lies inside the export directory: "OTHER.name"
  std::string forwardTo;    // the forwarder's text
  bool executable = false;  // the address lies in a section that may be executed
  std::string name;         // the name that the name table gives this ordinal, or empty
};
// False with a message when the export directory is malformed; true with `present` false
// when there is no export directory or no such ordinal.
bool readExport(const unsigned char* bytes, size_t size, uint32_t ordinal, ExportFacts* facts,
                std::string* error);

// The module names a PE32+ x86-64 image imports, in table order: `imports` from the import
// directory, `delayImports` from the delay-load import directory (either table format:
// RVA-based, or the old one with virtual addresses). False with a message when a table
// is malformed or a name is longer than 260 characters (the loader's limit).
bool readImportedModules(const unsigned char* bytes, size_t size, std::vector<std::string>* imports,
                         std::vector<std::string>* delayImports, std::string* error);

// The modules that the export forwarders of a PE32+ x86-64 image name, each once, in table
// order: a forwarder "OTHER.name" or "OTHER.#12" makes the loader load OTHER (with ".dll"
// added when it has no extension) for whoever binds to that export. False with a message
// when the export directory is malformed or a module name is longer than 260 characters.
bool readForwardedModules(const unsigned char* bytes, size_t size, std::vector<std::string>* modules,
                          std::string* error);

}  // namespace tarvex
