#pragma once
// The crafted blocks that the Windows tests link into launchers, one launcher per block: each
// breaks one rule of the format or of the data part, or is valid with a property worth a whole
// run. The Windows tests compute what they expect on disk from the same contents.
#include <functional>
#include <string>
#include <vector>

#include "tests/host/blocks/block_builder.h"

namespace testblocks {

// A name of 4095 units, the most an entry holds, in 16 parts of 255 units, the most a part
// may hold: acceptable to the launcher's name rule, too long for any target directory.
inline std::u16string longestName() {
  std::u16string name;
  for (int i = 0; i < 15; ++i) name += std::u16string(255, u'x') + u"\\";
  return name + std::u16string(255, u'y');
}

// Contents shared by the cases and the tests that check what stays on disk.
inline Bytes firstContent() { return noise(1000, 11); }
inline Bytes secondContent() { return text(100000, 12); }
inline Bytes bigContent() { return noise(300000, 13); }

// The content of "decode_checksum_after_window_boundary": firstContent(), a last file that
// ends two stream windows in, then bytes that no file asks for.
constexpr size_t kBoundaryFileSize = 2 * attached_format::kStreamWindowSize - 1000;
inline Bytes boundaryContent() { return firstContent() + text(kBoundaryFileSize + 5000, 15); }

// How many bytes of secondContent() the frame of "decode_data_ends_at_frame" holds.
constexpr size_t kSecondContentInFrame = 65536;

struct Case {
  std::string name;
  std::function<Bytes()> build;
};

inline Bytes oneFileBlock() {
  return block(entry(attached_format::kFlagLast, 1000, u16("a.bin")), frame(firstContent()));
}

inline const std::vector<Case>& cases() {
  using attached_format::kFlagLast;
  using attached_format::kFlagSecondName;
  static const std::vector<Case> all = {
      // Header checks.
      {"header_short", [] { return oneFileBlock().substr(0, 15); }},
      {"header_index_past_end",
       [] {
         Bytes b = oneFileBlock();
         setIndexSize(b, b.size() - 16 + 1);
         return b;
       }},
      {"header_data_past_end",
       [] {
         Bytes b = oneFileBlock();
         const uint64_t indexSize = attached_format::readLe64(reinterpret_cast<const unsigned char*>(b.data()));
         setDataSize(b, b.size() - 16 - indexSize + 1);
         return b;
       }},
      // Index entries that break the entry rules, each the first entry.
      {"entry_flags_8", [] { return block(entry(8, 1000, u16("a.bin")), frame(firstContent())); }},
      {"entry_name_empty", [] { return block(entry(kFlagLast, 1000, u16("")), frame(firstContent())); }},
      {"entry_name_past_end",
       [] { return block(le32(kFlagLast) + le64(1000) + unitBytes(u16("abc")), frame(firstContent())); }},
      {"entry_name_unterminated",
       [] {
         return block(le32(kFlagLast) + le64(1000) + unitBytes(std::u16string(4096, u'n')) + le16(0),
                      frame(firstContent()));
       }},
      {"entry_second_name_empty",
       [] { return block(entry(kFlagLast | kFlagSecondName, 1000, u16("a.bin"), u16("")), frame(firstContent())); }},
      {"entry_target_path_too_long",
       [] { return block(entry(kFlagLast, 1000, longestName()), frame(firstContent())); }},
      // The walk's own refusals.
      {"flag2_first_entry",
       [] { return block(entry(kFlagLast | kFlagSecondName, 1000, u16("a.bin"), u16("alias")), frame(firstContent())); }},
      {"flag2_second_entry",
       [] {
         return block(entry(0, 1000, u16("a.bin")) +
                          entry(kFlagLast | kFlagSecondName, 100000, u16("b.txt"), u16("alias")),
                      frame(firstContent() + secondContent()));
       }},
      {"index_without_last_entry",
       [] {
         return block(entry(0, 1000, u16("a.bin")) + entry(0, 100000, u16("sub\\b.txt")),
                      frame(firstContent() + secondContent()));
       }},
      {"index_bytes_after_last_entry",
       [] {
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, 100000, u16("sub\\b.txt")) + Bytes(5, '\x01'),
                      frame(firstContent() + secondContent()));
       }},
      // Names that the launcher refuses: the first leads outside the target directory (its
      // file would land in TEMP), the second is a device, each behind a valid first entry.
      {"name_outside",
       [] {
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, 100000, u16("..\\x.txt")),
                      frame(firstContent() + secondContent()));
       }},
      {"name_device",
       [] {
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, 100000, u16("sub\\nul.txt")),
                      frame(firstContent() + secondContent()));
       }},
      // A file that cannot be created.
      {"open_fails",
       [] {
         return block(entry(0, 1000, u16("a")) + entry(kFlagLast, 1000, u16("a\\b")),
                      frame(firstContent() + firstContent()));
       }},
      // Data parts that do not decode into the files.
      {"decode_data_ends_at_frame",
       [] {
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, 100000, u16("b.txt")),
                      frame(firstContent() + secondContent().substr(0, kSecondContentInFrame)));
       }},
      {"decode_data_cut_in_frame",
       [] {
         const Bytes whole = frame(firstContent() + bigContent());
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, 300000, u16("big.bin")),
                      whole.substr(0, whole.size() * 6 / 10));
       }},
      {"decode_window_too_large",
       [] {
         FrameOptions options;
         options.windowDescriptor = 0x89;  // 2^27 + 2^24 bytes, above the decoder's limit
         return block(entry(kFlagLast, 1000, u16("a.bin")), frame(firstContent(), options));
       }},
      {"decode_checksum_mismatch",
       [] {
         FrameOptions options;
         options.checksum = true;
         Bytes data = frame(firstContent(), options);  // noise: stored as a raw block
         data[data.size() / 2] ^= 0x40;
         return block(entry(kFlagLast, 1000, u16("a.bin")), data);
       }},
      {"decode_checksum_after_window_boundary",
       [] {
         // The last file ends where a decompression call fills the 128 KiB window for the
         // second time, inside its frame (content beyond it follows): only decoding the frame
         // to its end reaches the damaged checksum.
         FrameOptions options;
         options.checksum = true;
         Bytes data = frame(boundaryContent(), options);
         data[data.size() - 1] ^= 0x40;
         return block(entry(0, 1000, u16("a.bin")) + entry(kFlagLast, kBoundaryFileSize, u16("w.txt")), data);
       }},
      {"decode_not_zstd", [] { return block(entry(kFlagLast, 1000, u16("a.bin")), noise(64, 14)); }},
      {"decode_no_data", [] { return block(entry(kFlagLast, 1000, u16("a.bin")), Bytes()); }},
      // Valid blocks.
      {"valid_not_a_dll",
       [] {
         return block(entry(0, 1000, u16("app.dll")) + entry(kFlagLast, 100000, u16("data\\b.txt")),
                      frame(firstContent() + secondContent()));
       }},
      {"valid_empty_index", [] { return block(Bytes(), Bytes()); }},
  };
  return all;
}

// The block of the case called `name`; throws for an unknown name.
inline Bytes buildCase(const std::string& name) {
  for (const Case& c : cases())
    if (c.name == name) return c.build();
  throw std::invalid_argument("unknown test block: " + name);
}

}  // namespace testblocks
