#pragma once
// Signing the PE files of a payload and the launcher with the user's command
// (tools/image/sign_command.h), and finding the payload's files without a signature.
//
// The user's files are never changed: each PE file is copied into a private staging folder
// (made as the tool's temporary folders are), the command signs the copy, and the plan then
// packs the copy. What the command wrote must be the file it was given with a signature added
// and nothing else changed (tools/image/authenticode.h), or the pack stops. A PE file is any
// file with a PE header (DLLs, programs, modules of other extensions), of any machine.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/block/plan.h"
#include "tools/image/resources.h"
#include "tools/image/sign_command.h"

namespace tarvex {

struct SigningRequest {
  SignCommand command;
  bool resign = false;             // files already signed are signed anew (their signature removed
                                   // first); else they are packed as they are
  std::filesystem::path staging;   // a private folder of the caller's, removed by the caller
};

// Signs every PE file of `plan` and points its entries at the signed copies (their sizes
// too). `signedCount` gets how many were signed. False with one line naming the file (its
// name in the payload), the command's exit code and its output.
bool signPayload(PackPlan* plan, const SigningRequest& request, size_t* signedCount, std::string* error);

// Signs the launcher `image` (its bytes, named `shown` in messages) in place.
bool signLauncher(Bytes* image, const std::string& shown, const SigningRequest& request, std::string* error);

// The names of the PE files of `plan` that carry no signature. False with a message when a
// file cannot be read.
bool unsignedFiles(const PackPlan& plan, std::vector<std::u16string>* names, std::string* error);

}  // namespace tarvex
