// The SDK layer's support library: bounded copy, start options, the path map with
// its two caches, and the file wrappers.
//
// The panel's file system has no rename, so VXWORKS_rename moves a file by
// copying it; the wrappers go through the platform layer's call table so that
// tests can make each step fail.
#include "core/lib/brv_lib.h"

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "platform/vx/vx.h"

// ---------------------------------------------------------------------------
// Bounded copy
// ---------------------------------------------------------------------------

int brv_lib_strcpyz(char* dst, const char* src, std::size_t size) {
  // With no room even for a terminator, dst stays untouched and the result still tells whether
  // text was lost.
  if (size == 0) return src && *src ? 1 : 0;
  std::size_t n = 0;
  const char* s = src ? src : "";
  // One byte is kept for the terminator: with size 4, "abcd" stops at n = 3, leaves "abc", and the
  // unread 'd' makes the result 1.
  while (s[n] && n + 1 < size) {
    dst[n] = s[n];
    ++n;
  }
  dst[n] = '\0';
  return s[n] ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Start options
// ---------------------------------------------------------------------------

namespace {

// Reads a decimal number at p into *value, saturating at `cap`; false when p does
// not begin with a digit.
bool read_number(const char* p, int cap, int* value) {
  if (*p < '0' || *p > '9') return false;
  int v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    // The test comes before the multiplication, so v * 10 + d cannot overflow. With a cap of
    // 2097151, 209715 followed by 1 gives 2097151; followed by 2 it gives the cap, and further
    // digits leave it there.
    v = v > (cap - d) / 10 ? cap : v * 10 + d;
  }
  *value = v;
  return true;
}

}  // namespace

int brv_lib_parse_options(SdkOptions* opts, char** argv) {
  if (!opts) return -1;
  *opts = SdkOptions{};
  opts->log_options = BRV_LOG_OPT_SAVE;
  if (!argv || !argv[0]) return 0;
  int i = 1;
  for (; argv[i]; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    KX_syslog(7, "arg[%d]: %s", i, arg);
    const char* opt = arg + 1;
    switch (opt[0]) {
      case '?':
      case 'H':
      case 'h':
        return -1;
      case 'B':
        opts->b_flag = 1;
        break;
      case 'C':
      case 'S':
      case 'f': {
        // The value is attached or is the next argument: "-C/cfg" and "-C /cfg" give the same
        // directory. Only the second form advances i, so that the value is not parsed as an
        // argument of its own.
        const char* value = opt[1] ? opt + 1 : argv[i + 1];
        if (!value) return -1;
        if (!opt[1]) ++i;
        if (opt[0] == 'C') opts->config_dir = value;
        else if (opt[0] == 'S') opts->status_dir = value;
        else opts->file_name = value;
        break;
      }
      case 'D': {
        const char* p = opt + 1;
        bool echo = *p == 'D';
        if (echo) ++p;
        // Stands when no digit follows, because read_number leaves its target alone on failure:
        // "-D" means level 1, "-DD" level 1 with echo, "-D250" level 50 with echo.
        int level = 1;
        (void)read_number(p, INT_MAX, &level);
        opts->debug_level = level % 100;
        if (echo || level > 100) opts->debug_echo = 100;
        break;
      }
      case 'K':
        opts->k_text = opt;
        break;
      case 'L': {
        const char* p = opt + 1;
        bool no_save = *p == 'L';
        if (no_save) ++p;
        int kib = 0;
        // Limiting the number to INT_MAX / 1024 keeps the product within int; "-L64" gives 65536
        // bytes.
        opts->log_cap = read_number(p, INT_MAX / 1024, &kib) ? kib * 1024 : -1;
        if (no_save) opts->log_options &= ~BRV_LOG_OPT_SAVE;
        break;
      }
      case 'Q':
        opts->q_flag = 1;
        break;
      case 'R':
        // The whole word must match: "-RESETX" sets r_flag instead.
        if (std::strcmp(opt, "RESET") == 0) opts->reset = 1;
        else opts->r_flag = 1;
        break;
      case 'q':
        opts->quiet = opt[1] == 'p' ? 2 : opt[1] == 'a' ? 3 : 1;
        break;
      case 'v':
        opts->v_flag = 1;
        break;
      default:
        break;
    }
  }
  return i;
}

// ---------------------------------------------------------------------------
// Path map and caches
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxPath = 1023;

// One mapped name; the entry and its two strings are separate tracked blocks that cache_clear
// frees together.
struct PathEntry {
  PathEntry* next;
  char* name;
  char* path;
};

struct PathCache {
  const char* dir;
  int upper;
  PathEntry* head;
};

PathCache config_cache = {".", 0, nullptr};
PathCache status_cache = {".", 0, nullptr};

// Paths handed out by cache_map belong to these entries, so callers must not use them after this.
// The directory and the capitals setting stay as they are.
void cache_clear(PathCache* cache) {
  PathEntry* e = cache->head;
  while (e) {
    PathEntry* next = e->next;
    KX_free(e->name);
    KX_free(e->path);
    KX_free(e);
    e = next;
  }
  cache->head = nullptr;
}

const char* cache_map(PathCache* cache, const char* name) {
  if (!name) return nullptr;
  for (PathEntry* e = cache->head; e; e = e->next) {
    if (std::strcmp(e->name, name) == 0) return e->path;
  }
  auto* e = static_cast<PathEntry*>(KX_malloc(sizeof(PathEntry)));
  // All three allocations are made before the list is touched. If one fails the cache is
  // unchanged, and a later call for the same name tries again.
  char* copy = KX_strdup(name);
  char* path = brv_lib_map_file_path(cache->dir, name, cache->upper);
  if (!e || !copy || !path) {
    KX_free(e);
    KX_free(copy);
    KX_free(path);
    return nullptr;
  }
  *e = PathEntry{cache->head, copy, path};
  cache->head = e;
  return path;
}

}  // namespace

char* brv_lib_map_file_path(const char* dir, const char* name, int upper) {
  const char* file = name ? name : "";
  bool bare = !dir || std::strcmp(dir, ".") == 0 || std::strncmp(dir, "./", 2) == 0;
  char path[kMaxPath + 1];
  std::size_t name_at = 0;
  if (bare) {
    brv_lib_strcpyz(path, file, sizeof path);
  } else {
    brv_lib_strcpyz(path, dir, sizeof path);
    // name_at marks where the name begins, so that the capitals below leave the directory as
    // given: "/ata0" and "log.txt" give 6 and "/ata0/LOG.TXT". A directory of 1023 characters
    // leaves no room for the slash, and the remaining size of 1 admits only the terminator.
    name_at = std::strlen(path);
    if (name_at < kMaxPath) path[name_at++] = '/';
    path[name_at] = '\0';
    brv_lib_strcpyz(path + name_at, file, sizeof path - name_at);
  }
  if (upper) {
    for (char* p = path + name_at; *p; ++p) {
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  return KX_strdup(path);
}

const char* brv_lib_set_config_path(const char* dir, const char* fallback, int upper) {
  // The cached paths contain the old directory, so they must go when it changes.
  cache_clear(&config_cache);
  config_cache.dir = !dir || std::strcmp(dir, ".") == 0 ? fallback : dir;
  config_cache.upper = upper;
  return config_cache.dir;
}

const char* brv_lib_map_config_path(const char* name) { return cache_map(&config_cache, name); }

void brv_lib_map_config_path_destroy() { cache_clear(&config_cache); }

const char* brv_lib_set_status_path(const char* dir, const char* fallback, int upper) {
  cache_clear(&status_cache);
  // The configuration directory is read at this moment, so brv_lib_set_config_path has to run
  // first; changing it later does not move the status directory.
  if (!dir) status_cache.dir = config_cache.dir;
  else if (std::strcmp(dir, ".") == 0) status_cache.dir = fallback;
  else status_cache.dir = dir;
  status_cache.upper = upper;
  return status_cache.dir;
}

const char* brv_lib_map_status_path(const char* name) { return cache_map(&status_cache, name); }

void brv_lib_map_status_path_destroy() { cache_clear(&status_cache); }

// ---------------------------------------------------------------------------
// File wrappers
// ---------------------------------------------------------------------------

std::FILE* VXWORKS_fopen(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  // The result is ignored because there may be no old file to remove.
  if (mode[0] == 'w') (void)vx_unlink(path);
  std::FILE* f = vx_fopen(path, mode);
  // The buffering mode has to be set before the first read or write on the stream.
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

int VXWORKS_unlink(const char* path) { return path ? vx_unlink(path) : -1; }

int VXWORKS_rename(const char* from, const char* to) {
  if (!from || !to) return -1;
  // Removing the target first would destroy it when there is nothing to copy
  // onto it, or when both names are the same file.
  struct stat src;
  // A missing source, or one that is not a regular file, is refused while the target is still
  // intact.
  if (stat(from, &src) != 0 || !S_ISREG(src.st_mode)) return -1;
  struct stat dst;
  if (stat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return 0;
  (void)vx_unlink(to);
  if (vx_file_copy(from, to) != VX_OK) return -1;
  // If only this removal fails, the result is -1 although the target is already complete, and both
  // files exist.
  return vx_unlink(from) == 0 ? 0 : -1;
}
