// tarvex_bench_payload: writes the benchmark payload.
//
//   tarvex_bench_payload --out DIR --entry-dll FILE [--shape NAME] [--scale PCT] [--seed N]
//
// NAME is standard (the default), small-6k or small-24k; --scale applies to standard only.
// DIR must not exist. Prints one summary line; exit code 0, or 2 with a message.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/host/payload.h"

namespace {

// Ends the process with code 2, so callers need no return after it. Planning errors come here too,
// not just bad arguments.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "tarvex_bench_payload: %s\n"
               "usage: tarvex_bench_payload --out DIR --entry-dll FILE [--shape standard|small-6k|small-24k]\n"
               "                            [--scale PCT] [--seed N]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  benchpayload::Options options;
  std::string out, entryDll;
  // Options come in pairs: the body's ++i takes the value and the loop's ++i moves on. With "--out
  // d", i is 1, v is argv[2], and i ends at 3. A name in last place is refused before it is looked
  // up; a repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("option " + a + " lacks its value");
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--out") {
      out = v;
    } else if (a == "--entry-dll") {
      entryDll = v;
    } else if (a == "--shape") {
      if (!benchpayload::parseShape(v, &options.shape)) usage("unknown shape " + v);
    } else if (a == "--scale") {
      options.scalePercent = std::strtod(v.c_str(), &end);
      // strtod must use the whole value: "10x" leaves end at 'x' and is refused. The range is left
      // to planPayload.
      if (end == v.c_str() || *end) usage("--scale wants a number");
    } else if (a == "--seed") {
      options.seed = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end) usage("--seed wants a number");
    } else {
      usage("unknown option " + a);
    }
  }
  if (out.empty() || entryDll.empty()) usage("--out and --entry-dll are required");
  std::error_code ec;
  // The error_code form reports a missing DLL without throwing. The size is needed before
  // planning, as it goes into the plan.
  const auto entrySize = std::filesystem::file_size(entryDll, ec);
  if (ec) usage("cannot read the entry DLL " + entryDll + ": " + ec.message());
  options.entrySize = entrySize;

  benchpayload::Plan plan;
  std::string error;
  if (!benchpayload::planPayload(options, &plan, &error)) usage(error);
  // The seed given here must be the one the plan was made with, since file contents depend on
  // both.
  if (!benchpayload::writePayload(plan, options.seed, out, entryDll, &error)) {
    std::fprintf(stderr, "tarvex_bench_payload: %s\n", error.c_str());
    return 2;
  }
  // The totals come from the plan, not the disk; they include the entry DLL and count copies at
  // full size.
  uint64_t total = 0, largest = 0;
  size_t longest = 0;
  for (const auto& f : plan.files) {
    total += f.size;
    largest = std::max(largest, f.size);
    longest = std::max(longest, f.name.size());
  }
  std::printf("files %zu directories %zu bytes %llu largest %llu longest-name %zu\n",
              plan.files.size(), plan.directories.size(), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(largest), longest);
  return 0;
}
