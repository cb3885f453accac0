/*
 * Turns internal-form texts into UTF-8, and JSON documents into flat path lines that tests can
 * look up. A document goes to a Python script on standard input; the script prints its values as
 * lines, which are parsed back into the fields of a ParsedJson. The members lookup reads those
 * same lines, so it depends on the path format the script prints.
 */
#include "tests/support/stored_texts.h"

#include <vector>

#include "core/lib/charset.h"
#include "tests/support/test_support.h"

namespace brv_test {

std::string decoded_utf8(const std::string& internal) {
  const int need = brv_lib_charset_to_charset_count(internal.c_str(), BRV_CHARSET_LATIN1_REF, BRV_CHARSET_UTF8);
  std::vector<char> out(static_cast<std::size_t>(need));
  const int n = brv_lib_charset_to_charset(internal.c_str(), out.data(), out.size(), BRV_CHARSET_LATIN1_REF,
                                           BRV_CHARSET_UTF8);
  return std::string(out.data(), static_cast<std::size_t>(n));
}

// For path "/config", the line "/config/0{}" gives "0", while "/config/0/name=1" still has a slash
// after the prefix and is skipped as a deeper value. An empty path lists the root's members.
std::vector<std::string> ParsedJson::members(const std::string& path) const {
  std::vector<std::string> out;
  const std::string prefix = path + "/";
  for (const std::string& line : lines) {
    std::string p = line.substr(0, line.find('='));
    if (p.size() >= 2 && (p.compare(p.size() - 2, 2, "{}") == 0 || p.compare(p.size() - 2, 2, "[]") == 0)) {
      p.resize(p.size() - 2);
    }
    if (p.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = p.substr(prefix.size());
    if (!name.empty() && name.find('/') == std::string::npos) out.push_back(name);
  }
  return out;
}

ParsedJson parse_json(const std::string& doc, bool utf16) {
  // The whole document is parsed before walk prints, so a refused one yields a failing exit status
  // and no lines. json.dumps escapes line feeds, which keeps a string value on one line.
  static const char* const kScript =
      "import json, sys\n"
      "def pairs(p):\n"
      "    keys = [k for k, _ in p]\n"
      "    if len(keys) != len(set(keys)): raise ValueError('repeated member')\n"
      "    return dict(p)\n"
      "d = json.loads(sys.stdin.buffer.read().decode(sys.argv[1]), object_pairs_hook=pairs)\n"
      "def walk(path, v):\n"
      "    if isinstance(v, dict):\n"
      "        print(path + '{}')\n"
      "        for k, x in v.items(): walk(path + '/' + k, x)\n"
      "    elif isinstance(v, list):\n"
      "        print(path + '[]')\n"
      "        for i, x in enumerate(v): walk(path + '/' + str(i), x)\n"
      "    else:\n"
      "        print(path + '=' + json.dumps(v))\n"
      "        if isinstance(v, str): print('#' + path + '=' + v.encode('utf-8', 'surrogatepass').hex())\n"
      "walk('', d)\n";
  const CommandResult r = run_command({python(), "-c", kScript, utf16 ? "utf-16-be" : "utf-8"}, doc);
  ParsedJson f;
  f.ok = r.status == 0;
  std::size_t p = 0;
  while (p < r.out.size()) {
    std::size_t e = r.out.find('\n', p);
    if (e == std::string::npos) e = r.out.size();
    const std::string line = r.out.substr(p, e - p);
    p = e + 1;
    const std::size_t eq = line.find('=');  // member names here hold none
    // For {"a":"hi"} the script prints {}, /a="hi" and #/a=6869; the last becomes texts["/a"] =
    // "hi" and stays out of lines.
    if (line[0] == '#') {
      if (eq == std::string::npos) continue;
      const std::vector<std::uint8_t> bytes = from_hex(line.substr(eq + 1));
      f.texts[line.substr(1, eq - 1)] = std::string(bytes.begin(), bytes.end());
      continue;
    }
    f.lines.push_back(line);
    if (eq != std::string::npos) {
      f.values[line.substr(0, eq)] = line.substr(eq + 1);
    } else {
      f.values[line] = "";
    }
  }
  return f;
}

}  // namespace brv_test
