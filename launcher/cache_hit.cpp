#include "launcher/cache_hit.h"

#include "launcher/cache/cache.h"
#include "launcher/child.h"
#include "launcher/dll_start.h"
#include "launcher/own_image.h"
#include "launcher/role.h"
#include "launcher/splash_window.h"

int runCacheHit() {
  announceCacheHit();
  setApplicationVariables();
  withdrawRunValuesAndMarker();
  // No child will be started from this executable's file: it need not be held.
  releaseOwnImage();
  reclaimOldCacheEntries();
  leaveSplashToApplication();
  const int exitCode = startApplicationDll(ApplicationHost::CacheHit);
  closeSplash();
  return exitCode;
}
