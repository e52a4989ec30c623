#include "tools/image/authenticode.h"

#include <algorithm>
#include <cstring>

#include "attached_data/format.h"
#include "tools/block/names.h"
#include "tools/image/pe.h"

namespace tarvex {

namespace {

using attached_format::LeFields;
using attached_format::writeLe32;

constexpr uint16_t kCertificateRevision2 = 0x0200;
constexpr uint16_t kCertificatePkcsSignedData = 2;

// One DER element: its tag, and where its contents lie in the buffer.
struct Der {
  unsigned tag = 0;
  size_t start = 0;   // the element's first byte (its tag)
  size_t body = 0;    // its contents
  size_t length = 0;  // of its contents
  size_t end() const { return body + length; }
};

// The element at `at`, which must end by `limit`. Only the forms DER allows: one-byte tags,
// definite lengths of up to four bytes.
bool readDer(const unsigned char* bytes, size_t at, size_t limit, Der* out) {
  if (at >= limit || limit - at < 2) return false;
  out->start = at;
  out->tag = bytes[at];
  if ((out->tag & 0x1F) == 0x1F) return false;
  size_t cursor = at + 1;
  const unsigned first = bytes[cursor++];
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const unsigned count = first & 0x7F;
    if (count == 0 || count > 4 || limit - cursor < count) return false;
    for (unsigned i = 0; i < count; ++i) length = (length << 8) | bytes[cursor++];
  }
  if (length > limit - cursor) return false;
  out->body = cursor;
  out->length = length;
  return true;
}

// The `index`-th element inside `parent` (a constructed element), or false.
bool child(const unsigned char* bytes, const Der& parent, size_t index, Der* out) {
  size_t at = parent.body;
  for (size_t i = 0;; ++i) {
    if (!readDer(bytes, at, parent.end(), out)) return false;
    if (i == index) return true;
    at = out->end();
  }
}

bool sameBytes(const unsigned char* bytes, const Der& a, const Der& b) {
  return a.end() - a.start == b.end() - b.start && std::memcmp(bytes + a.start, bytes + b.start, a.end() - a.start) == 0;
}

// An OID's contents in dotted form.
std::string dottedOid(const unsigned char* bytes, const Der& oid) {
  std::string text;
  uint64_t value = 0;
  bool first = true;
  for (size_t i = oid.body; i < oid.end(); ++i) {
    value = (value << 7) | (bytes[i] & 0x7F);
    if (bytes[i] & 0x80) continue;
    if (first) {
      const uint64_t head = value < 80 ? value / 40 : 2;
      text = std::to_string(head) + "." + std::to_string(value - 40 * head);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
    value = 0;
  }
  return text;
}

std::string attributeName(const std::string& oid) {
  static const struct {
    const char* oid;
    const char* name;
  } kNames[] = {{"2.5.4.3", "CN"},  {"2.5.4.6", "C"},   {"2.5.4.7", "L"},
                {"2.5.4.8", "ST"},  {"2.5.4.9", "STREET"}, {"2.5.4.10", "O"},
                {"2.5.4.11", "OU"}, {"2.5.4.5", "SERIALNUMBER"}, {"1.2.840.113549.1.9.1", "E"},
                {"0.9.2342.19200300.100.1.25", "DC"}};
  for (const auto& n : kNames)
    if (oid == n.oid) return n.name;
  return oid;
}

// A directory string's text as UTF-8: the string types certificates use. Control characters
// and what does not decode become "?", so that the text is safe to print.
std::string stringValue(const unsigned char* bytes, const Der& value) {
  std::string text;
  const unsigned char* p = bytes + value.body;
  const size_t n = value.length;
  if (value.tag == 0x1E) {  // BMPString: UTF-16 big-endian
    for (size_t i = 0; i + 1 < n; i += 2) {
      uint32_t unit = (uint32_t{p[i]} << 8) | p[i + 1];
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < n) {
        const uint32_t low = (uint32_t{p[i + 2]} << 8) | p[i + 3];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      if (unit < 0x20 || (unit >= 0xD800 && unit <= 0xDFFF)) unit = '?';
      appendUtf8(unit, &text);
    }
    return text;
  }
  if (value.tag == 0x1C) {  // UniversalString: UTF-32 big-endian
    for (size_t i = 0; i + 3 < n; i += 4) {
      uint32_t code = (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) | (uint32_t{p[i + 2]} << 8) | p[i + 3];
      if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = '?';
      appendUtf8(code, &text);
    }
    return text;
  }
  if (value.tag == 0x0C) {  // UTF8String: kept when valid
    size_t i = 0;
    while (i < n) {
      const unsigned c = p[i];
      size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
      bool valid = extra < 4;
      for (size_t k = 1; valid && k <= extra; ++k) valid = i + k < n && (p[i + k] & 0xC0) == 0x80;
      if (!valid || c < 0x20 || c == 0x7F) {
        text.push_back('?');
        ++i;
        continue;
      }
      text.append(reinterpret_cast<const char*>(p + i), extra + 1);
      i += extra + 1;
    }
    return text;
  }
  // PrintableString, IA5String, T61String, VisibleString: bytes, ASCII shown as it is.
  for (size_t i = 0; i < n; ++i) text.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
  return text;
}

// A Name (a SEQUENCE of SETs of type and value) as "CN=..., O=..., C=...": the most specific
// part first, as Windows shows a subject.
std::string nameText(const unsigned char* bytes, const Der& name) {
  std::vector<std::string> parts;
  Der set;
  for (size_t i = 0; child(bytes, name, i, &set); ++i) {
    Der pair, oid, value;
    for (size_t k = 0; child(bytes, set, k, &pair); ++k) {
      if (!child(bytes, pair, 0, &oid) || oid.tag != 0x06 || !child(bytes, pair, 1, &value)) continue;
      parts.push_back(attributeName(dottedOid(bytes, oid)) + "=" + stringValue(bytes, value));
    }
  }
  std::string text;
  for (size_t i = parts.size(); i-- > 0;) text += (text.empty() ? "" : ", ") + parts[i];
  return text;
}

// The subject of the certificate among `certificates` whose issuer and serial number are the
// signer's, or empty.
std::string signerSubject(const unsigned char* bytes, const Der& certificates, const Der& issuer, const Der& serial) {
  Der certificate;
  for (size_t i = 0; child(bytes, certificates, i, &certificate); ++i) {
    Der tbs;
    if (certificate.tag != 0x30 || !child(bytes, certificate, 0, &tbs) || tbs.tag != 0x30) continue;
    // TBSCertificate: [0] version (optional), serial, signature algorithm, issuer, validity, subject.
    Der first;
    if (!child(bytes, tbs, 0, &first)) continue;
    const size_t base = first.tag == 0xA0 ? 1 : 0;
    Der certSerial, certIssuer, subject;
    if (!child(bytes, tbs, base, &certSerial) || !child(bytes, tbs, base + 2, &certIssuer) ||
        !child(bytes, tbs, base + 4, &subject) || subject.tag != 0x30)
      continue;
    if (sameBytes(bytes, certSerial, serial) && sameBytes(bytes, certIssuer, issuer)) return nameText(bytes, subject);
  }
  return "";
}

// The signer's subject from a PKCS#7 ContentInfo holding SignedData; empty when unreadable.
std::string pkcs7Signer(const unsigned char* bytes, size_t size) {
  static const unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  Der info, oid, explicitContent, signedData;
  if (!readDer(bytes, 0, size, &info) || info.tag != 0x30 || !child(bytes, info, 0, &oid) || oid.tag != 0x06 ||
      oid.length != sizeof kSignedDataOid || std::memcmp(bytes + oid.body, kSignedDataOid, oid.length) != 0 ||
      !child(bytes, info, 1, &explicitContent) || explicitContent.tag != 0xA0 ||
      !child(bytes, explicitContent, 0, &signedData) || signedData.tag != 0x30)
    return "";
  // SignedData: version, digest algorithms, content, [0] certificates, [1] CRLs, signer infos.
  Der certificates, signerInfos, element;
  bool haveCertificates = false, haveSigners = false;
  for (size_t i = 3; child(bytes, signedData, i, &element); ++i) {
    if (element.tag == 0xA0) certificates = element, haveCertificates = true;
    if (element.tag == 0x31) signerInfos = element, haveSigners = true;
  }
  Der signer, sid, issuer, serial;
  if (!haveCertificates || !haveSigners || !child(bytes, signerInfos, 0, &signer) || !child(bytes, signer, 1, &sid) ||
      sid.tag != 0x30 || !child(bytes, sid, 0, &issuer) || !child(bytes, sid, 1, &serial))
    return "";
  return signerSubject(bytes, certificates, issuer, serial);
}

// Zeroes the CheckSum and the security directory in a copy of the headers' bytes.
void clearSigningFields(unsigned char* bytes, const PeSigningLayout& layout) {
  std::memset(bytes + layout.checksumOffset, 0, 4);
  if (layout.securityEntryOffset) std::memset(bytes + layout.securityEntryOffset, 0, 8);
}

}  // namespace

PeSigningLayout readSigningLayout(const unsigned char* bytes, size_t size) {
  PeSigningLayout layout;
  const LeFields fields{bytes, size};
  uint32_t peOffset = 0, signature = 0;
  uint16_t optionalSize = 0, magic = 0;
  if (size < 2 || bytes[0] != 'M' || bytes[1] != 'Z' || !fields.u32(0x3C, &peOffset) || peOffset > kPeHeadBytes ||
      !fields.u32(peOffset, &signature) || signature != 0x00004550u || !fields.u16(peOffset + 20, &optionalSize))
    return layout;
  const size_t optional = size_t{peOffset} + 24;
  if (!fields.u16(optional, &magic) || (magic != 0x10B && magic != 0x20B) || optionalSize < 68 ||
      !fields.has(optional, optionalSize))
    return layout;
  layout.pe = true;
  layout.checksumOffset = optional + 64;
  const size_t countAt = optional + (magic == 0x20B ? 108 : 92);
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  uint32_t count = 0;
  if (countAt + 4 > optional + optionalSize || !fields.u32(countAt, &count) || count <= kDirSecurity ||
      directories + 8 * (kDirSecurity + 1) > optional + optionalSize)
    return layout;
  layout.securityEntryOffset = directories + 8 * kDirSecurity;
  fields.u32(layout.securityEntryOffset, &layout.tableOffset);
  fields.u32(layout.securityEntryOffset + 4, &layout.tableSize);
  if (layout.tableOffset == 0 || layout.tableSize == 0) layout.tableOffset = layout.tableSize = 0;
  return layout;
}

SignatureFacts readSignatureTable(const unsigned char* table, size_t size) {
  SignatureFacts facts;
  const LeFields fields{table, size};
  for (size_t at = 0; at + 8 <= size;) {
    uint32_t length = 0;
    uint16_t revision = 0, type = 0;
    fields.u32(at, &length);
    fields.u16(at + 4, &revision);
    fields.u16(at + 6, &type);
    if (length < 8 || length > size - at) break;
    if (type == kCertificatePkcsSignedData && (revision == kCertificateRevision2 || revision == 0x0100)) {
      facts.present = true;
      facts.subject = pkcs7Signer(table + at + 8, length - 8);
      return facts;
    }
    at += (length + 7) / 8 * 8;
  }
  return facts;
}

SignatureFacts readSignature(const unsigned char* file, size_t size) {
  const PeSigningLayout layout = readSigningLayout(file, size);
  if (!layout.pe || layout.tableSize == 0 || layout.tableOffset > size || layout.tableSize > size - layout.tableOffset)
    return SignatureFacts();
  return readSignatureTable(file + layout.tableOffset, layout.tableSize);
}

void StreamedSignature::start() {
  head_.clear();
  table_.clear();
  position_ = 0;
  headRead_ = false;
  layout_ = PeSigningLayout();
}

void StreamedSignature::readHead() {
  headRead_ = true;
  layout_ = readSigningLayout(head_.data(), head_.size());
  if (!layout_.pe || layout_.tableSize == 0) return;
  table_.assign(std::min<size_t>(layout_.tableSize, kMaxTableBytes), 0);
  // The part of the table that the head holds already (a small file).
  for (uint64_t at = layout_.tableOffset; at < head_.size() && at - layout_.tableOffset < table_.size(); ++at)
    table_[at - layout_.tableOffset] = head_[at];
}

void StreamedSignature::add(const unsigned char* bytes, size_t size) {
  if (position_ < kPeHeadBytes) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, kPeHeadBytes - position_));
    head_.insert(head_.end(), bytes, bytes + take);
  }
  const uint64_t end = position_ + size;
  if (!headRead_ && (end >= kPeHeadBytes || (head_.size() >= 2 && (head_[0] != 'M' || head_[1] != 'Z'))))
    readHead();
  if (headRead_ && !table_.empty()) {
    const uint64_t tableStart = layout_.tableOffset, tableEnd = tableStart + table_.size();
    const uint64_t from = std::max(position_, std::max<uint64_t>(tableStart, kPeHeadBytes));
    const uint64_t to = std::min(end, tableEnd);
    for (uint64_t at = from; at < to; ++at) table_[at - tableStart] = bytes[at - position_];
  }
  position_ = end;
}

bool StreamedSignature::finish(SignatureFacts* facts) {
  if (!headRead_) readHead();
  *facts = SignatureFacts();
  if (!layout_.pe) return false;
  if (layout_.tableSize == 0 || uint64_t{layout_.tableOffset} + layout_.tableSize > position_) return true;
  *facts = readSignatureTable(table_.data(), table_.size());
  if (layout_.tableSize > kMaxTableBytes && facts->subject.empty()) facts->present = true;
  return true;
}

bool removeSignature(const std::vector<unsigned char>& file, std::vector<unsigned char>* out, std::string* error) {
  const PeSigningLayout layout = readSigningLayout(file.data(), file.size());
  if (!layout.pe || layout.tableSize == 0) {
    *out = file;
    return true;
  }
  if (layout.tableOffset > file.size() || uint64_t{layout.tableOffset} + layout.tableSize != file.size()) {
    *error = "its certificate table is not the last thing in the file";
    return false;
  }
  if (layout.tableOffset < layout.securityEntryOffset + 8) {
    *error = "its certificate table overlaps its headers";
    return false;
  }
  out->assign(file.begin(), file.begin() + layout.tableOffset);
  clearSigningFields(out->data(), layout);
  writeLe32(out->data() + layout.checksumOffset, peChecksum(out->data(), out->size(), layout.checksumOffset));
  return true;
}

bool sameImageApartFromSignature(const std::vector<unsigned char>& original, const std::vector<unsigned char>& signedFile,
                                 std::string* why) {
  const PeSigningLayout before = readSigningLayout(original.data(), original.size());
  const PeSigningLayout after = readSigningLayout(signedFile.data(), signedFile.size());
  if (!after.pe) {
    *why = "the signed file is not a PE image";
    return false;
  }
  if (after.tableSize == 0) {
    *why = "the signed file carries no certificate table";
    return false;
  }
  if (after.tableOffset > signedFile.size() || uint64_t{after.tableOffset} + after.tableSize != signedFile.size()) {
    *why = "the signed file's certificate table is not the last thing in it";
    return false;
  }
  if (!readSignatureTable(signedFile.data() + after.tableOffset, after.tableSize).present) {
    *why = "the signed file's certificate table holds no Authenticode signature";
    return false;
  }
  const size_t kept = before.tableSize ? before.tableOffset : original.size();
  if (!before.pe || kept < before.securityEntryOffset + 8 || after.tableOffset < after.securityEntryOffset + 8 ||
      kept > original.size() ||
      before.checksumOffset != after.checksumOffset || before.securityEntryOffset != after.securityEntryOffset ||
      after.tableOffset < kept || after.tableOffset - kept > 7) {
    *why = "the signed file's headers or length differ from the file given to the command";
    return false;
  }
  std::vector<unsigned char> a(original.begin(), original.begin() + kept);
  std::vector<unsigned char> b(signedFile.begin(), signedFile.begin() + after.tableOffset);
  clearSigningFields(a.data(), before);
  clearSigningFields(b.data(), after);
  const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
  if (differ.first != a.end()) {
    *why = "the signed file differs from the one given to the command at offset " +
           std::to_string(differ.first - a.begin()) + ", outside its certificate table and checksum";
    return false;
  }
  if (std::any_of(b.begin() + kept, b.end(), [](unsigned char c) { return c != 0; })) {
    *why = "the signed file has bytes other than zero padding before its certificate table";
    return false;
  }
  return true;
}

}  // namespace tarvex
