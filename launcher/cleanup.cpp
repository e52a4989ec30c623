#include "launcher/cleanup.h"

#include "base/run_state.h"
#include "environment/remove_tree.h"

bool removeTargetDirectoryWithRetries() {
  if (!targetDirectoryOwned.load()) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (removeTree(targetDirectory)) return true;
    Sleep(100);
  }
  return false;
}
