#pragma once
// Text helpers of the application: UTF-16 <-> UTF-8, whole-file reads, environment values.
#include <windows.h>

#include <optional>
#include <string>

namespace app {

// UTF-8 for valid UTF-16; a lone surrogate becomes U+FFFD.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::wstring& path);

// The variable's value; nothing when it is absent or empty.
std::optional<std::wstring> environmentValue(const wchar_t* name);

// A non-negative decimal number from the environment; nothing when absent, negative or not a
// number (the application then acts as if the variable were not set).
std::optional<unsigned long> environmentNumber(const wchar_t* name);

// The directory part of a path (everything before the last backslash or slash).
std::wstring directoryOf(const std::wstring& path);

}  // namespace app
