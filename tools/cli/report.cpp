/*
 * Turns byte counts, window sizes and elapsed times into the text shown to the user, and keeps one
 * status line that overwrites itself on a stream. The formatting functions hold no state;
 * ProgressLine remembers when it last drew and how wide that text was. Packing reports its running
 * totals through observer(), which leads to update(); calls that come too soon after a drawing are
 * dropped, and finish() blanks the line so that the next output starts on a clean one.
 */
#include "tools/cli/report.h"

#include <cinttypes>
#include <cstdio>

namespace tarvex {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void progressCallback(void* context, uint64_t filesDone, uint64_t bytesDone) {
  static_cast<ProgressLine*>(context)->update(filesDone, bytesDone);
}

}  // namespace

std::string formatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%" PRIu64 " %s", bytes, bytes == 1 ? "byte" : "bytes");
    return text;
  }
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  // 999,960 bytes is 999.96 kB here and moves on to "1.0 MB"; the bound on `unit` leaves the
  // largest sizes in TB, however many digits they take.
  size_t unit = 0;
  // 999.95 would print as "1000.0": such a value moves up a unit as well.
  while (value >= 999.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1000;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string formatWindow(uint64_t window) {
  char text[32];
  // Zero would count as a multiple of 1 MiB; it goes to the next case instead and prints "0 KiB".
  if (window != 0 && window % (uint64_t{1} << 20) == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " MiB", window >> 20);
  } else if (window % 1024 == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " KiB", window >> 10);
  } else if (window < 1024) {
    // A frame as small as its content declares that as its window.
    std::snprintf(text, sizeof text, "under 1 KiB");
  } else if (window < (uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(window) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(window) / (1024 * 1024));
  }
  return text;
}

std::string summaryLine(const std::string& output, uint64_t outputSize, const BlockFigures* figures,
                        double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, " in %.1f s", seconds);
  std::string line = "wrote " + output + " (" + formatBytes(outputSize) + "): ";
  if (!figures) return line + "around a file that is not a valid block," + time;
  char ratio[32];
  // With no compressed data the division would print "inf" or "nan".
  if (figures->dataSize == 0) {
    std::snprintf(ratio, sizeof ratio, "-");
  } else {
    std::snprintf(ratio, sizeof ratio, "%.1f:1",
                  static_cast<double>(figures->contentSize) / static_cast<double>(figures->dataSize));
  }
  line += std::to_string(figures->files) + (figures->files == 1 ? " file, " : " files, ") +
          formatBytes(figures->contentSize) + " -> " + formatBytes(figures->dataSize) + " (" + ratio +
          ", window " + formatWindow(figures->window) + ")" + time;
  return line;
}

std::string progressText(uint64_t filesDone, uint64_t files, uint64_t bytesDone, uint64_t bytes, double seconds) {
  std::string text = "packing: " + std::to_string(filesDone) + "/" + std::to_string(files) + " files, " +
                     formatBytes(bytesDone) + "/" + formatBytes(bytes);
  if (seconds < 0.25 || bytesDone == 0) return text;
  const double rate = static_cast<double>(bytesDone) / seconds;
  // Both counts are unsigned, so `bytesDone` must not exceed `bytes`, or the difference wraps.
  const double left = static_cast<double>(bytes - bytesDone) / rate;
  char tail[64];
  // Rounded before the form is chosen: 59.6 s becomes 60 and prints as "1:00", not as "60 s".
  const uint64_t whole = static_cast<uint64_t>(left + 0.5);
  if (whole < 60) {
    std::snprintf(tail, sizeof tail, "/s, %" PRIu64 " s left", whole);
  } else {
    std::snprintf(tail, sizeof tail, "/s, %" PRIu64 ":%02" PRIu64 " left", whole / 60, whole % 60);
  }
  return text + ", " + formatBytes(static_cast<uint64_t>(rate)) + tail;
}

ProgressLine::ProgressLine(std::ostream* out, uint64_t files, uint64_t bytes)
    : out_(out), files_(files), bytes_(bytes), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::update(uint64_t filesDone, uint64_t bytesDone) {
  if (!out_) return;
  const auto now = std::chrono::steady_clock::now();
  // `lastDrawn_` means nothing until a first drawing, so `drawn_` is tested first.
  if (drawn_ && now - lastDrawn_ < kRedrawInterval) return;
  lastDrawn_ = now;
  draw(progressText(filesDone, files_, bytesDone, bytes_, secondsSince(start_)));
}

void ProgressLine::finish() {
  if (!out_ || !drawn_) return;
  // Spaces cover the old text and leave the cursor behind them, hence the second carriage return.
  draw("");
  *out_ << '\r' << std::flush;
  drawn_ = false;
}

PackObserver ProgressLine::observer() {
  PackObserver observer;
  observer.progress = progressCallback;
  // The observer points at this object, which must outlive its use.
  observer.context = this;
  return observer;
}

void ProgressLine::draw(const std::string& text) {
  *out_ << '\r' << text;
  // A 55-character text after one of 60 gets five spaces.
  if (text.size() < width_) *out_ << std::string(width_ - text.size(), ' ');
  *out_ << std::flush;
  width_ = text.size();
  drawn_ = true;
}

}  // namespace tarvex
