#include "tools/image/resources.h"

#include <algorithm>
#include <map>
#include <utility>

#include "attached_data/format.h"

namespace tarvex {

namespace {

using attached_format::readLe16;
using attached_format::readLe32;

// In an entry's first field this bit marks a string name instead of an integer id; in its second
// field it marks a subdirectory instead of a data entry.
constexpr uint32_t kSubdirectoryBit = 0x80000000;
// Sane limits for a launcher image's resource tree. A hostile tree can point thousands of
// entries at one large block of data: the copies would add up to far more than the image.
constexpr size_t kMaxResources = 4096;
constexpr uint64_t kMaxResourceBytes = 64u << 20;
constexpr size_t kMaxIconImages = 255;

void putLe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The set functions overwrite bytes that must already be in `out`, whereas the put functions
// append.
void setLe16(Bytes& out, size_t at, uint16_t v) { attached_format::writeLe16(out.data() + at, v); }
void setLe32(Bytes& out, size_t at, uint32_t v) { attached_format::writeLe32(out.data() + at, v); }
// Alignment counts from the start of `out`, so it carries over to the final place only if `out`
// itself is put at an aligned position.
void padTo(Bytes& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// Walks the tree depth first. The two counters belong to the reader and not to a directory, so
// their limits hold for the walk as a whole.
struct TreeReader {
  const unsigned char* section;
  size_t size;
  uint32_t sectionRva;
  std::vector<Resource>* resources;
  std::string* error;
  int directories = 0;
  uint64_t dataBytes = 0;

  bool fail(const std::string& message) {
    *error = "damaged resource tree: " + message;
    return false;
  }

  // The directory at `offset` (from the tree's start `base`); `level` 0 types, 1 ids, 2 languages.
  bool walk(size_t base, size_t offset, int level, Resource current) {
    // This counts visits, not distinct directories: many entries may lead to the same one. Depth
    // needs no limit here, since `level` ends the recursion after three steps even if an entry
    // points back to the root.
    if (++directories > 4096) return fail("too many directories");
    // The tree's fields through the one checked reader, from the tree's start.
    const attached_format::LeFields tree{section + base, size - base};
    uint16_t named = 0, numbered = 0;
    if (!tree.has(offset, 16) || !tree.u16(offset + 12, &named) || !tree.u16(offset + 14, &numbered))
      return fail("directory past the section");
    const size_t count = static_cast<size_t>(named) + numbered;
    if (!tree.has(offset + 16, 8 * uint64_t{count})) return fail("directory entries past the section");
    for (size_t i = 0; i < count; ++i) {
      uint32_t name = 0, target = 0;
      tree.u32(offset + 16 + 8 * i, &name);
      tree.u32(offset + 16 + 8 * i + 4, &target);
      // The message is set without fail() because a named resource is valid; the tree is not
      // damaged, it merely does not fit a Resource, which holds integer ids.
      if (name & kSubdirectoryBit) {
        *error = "the launcher image has resources with names, not integer ids";
        return false;
      }
      if (name > 0xFFFF) return fail("an id above 65535");
      const uint16_t id = static_cast<uint16_t>(name);
      if (level == 0) current.type = id;
      if (level == 1) current.id = id;
      if (level == 2) current.language = id;
      if (level < 2) {
        if (!(target & kSubdirectoryBit)) return fail("a data entry above the language level");
        // `current` goes down by value, so each branch carries the type and id of its own path.
        if (!walk(base, target & ~kSubdirectoryBit, level + 1, current)) return false;
        continue;
      }
      if (target & kSubdirectoryBit) return fail("a directory below the language level");
      uint32_t rva = 0, length = 0;
      if (!tree.has(target, 16) || !tree.u32(target, &rva) || !tree.u32(target + 4, &length))
        return fail("data entry past the section");
      // The tests run in this order so that neither subtraction wraps. In a section of 0x800 bytes
      // at RVA 0x5000, data at 0x5700 may be 0x100 bytes long but not 0x101.
      if (rva < sectionRva || rva - sectionRva > size || length > size - (rva - sectionRva))
        return fail("resource data outside the resource section");
      if (resources->size() >= kMaxResources) return fail("more than 4096 resources");
      // The length is counted before the copy, so data that would break the limit is not
      // allocated. The 64-bit sum cannot wrap with at most 4096 resources of 32-bit length.
      dataBytes += length;
      if (dataBytes > kMaxResourceBytes) return fail("its resources add up to more than 64 MiB");
      current.data.assign(section + (rva - sectionRva), section + (rva - sectionRva) + length);
      resources->push_back(current);
    }
    return true;
  }
};

// One node of a version information block: header, key, value and children, each on 4 bytes.
Bytes versionNode(const std::u16string& key, const Bytes& value, uint16_t valueLength, uint16_t type,
                  const std::vector<Bytes>& children) {
  // A string node with key "ProductName" and text "Ab" has 6 bytes of header and 24 of key with
  // its NUL, padded from 30 to 32, then 6 bytes of value: wLength is 38.
  Bytes out;
  putLe16(out, 0);  // wLength, set below
  // The caller passes the length because its unit depends on the node: UTF-16 units for text,
  // bytes for binary values.
  putLe16(out, valueLength);
  putLe16(out, type);
  for (char16_t c : key) putLe16(out, static_cast<uint16_t>(c));
  putLe16(out, 0);
  padTo(out, 4);
  out.insert(out.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    // Padding goes in front of a child and not behind it, so a node's own length leaves out the
    // gap before its next sibling.
    padTo(out, 4);
    out.insert(out.end(), child.begin(), child.end());
  }
  setLe16(out, 0, static_cast<uint16_t>(out.size()));
  return out;
}

Bytes stringNode(const std::u16string& key, const std::u16string& text) {
  Bytes value;
  for (char16_t c : text) putLe16(value, static_cast<uint16_t>(c));
  putLe16(value, 0);
  // The value length counts the closing NUL, so "Ab" is 3.
  return versionNode(key, value, static_cast<uint16_t>(text.size() + 1), 1, {});
}

std::u16string versionText(const uint16_t version[4]) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(version[i]);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

bool readResources(const unsigned char* section, size_t sectionSize, uint32_t sectionRva, uint32_t treeRva,
                   std::vector<Resource>* resources, std::string* error) {
  resources->clear();
  // A start exactly at the section's end passes this test, and walk then refuses it because no
  // directory header fits there.
  if (treeRva < sectionRva || treeRva - sectionRva > sectionSize) {
    *error = "damaged resource tree: it starts outside the resource section";
    return false;
  }
  TreeReader reader{section, sectionSize, sectionRva, resources, error};
  return reader.walk(treeRva - sectionRva, 0, 0, Resource{0, 0, 0, {}});
}

Bytes encodeResources(std::vector<Resource> resources, uint32_t sectionRva) {
  // Windows expects the ids in a directory in ascending order. The list is a copy, so the caller's
  // order is left alone.
  std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    if (a.type != b.type) return a.type < b.type;
    if (a.id != b.id) return a.id < b.id;
    return a.language < b.language;
  });
  // type -> id -> indices into resources
  std::map<uint16_t, std::map<uint16_t, std::vector<size_t>>> tree;
  for (size_t i = 0; i < resources.size(); ++i) tree[resources[i].type][resources[i].id].push_back(i);

  // The directories are sized first because the entries written later need final offsets. For a
  // single resource the three directories take 24 bytes each, so its data entry is at 72 and its
  // data starts at 88.
  size_t directoryBytes = 16 + 8 * tree.size();
  for (const auto& [type, ids] : tree) {
    directoryBytes += 16 + 8 * ids.size();
    for (const auto& [id, languages] : ids) directoryBytes += 16 + 8 * languages.size();
  }
  const size_t dataEntries = directoryBytes;
  size_t dataAt = dataEntries + 16 * resources.size();

  // Starting from zeros fills in the fields that are not set below, such as the count of named
  // entries and a data entry's code page.
  Bytes out(dataAt, 0);
  auto directoryHeader = [&](size_t at, size_t count) { setLe16(out, at + 14, static_cast<uint16_t>(count)); };
  // `next` must advance by the same sizes in the same order as the sizing loop above, so that the
  // last directory ends exactly at dataEntries.
  size_t next = 16 + 8 * tree.size();  // where the next directory goes
  directoryHeader(0, tree.size());
  size_t typeSlot = 16;
  for (const auto& [type, ids] : tree) {
    const size_t typeDir = next;
    next += 16 + 8 * ids.size();
    setLe32(out, typeSlot, type);
    setLe32(out, typeSlot + 4, static_cast<uint32_t>(typeDir) | kSubdirectoryBit);
    typeSlot += 8;
    directoryHeader(typeDir, ids.size());
    size_t idSlot = typeDir + 16;
    for (const auto& [id, languages] : ids) {
      const size_t idDir = next;
      next += 16 + 8 * languages.size();
      setLe32(out, idSlot, id);
      setLe32(out, idSlot + 4, static_cast<uint32_t>(idDir) | kSubdirectoryBit);
      idSlot += 8;
      directoryHeader(idDir, languages.size());
      size_t languageSlot = idDir + 16;
      for (size_t index : languages) {
        const size_t entry = dataEntries + 16 * index;
        setLe32(out, languageSlot, resources[index].language);
        // Without the top bit this offset means a data entry, and it counts from the start of the
        // tree.
        setLe32(out, languageSlot + 4, static_cast<uint32_t>(entry));
        languageSlot += 8;
      }
    }
  }
  // Appending may move the buffer, so entries are reached through setLe32 by offset and not
  // through pointers kept across the loop.
  for (size_t i = 0; i < resources.size(); ++i) {
    padTo(out, 8);
    const size_t entry = dataEntries + 16 * i;
    // Unlike the offsets in the directories, this is an RVA. It is taken after the padding, so it
    // points at the first byte of data.
    setLe32(out, entry, sectionRva + static_cast<uint32_t>(out.size()));
    setLe32(out, entry + 4, static_cast<uint32_t>(resources[i].data.size()));
    out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
  }
  padTo(out, 8);
  return out;
}

bool iconResources(const Bytes& ico, std::vector<Resource>* resources, std::string* error) {
  resources->clear();
  if (ico.size() < 6 || readLe16(ico.data()) != 0 || readLe16(ico.data() + 2) != 1) {
    *error = "not an icon file (no icon directory at its start)";
    return false;
  }
  const size_t count = readLe16(ico.data() + 4);
  if (count == 0 || count > kMaxIconImages) {
    *error = "an icon file must hold from 1 to 255 images, not " + std::to_string(count);
    return false;
  }
  if ((ico.size() - 6) / 16 < count) {
    *error = "not an icon file (its directory is cut short)";
    return false;
  }
  Resource group{kRtGroupIcon, 1, kResourceLanguage, {}};
  putLe16(group.data, 0);
  putLe16(group.data, 1);
  putLe16(group.data, static_cast<uint16_t>(count));
  // Entries that name the same bytes share one RT_ICON: a file whose entries all point at one
  // large image must not make a launcher with as many copies of it. What is copied is held,
  // like a launcher image's own resources, to 64 MiB in all.
  std::map<std::pair<uint32_t, uint32_t>, uint16_t> images;  // (offset, length) -> RT_ICON id
  uint64_t imageBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* entry = ico.data() + 6 + 16 * i;
    const uint32_t length = readLe32(entry + 8);
    const uint32_t offset = readLe32(entry + 12);
    // The minimum of 8 bytes lets the signature and header-size reads below stay inside the image.
    // Testing offset before subtracting it keeps the difference from wrapping.
    if (length < 8 || offset > ico.size() || length > ico.size() - offset) {
      *error = "not an icon file (image " + std::to_string(i + 1) + " lies outside the file)";
      return false;
    }
    const unsigned char* image = ico.data() + offset;
    const bool png = image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G';
    // A bitmap in an icon starts with its BITMAPINFOHEADER, whose first field is the header's own
    // size, 40.
    if (!png && readLe32(image) != 40) {
      *error = "not an icon file (image " + std::to_string(i + 1) + " is neither a bitmap nor PNG)";
      return false;
    }
    // Entries with (offset, length) of (54, 1000), (54, 1000) and (1054, 500) get the ids 1, 1 and
    // 2, and two images are stored.
    const auto known = images.find({offset, length});
    uint16_t id = 0;
    if (known != images.end()) {
      id = known->second;
    } else {
      imageBytes += length;
      if (imageBytes > kMaxResourceBytes) {
        *error = "its images add up to more than 64 MiB";
        return false;
      }
      id = static_cast<uint16_t>(images.size() + 1);  // at most kMaxIconImages
      images.emplace(std::make_pair(offset, length), id);
      resources->push_back(Resource{kRtIcon, id, kResourceLanguage, Bytes(image, image + length)});
    }
    // An entry in the file has 16 bytes and one in the group has 14: the first 12 are the same,
    // then the 2-byte RT_ICON id replaces the 4-byte file offset.
    group.data.insert(group.data.end(), entry, entry + 12);  // sizes, colours, planes, bits, length
    putLe16(group.data, id);
  }
  resources->push_back(group);
  return true;
}

bool parseVersion(const std::string& text, uint16_t version[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    uint32_t value = 0;
    size_t digits = 0;
    // Six digits at most keep the value within 32 bits, so the range test below sees the true
    // number. A seventh digit stays unread and fails as a missing dot or as trailing text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 0xFFFF) return false;
    version[part] = static_cast<uint16_t>(value);
  }
  return at == text.size();
}

Resource versionResource(const VersionInfo& info) {
  const uint16_t* v = info.version;
  Bytes fixed;
  putLe32(fixed, 0xFEEF04BD);                                // signature
  putLe32(fixed, 0x00010000);                                // structure version
  for (int twice = 0; twice < 2; ++twice) {                  // file, then product version
    putLe32(fixed, (static_cast<uint32_t>(v[0]) << 16) | v[1]);
    putLe32(fixed, (static_cast<uint32_t>(v[2]) << 16) | v[3]);
  }
  putLe32(fixed, 0x3F);        // flags mask
  putLe32(fixed, 0);           // flags
  putLe32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  putLe32(fixed, 1);           // VFT_APP
  putLe32(fixed, 0);           // subtype
  putLe32(fixed, 0);           // date, high
  putLe32(fixed, 0);           // date, low

  const std::u16string version = versionText(v);
  std::vector<Bytes> strings;
  auto add = [&](const char16_t* key, const std::u16string& text) {
    // A string that was not given is left out altogether instead of being written as an empty
    // value.
    if (!text.empty()) strings.push_back(stringNode(key, text));
  };
  add(u"CompanyName", info.company);
  add(u"FileDescription", info.description);
  add(u"FileVersion", version);
  add(u"LegalCopyright", info.copyright);
  add(u"OriginalFilename", info.originalFilename);
  add(u"ProductName", info.productName);
  add(u"ProductVersion", version);
  // The key is the language and code page in hex, 0x0409 and 0x04B0 = 1200, and must agree with
  // the Translation value below. Nodes are built from the inside out because versionNode copies
  // its children's finished bytes.
  const Bytes table = versionNode(u"040904B0", {}, 0, 1, strings);
  const Bytes stringInfo = versionNode(u"StringFileInfo", {}, 0, 1, {table});
  Bytes translation;
  putLe16(translation, 0x0409);  // US English
  putLe16(translation, 1200);    // UTF-16
  const Bytes var = versionNode(u"Translation", translation, 4, 0, {});
  const Bytes varInfo = versionNode(u"VarFileInfo", {}, 0, 1, {var});
  return Resource{kRtVersion, 1, kResourceLanguage,
                  versionNode(u"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, {stringInfo, varInfo})};
}

namespace {

// One node of a VERSIONINFO tree at `at`, inside [0, limit): its key, value and children,
// each on 4 bytes from the resource's start.
struct VersionNode {
  std::u16string key;
  size_t value = 0, valueBytes = 0;
  size_t children = 0, end = 0;
};

bool readVersionNode(const Bytes& data, size_t at, size_t limit, VersionNode* node) {
  const attached_format::LeFields fields{data.data(), limit};
  uint16_t length = 0, valueLength = 0, type = 0;
  if (!fields.u16(at, &length) || !fields.u16(at + 2, &valueLength) || !fields.u16(at + 4, &type) || length < 6 ||
      length > limit - at || type > 1)
    return false;
  node->end = at + length;
  node->key.clear();
  size_t cursor = at + 6;
  for (;;) {
    uint16_t unit = 0;
    if (cursor + 2 > node->end || !fields.u16(cursor, &unit)) return false;
    cursor += 2;
    if (unit == 0) break;
    node->key.push_back(static_cast<char16_t>(unit));
  }
  cursor = (cursor + 3) / 4 * 4;
  node->value = cursor;
  node->valueBytes = type == 1 ? size_t{valueLength} * 2 : valueLength;
  if (node->value > node->end || node->valueBytes > node->end - node->value) return false;
  node->children = (node->value + node->valueBytes + 3) / 4 * 4;
  return true;
}

}  // namespace

bool readVersionResource(const Bytes& data, VersionFacts* facts) {
  *facts = VersionFacts();
  VersionNode root;
  const attached_format::LeFields fields{data.data(), data.size()};
  uint32_t signature = 0, high = 0, low = 0;
  if (!readVersionNode(data, 0, data.size(), &root) || root.key != u"VS_VERSION_INFO" || root.valueBytes < 52 ||
      !fields.u32(root.value, &signature) || signature != 0xFEEF04BD || !fields.u32(root.value + 8, &high) ||
      !fields.u32(root.value + 12, &low))
    return false;
  facts->fileVersion[0] = static_cast<uint16_t>(high >> 16);
  facts->fileVersion[1] = static_cast<uint16_t>(high);
  facts->fileVersion[2] = static_cast<uint16_t>(low >> 16);
  facts->fileVersion[3] = static_cast<uint16_t>(low);
  for (size_t at = root.children; at < root.end;) {
    VersionNode info;
    if (!readVersionNode(data, at, root.end, &info)) return false;
    if (info.key == u"StringFileInfo") {
      for (size_t t = info.children; t < info.end;) {
        VersionNode table;
        if (!readVersionNode(data, t, info.end, &table)) return false;
        for (size_t k = table.children; k < table.end;) {
          VersionNode entry;
          if (!readVersionNode(data, k, table.end, &entry)) return false;
          std::u16string text;
          for (size_t i = 0; i + 1 < entry.valueBytes; i += 2) {
            const char16_t unit = static_cast<char16_t>(attached_format::readLe16(data.data() + entry.value + i));
            if (unit == 0) break;
            text.push_back(unit);
          }
          facts->strings.push_back({entry.key, text});
          k = (entry.end + 3) / 4 * 4;
        }
        t = (table.end + 3) / 4 * 4;
      }
    }
    at = (info.end + 3) / 4 * 4;
  }
  return true;
}

bool readIconGroup(const Bytes& data, std::vector<IconImageFacts>* images) {
  images->clear();
  const attached_format::LeFields fields{data.data(), data.size()};
  uint16_t reserved = 1, type = 0, count = 0;
  if (!fields.u16(0, &reserved) || !fields.u16(2, &type) || !fields.u16(4, &count) || reserved != 0 || type != 1 ||
      !fields.has(6, uint64_t{count} * 14))
    return false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* entry = data.data() + 6 + 14 * size_t{i};
    IconImageFacts image;
    image.width = entry[0] ? entry[0] : 256;
    image.height = entry[1] ? entry[1] : 256;
    image.bitCount = attached_format::readLe16(entry + 6);
    images->push_back(image);
  }
  return true;
}

}  // namespace tarvex
