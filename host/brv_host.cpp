// brv-host: the panel runtime's part on Linux. It loads the agent module file
// from the install directory, starts it, prints every change of the module's
// status, restarts the module (stop, then a fresh exec of itself, since a load
// of the module can be started only once) when the module asks for it, and
// stops it on SIGINT or SIGTERM. Commands on standard input call the other
// exported functions, as the panel's own menus would:
//
//   stop MS | start [DIR [HOST]] | status LANG | lang LANG|- CHARSET|- |
//   getstatus SIZE | debug N | prio N | getprio | version | heap | quit
//
// "heap" prints the module's tracked heap (live blocks and bytes, and how many
// of the blocks are log entries) through the module's test hook, for tests
// that watch it during a run; a module file without the hook answers
// "heap: unavailable".
//
// Usage: brv-host [-d LEVEL] [-l LANG CHARSET] [-c CA_FILE[:CA_FILE]] INSTALL_DIR [HOST_NAME]
//
// -c makes the module trust the CA certificates in the files (PEM or DER; the
// first for SHA-1-signed server certificates, the second for the others, one
// file for both) instead of its built-in ones, so that it can connect to the
// central server of a test set-up. It sets BRV_CA_FILES, which may also be set
// in the environment directly. The files are checked before the module starts:
// the module reads them only at its first connection and, when one cannot be
// used, trusts nothing, which a person would otherwise learn only from the log.
//
// -h or --help prints the usage (exit 0); an option it does not know, or one
// without its value, prints it too and exits 2, before anything is created.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ModuleApi {
  int (*start)(const char*, const char*);
  int (*stop)(int);
  int (*debug)(int);
  int (*status)(const char*);
  int (*set_lang)(const char*, const char*);
  int (*get_status)(int*, char*, int, int*);
  int (*get_task_priority)(int*);
  int (*set_task_priority)(int);
  int (*get_version)(char*, char*);
  int (*test_heap)(unsigned long*, unsigned long*, unsigned long*);  // test hook; may be missing
};

ModuleApi g_api;
std::mutex g_out;
std::atomic<bool> g_quit{false};
constexpr const char* kColours[] = {"GREEN", "BLUE", "YELLOW", "RED"};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_out);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool copy_file(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || write(out, buf, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

template <typename T>
bool bind(void* lib, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(lib, name));
  if (*out == nullptr) std::fprintf(stderr, "brv-host: %s missing in module\n", name);
  return *out != nullptr;
}

bool load_module(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "brv-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  g_api.test_heap = reinterpret_cast<int (*)(unsigned long*, unsigned long*, unsigned long*)>(
      dlsym(lib, "brv_test_hook_heap"));
  return bind(lib, "brv_start", &g_api.start) && bind(lib, "brv_stop", &g_api.stop) &&
         bind(lib, "brv_debug", &g_api.debug) && bind(lib, "brv_status", &g_api.status) &&
         bind(lib, "brv_set_lang", &g_api.set_lang) && bind(lib, "brv_get_status", &g_api.get_status) &&
         bind(lib, "brv_get_task_priority", &g_api.get_task_priority) &&
         bind(lib, "brv_set_task_priority", &g_api.set_task_priority) &&
         bind(lib, "brv_get_version", &g_api.get_version);
}

const char* none_if_dash(const std::string& s) { return s == "-" ? nullptr : s.c_str(); }

std::string hex(const char* data, int n) {
  std::string out;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

long run_stop(int timeout) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = g_api.stop(timeout);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count());
  say("stop: rc=%d ms=%ld", rc, ms);
  return rc;
}

void command(const std::string& line) {
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return;
  const std::string& c = w[0];
  auto arg = [&](std::size_t k) { return k < w.size() ? w[k] : std::string("-"); };
  if (c == "stop") {
    run_stop(std::atoi(arg(1).c_str()));
  } else if (c == "start") {
    say("start: rc=%d", g_api.start(none_if_dash(arg(1)), none_if_dash(arg(2))));
  } else if (c == "status") {
    std::lock_guard<std::mutex> lock(g_out);
    g_api.status(none_if_dash(arg(1)));
  } else if (c == "lang") {
    say("lang: rc=%d", g_api.set_lang(none_if_dash(arg(1)), none_if_dash(arg(2))));
  } else if (c == "getstatus") {
    int size = std::atoi(arg(1).c_str());
    if (size < 0 || size > 4096) size = 512;
    std::vector<char> buf(static_cast<std::size_t>(size) + 1, '\x55');
    int colour = -1;
    int restart = -1;
    int rc = g_api.get_status(&colour, buf.data(), size, &restart);
    say("getstatus: rc=%d colour=%d restart=%d hex=%s", rc, colour, restart,
        hex(buf.data(), size + 1).c_str());
  } else if (c == "debug") {
    std::lock_guard<std::mutex> lock(g_out);
    g_api.debug(std::atoi(arg(1).c_str()));
  } else if (c == "prio") {
    say("prio: rc=%d", g_api.set_task_priority(std::atoi(arg(1).c_str())));
  } else if (c == "getprio") {
    int prio = -1;
    int rc = g_api.get_task_priority(&prio);
    say("getprio: rc=%d priority=%d", rc, prio);
  } else if (c == "version") {
    char product[5] = "";
    char build[6] = "";
    int rc = g_api.get_version(product, build);
    say("version: rc=%d product=%s build=%s", rc, product, build);
  } else if (c == "heap") {
    unsigned long blocks = 0;
    unsigned long bytes = 0;
    unsigned long log_entries = 0;
    if (g_api.test_heap == nullptr || g_api.test_heap(&blocks, &bytes, &log_entries) != 0) {
      say("heap: unavailable");
    } else {
      say("heap: blocks=%lu bytes=%lu log=%lu", blocks, bytes, log_entries);
    }
  } else if (c == "quit") {
    g_quit = true;
  } else {
    say("unknown command: %s", c.c_str());
  }
}

void read_commands() {
  char line[1024];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    command(line);
  }
}

// The module's own signals (reconnect, access, reconfigure, heartbeat, wake)
// are blocked in every thread of the host; only the module task takes them.
void block_signals(sigset_t* stop_set) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  for (int k = 1; k <= 3; ++k) sigaddset(&set, SIGRTMIN + k);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigemptyset(stop_set);
  sigaddset(stop_set, SIGINT);
  sigaddset(stop_set, SIGTERM);
}

constexpr const char* kUsage =
    "usage: brv-host [-d LEVEL] [-l LANG CHARSET] [-c CA_FILE[:CA_FILE]] INSTALL_DIR [HOST_NAME]\n";
constexpr const char* kHelp =
    "Loads INSTALL_DIR/brevant.dlm (copied from the build when missing; the directory is made\n"
    "when missing) and starts the agent module; its web UI is at http://127.0.0.1:11444/.\n"
    "  -d LEVEL          debug level, e.g. 102 for the log's debug lines on the console\n"
    "  -l LANG CHARSET   language and character set of the status text (\"-\" for none)\n"
    "  -c FILE1[:FILE2]  trust the CA certificates in these files (PEM or DER) instead of the\n"
    "                    built-in ones: FILE1 for SHA-1-signed server certificates, FILE2 for\n"
    "                    the others, one file for both (sets BRV_CA_FILES)\n"
    "Commands on standard input: stop MS | start [DIR [HOST]] | status LANG |\n"
    "  lang LANG|- CHARSET|- | getstatus SIZE | debug N | prio N | getprio | version | heap |\n"
    "  quit (heap: the module's tracked blocks and bytes)\n";

int usage_error(const char* what, const char* arg) {
  if (what[0] != '\0') std::fprintf(stderr, "brv-host: %s%s\n", what, arg);
  std::fputs(kUsage, stderr);
  return 2;
}

bool parse_level(const char* text, int* level) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  *level = static_cast<int>(v);
  return true;
}

// Why the module could not take a CA file, or nullptr. The module takes the
// file's first PEM certificate block, or else the whole file as DER, of at most
// 8191 bytes; this looks for the same shapes (a DER certificate is a SEQUENCE,
// first byte 0x30), so that a key file or a wrong path is named at once.
const char* ca_file_problem(const char* path) {
  static char reason[256];
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::strerror(errno);
  static char text[16384];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return std::strerror(err);
  text[n] = '\0';
  if (n == 0) return "the file is empty";
  if (const char* begin = std::strstr(text, "-----BEGIN CERTIFICATE-----")) {
    if (std::strstr(begin, "-----END CERTIFICATE-----") == nullptr) {
      return "its PEM certificate block has no end line";
    }
    return nullptr;
  }
  if (static_cast<unsigned char>(text[0]) != 0x30) {
    return "no certificate in it (neither a PEM certificate block nor DER)";
  }
  if (n >= 8192) {
    std::snprintf(reason, sizeof reason, "%zu bytes or more: too large for a DER certificate", n);
    return reason;
  }
  return nullptr;
}

// Checks the files of BRV_CA_FILES (FILE1[:FILE2]) and names each one the
// module could not use, with the reason.
bool ca_files_usable(const char* value) {
  if (value == nullptr || value[0] == '\0') return true;
  const std::string files = value;
  const std::size_t colon = files.find(':');
  std::vector<std::string> paths{files.substr(0, colon)};
  if (colon != std::string::npos && colon + 1 < files.size()) paths.push_back(files.substr(colon + 1));
  bool usable = true;
  for (const std::string& path : paths) {
    if (const char* problem = path.empty() ? "no file named" : ca_file_problem(path.c_str())) {
      std::fprintf(stderr, "brv-host: CA file %s: %s\n", path.c_str(), problem);
      usable = false;
    }
  }
  return usable;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int debug = -1;
  const char* lang = nullptr;
  const char* charset = nullptr;
  bool set_lang = false;
  std::vector<const char*> operands;
  bool options = true;
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    const int left = argc - a - 1;
    if (!options || arg[0] != '-' || arg[1] == '\0') {
      operands.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      options = false;
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (std::strcmp(arg, "-d") == 0) {
      if (left < 1 || !parse_level(argv[a + 1], &debug)) return usage_error("-d needs a LEVEL", "");
      ++a;
    } else if (std::strcmp(arg, "-c") == 0) {
      if (left < 1) return usage_error("-c needs CA_FILE[:CA_FILE]", "");
      setenv("BRV_CA_FILES", argv[++a], 1);
    } else if (std::strcmp(arg, "-l") == 0) {
      if (left < 2) return usage_error("-l needs LANG and CHARSET", "");
      lang = std::strcmp(argv[a + 1], "-") == 0 ? nullptr : argv[a + 1];
      charset = std::strcmp(argv[a + 2], "-") == 0 ? nullptr : argv[a + 2];
      set_lang = true;
      a += 2;
    } else {
      return usage_error("unknown option ", arg);
    }
  }
  if (operands.empty() || operands.size() > 2) return usage_error("", "");
  if (!ca_files_usable(std::getenv("BRV_CA_FILES"))) return 2;
  sigset_t stop_set;
  block_signals(&stop_set);

  char dir[4096];
  mkdir(operands[0], 0755);
  if (realpath(operands[0], dir) == nullptr) {
    std::fprintf(stderr, "brv-host: no directory %s: %s\n", operands[0], std::strerror(errno));
    return 2;
  }
  const char* host = operands.size() > 1 ? operands[1] : nullptr;
  std::string module = std::string(dir) + "/brevant.dlm";
  struct stat st;
  if (stat(module.c_str(), &st) != 0) {
    if (!copy_file(BRV_BUILD_MODULE, module.c_str())) {
      std::fprintf(stderr, "brv-host: cannot copy %s to %s\n", BRV_BUILD_MODULE, module.c_str());
      return 2;
    }
    stat(module.c_str(), &st);
  }
  if (chdir(dir) != 0) {
    std::fprintf(stderr, "brv-host: cannot enter %s\n", dir);
    return 2;
  }
  if (!load_module(module)) return 2;
  say("brv-host: loaded %s (inode %lu, %ld bytes)", module.c_str(),
      static_cast<unsigned long>(st.st_ino), static_cast<long>(st.st_size));

  if (debug >= 0) g_api.debug(debug);
  if (set_lang) g_api.set_lang(lang, charset);
  if (g_api.start(dir, host) != 0) return 1;

  std::thread(read_commands).detach();

  int last_colour = -1;
  std::string last_text;
  timespec poll{0, 200 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&stop_set, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM || g_quit) {
      say("brv-host: stopping");
      int rc = g_api.stop(15000);
      say("brv-host: stopped (%d)", rc);
      return rc == 0 ? 0 : 1;
    }
    int colour = -1;
    int restart = 0;
    char text[512];
    g_api.get_status(&colour, text, sizeof text, &restart);
    std::string t;
    if (charset != nullptr && std::strcmp(charset, "UTF-16") == 0) {
      int n = 0;  // up to the two zero bytes
      while (n + 1 < static_cast<int>(sizeof text) && (text[n] != 0 || text[n + 1] != 0)) n += 2;
      t = hex(text, n);
    } else {
      t = text;
    }
    if (colour != last_colour || t != last_text) {
      last_colour = colour;
      last_text = t;
      say("status: %s %s", colour >= 0 && colour < 4 ? kColours[colour] : "?", t.c_str());
    }
    if (restart != 0) {
      say("brv-host: restart requested");
      run_stop(0);
      std::fflush(stdout);  // not every stream: the command reader holds stdin
      std::fflush(stderr);
      execv("/proc/self/exe", argv);
      std::fprintf(stderr, "brv-host: cannot restart: %s\n", std::strerror(errno));
      return 1;
    }
  }
}
