/*
 * Turns JSON text into a tree of `Json` values by recursive descent. `parseJson` runs a
 * `JsonReader` over the text; its `parseValue` looks at the next character, picks the kind and
 * calls itself for members and elements. The parsing methods share one position, `pos_`, which
 * only moves forward and which `fail` puts into its message. Tests then walk the finished tree
 * with the checked index operators, which throw on a wrong kind, a missing key or an index out of
 * range.
 */
#pragma once
// A small JSON reader for the application's report: objects, arrays, strings (kept as UTF-16,
// \u escapes and lone surrogates included), numbers, true, false and null. Malformed input
// throws std::runtime_error with the offset.
#include <windows.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace runtest {

// Only the field that matches `kind` carries a value; the others keep their defaults.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::wstring string;
  std::vector<Json> array;
  std::map<std::wstring, Json> object;

  // True for a member that is present with the value null; a missing member already throws in the
  // index operator.
  bool isNull() const { return kind == Kind::Null; }
  // Member access that fails loudly: a missing key is a test failure, not a default.
  const Json& operator[](const std::wstring& key) const {
    if (kind != Kind::Object) throw std::runtime_error("not an object");
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("no member " + std::string(key.begin(), key.end()));
    return it->second;
  }
  const Json& operator[](size_t index) const {
    if (kind != Kind::Array || index >= array.size()) throw std::runtime_error("no such element");
    return array[index];
  }
  // Does not look at `kind`: a value that is no array has no elements and gives an empty list.
  std::vector<std::wstring> strings() const {
    std::vector<std::wstring> out;
    for (const Json& j : array) {
      if (j.kind != Kind::String) throw std::runtime_error("not a string");
      out.push_back(j.string);
    }
    return out;
  }
};

class JsonReader {
 public:
  // Keeps a reference, so the text must outlive the reader; `parseJson` uses the reader up within
  // one expression.
  explicit JsonReader(const std::string& text) : text_(text) {}

  Json parseDocument() {
    Json value = parseValue();
    skipSpace();
    // Only white space may follow the value: "{} x" fails at offset 3.
    if (pos_ != text_.size()) fail("trailing text");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                   text_[pos_] == '\t'))
      ++pos_;
  }
  // Moves `pos_` only on a match. Near the end of the text `compare` sees a shorter piece and
  // reports a difference. It skips no white space, so callers do that first.
  bool consume(const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  Json parseValue() {
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    Json value;
    const char c = text_[pos_];
    if (c == '{') {
      value.kind = Json::Kind::Object;
      ++pos_;
      skipSpace();
      // The empty object is taken before the loop, so after a comma a key is required and {"a":1,}
      // is rejected.
      if (consume("}")) return value;
      for (;;) {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a key");
        std::wstring key = parseString();
        skipSpace();
        if (!consume(":")) fail("expected ':'");
        // A repeated key overwrites the earlier value, so the last one counts.
        value.object[key] = parseValue();
        skipSpace();
        if (consume("}")) return value;
        if (!consume(",")) fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::Array;
      ++pos_;
      skipSpace();
      if (consume("]")) return value;
      for (;;) {
        // After a comma a value is required: in [1,] the recursive call meets ']' and fails with
        // "unexpected character".
        value.array.push_back(parseValue());
        skipSpace();
        if (consume("]")) return value;
        if (!consume(",")) fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      value.kind = Json::Kind::String;
      value.string = parseString();
      return value;
    }
    if (consume("true")) {
      value.kind = Json::Kind::Bool;
      value.boolean = true;
      return value;
    }
    if (consume("false")) {
      value.kind = Json::Kind::Bool;
      return value;
    }
    if (consume("null")) return value;
    // Collects the longest run of number characters and leaves the conversion to `stod`: from
    // "-1.5e3," it takes six characters and gives -1500.
    const size_t start = pos_;
    while (pos_ < text_.size() && std::string("+-0123456789.eE").find(text_[pos_]) != std::string::npos) ++pos_;
    if (pos_ == start) fail("unexpected character");
    value.kind = Json::Kind::Number;
    value.number = std::stod(text_.substr(start, pos_ - start));
    return value;
  }
  unsigned hex4() {
    // Checked first because `substr` would silently return fewer than four digits at the end of
    // the text.
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    const unsigned v = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
    pos_ += 4;
    return v;
  }
  // UTF-8 between quotes -> UTF-16; escapes copied unit by unit, so lone surrogates survive.
  std::wstring parseString() {
    ++pos_;  // opening quote
    std::wstring out;
    // Bytes are gathered so that a multi-byte character is converted whole, never split between
    // two calls.
    std::string run;  // raw UTF-8 not yet converted
    auto flush = [&] {
      // MultiByteToWideChar treats a length of 0 as an error, which would look like invalid UTF-8.
      if (run.empty()) return;
      const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, run.data(), static_cast<int>(run.size()),
                                        nullptr, 0);
      if (n <= 0) fail("invalid UTF-8");
      std::wstring part(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, run.data(), static_cast<int>(run.size()), part.data(), n);
      out += part;
      run.clear();
    };
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') break;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be
      // rejected as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("raw control character in a string");
      if (c != '\\') {
        run.push_back(c);
        continue;
      }
      // Text before the escape must be appended first, or the characters would change order.
      flush();
      if (pos_ >= text_.size()) fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back(L'"'); break;
        case '\\': out.push_back(L'\\'); break;
        case '/': out.push_back(L'/'); break;
        case 'b': out.push_back(L'\b'); break;
        case 'f': out.push_back(L'\f'); break;
        case 'n': out.push_back(L'\n'); break;
        case 'r': out.push_back(L'\r'); break;
        case 't': out.push_back(L'\t'); break;
        case 'u': out.push_back(static_cast<wchar_t>(hex4())); break;
        default: fail("unknown escape");
      }
    }
    flush();
    return out;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

inline Json parseJson(const std::string& text) { return JsonReader(text).parseDocument(); }

}  // namespace runtest
