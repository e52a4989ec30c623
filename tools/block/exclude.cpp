#include "tools/block/exclude.h"

#include <vector>

namespace tarvex {

namespace {

// The end of the class starting at p[at] == '[', or npos when it is not closed.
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

// One step of a pattern: a character, "?", a class, "*" or "**".
struct Token {
  enum Kind { kLiteral, kAny, kClass, kStar, kStars } kind;
  char16_t literal = 0;
  size_t classAt = 0, classEndAt = 0;  // the class's "[" and "]" in the pattern
};

std::vector<Token> tokenize(const std::u16string& p) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < p.size(); ++i) {
    const char16_t c = p[i];
    if (c == u'*') {
      const bool across = i + 1 < p.size() && p[i + 1] == u'*';
      if (across) ++i;
      tokens.push_back({across ? Token::kStars : Token::kStar});
    } else if (c == u'?') {
      tokens.push_back({Token::kAny});
    } else if (c == u'[') {
      const size_t end = classEnd(p, i);
      if (end == std::u16string::npos) {  // unchecked pattern: the "[" is itself
        tokens.push_back({Token::kLiteral, c});
        continue;
      }
      tokens.push_back({Token::kClass, 0, i, end});
      i = end;
    } else {
      const char16_t literal = (c == u'\\' && i + 1 < p.size()) ? p[++i] : c;
      tokens.push_back({Token::kLiteral, literal});
    }
  }
  return tokens;
}

// The set of pattern positions reached after the text read so far, carried along the text
// one character at a time (a position is the index of the next token to match; the last
// one, tokens.size(), means "all matched"). A star keeps its position on a character it may
// take and passes on without one, so every way of matching is followed at once.
bool matchTokens(const std::u16string& p, const std::vector<Token>& tokens, const std::u16string& s) {
  const size_t n = tokens.size();
  std::vector<char> now(n + 1, 0), next(n + 1, 0);
  // The positions reachable from those in `set` without reading a character: past a star,
  // and past "**/" as a whole (it also matches no folder at all).
  const auto close = [&](std::vector<char>& set) {
    for (size_t i = 0; i < n; ++i) {
      if (!set[i]) continue;
      if (tokens[i].kind == Token::kStar || tokens[i].kind == Token::kStars) set[i + 1] = 1;
      if (tokens[i].kind == Token::kStars && i + 1 < n && tokens[i + 1].kind == Token::kLiteral &&
          tokens[i + 1].literal == u'/')
        set[i + 2] = 1;
    }
  };
  now[0] = 1;
  close(now);
  for (const char16_t c : s) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!now[i]) continue;
      const Token& t = tokens[i];
      bool advance = false;
      switch (t.kind) {
        case Token::kLiteral: advance = c == t.literal; break;
        case Token::kAny: advance = c != u'/'; break;
        case Token::kClass: advance = classMatches(p, t.classAt, t.classEndAt, c); break;
        case Token::kStar:
          if (c != u'/') next[i] = any = 1;
          break;
        case Token::kStars: next[i] = any = 1; break;
      }
      if (advance) next[i + 1] = any = 1;
    }
    if (!any) return false;
    close(next);
    now.swap(next);
  }
  return now[n] != 0;
}

}  // namespace

bool checkExcludePattern(const std::string& pattern, std::string* error) {
  if (pattern.empty() || pattern == "/") {
    *error = "--exclude needs a pattern, such as '.git/' or '*.pdb'";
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
  // With no "/" left, the pattern names a file or folder at any depth: it is matched against
  // the path's last component. With one, against the whole path ("/x": x at the top).
  if (p.find(u'/') == std::u16string::npos) {
    const size_t slash = path.rfind(u'/');
    return matchTokens(p, tokenize(p), slash == std::u16string::npos ? path : path.substr(slash + 1));
  }
  if (p[0] == u'/') p.erase(0, 1);
  return matchTokens(p, tokenize(p), path);
}

}  // namespace tarvex
