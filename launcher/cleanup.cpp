#include "launcher/cleanup.h"

#include "environment/remove_tree.h"
#include "launcher/state.h"

bool removeTargetDirectoryWithRetries() {
  if (!targetDirectoryOwned.load()) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (removeTree(targetDirectory)) return true;
    Sleep(100);
  }
  return false;
}
