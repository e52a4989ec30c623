#include "tools/image/manifest.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/block/names.h"

namespace tarvex {

namespace {

const char kBom[] = "\xEF\xBB\xBF";
// Written on a newly added <trustInfo> or <application>; the elements nested in them inherit it as
// the default namespace. Lookups go by local name and don't compare namespaces.
const char kAsmV3[] = "urn:schemas-microsoft-com:asm.v3";
const char kSettings2005[] = "http://schemas.microsoft.com/SMI/2005/WindowsSettings";
const char kSettings2016[] = "http://schemas.microsoft.com/SMI/2016/WindowsSettings";
const char kSettings2019[] = "http://schemas.microsoft.com/SMI/2019/WindowsSettings";

// A real manifest is a few KB with a few dozen elements of a few attributes each. The launcher
// image a build is handed, and every launcher listed, may come from anyone: these bounds keep
// the reader's time and memory in proportion to a real one.
constexpr size_t kMaxManifestBytes = 64 * 1024;
constexpr size_t kMaxElements = 4096;
constexpr size_t kMaxAttributes = 256;  // of one element

struct Attribute {
  std::string name;
  // Offsets into the document's whole text, so that a setter can replace just the value and keep
  // the quotes.
  size_t valueBegin, valueEnd;  // the value between its quotes
};

// One element of the document, by byte offsets into its text.
struct Element {
  // End tags are matched and written with this full name; lookups use `local`.
  std::string name;   // as written, with any prefix
  std::string local;  // without the prefix
  size_t begin = 0;          // '<' of the start tag
  size_t startEnd = 0;       // just past the start tag's '>'
  // Stays 0, like `end`, until the end tag is read. A successful parse leaves no element open, so
  // both are then set everywhere.
  size_t contentEnd = 0;     // '<' of the end tag (startEnd for an empty element)
  size_t end = 0;            // just past the end tag
  bool empty = false;        // <name/>
  // An index into the element list, not a pointer, because the list grows while parsing; -1 for
  // the root.
  int parent = -1;
  std::vector<Attribute> attributes;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Looser than XML's own rule: any byte that delimits nothing counts, which lets the bytes of UTF-8
// names through.
bool isNameChar(char c) {
  return !isSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' && c != '&' && c != '\0';
}

// A name from the manifest as a message shows it: its control characters and stray bytes
// escaped, since the message reaches a terminal or a CI log.
std::string shown(const std::string& name) { return displayUtf8(name); }

std::string localName(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// A checking reader of the XML that manifests use: elements, attributes, text, comments,
// processing instructions and CDATA; no document type declarations. Whole or nothing.
class Document {
 public:
  bool parse(const std::string& text, std::string* error) {
    elements_.clear();
    if (text.size() > kMaxManifestBytes) {
      *error = "the manifest is " + std::to_string(text.size()) + " bytes; at most " +
               std::to_string(kMaxManifestBytes) + " are read";
      return false;
    }
    text_ = text;
    // The names of the element being read, as views of text_: a repeated one is found in
    // the time of one look-up.
    std::unordered_set<std::string_view> names;
    size_t at = text_.compare(0, 3, kBom) == 0 ? 3 : 0;
    std::vector<int> open;
    int roots = 0;
    while (at < text_.size()) {
      if (text_[at] != '<') {
        const size_t next = std::min(text_.find('<', at), text_.size());
        for (size_t i = at; i < next; ++i) {
          if (open.empty() && !isSpace(text_[i])) return fail("text outside the root element", error);
          if (text_[i] == '>' && i >= 2 && text_.compare(i - 2, 2, "]]") == 0)
            return fail("']]>' in text", error);
          if (text_[i] == '&' && !reference(i)) return fail("an '&' that starts no entity reference", error);
        }
        at = next;
        continue;
      }
      if (text_.compare(at, 4, "<!--") == 0) {
        const size_t close = text_.find("-->", at + 4);
        if (close == std::string::npos) return fail("an unclosed comment", error);
        at = close + 3;
      } else if (text_.compare(at, 2, "<?") == 0) {
        const size_t close = text_.find("?>", at + 2);
        if (close == std::string::npos) return fail("an unclosed processing instruction", error);
        at = close + 2;
      } else if (text_.compare(at, 9, "<![CDATA[") == 0) {
        const size_t close = text_.find("]]>", at + 9);
        if (close == std::string::npos || open.empty()) return fail("a misplaced or unclosed CDATA section", error);
        at = close + 3;
      } else if (text_.compare(at, 2, "<!") == 0) {
        return fail("a document type declaration", error);
      } else if (text_.compare(at, 2, "</") == 0) {
        size_t p = at + 2;
        const std::string name = readName(&p);
        while (p < text_.size() && isSpace(text_[p])) ++p;
        if (name.empty() || p >= text_.size() || text_[p] != '>') return fail("a malformed end tag", error);
        if (open.empty() || elements_[open.back()].name != name)
          return fail("the end tag </" + shown(name) + "> closes no open element of that name", error);
        Element& e = elements_[open.back()];
        e.contentEnd = at;
        e.end = p + 1;
        open.pop_back();
        at = p + 1;
      } else {
        if (elements_.size() == kMaxElements) {
          *error = "the manifest has more than " + std::to_string(kMaxElements) + " elements";
          return false;
        }
        Element e;
        e.begin = at;
        size_t p = at + 1;
        e.name = readName(&p);
        if (e.name.empty()) return fail("a '<' that starts no tag", error);
        e.local = localName(e.name);
        names.clear();
        for (;;) {
          const size_t before = p;
          while (p < text_.size() && isSpace(text_[p])) ++p;
          if (p >= text_.size()) return fail("an unclosed start tag <" + shown(e.name) + ">", error);
          if (text_[p] == '>' || text_.compare(p, 2, "/>") == 0) break;
          if (p == before) return fail("attributes of <" + shown(e.name) + "> not separated by space", error);
          if (e.attributes.size() == kMaxAttributes) {
            *error = "<" + shown(e.name) + "> in the manifest has more than " + std::to_string(kMaxAttributes) +
                     " attributes";
            return false;
          }
          Attribute a;
          const size_t nameBegin = p;
          a.name = readName(&p);
          while (p < text_.size() && isSpace(text_[p])) ++p;
          if (a.name.empty() || p >= text_.size() || text_[p] != '=') return fail("a malformed attribute in <" + shown(e.name) + ">", error);
          ++p;
          while (p < text_.size() && isSpace(text_[p])) ++p;
          if (p >= text_.size() || (text_[p] != '"' && text_[p] != '\''))
            return fail("an unquoted attribute value in <" + shown(e.name) + ">", error);
          const char quote = text_[p];
          const size_t close = text_.find(quote, p + 1);
          if (close == std::string::npos) return fail("an unclosed attribute value in <" + shown(e.name) + ">", error);
          for (size_t i = p + 1; i < close; ++i) {
            if (text_[i] == '<') return fail("a '<' in an attribute value of <" + shown(e.name) + ">", error);
            if (text_[i] == '&' && !reference(i)) return fail("an '&' that starts no entity reference", error);
          }
          a.valueBegin = p + 1;
          a.valueEnd = close;
          if (!names.insert(std::string_view(text_).substr(nameBegin, a.name.size())).second)
            return fail("attribute " + shown(a.name) + " twice in <" + shown(e.name) + ">", error);
          e.attributes.push_back(a);
          p = close + 1;
        }
        e.empty = text_[p] == '/';
        e.startEnd = p + (e.empty ? 2 : 1);
        e.parent = open.empty() ? -1 : open.back();
        if (open.empty() && ++roots > 1) return fail("more than one root element", error);
        if (e.empty) e.contentEnd = e.end = e.startEnd;
        elements_.push_back(e);
        if (!e.empty) open.push_back(static_cast<int>(elements_.size() - 1));
        at = e.startEnd;
      }
    }
    if (!open.empty()) return fail("<" + shown(elements_[open.back()].name) + "> is never closed", error);
    if (roots == 0 || elements_[0].local != "assembly") return fail("its root element is not <assembly>", error);
    return true;
  }

  const std::string& text() const { return text_; }
  const std::vector<Element>& elements() const { return elements_; }

  // The first element named `local` (without prefix) whose parent is named `parentLocal`
  // (any parent when empty); -1 when there is none.
  int find(const std::string& local, const std::string& parentLocal = "") const {
    for (size_t i = 0; i < elements_.size(); ++i) {
      const Element& e = elements_[i];
      if (e.local != local) continue;
      if (parentLocal.empty() || (e.parent >= 0 && elements_[e.parent].local == parentLocal)) return static_cast<int>(i);
    }
    return -1;
  }

  // The raw text between the tags: references, comments and child tags come back undecoded.
  std::string content(int index) const {
    const Element& e = elements_[index];
    return text_.substr(e.startEnd, e.contentEnd - e.startEnd);
  }

  // Matches the name as written, prefix included. The pointer goes into this document and holds
  // until it is parsed again.
  const Attribute* attribute(int index, const std::string& name) const {
    for (const Attribute& a : elements_[index].attributes)
      if (a.name == name) return &a;
    return nullptr;
  }

 private:
  static bool fail(const std::string& what, std::string* error) {
    *error = "the manifest is not well-formed: " + what;
    return false;
  }

  std::string readName(size_t* p) const {
    const size_t start = *p;
    while (*p < text_.size() && isNameChar(text_[*p])) ++*p;
    return text_.substr(start, *p - start);
  }

  // "&name;", "&#digits;" or "&#xhex;" at `at`.
  bool reference(size_t at) const {
    // Checks the form only, not whether the entity exists. At most 11 characters may stand between
    // '&' and ';': "&quot;" has 4, "&#x10FFFF;" has 8, while "&;" is refused.
    const size_t close = text_.find(';', at);
    if (close == std::string::npos || close == at + 1 || close - at > 12) return false;
    for (size_t i = at + 1; i < close; ++i)
      if (!isNameChar(text_[i]) && text_[i] != '#') return false;
    return true;
  }

  std::string text_;
  std::vector<Element> elements_;
};

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Changes ASCII letters only, whatever the locale, and leaves UTF-8 bytes alone.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The white space that starts the line on which `at` lies.
std::string indentationAt(const std::string& text, size_t at) {
  // An element that shares its line with others gets that line's indentation: for <b> in "
  // <a><b>" the result is two spaces.
  const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  size_t p = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string indent;
  while (p < at && (text[p] == ' ' || text[p] == '\t')) indent += text[p++];
  return indent;
}

// Inserts `lines` (one or more lines, without the indentation of their parent's children) as
// the last children of element `index`: before its end tag, each line indented two spaces
// deeper than the parent's start tag. An empty element is opened for them.
std::string insertChildren(const Document& doc, int index, const std::vector<std::string>& lines) {
  const Element& e = doc.elements()[index];
  const std::string& text = doc.text();
  const std::string indent = indentationAt(text, e.begin);
  std::string block;
  // Each line brings the break before it and none after, so the block can follow directly on the
  // last child or on the start tag.
  for (const std::string& line : lines) block += "\n" + indent + "  " + line;
  if (e.empty) {
    // Cuts the "/>" and the space before it: <a x="1" /> becomes <a x="1", ready for its '>' and
    // an end tag.
    std::string start = text.substr(e.begin, e.startEnd - e.begin - 2);
    while (!start.empty() && isSpace(start.back())) start.pop_back();
    return text.substr(0, e.begin) + start + ">" + block + "\n" + indent + "</" + e.name + ">" + text.substr(e.end);
  }
  // The white space before the end tag stays in front of it.
  size_t at = e.contentEnd;
  while (at > e.startEnd && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  // Steps back over one line break, so the block goes behind the last child and the end tag keeps
  // its own line. "<a>\n  <b/>\n</a>" becomes "<a>\n  <b/>\n  <new/>\n</a>". The bound startEnd
  // keeps the cut out of the start tag.
  if (at > e.startEnd && text[at - 1] == '\n') {
    --at;
    if (at > e.startEnd && text[at - 1] == '\r') --at;
  }
  return text.substr(0, at) + block + text.substr(at);
}

// Sets element `local` of windowsSettings to `value`, adding it (with `xmlns`) where missing.
bool setWindowsSetting(std::string* manifest, const std::string& local, const char* xmlns, const std::string& value,
                       std::string* error) {
  Document doc;
  if (!doc.parse(*manifest, error)) return false;
  const std::string& text = doc.text();
  const int settings = doc.find("windowsSettings", "application");
  if (settings >= 0) {
    for (size_t i = 0; i < doc.elements().size(); ++i) {
      const Element& e = doc.elements()[i];
      if (e.local != local || e.parent != settings) continue;
      // Its value replaces its content: content that holds elements would go with it.
      for (size_t k = i + 1; k < doc.elements().size() && doc.elements()[k].begin < e.end; ++k) {
        if (doc.elements()[k].parent == static_cast<int>(i)) {
          *error = "the manifest's <" + shown(e.name) + "> holds elements where its value belongs";
          return false;
        }
      }
      if (e.empty) {
        std::string start = text.substr(e.begin, e.startEnd - e.begin - 2);
        while (!start.empty() && isSpace(start.back())) start.pop_back();
        *manifest = text.substr(0, e.begin) + start + ">" + value + "</" + e.name + ">" + text.substr(e.end);
      } else {
        *manifest = text.substr(0, e.startEnd) + value + text.substr(e.contentEnd);
      }
      return true;
    }
    *manifest = insertChildren(doc, settings,
                               {"<" + local + " xmlns=\"" + xmlns + "\">" + value + "</" + local + ">"});
    return true;
  }
  const int application = doc.find("application", "assembly");
  if (application >= 0 && doc.elements()[application].parent == 0) {
    *manifest = insertChildren(doc, application,
                               {"<windowsSettings>",
                                "  <" + local + " xmlns=\"" + xmlns + "\">" + value + "</" + local + ">",
                                "</windowsSettings>"});
    return true;
  }
  *manifest = insertChildren(doc, 0,
                             {std::string("<application xmlns=\"") + kAsmV3 + "\">", "  <windowsSettings>",
                              "    <" + local + " xmlns=\"" + xmlns + "\">" + value + "</" + local + ">",
                              "  </windowsSettings>", "</application>"});
  return true;
}

// Changes only the level where the element exists, leaving other attributes such as uiAccess as
// they are; otherwise adds a whole <trustInfo> under the root. `level` goes in unescaped, so it
// must hold no quote or markup.
bool setExecutionLevel(std::string* manifest, const std::string& level, std::string* error) {
  Document doc;
  if (!doc.parse(*manifest, error)) return false;
  const std::string& text = doc.text();
  const int element = doc.find("requestedExecutionLevel");
  if (element >= 0) {
    if (const Attribute* a = doc.attribute(element, "level")) {
      *manifest = text.substr(0, a->valueBegin) + level + text.substr(a->valueEnd);
    } else {
      // Just behind '<' and the name, a place that fits <name>, <name/> and a tag with other
      // attributes, which bring their own leading space.
      const size_t afterName = doc.elements()[element].begin + 1 + doc.elements()[element].name.size();
      *manifest = text.substr(0, afterName) + " level=\"" + level + "\"" + text.substr(afterName);
    }
    return true;
  }
  *manifest = insertChildren(doc, 0,
                             {std::string("<trustInfo xmlns=\"") + kAsmV3 + "\">", "  <security>",
                              "    <requestedPrivileges>",
                              "      <requestedExecutionLevel level=\"" + level + "\" uiAccess=\"false\"/>",
                              "    </requestedPrivileges>", "  </security>", "</trustInfo>"});
  return true;
}

}  // namespace

// Compares with dpiModeName's own strings, so the two can't drift apart. Unchanged is left out of
// the list, so an empty text is refused; `mode` is written only on success.
bool parseDpiMode(const std::string& text, DpiMode* mode) {
  for (DpiMode m : {DpiMode::Unaware, DpiMode::System, DpiMode::PerMonitor, DpiMode::PerMonitorV2}) {
    if (text == dpiModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

const char* dpiModeName(DpiMode mode) {
  switch (mode) {
    case DpiMode::Unchanged: return "";
    case DpiMode::Unaware: return "unaware";
    case DpiMode::System: return "system";
    case DpiMode::PerMonitor: return "per-monitor";
    case DpiMode::PerMonitorV2: return "per-monitor-v2";
  }
  return "";
}

bool editManifest(const std::string& manifest, const ManifestRequest& request, std::string* edited,
                  std::string* error) {
  // The steps work on this copy, so `edited` stays untouched when one of them fails.
  std::string text = manifest;
  if (request.requireAdministrator && !setExecutionLevel(&text, "requireAdministrator", error)) return false;
  if (request.dpi != DpiMode::Unchanged) {
    // The pair Windows documents for each mode: dpiAware for Windows before 10 version 1607,
    // dpiAwareness (which then wins) for later ones. Per-monitor v2 falls back to per-monitor
    // where v2 is unknown.
    const char* aware = "false";
    // These starting values are the pair for Unaware, which the switch leaves to its default.
    const char* awareness = "unaware";
    switch (request.dpi) {
      case DpiMode::System: aware = "true", awareness = "system"; break;
      case DpiMode::PerMonitor: aware = "true/pm", awareness = "permonitor"; break;
      case DpiMode::PerMonitorV2: aware = "true/pm", awareness = "permonitorv2,permonitor"; break;
      default: break;
    }
    // The second call parses what the first one wrote: where <windowsSettings> was missing, the
    // first adds it and the second finds it.
    if (!setWindowsSetting(&text, "dpiAware", kSettings2005, aware, error) ||
        !setWindowsSetting(&text, "dpiAwareness", kSettings2016, awareness, error))
      return false;
  }
  if (request.utf8 && !setWindowsSetting(&text, "activeCodePage", kSettings2019, "UTF-8", error)) return false;
  // Also runs when nothing was asked, so a manifest that is malformed or empty fails here even
  // without an edit.
  Document check;
  if (!check.parse(text, error)) return false;
  *edited = text;
  return true;
}

// Only the parse can fail, and then `facts` keeps its old content. After that, whatever the
// manifest doesn't state keeps its default.
bool readManifestFacts(const std::string& manifest, ManifestFacts* facts, std::string* error) {
  Document doc;
  if (!doc.parse(manifest, error)) return false;
  *facts = ManifestFacts();
  const int level = doc.find("requestedExecutionLevel");
  if (level >= 0) {
    if (const Attribute* a = doc.attribute(level, "level"))
      facts->executionLevel = doc.text().substr(a->valueBegin, a->valueEnd - a->valueBegin);
  }
  // dpiAwareness wins where Windows knows it: the first value of its list that it knows.
  bool dpiKnown = false;
  const int awareness = doc.find("dpiAwareness", "windowsSettings");
  if (awareness >= 0) {
    std::string list = lowered(doc.content(awareness));
    size_t start = 0;
    // For "foo, PerMonitor" the first pass finds the comma at 3 and doesn't know "foo"; the second
    // starts at 4, trims the space and gives per-monitor. The <= lets an empty last value be
    // looked at, after which start is past the end.
    while (!dpiKnown && start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string value = trimmed(list.substr(start, comma - start));
      // Assumed known, and taken back by the last branch when no name fits, which lets the loop go
      // on to the next value.
      dpiKnown = true;
      if (value == "permonitorv2") facts->dpiAwareness = "per-monitor-v2";
      else if (value == "permonitor") facts->dpiAwareness = "per-monitor";
      else if (value == "system") facts->dpiAwareness = "system";
      else if (value == "unaware") facts->dpiAwareness = "unaware";
      else dpiKnown = false;
      start = comma + 1;
    }
  }
  const int aware = doc.find("dpiAware", "windowsSettings");
  // Consulted only when dpiAwareness is missing or lists no known value. A value unknown here is
  // shown as written, only trimmed.
  if (!dpiKnown && aware >= 0) {
    const std::string value = lowered(trimmed(doc.content(aware)));
    if (value == "true") facts->dpiAwareness = "system";
    else if (value == "true/pm" || value == "per monitor") facts->dpiAwareness = "per-monitor";
    else if (value == "false") facts->dpiAwareness = "unaware";
    else facts->dpiAwareness = trimmed(doc.content(aware));
  }
  const int codePage = doc.find("activeCodePage", "windowsSettings");
  if (codePage >= 0) {
    const std::string value = trimmed(doc.content(codePage));
    // "legacy" leaves the default in place; any other value is shown in its own spelling.
    if (lowered(value) == "utf-8") facts->codePage = "UTF-8";
    else if (lowered(value) != "legacy") facts->codePage = value;
  }
  return true;
}

}  // namespace tarvex
