#pragma once
// The cache's folders of this run: BASE\NAME and BASE\NAME\KEY formed (cacheRun's paths), and
// BASE and each part of NAME made where missing and held.

// The spec of BASE when the launcher carries none of its own.
constexpr wchar_t kDefaultCacheBaseSpec[] = L"{CACHE_DIR}\\tarvex";

// BASE, NAME and KEY into cacheRun: false when the spec does not expand, or to no absolute
// path that fits.
bool formCachePaths();

// BASE, then each part of NAME: made where missing (plain folders; KEY and the staging
// directories below carry their own DACL), opened as themselves and held (cacheRun's level
// holds). False with the reason in `*reason`.
bool holdCacheLevels(const char** reason);
