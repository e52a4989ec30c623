#include "launcher/cleanup.h"

#include "attached_data/directories.h"
#include "attached_data/unpacked_removal.h"
#include "base/run_state.h"
#include "environment/remove_tree.h"
#include "launcher/paths.h"

// Why several attempts, 100 ms apart: antivirus scanners and search indexers open every new
// file for a moment right after it was written or closed, and the child's images may still be
// mapped for an instant after its end. A deletion in that moment fails with a sharing
// violation. Twenty attempts, two seconds in all, outlast such a look without holding up the
// end of the run for long when something really stays.
bool removeTargetDirectoryWithRetries() {
  if (!targetDirectoryOwned.load()) return false;
  // Held open since its creation, without delete sharing: let go just before the removal.
  releaseTargetDirectory();
  // The "\\?\" form, so that what the application made at 260 characters and beyond goes too,
  // whether or not the system has long paths enabled. targetDirectory is absolute and
  // normalised already. A directory within 4 characters of the limit keeps its plain form.
  wchar_t longForm[kPathCapacity];  // 8 KiB, on the main thread or the console handler's
  const wchar_t* path = addLongPathPrefix(targetDirectory, longForm, kPathCapacity) ? longForm : targetDirectory;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (removeTree(path)) return true;
    Sleep(100);
  }
  return false;
}

bool removeTargetDirectoryAfterRun() {
  if (!targetDirectoryOwned.load()) return false;
  // Listing every directory and reading every entry's attributes costs more than the deletions
  // themselves where a payload has tens of thousands of small files; the run knows its tree.
  // Still held: nobody can put another directory in the target directory's place meanwhile.
  removeUnpackedFiles();
  return removeTargetDirectoryWithRetries();
}
