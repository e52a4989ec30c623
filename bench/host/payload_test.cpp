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

bp::Plan planOrDie(double scale, uint64_t seed = 1, uint64_t entrySize = 12345) {
  bp::Options o;
  o.scalePercent = scale;
  o.seed = seed;
  o.entrySize = entrySize;
  bp::Plan plan;
  std::string error;
  EXPECT_TRUE(bp::planPayload(o, &plan, &error)) << error;
  return plan;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

size_t depthOf(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

double zstdRatio(const std::vector<unsigned char>& bytes) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  return static_cast<double>(bytes.size()) / static_cast<double>(n);
}

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char name[] = "/tmp/bench_payload_XXXXXX";
    path = mkdtemp(name);
  }
  ~ScratchDir() {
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
    EXPECT_TRUE(namesLower.insert(lower(f.name)).second) << "clashes, whatever the case: " << f.name;
    EXPECT_FALSE(dirs.count(f.name)) << f.name << " is also a directory";
    const size_t slash = f.name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_TRUE(dirs.count(f.name.substr(0, slash))) << f.name;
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
  for (size_t i = 1; i < plan.files.size(); ++i) {
    const bp::PlannedFile& f = plan.files[i];
    total += f.size;
    largest = std::max(largest, f.size);
    empty += f.size == 0;
    if (f.copyOf >= 0) {
      ++copies;
      ASSERT_LT(static_cast<size_t>(f.copyOf), i);
      EXPECT_EQ(f.size, plan.files[static_cast<size_t>(f.copyOf)].size);
    }
  }
  const double want = static_cast<double>(bp::kFullSize) * scale / 100.0;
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
  EXPECT_GT(largest, 120000000u);
}

TEST(PayloadPlan, ScalesOutsideTheRangeAreRefused) {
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
  auto same = [](const bp::Plan& x, const bp::Plan& y) {
    if (x.directories != y.directories || x.files.size() != y.files.size()) return false;
    for (size_t i = 0; i < x.files.size(); ++i) {
      if (x.files[i].name != y.files[i].name || x.files[i].size != y.files[i].size ||
          x.files[i].contentSeed != y.files[i].contentSeed || x.files[i].copyOf != y.files[i].copyOf) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(a, b));
  EXPECT_FALSE(same(a, c));
}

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
  f.contentSeed = 100;
  EXPECT_NE(bp::makeContent(f, 1), bytes) << "the content seed matters";
  const double ratio = zstdRatio(bytes);
  EXPECT_GE(ratio, k.minRatio) << k.what;
  EXPECT_LE(ratio, k.maxRatio) << k.what;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ContentKind,
    ::testing::Values(KindCase{bp::Kind::Code, "machine code", 2.0, 4.5},
                      KindCase{bp::Kind::Text, "text", 3.5, 9.0},
                      KindCase{bp::Kind::Data, "data", 4.0, 20.0},
                      KindCase{bp::Kind::Packed, "packed bytes", 0.99, 1.01}));

TEST(PayloadContent, SizesZeroAndOddAreExact) {
  for (bp::Kind kind : {bp::Kind::Code, bp::Kind::Text, bp::Kind::Data, bp::Kind::Packed}) {
    for (uint64_t size : {0u, 1u, 7u, 1023u, 70001u}) {
      bp::PlannedFile f;
      f.kind = kind;
      f.size = size;
      EXPECT_EQ(bp::makeContent(f, 3).size(), size);
    }
  }
}

TEST(PayloadContent, TheWholePayloadCompressesAboutFiveToOne) {
  const bp::Plan plan = planOrDie(1.0);
  std::vector<unsigned char> all;
  std::vector<std::vector<unsigned char>> bytes(plan.files.size());
  for (size_t i = 1; i < plan.files.size(); ++i) {
    const bp::PlannedFile& f = plan.files[i];
    bytes[i] = f.copyOf >= 0 ? bytes[static_cast<size_t>(f.copyOf)] : bp::makeContent(f, 1);
    all.insert(all.end(), bytes[i].begin(), bytes[i].end());
  }
  const double ratio = zstdRatio(all);
  EXPECT_GE(ratio, 4.0);
  EXPECT_LE(ratio, 6.5);
}

TEST(PayloadWrite, WritesTheTreeWithTheEntryDllFirst) {
  ScratchDir scratch;
  const fs::path dll = scratch.path / "app.dll";
  std::ofstream(dll, std::ios::binary) << std::string(12345, 'D');
  const bp::Plan plan = planOrDie(0.05);
  std::string error;
  const fs::path root = scratch.path / "payload";
  ASSERT_TRUE(bp::writePayload(plan, 1, root.string(), dll.string(), &error)) << error;
  size_t files = 0, dirs = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) (e.is_directory() ? dirs : files)++;
  EXPECT_EQ(files, plan.files.size());
  EXPECT_EQ(dirs, plan.directories.size());
  EXPECT_EQ(fs::file_size(root / bp::kEntryName), 12345u);
  for (size_t i = 1; i < plan.files.size(); i += 97) {
    const bp::PlannedFile& f = plan.files[i];
    ASSERT_EQ(fs::file_size(root / f.name), f.size) << f.name;
  }
  for (const bp::PlannedFile& f : plan.files) {
    if (f.copyOf < 0) continue;
    std::ifstream a(root / f.name, std::ios::binary), b(root / plan.files[static_cast<size_t>(f.copyOf)].name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  }
}

TEST(PayloadWrite, RefusesAnExistingDirectoryAndAMissingDll) {
  ScratchDir scratch;
  const bp::Plan plan = planOrDie(0.05);
  std::string error;
  EXPECT_FALSE(bp::writePayload(plan, 1, scratch.path.string(), "/nonexistent.dll", &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(bp::writePayload(plan, 1, (scratch.path / "p").string(), (scratch.path / "missing.dll").string(), &error));
  EXPECT_NE(error.find("entry DLL"), std::string::npos) << error;
}
