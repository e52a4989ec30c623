// The benchmark payload's shape, determinism and compressibility.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "bench/host/payload.h"

namespace bp = benchpayload;
namespace fs = std::filesystem;

namespace {

// A refused plan is recorded as a failure but does not stop the caller: ASSERT_ works only in
// functions returning void, so this one uses EXPECT_ and still returns the plan.
bp::Plan planOrDie(double scale, uint64_t seed = 1, uint64_t entrySize = 12345,
                   bp::Shape shape = bp::Shape::Standard) {
  bp::Options o;
  o.shape = shape;
  o.scalePercent = scale;
  o.seed = seed;
  o.entrySize = entrySize;
  bp::Plan plan;
  std::string error;
  EXPECT_TRUE(bp::planPayload(o, &plan, &error)) << error;
  return plan;
}

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, so a negative char must be cast
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Counts separators, not levels: "a/b/c" gives 2. Callers that want the level of a directory add
// 1, which makes a top-level directory level 1.
size_t depthOf(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

bool samePlan(const bp::Plan& x, const bp::Plan& y) {
  // The counts are compared first, so the loop can index y by x's positions without running past
  // its end.
  if (x.directories != y.directories || x.files.size() != y.files.size()) return false;
  for (size_t i = 0; i < x.files.size(); ++i) {
    if (x.files[i].name != y.files[i].name || x.files[i].size != y.files[i].size ||
        x.files[i].kind != y.files[i].kind || x.files[i].contentSeed != y.files[i].contentSeed ||
        x.files[i].copyOf != y.files[i].copyOf) {
      return false;
    }
  }
  return true;
}

// FNV-1a over everything a plan decides, and the bytes of one file's content.
uint64_t fingerprint(const bp::Plan& plan) {
  uint64_t h = 1469598103934665603ULL;
  const auto add = [&h](const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      h ^= bytes[i];
      h *= 1099511628211ULL;
    }
  };
  // The extra byte is the string's terminating zero. It keeps names apart in the hash: without it
  // "ab", "c" and "a", "bc" would feed the same bytes.
  for (const std::string& d : plan.directories) add(d.c_str(), d.size() + 1);
  for (const bp::PlannedFile& f : plan.files) {
    add(f.name.c_str(), f.name.size() + 1);
    // Numbers are hashed as they lie in memory, so a fingerprint also depends on the machine's
    // byte order.
    add(&f.size, 8);
    add(&f.contentSeed, 8);
    const int kind = static_cast<int>(f.kind);
    add(&kind, 4);
    add(&f.copyOf, 4);
  }
  // One file's content is hashed at a fixed 100000 bytes, whatever the scale, so a change in the
  // content generator shows up without making the whole payload.
  bp::PlannedFile sample = plan.files[5];
  sample.size = 100000;
  const std::vector<unsigned char> bytes = bp::makeContent(sample, 1);
  add(bytes.data(), bytes.size());
  return h;
}

// A path component Windows takes as it is: no reserved characters or device names, no
// trailing dot or space.
bool windowsSafeComponent(const std::string& c) {
  // The empty check must stay first, because back() on an empty string is undefined.
  if (c.empty() || c.back() == '.' || c.back() == ' ') return false;
  for (char ch : c) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) return false;
  }
  // Windows reserves device names whatever extension follows, so just the part before the first
  // dot is looked up: "NUL.txt" becomes "nul" and is refused, while "console.py" becomes "console"
  // and passes. Without a dot, find returns npos and substr takes the whole component.
  const std::string base = lower(c.substr(0, c.find('.')));
  static const std::set<std::string> kDevices = {"con", "prn", "aux", "nul", "com1", "com2", "com3", "com4",
                                                 "lpt1", "lpt2", "lpt3", "lpt4"};
  return !kDevices.count(base);
}

// Gives original size over compressed size, so a higher number means better compression. A window
// log of 27 is 128 MiB, which together with long-distance matching lets repeats far apart in the
// input be found.
double zstdRatio(const std::vector<unsigned char>& bytes) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  // compressBound is the worst-case output size, so incompressible input cannot fail for lack of
  // room.
  std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  return static_cast<double>(bytes.size()) / static_cast<double>(n);
}

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array rather than
    // a pointer to a literal.
    char name[] = "/tmp/bench_payload_XXXXXX";
    path = mkdtemp(name);
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

class PayloadShape : public ::testing::TestWithParam<double> {};

TEST_P(PayloadShape, CountsDepthAndNamesHoldAtEveryScale) {
  const bp::Plan plan = planOrDie(GetParam());
  ASSERT_EQ(plan.files.size(), static_cast<size_t>(bp::kFileCount));
  ASSERT_EQ(plan.directories.size(), static_cast<size_t>(bp::kDirectoryCount));
  EXPECT_EQ(plan.files[0].name, bp::kEntryName);
  EXPECT_EQ(plan.files[0].kind, bp::Kind::Entry);
  EXPECT_EQ(plan.files[0].size, 12345u) << "the entry DLL keeps its size at every scale";

  // The set is filled before the loop, so this test proves that every parent is present but not
  // that it comes first; the small-file test checks the order.
  std::set<std::string> dirs(plan.directories.begin(), plan.directories.end());
  size_t deepest = 0;
  for (const std::string& d : plan.directories) {
    deepest = std::max(deepest, depthOf(d) + 1);
    const size_t slash = d.rfind('/');
    if (slash != std::string::npos) EXPECT_TRUE(dirs.count(d.substr(0, slash))) << d << ": parent missing";
  }
  EXPECT_EQ(deepest, static_cast<size_t>(bp::kMaxDepth));

  std::set<std::string> namesLower;
  std::set<std::string> dirsWithFiles;
  size_t longest = 0;
  for (const bp::PlannedFile& f : plan.files) {
    longest = std::max(longest, f.name.size());
    EXPECT_LE(f.name.size(), bp::kMaxNameUnits) << f.name;
    for (char c : f.name) EXPECT_TRUE(c > 0x20 && c < 0x7f) << f.name;
    // Names that differ only in case, such as "A.txt" and "a.txt", would be the same file on
    // Windows.
    EXPECT_TRUE(namesLower.insert(lower(f.name)).second) << "clashes, whatever the case: " << f.name;
    EXPECT_FALSE(dirs.count(f.name)) << f.name << " is also a directory";
    const size_t slash = f.name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_TRUE(dirs.count(f.name.substr(0, slash))) << f.name;
      // Only the direct parent is recorded, so a directory holding nothing but subdirectories
      // would make the final count fall short. Files in the root are not counted here.
      dirsWithFiles.insert(f.name.substr(0, slash));
    }
  }
  EXPECT_EQ(longest, bp::kMaxNameUnits) << "one name uses the whole 79 units";
  EXPECT_EQ(dirsWithFiles.size(), dirs.size()) << "every directory holds a file of its own";
}

TEST_P(PayloadShape, SizesFollowTheScale) {
  const double scale = GetParam();
  const bp::Plan plan = planOrDie(scale);
  uint64_t total = 0, largest = 0;
  size_t empty = 0, copies = 0;
  // Starts at 1 because kFullSize leaves out the entry DLL, whose size does not follow the scale.
  for (size_t i = 1; i < plan.files.size(); ++i) {
    const bp::PlannedFile& f = plan.files[i];
    total += f.size;
    largest = std::max(largest, f.size);
    empty += f.size == 0;
    if (f.copyOf >= 0) {
      ++copies;
      // A copy may only point backwards. That lets one pass over the files find the source's bytes
      // already made.
      ASSERT_LT(static_cast<size_t>(f.copyOf), i);
      EXPECT_EQ(f.size, plan.files[static_cast<size_t>(f.copyOf)].size);
    }
  }
  const double want = static_cast<double>(bp::kFullSize) * scale / 100.0;
  // At scale 10 the total must be 30,000,000 bytes give or take 600,000, while the largest file
  // must be 13,200,000 within 2 bytes.
  EXPECT_NEAR(static_cast<double>(total), want, want * 0.02);
  EXPECT_NEAR(static_cast<double>(largest), bp::kLargestFullSize * scale / 100.0, 2.0);
  EXPECT_GT(empty, 0u);
  EXPECT_GT(copies, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scales, PayloadShape, ::testing::Values(0.5, 10.0, 100.0));

TEST(PayloadPlan, TheLargestFileIsWellAboveOneHundredMegabytesAtFullScale) {
  const bp::Plan plan = planOrDie(100.0);
  uint64_t largest = 0;
  for (const auto& f : plan.files) largest = std::max(largest, f.size);
  // The bound is a fixed number on purpose of the check: lowering kLargestFullSize would still
  // satisfy SizesFollowTheScale, but would fail here.
  EXPECT_GT(largest, 120000000u);
}

TEST(PayloadPlan, ScalesOutsideTheRangeAreRefused) {
  // 0.0 is the excluded lower end of the range, and 100.5 lies just above the included upper end.
  for (double scale : {0.0, -5.0, 100.5, 1000.0}) {
    bp::Options o;
    o.scalePercent = scale;
    bp::Plan plan;
    std::string error;
    EXPECT_FALSE(bp::planPayload(o, &plan, &error)) << scale;
    EXPECT_NE(error.find("scale"), std::string::npos) << error;
  }
}

TEST(PayloadPlan, TheSeedDecidesEverything) {
  const bp::Plan a = planOrDie(10.0, 7), b = planOrDie(10.0, 7), c = planOrDie(10.0, 8);
  EXPECT_TRUE(samePlan(a, b));
  EXPECT_FALSE(samePlan(a, c));
}

// Recorded results and --reuse rest on the standard payload staying byte for byte what it
// was for a seed and scale: these are the fingerprints of the plan before the small-file
// shapes came in beside it.
TEST(PayloadPlan, TheStandardShapeIsUnchanged) {
  // The hash covers files[0] as well, so planOrDie's default seed and entry size are part of these
  // values: changing either default breaks them.
  EXPECT_EQ(fingerprint(planOrDie(100.0)), 0x6bf6ffd4488c282fULL);
  EXPECT_EQ(fingerprint(planOrDie(10.0)), 0x8e5f2af0016c6890ULL);
}

TEST(PayloadPlan, ShapeNamesRoundTripAndUnknownOnesAreRefused) {
  for (bp::Shape shape : {bp::Shape::Standard, bp::Shape::Small6k, bp::Shape::Small24k}) {
    bp::Shape parsed = bp::Shape::Standard;
    ASSERT_TRUE(bp::parseShape(bp::shapeName(shape), &parsed)) << bp::shapeName(shape);
    EXPECT_EQ(parsed, shape);
  }
  // Starts from a shape other than the default, so a parser that reset the output to Standard on
  // refusal would be caught.
  bp::Shape parsed = bp::Shape::Small6k;
  for (const char* bad : {"", "small", "Small-6k", "small-6k ", "all"}) EXPECT_FALSE(bp::parseShape(bad, &parsed)) << bad;
  EXPECT_EQ(parsed, bp::Shape::Small6k) << "a refused name leaves the shape alone";
}

// ---------------------------------------------------------------- small-file shapes

struct SmallCase {
  bp::Shape shape;
  bp::SmallShape counts;
};

class SmallFiles : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallFiles, CountsDepthAndNamesHold) {
  const SmallCase c = GetParam();
  const bp::Plan plan = planOrDie(100.0, 1, 12345, c.shape);
  ASSERT_EQ(plan.files.size(), static_cast<size_t>(c.counts.files));
  ASSERT_EQ(plan.directories.size(), static_cast<size_t>(c.counts.directories));
  EXPECT_EQ(plan.files[0].name, bp::kEntryName);
  EXPECT_EQ(plan.files[0].kind, bp::Kind::Entry);
  EXPECT_EQ(plan.files[0].size, 12345u);

  // Filled as the loop goes, unlike in the standard shape's test, so finding a parent in it proves
  // that the parent came earlier in the list.
  std::set<std::string> dirs;
  size_t deepest = 0;
  for (const std::string& d : plan.directories) {
    deepest = std::max(deepest, depthOf(d) + 1);
    const size_t slash = d.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(dirs.count(d.substr(0, slash))) << d << ": parent not before it";
    }
    EXPECT_TRUE(dirs.insert(d).second) << d;
  }
  EXPECT_EQ(deepest, static_cast<size_t>(bp::kSmallMaxDepth)) << "reaches the deepest level, and no further";

  // Directories and files share this one set, so a file that clashes with a directory is caught
  // too, whatever the case.
  std::set<std::string> pathsLower;
  for (const std::string& d : plan.directories) pathsLower.insert(lower(d));
  std::map<std::string, size_t> perDirectory;
  for (const bp::PlannedFile& f : plan.files) {
    EXPECT_LE(f.name.size(), bp::kSmallMaxNameUnits) << f.name;
    EXPECT_TRUE(pathsLower.insert(lower(f.name)).second) << "clashes, whatever the case: " << f.name;
    const size_t slash = f.name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : f.name.substr(0, slash);
    if (!dir.empty()) {
      ASSERT_TRUE(dirs.count(dir)) << f.name;
    }
    ++perDirectory[dir];
  }
  for (const std::string& path : pathsLower) {
    // Walks the components: for "ab/c", start 0 and end 2 give "ab", then start 3 finds no slash,
    // end becomes 4 and gives "c", and start 5 stops the loop. The <= matters for a path ending in
    // a slash: its empty last component is then still checked, and refused.
    for (size_t start = 0, end; start <= path.size(); start = end + 1) {
      end = std::min(path.find('/', start), path.size());
      ASSERT_TRUE(windowsSafeComponent(path.substr(start, end - start))) << path;
    }
  }
  // The root is one entry beyond the listed directories, so small-6k must give 751.
  EXPECT_EQ(perDirectory.size(), dirs.size() + 1) << "every directory, and the root, holds a file";
}

TEST_P(SmallFiles, SizesAreMostlyAFewKilobytesOfEveryKind) {
  const bp::Plan plan = planOrDie(100.0, 1, 12345, GetParam().shape);
  std::vector<uint64_t> sizes;
  std::set<bp::Kind> kinds;
  for (size_t i = 1; i < plan.files.size(); ++i) {
    sizes.push_back(plan.files[i].size);
    kinds.insert(plan.files[i].kind);
    EXPECT_LT(plan.files[i].copyOf, 0);
  }
  std::sort(sizes.begin(), sizes.end());
  // With the entry DLL left out, small-6k has 5999 sizes, so index 2999 is the exact middle.
  const uint64_t median = sizes[sizes.size() / 2];
  EXPECT_GE(median, 2048u);
  EXPECT_LE(median, 6144u);
  EXPECT_LE(sizes.back(), bp::kSmallLargest);
  EXPECT_GE(sizes.back(), 32768u) << "a tail of a few tens of KiB";
  EXPECT_GT(std::count(sizes.begin(), sizes.end(), 0u), 0) << "empty package markers";
  uint64_t total = 0;
  for (uint64_t s : sizes) total += s;
  const double mean = static_cast<double>(total) / static_cast<double>(sizes.size());
  // The mean bounds the whole tree's size: 5999 files at 3072 to 6144 bytes come to about 18.4 to
  // 36.9 million bytes.
  EXPECT_GE(mean, 3072.0);
  EXPECT_LE(mean, 6144.0);
  // Set equality works both ways: all four kinds occur, and Entry is found nowhere after files[0].
  EXPECT_EQ(kinds, (std::set<bp::Kind>{bp::Kind::Code, bp::Kind::Text, bp::Kind::Data, bp::Kind::Packed}));
}

TEST_P(SmallFiles, TheSeedDecidesEverythingAndHasNoScale) {
  const bp::Shape shape = GetParam().shape;
  const bp::Plan a = planOrDie(100.0, 7, 12345, shape), b = planOrDie(100.0, 7, 12345, shape);
  const bp::Plan c = planOrDie(100.0, 8, 12345, shape);
  EXPECT_TRUE(samePlan(a, b));
  EXPECT_FALSE(samePlan(a, c));
  // Same seed and scale, but the default Standard shape: the shape alone must change the plan.
  EXPECT_FALSE(samePlan(a, planOrDie(100.0, 7)));

  bp::Options o;
  o.shape = shape;
  // 50 is a valid scale for the standard shape, so the refusal can only come from the small-file
  // shape.
  o.scalePercent = 50.0;
  bp::Plan plan;
  std::string error;
  EXPECT_FALSE(bp::planPayload(o, &plan, &error));
  EXPECT_NE(error.find("scale"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmallFiles,
                         ::testing::Values(SmallCase{bp::Shape::Small6k, bp::kSmall6k},
                                           SmallCase{bp::Shape::Small24k, bp::kSmall24k}),
                         [](const ::testing::TestParamInfo<SmallCase>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // shapeName's "small-6k" would not do here.
                           return info.param.shape == bp::Shape::Small6k ? "Small6k" : "Small24k";
                         });

// Both ratio limits are inclusive; the text is used just in failure messages.
struct KindCase {
  bp::Kind kind;
  const char* what;
  double minRatio;
  double maxRatio;
};

class ContentKind : public ::testing::TestWithParam<KindCase> {};

// Each kind compresses in the band of the files it stands for.
TEST_P(ContentKind, CompressesLikeWhatItStandsFor) {
  const KindCase k = GetParam();
  bp::PlannedFile f;
  f.kind = k.kind;
  f.size = 1500000;
  f.contentSeed = 99;
  const std::vector<unsigned char> bytes = bp::makeContent(f, 1);
  ASSERT_EQ(bytes.size(), f.size);
  EXPECT_EQ(bp::makeContent(f, 1), bytes) << "deterministic";
  // Only the seed changes here. The ratio below is still measured on the bytes made with seed 99.
  f.contentSeed = 100;
  EXPECT_NE(bp::makeContent(f, 1), bytes) << "the content seed matters";
  const double ratio = zstdRatio(bytes);
  EXPECT_GE(ratio, k.minRatio) << k.what;
  EXPECT_LE(ratio, k.maxRatio) << k.what;
}

// Packed content must come out within 1 % of its own size: 1,500,000 bytes may compress to between
// about 1,485,149 and 1,515,152.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ContentKind,
    ::testing::Values(KindCase{bp::Kind::Code, "machine code", 2.0, 4.5},
                      KindCase{bp::Kind::Text, "text", 3.5, 9.0},
                      KindCase{bp::Kind::Data, "data", 4.0, 20.0},
                      KindCase{bp::Kind::Packed, "packed bytes", 0.99, 1.01}));

TEST(PayloadContent, SizesZeroAndOddAreExact) {
  for (bp::Kind kind : {bp::Kind::Code, bp::Kind::Text, bp::Kind::Data, bp::Kind::Packed}) {
    // The odd sizes catch a generator that writes in larger units and does not trim the last one;
    // 0 must give an empty vector.
    for (uint64_t size : {0u, 1u, 7u, 1023u, 70001u}) {
      bp::PlannedFile f;
      f.kind = kind;
      f.size = size;
      EXPECT_EQ(bp::makeContent(f, 3).size(), size);
    }
  }
}

TEST(PayloadContent, TheWholePayloadCompressesAboutFiveToOne) {
  // At 1 % the content is about 3 MB, small enough to compress at level 19 in a test and well
  // inside the 128 MiB window.
  const bp::Plan plan = planOrDie(1.0);
  std::vector<unsigned char> all;
  std::vector<std::vector<unsigned char>> bytes(plan.files.size());
  for (size_t i = 1; i < plan.files.size(); ++i) {
    const bp::PlannedFile& f = plan.files[i];
    // makeContent does not take copies, so a copy reuses its source's bytes, kept in the vector
    // from an earlier turn. Both go into the stream, so the duplication counts towards the ratio.
    bytes[i] = f.copyOf >= 0 ? bytes[static_cast<size_t>(f.copyOf)] : bp::makeContent(f, 1);
    all.insert(all.end(), bytes[i].begin(), bytes[i].end());
  }
  const double ratio = zstdRatio(all);
  EXPECT_GE(ratio, 4.0);
  EXPECT_LE(ratio, 6.5);
}

// Writes `plan` below `root` with a 12345-byte entry DLL and checks that the tree on disk is the
// plan: every file and directory, the entry DLL first, the sizes of every `step`-th file.
void expectWrittenAsPlanned(const bp::Plan& plan, const fs::path& scratch, size_t step) {
  const fs::path dll = scratch / "app.dll";
  // The temporary stream closes at the end of this statement, so the DLL is complete on disk
  // before writePayload reads it. Its 12345 bytes match planOrDie's default entry size.
  std::ofstream(dll, std::ios::binary) << std::string(12345, 'D');
  std::string error;
  // Only named, not created, since writePayload refuses a root that exists. The DLL lies beside it
  // and so stays out of the counts below.
  const fs::path root = scratch / "payload";
  // A failed ASSERT_ leaves this helper but not the test that called it.
  ASSERT_TRUE(bp::writePayload(plan, 1, root.string(), dll.string(), &error)) << error;
  size_t files = 0, dirs = 0;
  // The iterator does not list the root itself, so the directory count can be compared with the
  // plan directly.
  for (const auto& e : fs::recursive_directory_iterator(root)) (e.is_directory() ? dirs : files)++;
  EXPECT_EQ(files, plan.files.size());
  EXPECT_EQ(dirs, plan.directories.size());
  EXPECT_EQ(fs::file_size(root / bp::kEntryName), 12345u);
  // Sampling keeps the number of size queries low: a step of 97 over 1918 files checks 20 of them,
  // and 211 over 6000 checks 29.
  for (size_t i = 1; i < plan.files.size(); i += step) {
    const bp::PlannedFile& f = plan.files[i];
    ASSERT_EQ(fs::file_size(root / f.name), f.size) << f.name;
  }
  // Copies are compared byte for byte and without sampling. Small-file plans have none, so this
  // loop does nothing for them.
  for (const bp::PlannedFile& f : plan.files) {
    if (f.copyOf < 0) continue;
    std::ifstream a(root / f.name, std::ios::binary), b(root / plan.files[static_cast<size_t>(f.copyOf)].name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  }
}

TEST(PayloadWrite, WritesTheTreeWithTheEntryDllFirst) {
  ScratchDir scratch;
  // The scale shrinks sizes but not counts: 0.05 % is about 150,000 bytes, still spread over all
  // 1918 files.
  expectWrittenAsPlanned(planOrDie(0.05), scratch.path, 97);
}

TEST(PayloadWrite, RefusesAnExistingDirectoryAndAMissingDll) {
  ScratchDir scratch;
  const bp::Plan plan = planOrDie(0.05);
  std::string error;
  // Both the root and the DLL are unusable here, so the expected message also shows that the root
  // is checked first.
  EXPECT_FALSE(bp::writePayload(plan, 1, scratch.path.string(), "/nonexistent.dll", &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  error.clear();
  // "p" does not exist yet, which leaves the missing DLL as the only reason to refuse.
  EXPECT_FALSE(bp::writePayload(plan, 1, (scratch.path / "p").string(), (scratch.path / "missing.dll").string(), &error));
  EXPECT_NE(error.find("entry DLL"), std::string::npos) << error;
}

// The directories come parents first, so the tree is written with one non-recursive call each.
TEST(PayloadWrite, WritesTheSmallFileTree) {
  ScratchDir scratch;
  // Full scale is the only one this shape takes, so the test really writes 6000 files in 750
  // directories.
  expectWrittenAsPlanned(planOrDie(100.0, 1, 12345, bp::Shape::Small6k), scratch.path, 211);
}
