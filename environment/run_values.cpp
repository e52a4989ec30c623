/*
 * Checks the run values inherited through the environment against a table of length bounds and
 * alphabets, and ends the run at the first one that does not match its row.
 */
#include "environment/run_values.h"

#include <cstdlib>
#include <cwchar>

#include "base/capacities.h"
#include "base/fatal.h"
#include "environment/env.h"

namespace {

struct RunValueForm {
  // At most 39 characters, or widening it into the name buffer ends the run.
  const char* variable;
  size_t minLength;
  size_t maxLength;
  bool digitsOnly;  // otherwise the base64url alphabet
  const char* message;
};

const RunValueForm kForms[] = {
    {"TOLMAR_ONEFILE_START", 1, 20, true,
     "the run value TOLMAR_ONEFILE_START is not the decimal time that a parent writes"},
    {"TOLMAR_ONEFILE_TIME_US", 6, 6, true,
     "the run value TOLMAR_ONEFILE_TIME_US is not the six digits that a parent writes"},
    {"TOLMAR_ONEFILE_RANDOM", 11, 11, false,
     "the run value TOLMAR_ONEFILE_RANDOM is not the eleven-character word that a parent writes"},
};

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool isBase64Url(wchar_t c) {
  return isDigit(c) || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'-' || c == L'_';
}

bool matches(const RunValueForm& form, const wchar_t* value) {
  // Counting stops one past the maximum, which is enough to refuse a longer value: with a maximum
  // of 6, a 5000-character value counts as 7.
  const size_t length = wcsnlen(value, form.maxLength + 1);
  if (length < form.minLength || length > form.maxLength) return false;
  for (size_t i = 0; i < length; ++i)
    if (form.digitsOnly ? !isDigit(value[i]) : !isBase64Url(value[i])) return false;
  return true;
}

}  // namespace

void checkInheritedRunValues() {
  for (const RunValueForm& form : kForms) {
    wchar_t name[kEnvNameCapacity] = L"";
    appendAscii(name, form.variable, kEnvNameCapacity);
    wchar_t* value = readEnvironment(name);
    if (value == nullptr) continue;  // absent or empty: the expansion makes one
    const bool valid = matches(form, value);
    // The copy belongs to this loop, and matches has finished reading it by now.
    free(value);
    if (!valid) fatalLimitError(form.message);
  }
}
