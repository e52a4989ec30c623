#pragma once
// The memory that the start-up image's decoder may hold: the decoder allocates through these
// functions alone, and a request that would take more than the budget of the current decode
// fails as an allocation fails, so that the decoder gives up with its own "out of memory".
// A file's header says how large its image is, and so how much a faithful decode needs; a
// file whose data would need more (a tiny image whose compressed data inflates to gigabytes)
// is refused at that point instead of being decoded into whatever the machine has.
//
// One decode at a time: the tool decodes one image, on one thread.
#include <cstddef>

namespace tarvex {

// Starts a decode allowed `limit` bytes held at once, counted from zero.
void beginDecodeBudget(size_t limit);

// Whether a request of the current decode was refused for the budget (not by the system).
bool decodeBudgetExceeded();

// The most bytes that the current (or last) decode held at once.
size_t decodeBudgetPeak();

// The decoder's malloc, realloc and free. A block freed after its decode ended is returned
// all the same.
void* decodeMalloc(size_t size);
void* decodeRealloc(void* block, size_t size);
void decodeFree(void* block);

}  // namespace tarvex
