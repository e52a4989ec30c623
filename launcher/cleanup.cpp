#include "launcher/cleanup.h"

#include "base/run_state.h"
#include "environment/remove_tree.h"

// Why several attempts, 100 ms apart: antivirus scanners and search indexers open every new
// file for a moment right after it was written or closed, and the child's images may still be
// mapped for an instant after its end. A deletion in that moment fails with a sharing
// violation. Twenty attempts, two seconds in all, outlast such a look without holding up the
// end of the run for long when something really stays.
bool removeTargetDirectoryWithRetries() {
  if (!targetDirectoryOwned.load()) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (removeTree(targetDirectory)) return true;
    Sleep(100);
  }
  return false;
}
