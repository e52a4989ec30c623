#pragma once
// A launcher's resources as the tool handles them: the resource tree of an image read into a
// flat list and written back, and the resources that users set - an icon group from a .ico
// file and a version information block. Every resource has an integer type, id and language.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

using Bytes = std::vector<unsigned char>;

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtRcData = 10;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtVersion = 16;
constexpr uint16_t kRtManifest = 24;
// US English: the language of the launcher's own resources and of those the tool adds.
constexpr uint16_t kResourceLanguage = 0x0409;

struct Resource {
  uint16_t type;
  uint16_t id;
  uint16_t language;
  Bytes data;
};

// Reads the resource tree of a resource section: `section` holds its raw bytes, which the
// image maps at `sectionRva`; `treeRva` is the resource directory's RVA. False with a message
// for a tree that is damaged or uses names instead of integer ids, or that holds more than 4096
// resources or more than 64 MiB of resource data in all.
bool readResources(const unsigned char* section, size_t sectionSize, uint32_t sectionRva, uint32_t treeRva,
                   std::vector<Resource>* resources, std::string* error);

// The resource section for `resources` at `sectionRva`: directory tables, data entries, then
// the data, each on 8 bytes. The order of `resources` does not matter.
Bytes encodeResources(std::vector<Resource> resources, uint32_t sectionRva);

// The images of a .ico file as RT_ICON resources with ids 1..n, and the RT_GROUP_ICON with id
// 1 that lists them; entries that name the same bytes of the file share one RT_ICON. False
// with a message when the bytes are not an icon file or its images add up to more than 64 MiB.
bool iconResources(const Bytes& ico, std::vector<Resource>* resources, std::string* error);

struct VersionInfo {
  uint16_t version[4] = {0, 0, 0, 0};
  std::u16string productName, company, description, copyright;  // empty: left out
  std::u16string originalFilename;
};

// "a.b.c.d", four whole numbers from 0 to 65535; false otherwise.
bool parseVersion(const std::string& text, uint16_t version[4]);

// The longest text a version field takes, in UTF-16 units.
constexpr size_t kMaxVersionText = 256;

// The VERSIONINFO resource (RT_VERSION, id 1): the fixed part with the file and product
// version, and a US English / Unicode string table.
Resource versionResource(const VersionInfo& info);

// What a VERSIONINFO resource says: the fixed part's file version and the strings of its
// string tables ("ProductName", "CompanyName", ...), in the order stored.
struct VersionFacts {
  uint16_t fileVersion[4] = {0, 0, 0, 0};
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};
// False for bytes that are not a whole VERSIONINFO with its fixed part.
bool readVersionResource(const Bytes& data, VersionFacts* facts);

// One image that an icon group (RT_GROUP_ICON) lists.
struct IconImageFacts {
  uint32_t width = 0, height = 0;  // 256 where the group says 0
  uint16_t bitCount = 0;
};
// False for bytes that are not an icon group.
bool readIconGroup(const Bytes& data, std::vector<IconImageFacts>* images);

}  // namespace tarvex
