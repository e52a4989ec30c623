#include "tools/block/exclude.h"

namespace tarvex {

namespace {

// The end of the class starting at p[0] == '[', or npos when it is not closed.
size_t classEnd(const std::u16string& p, size_t at) {
  size_t i = at + 1;
  if (i < p.size() && (p[i] == u'!' || p[i] == u'^')) ++i;
  if (i < p.size() && p[i] == u']') ++i;  // a leading "]" is a member
  for (; i < p.size(); ++i)
    if (p[i] == u']') return i;
  return std::u16string::npos;
}

bool classMatches(const std::u16string& p, size_t at, size_t end, char16_t c) {
  size_t i = at + 1;
  bool negate = false;
  if (p[i] == u'!' || p[i] == u'^') {
    negate = true;
    ++i;
  }
  bool found = false;
  while (i < end) {
    if (i + 2 < end && p[i + 1] == u'-') {
      found = found || (c >= p[i] && c <= p[i + 2]);
      i += 3;
    } else {
      found = found || c == p[i];
      ++i;
    }
  }
  return found != negate && c != u'/';
}

bool match(const std::u16string& p, size_t pi, const std::u16string& s, size_t si) {
  while (pi < p.size()) {
    const char16_t c = p[pi];
    if (c == u'*') {
      const bool across = pi + 1 < p.size() && p[pi + 1] == u'*';
      size_t next = pi + (across ? 2 : 1);
      // "**/" also matches no folder at all.
      if (across && next < p.size() && p[next] == u'/' && match(p, next + 1, s, si)) return true;
      for (size_t k = si;; ++k) {
        if (match(p, next, s, k)) return true;
        if (k >= s.size() || (!across && s[k] == u'/')) return false;
      }
    }
    if (si >= s.size()) return false;
    if (c == u'?') {
      if (s[si] == u'/') return false;
    } else if (c == u'[') {
      const size_t end = classEnd(p, pi);
      if (!classMatches(p, pi, end, s[si])) return false;
      pi = end;
    } else {
      const char16_t literal = (c == u'\\' && pi + 1 < p.size()) ? p[++pi] : c;
      if (literal != s[si]) return false;
    }
    ++pi;
    ++si;
  }
  return si == s.size();
}

}  // namespace

bool checkExcludePattern(const std::string& pattern, std::string* error) {
  if (pattern.empty() || pattern == "/") {
    *error = "--exclude needs a pattern, such as '.git/' or '**/*.pdb'";
    return false;
  }
  std::u16string p(pattern.begin(), pattern.end());  // '[' and ']' are ASCII: bytes suffice here
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'\\') {
      ++i;
    } else if (p[i] == u'[') {
      const size_t end = classEnd(p, i);
      if (end == std::u16string::npos) {
        *error = "--exclude '" + pattern + "': a '[' is not closed by ']'";
        return false;
      }
      i = end;
    }
  }
  return true;
}

bool excludeMatches(const std::u16string& pattern, const std::u16string& path, bool directory) {
  std::u16string p = pattern;
  if (p.size() > 1 && p.back() == u'/') {
    if (!directory) return false;
    p.pop_back();
  }
  if (!p.empty() && p[0] == u'/') p.erase(0, 1);  // "/x": x at the top, as without the slash
  return match(p, 0, path, 0);
}

}  // namespace tarvex
