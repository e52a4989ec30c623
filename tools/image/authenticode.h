#pragma once
// Authenticode signatures as they sit in a PE file (PE32 or PE32+, any machine): the
// certificate table that the security data directory points at (a file offset, not an RVA),
// behind everything else in the file, holding WIN_CERTIFICATE entries whose PKCS#7 SignedData
// names the signer. The tool reads who signed a file, removes a signature before a file is
// signed anew, and checks that a signing tool changed nothing but the signature. Verifying a
// chain of trust is the system's business, not the tool's. Plain bytes in, plain values out;
// every offset and length is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

// The headers' facts that signing touches, from the first `size` bytes of a file (the whole
// file, or its head while it streams by).
struct PeSigningLayout {
  bool pe = false;               // "MZ", then "PE\0\0" where e_lfanew points, with an optional header
  size_t checksumOffset = 0;     // the optional header's CheckSum field
  size_t securityEntryOffset = 0;  // the security directory's 8 bytes; 0 when the image has none
  uint32_t tableOffset = 0;      // the certificate table, from the file's start; 0 when none
  uint32_t tableSize = 0;
};
// Headers at most this far into a file are read; a PE whose headers lie further is taken for
// data.
constexpr size_t kPeHeadBytes = 64 * 1024;
PeSigningLayout readSigningLayout(const unsigned char* bytes, size_t size);

// Who signed a file, as far as its certificate table tells.
struct SignatureFacts {
  bool present = false;  // a certificate table with a PKCS#7 SignedData entry
  std::string subject;   // the signer certificate's subject ("CN=..., O=..., C=..."), or empty
                         // when it cannot be read from the table
};
// The facts of the certificate table `table` (the bytes that the security directory names).
SignatureFacts readSignatureTable(const unsigned char* table, size_t size);
// The same for a whole file; `present` false for a file without a table or not a PE.
SignatureFacts readSignature(const unsigned char* file, size_t size);

// The signature of a file whose bytes arrive in order, in pieces (a file of a block while it is
// decoded): its head and its certificate table are kept, nothing else.
class StreamedSignature {
 public:
  void start();
  void add(const unsigned char* bytes, size_t size);
  // Whether the file was a PE, and its signature's facts.
  bool finish(SignatureFacts* facts);

 private:
  void readHead();
  std::vector<unsigned char> head_;
  std::vector<unsigned char> table_;
  uint64_t position_ = 0;
  bool headRead_ = false;
  PeSigningLayout layout_;
};
// A certificate table is read up to this size; a larger one is taken for a signature whose
// signer is not shown.
constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;

// `file` without its certificate table: the bytes before it, the security directory and the
// CheckSum cleared, then the CheckSum computed anew. A file without one comes back as it is.
// False with a message when the table is not the last thing in the file (such a file cannot
// be signed again without losing what follows it).
bool removeSignature(const std::vector<unsigned char>& file, std::vector<unsigned char>* out, std::string* error);

// Whether `signedFile` is `original` with a signature added and nothing else changed: a
// certificate table with a SignedData entry at its end, and before it the same bytes as
// `original` (without a table of its own), apart from the CheckSum and the security
// directory, followed by at most 7 zero bytes of alignment. False with what differs.
bool sameImageApartFromSignature(const std::vector<unsigned char>& original, const std::vector<unsigned char>& signedFile,
                                 std::string* why);

}  // namespace tarvex
