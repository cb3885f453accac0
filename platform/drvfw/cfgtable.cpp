// The framework's directories and its configuration-table files. A table keeps every line of
// its file, so that saving a few keys leaves the other sections, keys and comments as they
// were; files are replaced whole through a temporary file and a rename, never rewritten in
// place, and every read is bounded in size and line length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drvfw/os.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"

namespace {

// Holds configuration files in memory as ordered lines under numeric ids, and the directories set
// for each path kind. osCGgetTableID loads a file and hands out the id, the ASCII calls find or
// change a line through FindKey, and osCGwriteFile saves the result; until then a change exists
// only in memory. g_tableMu guards the tables and the id counter, g_pathMu the directories, and
// file access happens outside both locks.
constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr std::size_t kMaxLineLength = 512;

std::mutex g_pathMu;
// A kind without an entry resolves to the current directory.
std::map<int, std::string> g_paths;

struct Line {
    std::string text;       // as read, or as last set
    std::string key;        // empty: a section header, a comment or a blank line
    std::string section;    // header lines: the section's name
    bool header = false;
};

struct Table {
    std::vector<Line> lines;
};

std::mutex g_tableMu;
std::map<OS_CGTABLE, std::unique_ptr<Table>> g_tables;
// Starts at 1 because 0 is the failure answer of osCGgetTableID.
OS_CGTABLE g_nextTable = 1;
// The number of bytes after which a file write fails as if the disk were full; negative means no
// limit.
std::atomic<long long> g_writeLimit{-1};

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    // A blank string must leave here, since substr would throw for a start of npos.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool ParseLine(const std::string& raw, Line* out) {
    // False makes osCGgetTableID refuse the whole file, not just this line. Exactly 512 characters
    // still pass.
    if (raw.size() > kMaxLineLength || raw.find('\0') != std::string::npos) return false;
    out->text = raw;
    const std::string t = Trim(raw);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        out->header = true;
        out->section = Trim(t.substr(1, t.size() - 2));
        return true;
    }
    // The first '=' splits the line, so "a = b=c" has the key "a" and the value "b=c". A line
    // without a key is still kept as text and is written back unchanged.
    const std::size_t eq = t.find('=');
    if (eq != std::string::npos && eq > 0 && t[0] != ';' && t[0] != '#') out->key = Trim(t.substr(0, eq));
    return true;
}

std::string ValueOf(const Line& l) {
    // This finds the same '=' that ParseLine split at. A line without one would come back whole,
    // because npos + 1 is 0.
    return Trim(l.text.substr(l.text.find('=') + 1));
}

bool ReadFileBounded(const char* path, std::string* data, bool* absent) {
    *absent = false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *absent = errno == ENOENT;
        // A file that does not exist counts as read with no data, so its table starts empty and
        // can be filled and saved. Any other open error is a failure.
        return *absent;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // The bound is checked against the bytes actually read, not the size from fstat, so it
        // also holds for a file that grows meanwhile.
        if (data->size() + static_cast<std::size_t>(n) > kMaxFileSize) ok = false;
        else data->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok;
}

// The caller must hold g_tableMu for as long as it uses the pointer, since osCGfreeTable destroys
// the table under that lock.
Table* FindTable(OS_CGTABLE id) {
    auto it = g_tables.find(id);
    return it == g_tables.end() ? nullptr : it->second.get();
}

// Refuses names that would not read back as written. A key with '=' would be split early, for
// example, and one starting with ';' would turn into a comment.
bool CleanName(const char* s, const char* forbidden) {
    if (!s || !*s || std::strlen(s) > kMaxLineLength / 2) return false;
    if (std::strpbrk(s, "\r\n") || std::strpbrk(s, forbidden)) return false;
    return Trim(s) == s;   // names are compared trimmed, so they must not need it
}

// Index of the first line of the section's key, -1 when absent; *sectionEnd is one past the
// section's last non-blank line, or -1 when there is no such section.
int FindKey(const Table& t, const std::string& section, const std::string& key, int* sectionEnd) {
    *sectionEnd = -1;
    bool in = false;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
        const Line& l = t.lines[i];
        if (l.header) {
            if (in) return -1;   // only the first section of that name is used
            in = l.section == section;
            if (in) *sectionEnd = static_cast<int>(i) + 1;
            continue;
        }
        if (!in) continue;
        // Blank lines do not move the end, so a new key goes before the gap that separates two
        // sections. For "[a]", "x=1", "", "[b]" the end of a is 2, and the key is inserted at
        // index 2, ahead of the blank line.
        if (!Trim(l.text).empty()) *sectionEnd = static_cast<int>(i) + 1;
        if (l.key == key) return static_cast<int>(i);
    }
    return -1;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    const long long limit = g_writeLimit.load();
    while (done < data.size()) {
        std::size_t chunk = data.size() - done;
        if (limit >= 0) {
            // With a limit of 10 and 25 bytes of data, the first pass writes 10 at most; once 10
            // are out, the next pass fails with ENOSPC.
            if (static_cast<long long>(done) >= limit) {
                errno = ENOSPC;
                return false;
            }
            chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(limit - static_cast<long long>(done)));
        }
        const ssize_t n = write(fd, data.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Returns the length of the directory including its closing slash, or 0 on failure. The text is
// never cut: "/etc/" needs a size of 6, and 5 gives 0.
int osKRgetPath(int kind, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(g_pathMu);
        auto it = g_paths.find(kind);
        if (it != g_paths.end()) dir = it->second;
    }
    if (dir.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 0;
        dir = cwd;
    }
    if (dir.back() != '/') dir.push_back('/');
    if (dir.size() + 1 > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return static_cast<int>(dir.size());
}

OS_CGTABLE osCGgetTableID(const char* path) {
    if (!path || !*path) return 0;
    std::string data;
    bool absent = false;
    if (!ReadFileBounded(path, &data, &absent)) return 0;
    auto table = std::make_unique<Table>();
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string raw = data.substr(pos, end - pos);
        // osCGwriteFile ends lines with CR LF, so the CR must go here or each save would add
        // another.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        Line l;
        if (!ParseLine(raw, &l)) return 0;
        table->lines.push_back(std::move(l));
        pos = end + 1;
    }
    std::lock_guard<std::mutex> lk(g_tableMu);
    const OS_CGTABLE id = g_nextTable++;   // ids are never handed out twice
    g_tables[id] = std::move(table);
    return id;
}

int osCGsetASCII(OS_CGTABLE id, const char* section, const char* key, const char* value) {
    if (!CleanName(section, "]") || !CleanName(key, "=[;#") || !value || std::strpbrk(value, "\r\n"))
        return 0;
    const std::string k = key, v = Trim(value);
    Line line;
    // Parsing the joined line before the table is touched proves that it can be loaded again: at
    // most 512 characters in all, and the same key. A one-letter key thus leaves 510 for the
    // value.
    if (!ParseLine(k + "=" + v, &line) || line.key != k) return 0;
    std::lock_guard<std::mutex> lk(g_tableMu);
    Table* t = FindTable(id);
    if (!t) return 0;
    int end = -1;
    const int at = FindKey(*t, section, k, &end);
    if (at >= 0) {
        // The whole line is replaced, so spacing around the old key and value is lost.
        t->lines[static_cast<std::size_t>(at)] = std::move(line);
        return 1;
    }
    if (end < 0) {
        Line header;
        std::string text(1, '[');   // appended, not concatenated: GCC 12 at -O3 warns about
        text += section;            // operator+ on a temporary (-Wrestrict)
        text += ']';
        // The result needs no check, as CleanName has already limited the name to 256 characters
        // without ']' or outer blanks.
        ParseLine(text, &header);
        t->lines.push_back(std::move(header));
        end = static_cast<int>(t->lines.size());
    }
    t->lines.insert(t->lines.begin() + end, std::move(line));
    return 1;
}

// Returns the value's length, 0 for an empty value, or -1 when there is no table, section or key
// or the buffer is too small. A value is never cut, and buf is untouched on failure.
int osCGgetASCII(OS_CGTABLE id, const char* section, const char* key, char* buf, int size) {
    if (!section || !key || !buf || size <= 0) return -1;
    std::lock_guard<std::mutex> lk(g_tableMu);
    const Table* t = FindTable(id);
    if (!t) return -1;
    int end = -1;
    const int at = FindKey(*t, section, key, &end);
    if (at < 0) return -1;
    const std::string v = ValueOf(t->lines[static_cast<std::size_t>(at)]);
    if (v.size() + 1 > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, v.c_str(), v.size() + 1);
    return static_cast<int>(v.size());
}

int osCGwriteFile(const char* path, int flag, OS_CGTABLE id) {
    if (!path || !*path) return 0;
    std::string data;
    {
        std::lock_guard<std::mutex> lk(g_tableMu);
        const Table* t = FindTable(id);
        if (!t) return 0;
        for (const Line& l : t->lines) data += l.text + "\r\n";
    }
    if (data.size() > kMaxFileSize) return 0;   // it could not be read back
    // The temporary file lies beside the target, because rename cannot cross file systems.
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat old {};
    // mkostemp creates the file readable by its owner alone, so the mode of the file being
    // replaced is carried over; a new file gets 0644.
    const mode_t mode = stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644;
    // With flag set, the data is synced before the rename, so that after a crash the name does not
    // lead to unwritten content.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && (!flag || fsync(fd) == 0);
    // close stands first so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return 0;
    }
    if (flag) {
        // The rename itself reaches the disk with the directory.
        std::string dir(path);
        const std::size_t slash = dir.rfind('/');
        // "cfg.ini" gives ".", "/cfg.ini" gives "/" and "/a/cfg.ini" gives "/a".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failure here does not change the result, since the file has already been replaced.
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return 1;
}

void osCGfreeTable(OS_CGTABLE id) {
    std::lock_guard<std::mutex> lk(g_tableMu);
    g_tables.erase(id);
}

namespace drvfw {

void SetFrameworkPath(int kind, const std::string& dir) {
    std::lock_guard<std::mutex> lk(g_pathMu);
    if (dir.empty()) g_paths.erase(kind);
    else g_paths[kind] = dir;
}

void SetConfigWriteLimit(long long bytes) { g_writeLimit.store(bytes); }

}  // namespace drvfw
