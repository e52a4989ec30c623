#include "tools/image/decode_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarvex {

namespace {

// Each block starts with its size, in a header that keeps the block's own alignment.
constexpr size_t kHeader = 16;

struct Budget {
  size_t limit = 0;
  size_t held = 0;
  size_t peak = 0;
  bool exceeded = false;
};
Budget budget;

size_t sizeOf(const unsigned char* base) {
  size_t size;
  std::memcpy(&size, base, sizeof size);
  return size;
}

// Whether `more` bytes fit beside what is held after `less` are given back.
bool fits(size_t less, size_t more) {
  const size_t held = budget.held - less;
  if (more > budget.limit || held > budget.limit - more) {
    budget.exceeded = true;
    return false;
  }
  return true;
}

void account(size_t less, size_t more) {
  budget.held = budget.held - less + more;
  if (budget.held > budget.peak) budget.peak = budget.held;
}

}  // namespace

void beginDecodeBudget(size_t limit) {
  budget.limit = limit;
  budget.held = 0;
  budget.peak = 0;
  budget.exceeded = false;
}

bool decodeBudgetExceeded() { return budget.exceeded; }

size_t decodeBudgetPeak() { return budget.peak; }

void* decodeMalloc(size_t size) {
  if (!fits(0, size) || size > SIZE_MAX - kHeader) return nullptr;
  unsigned char* base = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  account(0, size);
  return base + kHeader;
}

void* decodeRealloc(void* block, size_t size) {
  if (block == nullptr) return decodeMalloc(size);
  unsigned char* base = static_cast<unsigned char*>(block) - kHeader;
  const size_t old = sizeOf(base);
  if (!fits(old, size) || size > SIZE_MAX - kHeader) return nullptr;
  unsigned char* moved = static_cast<unsigned char*>(std::realloc(base, kHeader + size));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, &size, sizeof size);
  account(old, size);
  return moved + kHeader;
}

void decodeFree(void* block) {
  if (block == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(block) - kHeader;
  const size_t size = sizeOf(base);
  // A block of an earlier decode (the pixels handed back) no longer counts.
  budget.held = size <= budget.held ? budget.held - size : 0;
  std::free(base);
}

}  // namespace tarvex
