#pragma once
// What the tool tells its user about the work: the summary line after a block or launcher is
// written (standard output), and the progress line while packing (standard error, only when
// that is a terminal). Sizes are decimal (kB, MB, GB); the window, a power-of-two size, is
// binary (KiB, MiB).
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "tools/block/pack.h"

namespace tarvex {

// "512 bytes", "12.3 kB", "30.8 MB", "1.2 GB".
std::string formatBytes(uint64_t bytes);

// Always binary units: "4 MiB", "512 KiB", "212.7 KiB", "29.4 MiB" for a window that is no
// whole number of them (a frame no larger than its content declares that size), "under 1 KiB".
std::string formatWindow(uint64_t window);

// "wrote OUT (SIZE): N files, BEFORE -> AFTER (R:1, window W) in T s", where BEFORE and AFTER
// are the files' bytes and the compressed data part. Without `figures` (a launcher around a
// file that is no valid block) the line says so instead of the figures.
std::string summaryLine(const std::string& output, uint64_t outputSize, const BlockFigures* figures,
                        double seconds);

// "packing: 120/645 files, 12.3 MB/30.8 MB, 45.2 MB/s, 3 s left"; the rate and the time left
// once a quarter second has passed and some bytes are done.
std::string progressText(uint64_t filesDone, uint64_t files, uint64_t bytesDone, uint64_t bytes, double seconds);

// The progress line: drawn when packing starts, redrawn in place (carriage return, then spaces
// over what the last drawing left) at most every kRedrawInterval, and wiped by finish(). With
// a null stream it draws nothing.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  ProgressLine(std::ostream* out, uint64_t files, uint64_t bytes);
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(uint64_t filesDone, uint64_t bytesDone);
  void finish();
  // An observer for writeBlock that updates this line.
  PackObserver observer();

 private:
  void draw(const std::string& text);

  std::ostream* out_;
  uint64_t files_;
  uint64_t bytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  bool drawn_ = false;
  size_t width_ = 0;
};

}  // namespace tarvex
