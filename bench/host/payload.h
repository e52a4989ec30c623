#pragma once
// The benchmark payload: a deterministic tree of files made from a seed, in one of three
// shapes. The standard shape is like the deliverables' payloads (1918 files in 111
// directories up to five levels deep, ASCII names of at most 79 units, about 300 MB that
// compress about 5:1, the largest file well above 100 MB). The small-file shapes are like an
// interpreter's library tree or a framework's plug-in tree: thousands of directories up to
// eight deep, about eight files in each, most of a few KiB. In every shape the first file is
// the application DLL, copied in from a real build.
#include <cstdint>
#include <string>
#include <vector>

namespace benchpayload {

constexpr int kFileCount = 1918;             // the entry DLL included
constexpr int kDirectoryCount = 111;         // below the payload's root
constexpr int kMaxDepth = 5;                 // directory levels below the root
constexpr size_t kMaxNameUnits = 79;         // relative path, '\' separated
constexpr uint64_t kFullSize = 300000000;    // bytes at 100 %, the entry DLL aside
constexpr uint64_t kLargestFullSize = 132000000;
constexpr const char* kEntryName = "bench_app.dll";

enum class Shape {
  Standard,  // the deliverables' shape, scaled by Options::scalePercent
  Small6k,   // about 6,000 small files in about 750 directories
  Small24k,  // about 24,000 small files in about 3,000 directories
};

// The small-file shapes: exact counts (the entry DLL among the files), the deepest directory
// level, the longest relative path, and the largest file. They have no scale.
struct SmallShape {
  int files;
  int directories;
};
constexpr SmallShape kSmall6k{6000, 750};
constexpr SmallShape kSmall24k{24000, 3000};
constexpr int kSmallMaxDepth = 8;
constexpr size_t kSmallMaxNameUnits = 160;
constexpr uint64_t kSmallLargest = 64 * 1024;

// "standard", "small-6k", "small-24k": the names the generator and the driver take.
const char* shapeName(Shape shape);
bool parseShape(const std::string& name, Shape* shape);

// What a file's bytes look like.
enum class Kind {
  Code,    // machine code with the tables around it, as in DLLs and executables
  Text,    // source, markup and configuration text
  Data,    // numeric tables, records, zero runs, repeats and some packed bytes
  Packed,  // already compressed (images, archives): does not compress
  Entry,   // the application DLL, copied
};

struct PlannedFile {
  std::string name;        // relative, '/' separated
  uint64_t size = 0;
  Kind kind = Kind::Text;
  uint64_t contentSeed = 0;
  int copyOf = -1;         // >= 0: same bytes as that earlier file (a library shipped twice)
};

struct Plan {
  std::vector<std::string> directories;  // relative, parents before children
  std::vector<PlannedFile> files;        // files[0] is the entry DLL
};

struct Options {
  Shape shape = Shape::Standard;
  uint64_t seed = 1;
  double scalePercent = 100.0;  // (0, 100]: every size but the entry DLL's is scaled; the
                                // small-file shapes take 100 only
  uint64_t entrySize = 0;       // the entry DLL's size, kept as it is
};

// False, with `error` set, for a scale outside (0, 100], or other than 100 for a small-file
// shape. The standard shape's plan for a seed and scale never changes.
bool planPayload(const Options& options, Plan* plan, std::string* error);

// The bytes of a planned file that is not a copy and not the entry DLL; deterministic in
// (kind, size, contentSeed, payload seed).
std::vector<unsigned char> makeContent(const PlannedFile& file, uint64_t payloadSeed);

// Writes the plan below `root` (which must not exist yet), the entry DLL copied from
// `entryDll`. False, with `error` set, when something cannot be read or written.
bool writePayload(const Plan& plan, uint64_t payloadSeed, const std::string& root,
                  const std::string& entryDll, std::string* error);

}  // namespace benchpayload
