/*
 * Builds a synthetic application tree for the benchmark in two stages: a plan of names, kinds,
 * sizes and seeds, then bytes generated from that plan. planPayload checks the options and either
 * lays out the standard tree itself or hands over to planSmallFiles; writePayload then makes the
 * directories and writes the files in plan order, calling makeContent for those that are neither
 * the entry DLL nor copies. Randomness comes from Rng streams derived from the payload seed, so
 * adding, removing or reordering a draw changes what follows it in that stream. The generators
 * append to a shared byte vector and treat their size argument as the length to reach, not the
 * amount to add.
 */
#include "bench/host/payload.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace benchpayload {
namespace {

// xoshiro256** seeded through splitmix64: the same bytes on every platform and library.
class Rng {
 public:
  // Expands one 64-bit seed into four state words. The step added to the seed is odd and the
  // mixing is reversible, so the four words differ from one another and the state cannot be all
  // zero, a state xoshiro would never leave.
  explicit Rng(uint64_t seed) {
    for (uint64_t& word : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  // The result and t are both taken from the old s_[1], so they must be computed before the xor
  // steps overwrite it.
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Returns 0 to n - 1. For n == 0 it returns 0 without advancing the stream. The remainder
  // favours small values slightly, which is negligible while n is far below 2^64.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Both ends are included: between(4, 6) is 4 + below(3), so 4, 5 or 6. It needs low <= high, as
  // the subtraction is unsigned.
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 <= x < 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  double normal() {  // Box-Muller, one value per call
    // Turns the range [0, 1) into (0, 1], so that the logarithm below never gets 0.
    const double u1 = 1.0 - unit();
    const double u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  // Needs k from 1 to 63; with k == 0 the right shift would be by 64, which is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Derives an independent-looking seed from two numbers. Callers pass a different constant or
// content seed as b, so the vocabulary, the tree and the single files draw from separate streams
// of the same payload seed.
uint64_t mix(uint64_t a, uint64_t b) { return Rng(a ^ (b * 0x9e3779b97f4a7c15ULL)).next(); }

// Lower-case ASCII letters only: Vocabulary turns a first letter into a capital by plain
// arithmetic, which relies on that. Changing the list or its order changes both the generated
// names and the text.
const char* const kSyllables[] = {
    "ka", "to", "ri", "mel", "sa", "von", "di", "pre", "lu", "tar", "en", "gro", "fi", "sol",
    "ba", "nex", "or", "qui", "za", "hel", "mo", "cre", "ut", "pol", "ve", "dra", "is", "lan",
    "ce", "rum", "tri", "go", "am", "per", "so", "ix", "bel", "du", "nor", "fa", "ster", "ol",
    "pi", "cal", "re", "mun", "ty", "al"};
constexpr size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];

std::string makeWord(Rng& rng, size_t syllables) {
  std::string w;
  for (size_t i = 0; i < syllables; ++i) w += kSyllables[rng.below(kSyllableCount)];
  return w;
}

// A payload-wide vocabulary with Zipf-like frequencies, shared by text, strings and records.
class Vocabulary {
 public:
  // Fills the list with 3000 distinct words, keywords first. The position in the list decides the
  // frequency, so the keywords are the most common words in the output.
  explicit Vocabulary(uint64_t payloadSeed) {
    static const char* const kKeywords[] = {
        "self", "return", "def", "if", "the", "import", "in", "for", "None", "not", "is",
        "value", "name", "from", "class", "const", "int", "data", "and", "of", "to", "else",
        "static", "void", "true", "false", "with", "type", "size", "index", "path", "list"};
    for (const char* k : kKeywords) words_.push_back(k);
    Rng rng(mix(payloadSeed, 0x766f6361ULL));
    // Starts with the keywords so that a made-up word equal to one of them, such as "is" or "to",
    // is dropped and drawn again.
    std::set<std::string> seen(words_.begin(), words_.end());
    while (words_.size() < 3000) {
      std::string w = makeWord(rng, rng.between(1, 4));
      if (rng.chance(0.15)) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (rng.chance(0.2)) w += "_" + makeWord(rng, rng.between(1, 2));
      if (seen.insert(w).second) words_.push_back(w);
    }
    double total = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      // Weight 1 / rank^1.4: the first word weighs 1, the second about 0.38, the tenth about 0.04.
      // The running sums are then divided by the total, so the last one is 1.
      total += 1.0 / std::pow(static_cast<double>(i + 1), 1.4);
      cumulative_.push_back(total);
    }
    for (double& c : cumulative_) c /= total;
  }
  const std::string& pick(Rng& rng) const {
    const double u = rng.unit();
    // Finds the first running sum that is not below u, so a word is hit in proportion to its own
    // share of the sums. The sums must stay in ascending order for this binary search.
    size_t i = static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                   cumulative_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }
  const std::string& at(size_t i) const { return words_[i % words_.size()]; }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// Appends the low bytes of v, least significant first, and drops the rest. A negative number
// converted to uint64_t therefore comes out in two's complement. At most 8 bytes, or the shift
// would exceed the width of v.
void putLe(std::vector<unsigned char>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// ---------------------------------------------------------------- text

void makeText(std::vector<unsigned char>& out, uint64_t size, Rng& rng, const Vocabulary& vocab) {
  static const char* const kSeparators[] = {" ", " ", " ", ".", "(", ", ", " = ", "_", ": ", "\"", "[", "->"};
  // One style is drawn per call, so a whole text file, or a whole text segment of a data file,
  // keeps to it.
  const int style = static_cast<int>(rng.below(3));
  std::string line;
  int indent = 0;
  while (out.size() < size) {
    line.clear();
    if (style == 0) {  // source code
      // The indent carries over from line to line and is redrawn for about three lines in ten,
      // which gives runs of equally indented lines as in blocks of code.
      if (rng.chance(0.3)) indent = static_cast<int>(rng.below(4));
      line.append(static_cast<size_t>(indent) * 4, ' ');
      const uint64_t tokens = rng.between(1, 10);
      for (uint64_t t = 0; t < tokens; ++t) {
        if (t) line += kSeparators[rng.below(sizeof kSeparators / sizeof kSeparators[0])];
        line += vocab.pick(rng);
      }
      if (rng.chance(0.3)) line += "()";
      if (rng.chance(0.15)) line += ":";
      if (rng.chance(0.08)) line += "  # " + vocab.pick(rng) + " " + vocab.pick(rng);
    } else if (style == 1) {  // markup
      const std::string& tag = vocab.pick(rng);
      line.append(rng.below(6) * 2, ' ');
      line += "<" + tag + " " + vocab.pick(rng) + "=\"" + vocab.pick(rng) + "\"";
      if (rng.chance(0.5)) line += " " + vocab.pick(rng) + "=\"" + std::to_string(rng.below(1000)) + "\"";
      line += ">" + vocab.pick(rng) + " " + vocab.pick(rng) + "</" + tag + ">";
    } else {  // prose and documentation
      const uint64_t words = rng.between(4, 16);
      for (uint64_t w = 0; w < words; ++w) {
        if (w) line += ' ';
        line += vocab.pick(rng);
      }
      line += rng.chance(0.7) ? "." : ",";
    }
    line += '\n';
    out.insert(out.end(), line.begin(), line.end());
  }
  // Lines are added whole, so the last one may run past the target and is cut here. A size of 0
  // gives no text.
  out.resize(size);
}

// ---------------------------------------------------------------- code

// One x86-64 instruction of a common form, with the operand bytes real code tends to have.
void emitInstruction(std::vector<unsigned char>& out, Rng& rng, uint64_t functionStart,
                     const std::vector<uint32_t>& importSlots) {
  static const unsigned char kRegPairs[] = {0xC1, 0xC8, 0xD0, 0xD9, 0xC3, 0xF1, 0xE5, 0xEC,
                                            0xC6, 0xF8, 0xCA, 0xD1};
  const auto reg = [&] { return kRegPairs[rng.below(sizeof kRegPairs)]; };
  // A multiple of 8 from 0 to 120, so that it fits a signed byte without turning negative.
  const auto disp8 = [&] { return static_cast<unsigned char>(rng.below(16) * 8); };
  switch (rng.below(16)) {
    // Gives a negative signed byte: disp8() == 0 yields 0xF8, which is -8, and 120 yields 0x80,
    // which is -128.
    case 0: out.insert(out.end(), {0x48, 0x8B, 0x45}); out.push_back(static_cast<unsigned char>(0x100 - disp8() - 8)); break;
    case 1: out.insert(out.end(), {0x48, 0x89, 0x44, 0x24}); out.push_back(disp8()); break;
    case 2: {  // call rel32 to a nearby function
      out.push_back(0xE8);
      // A signed distance from -524288 to 524287; putLe keeps its low four bytes.
      const int64_t rel = static_cast<int64_t>(rng.below(1 << 20)) - (1 << 19);
      putLe(out, static_cast<uint64_t>(rel), 4);
      break;
    }
    case 3: {  // call through an import slot
      out.insert(out.end(), {0xFF, 0x15});
      const uint32_t slot = importSlots[rng.below(importSlots.size())];
      // The distance depends on the current position, so calls through the same slot have
      // different bytes at different places, as in position-relative code. Slot 0x30000 reached
      // when out holds 0x1002 bytes gives 0x2EFFE. importSlots must not be empty, because below(0)
      // would still index element 0.
      putLe(out, slot - static_cast<uint32_t>(out.size()), 4);
      break;
    }
    case 4: out.insert(out.end(), {0x48, 0x8D, 0x0D}); putLe(out, 0x20000 + rng.below(0x8000) * 8 - (out.size() - functionStart), 4); break;
    case 5: out.insert(out.end(), {0x85, 0xC0, 0x74}); out.push_back(static_cast<unsigned char>(rng.between(2, 0x40))); break;
    case 6: out.insert(out.end(), {0x48, 0x83, 0xF8}); out.push_back(static_cast<unsigned char>(rng.below(16))); break;
    case 7: out.insert(out.end(), {0x31, 0xC0}); break;
    // Four constants in five are below 256, so their three upper bytes are zero; the others are
    // random.
    case 8: out.push_back(0xB8); putLe(out, rng.chance(0.8) ? rng.below(256) : rng.next(), 4); break;
    case 9: out.insert(out.end(), {0x48, 0x89}); out.push_back(reg()); break;
    case 10: out.insert(out.end(), {0x48, 0x8B}); out.push_back(reg()); break;
    case 11: out.insert(out.end(), {0xF3, 0x0F, 0x10, 0x45}); out.push_back(disp8()); break;
    case 12: out.insert(out.end(), {0x0F, 0x84}); putLe(out, rng.below(0x400), 4); break;
    case 13: out.insert(out.end(), {0xEB}); out.push_back(static_cast<unsigned char>(rng.between(2, 0x7F))); break;
    case 14: out.insert(out.end(), {0x48, 0x8B, 0x4C, 0x24}); out.push_back(disp8()); break;
    default: out.insert(out.end(), {0x41, 0x89}); out.push_back(reg()); break;
  }
}

void makeCode(std::vector<unsigned char>& out, uint64_t size, Rng& rng, const Vocabulary& vocab) {
  // Header: the DOS stub and PE headers, mostly zeros, then section tables.
  static const char kStub[] = "MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0";
  out.insert(out.end(), kStub, kStub + sizeof kStub - 1);
  // Pads the header with zeros, or shortens it when the file itself is smaller. The same bound
  // after the message keeps a file of less than 0x400 bytes at its planned size, and such a file
  // consists of header only.
  out.resize(std::min<uint64_t>(size, 0x80), 0);
  static const char kMessage[] = "This program cannot be run in DOS mode.\r\r\n$";
  out.insert(out.end(), kMessage, kMessage + sizeof kMessage - 1);
  out.resize(std::min<uint64_t>(size, 0x400), 0);
  // The section ends are offsets in the whole file, header included: 1000000 bytes give 560000,
  // 800000 and 860000. A section whose end is already passed is left out: at 1500 bytes the header
  // reaches 1024 but textEnd is 840, so there are no functions. Sections finish their last item
  // and may overrun their end a little; the next one simply starts later.
  const uint64_t textEnd = size * 56 / 100;
  const uint64_t rdataEnd = size * 80 / 100;
  const uint64_t relocEnd = size * 86 / 100;
  std::vector<uint32_t> importSlots;
  for (int i = 0; i < 120; ++i) importSlots.push_back(0x30000 + static_cast<uint32_t>(i) * 8);
  // The first number of each row is the count of bytes that follow and are copied. The number of
  // rows must match the below(5) that picks one.
  static const unsigned char kPrologues[][8] = {
      {4, 0x55, 0x48, 0x89, 0xE5}, {5, 0x53, 0x48, 0x83, 0xEC, 0x20}, {5, 0x56, 0x57, 0x48, 0x83, 0xEC},
      {6, 0x41, 0x54, 0x55, 0x57, 0x56, 0x53}, {4, 0x48, 0x83, 0xEC, 0x28}};
  while (out.size() < textEnd) {  // functions
    const uint64_t start = out.size();
    const unsigned char* p = kPrologues[rng.below(5)];
    out.insert(out.end(), p + 1, p + 1 + p[0]);
    const uint64_t count = rng.between(3, 60);
    for (uint64_t i = 0; i < count; ++i) emitInstruction(out, rng, start, importSlots);
    // After this ending, the function is padded to a multiple of 16. The header ends at 0x400, so
    // function starts are aligned, and the pointer tables further down step in multiples of 16 to
    // agree with that.
    out.insert(out.end(), {0x48, 0x83, 0xC4, 0x28, 0x5B, 0xC3});
    while (out.size() % 16) out.push_back(0xCC);
  }
  while (out.size() < rdataEnd) {  // read-only data: strings, pointer tables, constants
    switch (rng.below(4)) {
      case 0:
      case 1: {
        const uint64_t words = rng.between(1, 6);
        for (uint64_t w = 0; w < words; ++w) {
          // The words of one string are joined by underscores and the last is followed by a zero
          // byte. Two of the four cases lead here, so strings make up half of the items drawn.
          const std::string& s = vocab.pick(rng);
          out.insert(out.end(), s.begin(), s.end());
          out.push_back(w + 1 < words ? '_' : '\0');
        }
        break;
      }
      case 2: {
        // A table of 4 to 40 ascending addresses. Neighbours differ by 16 to 640, so their upper
        // bytes repeat from entry to entry.
        uint64_t target = 0x180001000ULL + rng.below(0x10000) * 16;
        for (uint64_t i = rng.between(4, 40); i > 0; --i) {
          putLe(out, target, 8);
          target += rng.between(1, 40) * 16;
        }
        break;
      }
      default:
        for (uint64_t i = rng.between(2, 16); i > 0; --i) putLe(out, rng.chance(0.6) ? rng.below(64) : rng.next(), 4);
        break;
    }
  }
  uint32_t page = 0x1000;
  while (out.size() < relocEnd) {  // base relocations: page, block size, sorted offsets
    const uint32_t entries = static_cast<uint32_t>(rng.between(8, 120));
    putLe(out, page, 4);
    // The block size counts its own 8-byte header and two bytes per entry: 8 entries give 24.
    putLe(out, 8 + entries * 2, 4);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      offset += static_cast<uint32_t>(rng.between(1, 60));
      putLe(out, 0xA000 | (offset & 0xFFF), 2);
    }
    page += 0x1000;
  }
  while (out.size() < size) {  // writable data: mostly zero, a few initialised values
    // One step in twenty writes 8 random bytes and the others 64 zeros, so well under one percent
    // of this section is random.
    if (rng.chance(0.05)) putLe(out, rng.next(), 8);
    else out.insert(out.end(), 64, 0);
  }
  out.resize(size);
}

// ---------------------------------------------------------------- data

void makeData(std::vector<unsigned char>& out, uint64_t size, Rng& rng, const Vocabulary& vocab) {
  // Segments of each sort come in fixed proportions, drawn without replacement from rounds of
  // 100, so that small files and small scales keep the mix of the large ones.
  uint64_t round[100];
  // Starting at 100 makes the first pass through the loop shuffle a round.
  size_t next = 100;
  while (out.size() < size) {
    if (next == 100) {
      for (uint64_t i = 0; i < 100; ++i) round[i] = i;
      // A Fisher-Yates shuffle: the numbers 0 to 99 each occur once per round. The thresholds
      // below are thus exact shares of a full round: 4 signal, 18 records, 29 zeros, 39 repeats, 8
      // text and 2 packed.
      for (size_t i = 99; i > 0; --i) std::swap(round[i], round[rng.below(i + 1)]);
      next = 0;
    }
    const uint64_t choice = round[next++];
    // Segments are 4 KiB to 256 KiB long, cut to what is left of the file, so end never lies
    // beyond size.
    const uint64_t segment = std::min<uint64_t>(size - out.size(), rng.between(4096, 1 << 18));
    const uint64_t end = out.size() + segment;
    if (choice < 4) {  // float samples of a slowly varying signal
      double x = rng.normal();
      while (out.size() < end) {
        // Each sample keeps 99.5 percent of the one before plus a little noise, so neighbouring
        // values are close.
        x = x * 0.995 + rng.normal() * 0.05;
        float f = static_cast<float>(x);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        // Clears the low 12 of the 23 fraction bits, so the samples have limited precision and
        // part of each value is zero.
        putLe(out, bits & 0xFFFFF000u, 4);
      }
    } else if (choice < 22) {  // fixed-size records: id, type, flags, value, name
      // A record has 4 + 2 + 2 + 4 + 20 = 32 bytes. The ids rise by 1 to 3, and the name is cut or
      // zero-padded to 20 bytes, so a name of 20 or more letters has no zero after it.
      uint32_t id = static_cast<uint32_t>(rng.below(100000));
      while (out.size() < end) {
        putLe(out, id, 4);
        id += static_cast<uint32_t>(rng.between(1, 3));
        putLe(out, rng.below(8), 2);
        putLe(out, rng.chance(0.9) ? 0 : rng.below(16), 2);
        putLe(out, rng.below(100) * 25, 4);
        const std::string& name = vocab.pick(rng);
        for (size_t i = 0; i < 20; ++i) out.push_back(i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
      }
    } else if (choice < 51) {  // zero-filled space
      out.resize(end, 0);
    } else if (choice < 90 && out.size() > 65536) {  // a repeat of earlier bytes of the file
      // Needs more than 64 KiB of earlier output; before that, the choices 51 to 89 fall through
      // to the text branch. The start lies at least 4097 bytes before the end, and n stops at the
      // old end, so the copy does not read what it has just written.
      const uint64_t from = rng.below(out.size() - 4096);
      const uint64_t n = std::min<uint64_t>(segment, out.size() - from);
      for (uint64_t i = 0; i < n; ++i) out.push_back(out[from + i]);
      // Half of the repeats get one changed byte somewhere in the copy, so the file holds near
      // matches as well as exact ones.
      if (rng.chance(0.5)) out[out.size() - 1 - rng.below(n)] ^= 0x5A;
    } else if (choice < 98) {  // text resources
      makeText(out, end, rng, vocab);
    } else {  // packed bytes (embedded images, compressed blobs)
      while (out.size() < end) putLe(out, rng.next(), 8);
    }
    // Cuts what a record or an 8-byte step wrote past the segment. A repeat may stop short of end;
    // taking the minimum keeps the file from being padded with zeros there, and the outer loop
    // goes on from the real length.
    out.resize(std::min<uint64_t>(out.size(), end));
  }
  out.resize(size);
}

// ---------------------------------------------------------------- tree

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives a name of minLength to maxLength units, provided minLength is not the larger. Syllables
// are added only until the minimum is reached, so names stay near it. Equal limits give an exact
// length, which the 79-unit name in planPayload uses.
std::string makeName(Rng& rng, size_t minLength, size_t maxLength) {
  std::string name;
  while (name.size() < minLength) {
    name += kSyllables[rng.below(kSyllableCount)];
    if (name.size() >= minLength && rng.chance(0.4)) break;
    if (rng.chance(0.15)) name += rng.chance(0.5) ? "_" : "-";
  }
  if (name.size() > maxLength) name.resize(maxLength);
  while (!name.empty() && (name.back() == '_' || name.back() == '-')) name.pop_back();
  // Stripping a trailing separator can leave the name too short: with a minimum of 3, "ka-" ends
  // the loop, shrinks to "ka" and becomes "kax".
  if (name.size() < minLength) name.append(minLength - name.size(), 'x');
  if (rng.chance(0.2)) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Repeated entries raise the odds: ".dll" comes up in two of five code files. The numbers passed
// to below() must match the lengths of the arrays.
const char* extensionFor(Kind kind, Rng& rng) {
  static const char* const kCode[] = {".dll", ".dll", ".pyd", ".exe", ".so"};
  static const char* const kText[] = {".py", ".py", ".txt", ".json", ".xml", ".qml", ".html", ".cfg", ".js", ".pem"};
  static const char* const kData[] = {".dat", ".bin", ".db", ".npy", ".res", ".pak"};
  static const char* const kPacked[] = {".png", ".zip", ".jpg", ".gz", ".ico", ".woff2"};
  switch (kind) {
    case Kind::Code: return kCode[rng.below(5)];
    case Kind::Text: return kText[rng.below(10)];
    case Kind::Data: return kData[rng.below(6)];
    default: return kPacked[rng.below(6)];
  }
}

// Half of the sizes fall below the median and a few are very large: with 31000 and 1.5, a draw one
// deviation above the middle gives about 139000. The added 1 keeps a drawn size from being 0;
// empty files are planned explicitly.
uint64_t lognormalSize(Rng& rng, double median, double sigma) {
  return static_cast<uint64_t>(median * std::exp(sigma * rng.normal())) + 1;
}


// ---------------------------------------------------------------- small-file shapes

// Directory names that library and plug-in trees are full of; the rest are made up.
const char* const kCommonDirectories[] = {
    "tests", "data", "__pycache__", "utils", "core", "plugins", "locale", "resources", "templates",
    "static", "_vendor", "internal", "io", "config", "fonts", "images", "lib", "include", "docs",
    "examples", "translations", "styles", "icons", "LC_MESSAGES", "backends", "compat", "api",
    "parsers", "codecs", "platforms", "testing", "fixtures", "schemas", "_impl", "extensions"};
constexpr size_t kCommonDirectoryCount = sizeof kCommonDirectories / sizeof kCommonDirectories[0];

// Directories per level (1 to 8), in thousandths of all: a few top-level packages, most
// modules three to six levels down.
const int kSmallLevelShare[kSmallMaxDepth] = {8, 50, 140, 220, 230, 170, 110, 72};

std::string smallWord(Rng& rng, size_t maxLength) {
  std::string w = lower(makeName(rng, 3, std::min<size_t>(maxLength, 10)));
  // The second part needs room for the underscore and at least three letters, hence the 4; its own
  // limit then keeps the whole word within maxLength.
  if (rng.chance(0.2) && w.size() + 4 <= maxLength) w += "_" + lower(makeName(rng, 3, std::min<size_t>(maxLength - w.size() - 1, 8)));
  while (!w.empty() && (w.back() == '_' || w.back() == '-')) w.pop_back();
  return w;
}

// A file of a small-file tree: its kind, extension and size. Sizes are log-normal around a
// few KiB (half the files below 3 KiB, a tail to kSmallLargest).
struct SmallFileDraft {
  Kind kind;
  std::string suffix;  // extension, with the dot
  uint64_t size;
};

SmallFileDraft draftSmallFile(Rng& rng) {
  static const char* const kText[] = {".py", ".py", ".py", ".py", ".pyi", ".txt", ".json", ".xml",
                                      ".html", ".cfg", ".js", ".qml", ".css", ".md", ".toml"};
  static const char* const kCode[] = {".cpython-311.pyc", ".cpython-311.pyc", ".cpython-311.pyc",
                                      ".pyc", ".pyd", ".dll", ".so"};
  static const char* const kData[] = {".dat", ".npy", ".bin", ".mo", ".db", ".pak", ".qm"};
  static const char* const kPacked[] = {".png", ".gz", ".ico", ".woff2", ".zip", ".jpg"};
  SmallFileDraft d;
  // Shares in percent: 56 text, 26 code, 11 data and 7 packed. Text keeps the median and sigma set
  // below.
  const uint64_t r = rng.below(100);
  double median = 3000, sigma = 0.9;
  if (r < 56) {
    d.kind = Kind::Text;
    d.suffix = kText[rng.below(sizeof kText / sizeof kText[0])];
  } else if (r < 82) {
    d.kind = Kind::Code;
    d.suffix = kCode[rng.below(sizeof kCode / sizeof kCode[0])];
    median = 3500;
  } else if (r < 93) {
    d.kind = Kind::Data;
    d.suffix = kData[rng.below(sizeof kData / sizeof kData[0])];
    median = 2500;
    sigma = 1.1;
  } else {
    d.kind = Kind::Packed;
    d.suffix = kPacked[rng.below(sizeof kPacked / sizeof kPacked[0])];
    median = 2000;
    sigma = 1.0;
  }
  d.size = std::min<uint64_t>(lognormalSize(rng, median, sigma), kSmallLargest);
  return d;
}

bool planSmallFiles(const Options& options, const SmallShape& shape, Plan* plan, std::string* error) {
  if (options.scalePercent != 100.0) {
    *error = "the small-file shapes have no scale: leave it at 100";
    return false;
  }
  *plan = Plan{};
  // The file count is part of the seed, so the two small shapes get unrelated trees from the same
  // payload seed.
  Rng rng(mix(options.seed, 0x736d616c6cULL + static_cast<uint64_t>(shape.files)));

  // Directories, level by level, each below a directory of the level above; the parents are
  // drawn with a lean to the first ones, so that some packages are large and many small.
  int perLevel[kSmallMaxDepth];
  int assigned = 0;
  for (int depth = 0; depth < kSmallMaxDepth; ++depth) {
    // Rounding could make the shares miss the total, so the last level takes whatever remains. The
    // others get at least one directory, because the level below needs a parent to choose from.
    perLevel[depth] = depth + 1 < kSmallMaxDepth
                          ? std::max(1, static_cast<int>(std::lround(shape.directories * kSmallLevelShare[depth] / 1000.0)))
                          : shape.directories - assigned;
    assigned += perLevel[depth];
  }
  std::vector<std::vector<size_t>> levels(kSmallMaxDepth);
  std::vector<std::set<std::string>> taken(1);  // lower-case names used in each directory
  std::vector<std::string> dirPath(1);          // index 0: the root, ""
  for (int depth = 0; depth < kSmallMaxDepth; ++depth) {
    for (int i = 0; i < perLevel[depth]; ++i) {
      size_t parent = 0;
      if (depth > 0) {
        const std::vector<size_t>& above = levels[depth - 1];
        // The smaller of two draws favours low positions: among 8 parents, the first is chosen
        // with odds 15/64 and the last with 1/64.
        parent = above[std::min(rng.below(above.size()), rng.below(above.size()))];
      }
      std::string name;
      do {
        name = rng.chance(0.3) ? kCommonDirectories[rng.below(kCommonDirectoryCount)] : smallWord(rng, 12);
      } while (!taken[parent].insert(lower(name)).second);
      // dirPath and taken grow together and share an index. plan->directories leaves out the root,
      // so its positions are one lower. Parents are listed before their children, which
      // writePayload relies on.
      dirPath.push_back(dirPath[parent].empty() ? name : dirPath[parent] + "/" + name);
      taken.emplace_back();
      levels[depth].push_back(dirPath.size() - 1);
      plan->directories.push_back(dirPath.back());
    }
  }

  // Files: the entry DLL first, at the root; then one in every directory (a package marker
  // where the tree is a package), then the rest spread over the directories by weight.
  std::vector<size_t> fileDir;
  fileDir.push_back(0);
  // File i sits in directory i for these first files; the package marker test further down depends
  // on that order. shape.files must exceed the number of directories, or the plan gets more files
  // than asked for.
  for (size_t d = 1; d < dirPath.size(); ++d) fileDir.push_back(d);
  std::vector<double> cumulative;
  double total = 0;
  for (size_t d = 0; d < dirPath.size(); ++d) {
    // Weights run from 0.01 to 1.21, so some directories fill up far more than others; the root
    // has a fixed, modest 0.3.
    total += d == 0 ? 0.3 : std::pow(rng.unit() + 0.1, 2.0);
    cumulative.push_back(total);
  }
  while (fileDir.size() < static_cast<size_t>(shape.files)) {
    const double u = rng.unit() * total;
    fileDir.push_back(std::min(static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) -
                                                   cumulative.begin()),
                               dirPath.size() - 1));
  }

  for (size_t i = 0; i < fileDir.size(); ++i) {
    const size_t d = fileDir[i];
    const std::string& dir = dirPath[d];
    PlannedFile file;
    file.contentSeed = rng.next();
    std::string name;
    if (i == 0) {
      file.kind = Kind::Entry;
      file.size = options.entrySize;
      name = kEntryName;
      // Only the first file of a directory below the root can be a marker. The name is entered in
      // taken last, after the draw has succeeded, so a rejected draw does not reserve it.
      taken[0].insert(lower(name));
    } else if (i <= plan->directories.size() && rng.chance(0.6) && taken[d].insert("__init__.py").second) {
      file.kind = Kind::Text;  // a package marker: often empty, else a few imports
      file.size = rng.chance(0.5) ? 0 : lognormalSize(rng, 150, 1.0);
      name = "__init__.py";
    } else {
      const SmallFileDraft draft = draftSmallFile(rng);
      file.kind = draft.kind;
      file.size = draft.size;
      // What the path limit leaves for the base name, of which 5 units are held back for "test_".
      // The subtraction is unsigned: if kSmallMaxNameUnits were smaller than the directory path
      // and suffix, room would wrap to a huge number and the limit would be lost.
      const size_t room = kSmallMaxNameUnits - (dir.empty() ? 0 : dir.size() + 1) - draft.suffix.size();
      do {
        name = (rng.chance(0.1) ? "test_" : "") + smallWord(rng, std::min<size_t>(room - 5, 20)) + draft.suffix;
      } while (!taken[d].insert(lower(name)).second);
    }
    file.name = dir.empty() ? name : dir + "/" + name;
    plan->files.push_back(file);
  }
  return true;
}

}  // namespace

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::Small6k: return "small-6k";
    case Shape::Small24k: return "small-24k";
    default: return "standard";
  }
}

// Compares with shapeName, so the names are kept in one place. A new shape must be added to this
// list as well as to that switch. On an unknown name *shape is left as it was.
bool parseShape(const std::string& name, Shape* shape) {
  for (Shape s : {Shape::Standard, Shape::Small6k, Shape::Small24k}) {
    if (name == shapeName(s)) {
      *shape = s;
      return true;
    }
  }
  return false;
}

bool planPayload(const Options& options, Plan* plan, std::string* error) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. *plan is untouched on this error.
  if (!(options.scalePercent > 0.0 && options.scalePercent <= 100.0)) {
    *error = "the scale must be a percentage above 0 and at most 100";
    return false;
  }
  if (options.shape == Shape::Small6k) return planSmallFiles(options, kSmall6k, plan, error);
  if (options.shape == Shape::Small24k) return planSmallFiles(options, kSmall24k, plan, error);
  *plan = Plan{};
  Rng rng(mix(options.seed, 0x74726565ULL));

  // Directories: so many per level, each below a random directory of the level above.
  static const int kPerLevel[kMaxDepth] = {6, 24, 38, 31, 12};
  static const size_t kNameLength[kMaxDepth][2] = {{3, 12}, {3, 10}, {3, 8}, {3, 8}, {3, 8}};
  std::vector<std::vector<size_t>> levels(kMaxDepth);
  std::vector<std::set<std::string>> taken(1);  // lower-case names used in each directory
  std::vector<std::string> dirPath(1);          // index 0: the root, ""
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    for (int i = 0; i < kPerLevel[depth]; ++i) {
      const size_t parent = depth == 0 ? 0 : levels[depth - 1][rng.below(levels[depth - 1].size())];
      std::string name;
      do {
        name = makeName(rng, kNameLength[depth][0], kNameLength[depth][1]);
      } while (!taken[parent].insert(lower(name)).second);
      dirPath.push_back(dirPath[parent].empty() ? name : dirPath[parent] + "/" + name);
      taken.emplace_back();
      levels[depth].push_back(dirPath.size() - 1);
      plan->directories.push_back(dirPath.back());
    }
  }

  // Files: the entry DLL first, at the root; the largest data file and the big libraries;
  // then the rest, one at least in every directory.
  const uint64_t fullRest = kFullSize - kLargestFullSize;
  static const uint64_t kBigCode[] = {9000000, 6000000, 4500000, 3500000, 2800000, 2200000, 1800000, 1200000};
  struct Draft {
    size_t dir;
    Kind kind;
    double size;
    bool fixed;  // not normalised against the budget
  };
  std::vector<Draft> drafts;
  // The order counts: the entry, the largest data file and the eight big libraries take places 0
  // to 9, and the copy step at the end skips exactly those ten.
  drafts.push_back({0, Kind::Entry, 0, true});
  drafts.push_back({levels[1][rng.below(levels[1].size())], Kind::Data, static_cast<double>(kLargestFullSize), true});
  uint64_t bigCodeTotal = 0;
  for (uint64_t s : kBigCode) {
    drafts.push_back({rng.chance(0.5) ? 0 : levels[0][rng.below(levels[0].size())], Kind::Code, static_cast<double>(s), true});
    bigCodeTotal += s;
  }
  std::vector<double> weight(dirPath.size());
  // Cubing spreads the weights from nearly 0 to about 1.06, so a few directories receive most of
  // the files.
  for (double& w : weight) w = std::pow(rng.unit() + 0.02, 3.0);
  double weightSum = 0;
  for (double w : weight) weightSum += w;
  const auto pickKind = [&rng] {
    const uint64_t r = rng.below(100);
    return r < 58 ? Kind::Text : r < 74 ? Kind::Code : r < 90 ? Kind::Data : Kind::Packed;
  };
  const auto draftSize = [&rng](Kind kind) {
    switch (kind) {
      case Kind::Code: return static_cast<double>(lognormalSize(rng, 31000, 1.5));
      case Kind::Text: return static_cast<double>(lognormalSize(rng, 24000, 1.4));
      case Kind::Data: return static_cast<double>(lognormalSize(rng, 19000, 1.7));
      default: return static_cast<double>(lognormalSize(rng, 13000, 1.3));
    }
  };
  for (size_t d = 1; d < dirPath.size(); ++d) {
    const Kind kind = pickKind();
    drafts.push_back({d, kind, draftSize(kind), false});
  }
  while (drafts.size() < static_cast<size_t>(kFileCount)) {
    // Walks along the weights, subtracting each from u until the remainder falls inside one. The
    // walk stops at the last directory even if rounding leaves something over.
    double u = rng.unit() * weightSum;
    size_t d = 0;
    while (d + 1 < weight.size() && u >= weight[d]) u -= weight[d++];
    const Kind kind = pickKind();
    // By now there are 121 drafts, so the first empty file is number 167, then 327 and so on. It
    // is marked fixed, since it has no size to fit to the budget.
    const bool empty = drafts.size() % 160 == 7;  // the odd empty file (package markers)
    drafts.push_back({d, empty ? Kind::Text : kind, empty ? 0.0 : draftSize(kind), empty});
  }
  double variable = 0;
  for (const Draft& f : drafts) variable += f.fixed ? 0 : f.size;
  // Stretches or shrinks the drawn sizes so that together they fill what the fixed files leave. If
  // 100 MB are left and the draws add up to 125 MB, fit is 0.8. Sizes are rounded one by one and
  // copies later take the size of their source, so the final total is close to the budget, not
  // exact.
  const double fit = static_cast<double>(fullRest - bigCodeTotal) / variable;
  const double scale = options.scalePercent / 100.0;

  // Names, unique in their directory whatever the case, the relative path at most 79 units.
  for (size_t i = 0; i < drafts.size(); ++i) {
    const Draft& f = drafts[i];
    PlannedFile file;
    file.kind = f.kind;
    file.contentSeed = rng.next();
    const std::string& dir = dirPath[f.dir];
    std::string name;
    if (f.kind == Kind::Entry) {
      name = kEntryName;
      taken[0].insert(lower(name));
    } else {
      const std::string ext = extensionFor(f.kind, rng);
      const size_t room = kMaxNameUnits - (dir.empty() ? 0 : dir.size() + 1) - ext.size();
      do {
        name = makeName(rng, 3, std::min<size_t>(room, 20)) + ext;
      } while (!taken[f.dir].insert(lower(name)).second);
    }
    file.name = dir.empty() ? name : dir + "/" + name;
    const double full = f.fixed ? f.size : f.size * fit;
    // The entry DLL keeps the size from the options; scaling applies to the other files, the big
    // fixed ones included.
    file.size = f.kind == Kind::Entry ? options.entrySize : static_cast<uint64_t>(std::llround(full * scale));
    plan->files.push_back(file);
  }

  // One name of exactly 79 units, in the deepest level.
  for (PlannedFile& file : plan->files) {
    const size_t slash = file.name.rfind('/');
    // A file in a directory of the deepest level has exactly kMaxDepth slashes in its path.
    if (file.kind == Kind::Entry || std::count(file.name.begin(), file.name.end(), '/') != kMaxDepth) continue;
    const size_t dot = file.name.rfind('.');
    const std::string dir = file.name.substr(0, slash);
    const std::string ext = file.name.substr(dot);
    const size_t dirIndex = static_cast<size_t>(std::find(dirPath.begin(), dirPath.end(), dir) - dirPath.begin());
    std::string base = file.name.substr(slash + 1, dot - slash - 1);
    const size_t want = kMaxNameUnits - file.name.size();
    if (want == 0) break;
    // The underscore makes this one unit too long, and the resize takes it off again. For a path
    // of 40 units want is 39: 1 + 39 units are added and one is cut, which gives 79.
    std::string longer = base + "_" + makeName(rng, want, want);
    longer.resize(base.size() + want);
    // If the longer name is taken, the next deep file is tried instead.
    if (!taken[dirIndex].insert(lower(longer + ext)).second) continue;
    file.name = dir + "/" + longer + ext;
    break;
  }

  // A few libraries and scripts shipped twice, in another directory.
  for (int copies = 0, tries = 0; copies < 24 && tries < 10000; ++tries) {
    // Pairs are drawn at random and most may be unsuitable, so the number of tries is bounded and
    // fewer than 24 copies can result. The source must come before the target, because
    // writePayload has a file's bytes to hand only after writing it.
    const size_t source = 10 + rng.below(plan->files.size() - 10);
    const size_t target = 10 + rng.below(plan->files.size() - 10);
    PlannedFile& t = plan->files[target];
    const PlannedFile& s = plan->files[source];
    if (source >= target || s.copyOf >= 0 || t.copyOf >= 0 || s.kind != t.kind || s.size == 0 ||
        t.size == 0 || (s.kind != Kind::Code && s.kind != Kind::Text)) {
      continue;
    }
    t.copyOf = static_cast<int>(source);
    t.size = s.size;
    ++copies;
  }
  return true;
}

// The bytes follow from the kind, size and content seed of the file and from the payload seed, not
// from its name or the files before it. copyOf is ignored here: for a copy, the caller must use
// the bytes of its source.
std::vector<unsigned char> makeContent(const PlannedFile& file, uint64_t payloadSeed) {
  // Building the vocabulary is costly, so each thread keeps its own and rebuilds it only when the
  // payload seed changes. Being thread-local, it needs no lock.
  static thread_local uint64_t vocabularySeed = 0;
  static thread_local Vocabulary* vocabulary = nullptr;
  if (!vocabulary || vocabularySeed != payloadSeed) {
    delete vocabulary;
    vocabulary = new Vocabulary(payloadSeed);
    vocabularySeed = payloadSeed;
  }
  std::vector<unsigned char> out;
  // The spare 64 bytes spare most files a reallocation when a generator runs slightly past the
  // target before cutting back.
  out.reserve(file.size + 64);
  Rng rng(mix(payloadSeed, file.contentSeed));
  switch (file.kind) {
    case Kind::Code: makeCode(out, file.size, rng, *vocabulary); break;
    case Kind::Text: makeText(out, file.size, rng, *vocabulary); break;
    case Kind::Data: makeData(out, file.size, rng, *vocabulary); break;
    default:
      while (out.size() < file.size) putLe(out, rng.next(), 8);
      out.resize(file.size);
      break;
  }
  return out;
}

// Refuses a root that exists, so the tree holds nothing but the plan. After a later failure the
// part already written stays on disk, and the caller must remove it before trying again.
bool writePayload(const Plan& plan, uint64_t payloadSeed, const std::string& root,
                  const std::string& entryDll, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(root, ec)) {
    *error = "the output directory " + root + " exists already";
    return false;
  }
  if (!fs::create_directories(root, ec)) {
    *error = "cannot make " + root + ": " + ec.message();
    return false;
  }
  for (const std::string& dir : plan.directories) {
    // Makes a single level, so a parent has to come before its children in plan.directories, as
    // both planners arrange.
    if (!fs::create_directory(fs::path(root) / dir, ec)) {
      *error = "cannot make " + dir + ": " + ec.message();
      return false;
    }
  }
  std::vector<std::vector<unsigned char>> kept(plan.files.size());  // sources of copies
  // Marks the files that serve as a source, so that only their bytes are held in memory and not
  // the whole payload.
  std::vector<bool> needed(plan.files.size());
  for (const PlannedFile& f : plan.files) {
    if (f.copyOf >= 0) needed[static_cast<size_t>(f.copyOf)] = true;
  }
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& f = plan.files[i];
    const fs::path path = fs::path(root) / f.name;
    if (f.kind == Kind::Entry) {
      // The DLL is copied as it is, so its size on disk matches the plan only if options.entrySize
      // was the real size of entryDll.
      if (!fs::copy_file(entryDll, path, ec)) {
        *error = "cannot copy the entry DLL " + entryDll + ": " + ec.message();
        return false;
      }
      continue;
    }
    // The kept bytes are copied, not moved out, since several files may share one source.
    std::vector<unsigned char> bytes =
        f.copyOf >= 0 ? kept[static_cast<size_t>(f.copyOf)] : makeContent(f, payloadSeed);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out write errors still hidden in the buffer; a file that
    // could not be opened fails here too.
    if (!out.flush()) {
      *error = "cannot write " + path.string();
      return false;
    }
    // Moved only after the write, which still needs the bytes.
    if (needed[i]) kept[i] = std::move(bytes);
  }
  return true;
}

}  // namespace benchpayload
