// Stored texts that have broken documents and records before: quotes,
// backslashes, character references of the internal form ("&#34;" is a quote
// there, "&#10;" a line feed), raw control characters, and the syntax of record
// lines. Every JSON document, record and configuration file that carries a
// stored text is tried with them; the JSON documents are read back by Python's
// json module.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brv_test {

// Internal-form texts (Latin-1 bytes with "&#N;" references), each short
// enough for a 32-byte field.
inline const std::vector<std::string> kStoredTexts = {
    "x&#34;,&#34;evil&#34;:&#34;1",   // ends its string early once decoded
    "a&#10;b&#92;",                   // a line feed, and a backslash at the end
    "nul &#0; ref &#00;",             // no reference: 0 is not a character
    "q\" b\\ e\\",                    // raw quote and backslashes
    "t\tc\x01\x1b\x7f" "d",           // raw control characters and DEL
    "cr\r lf\n",                      // raw line ends
    "&#38;#34; &#13;&#9;&#32;&#127;", // an escaped '&', CR, tab, blank, DEL
    " name=x sn=\"y\" ",              // record syntax, blanks at both ends
    "caf\xe9 &#233; &#8364;&#128512;", // Latin-1, a reference to it, beyond
};

// The text as UTF-8, references decoded: what a client must read.
std::string decoded_utf8(const std::string& internal);

// A JSON document parsed by Python's json module (repeated member names
// refused), flattened to one line per value in document order:
// "/vendors/ZZ/name=\"GENERIC\"", "/config[]", "/config/0{}" and so on.
struct ParsedJson {
  bool ok = false;
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;  // path -> JSON text of the value
  std::map<std::string, std::string> texts;   // path -> a string value as UTF-8
  bool has(const std::string& path) const {
    return values.count(path) != 0 || values.count(path + "{}") != 0 || values.count(path + "[]") != 0;
  }
  std::string at(const std::string& path) const {
    auto it = values.find(path);
    return it == values.end() ? "<absent>" : it->second;
  }
  std::string text(const std::string& path) const {
    auto it = texts.find(path);
    return it == texts.end() ? "<absent>" : it->second;
  }
  // The member names of the object at path, in document order.
  std::vector<std::string> members(const std::string& path) const;
};

// The document in UTF-8, or in UTF-16 big-endian with `utf16`.
ParsedJson parse_json(const std::string& doc, bool utf16 = false);

}  // namespace brv_test
