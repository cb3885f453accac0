// The chat store (see chat_store.h). An append writes the kept tail, the marker
// and the new message into a temporary file and renames it over the old one,
// so a failed write never costs the earlier messages.
#include "core/store/chat_store.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lib/brv_lib.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/replace_file.h"
#include "platform/vx/vx.h"

namespace {

constexpr const char* kChatName = "chat.log";

// The tail of the old file that the next message is written behind.
char g_kept[KX_CHAT_KEEP];

const char* chat_fn() { return brv_lib_map_config_path(kChatName); }

bool put(ReplaceFile* f, const char* text) {
  return replace_file_write(f, text, std::strlen(text)) == 0;
}

}  // namespace

constinit const ChatOps brv_chat_api = {
    .info = brv_chat_info,
    .open = brv_chat_open,
    .read_line = brv_chat_read_line,
    .close = brv_chat_close,
    .append = brv_chat_append,
    .delete_file = brv_chat_delete,
};

// The result of the migration is ignored: a failed rename does not stop the store from starting,
// and the old file stays under its old name.
int brv_chat_initialize(ChatOps* block, int migrate) {
  *block = brv_chat_api;
  if (migrate) chat_migrate("chat.log.cfg");
  return 0;
}

// An existing "chat.log" wins, even an empty one, so old messages never overwrite newer ones. A
// missing old file is the normal case and returns 0 without trying the rename.
int chat_migrate(const char* old_name) {
  const char* path = chat_fn();
  if (path == nullptr) return 0;
  if (std::FILE* f = vx_fopen(path, "r"); f != nullptr) {
    std::fclose(f);
    return 0;
  }
  const char* old_path = brv_lib_map_config_path(old_name);
  if (old_path == nullptr || access(old_path, F_OK) != 0) return 0;
  return vx_rename(old_path, path);
}

long brv_chat_info(int* age) {
  const char* path = chat_fn();
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  if (st.st_size > 0 && age != nullptr) {
    std::time_t now = std::time(nullptr);
    *age = static_cast<int>(now - st.st_mtime);
  }
  return static_cast<long>(st.st_size);
}

// An offset equal to the size stays at the end, where nothing is read until the file grows. A
// larger one, as after the file was cut or deleted, starts again at the beginning.
std::FILE* brv_chat_open(long offset) {
  const char* path = chat_fn();
  if (path == nullptr) return nullptr;
  std::FILE* f = vx_fopen(path, "r");
  if (f == nullptr) return nullptr;
  if (offset > 0 && std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (std::fseek(f, offset <= size ? offset : 0, SEEK_SET) != 0) std::rewind(f);
  }
  return f;
}

// With a size of 1, fgets could store only the terminator and would make no progress, so a loop
// over the lines might never end. A line longer than the buffer arrives in several calls.
int brv_chat_read_line(std::FILE* stream, char* buffer, int size) {
  if (stream == nullptr || buffer == nullptr || size < 2) return 0;
  return std::fgets(buffer, size, stream) != nullptr ? 1 : 0;
}

long brv_chat_close(std::FILE* stream) {
  if (stream == nullptr) return 0;
  long position = std::ftell(stream);
  std::fclose(stream);
  return position;
}

// For a 10000-byte file, keep_from is 6000 and the last 4000 bytes are kept. The marker adds 15
// bytes and the message "hi" from "a" and "b" adds 12, so the result is 4027. The new message
// itself is not limited. Null names or text are written as empty.
long brv_chat_append(const char* first, const char* second, const char* text) {
  const char* path = chat_fn();
  if (path == nullptr) return 0;
  std::size_t kept = 0;
  long keep_from = 0;
  if (std::FILE* f = vx_fopen(path, "r"); f != nullptr) {
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0;
    keep_from = size > KX_CHAT_KEEP ? size - KX_CHAT_KEEP : 0;
    ok = ok && std::fseek(f, keep_from, SEEK_SET) == 0;
    if (ok) kept = std::fread(g_kept, 1, sizeof g_kept, f);
    ok = ok && !std::ferror(f);
    std::fclose(f);
    if (!ok) {
      // Unreadable history is left alone rather than replaced by a shorter one.
      KX_syslog(KX_LOG_ERROR, "Could not read %s", path);
      return 0;
    }
  }
  ReplaceFile out;
  if (replace_file_open(&out, path, false) != 0) return 0;
  long size = 0;
  bool ok = replace_file_write(&out, g_kept, kept) == 0;
  size += static_cast<long>(kept);
  if (ok && keep_from > 0) {
    ok = put(&out, KX_CHAT_TRUNCATED);
    size += static_cast<long>(std::strlen(KX_CHAT_TRUNCATED));
  }
  const char* parts[] = {"[", first ? first : "", " - ", second ? second : "", "]\n",
                         text ? text : "", "\n\n"};
  for (const char* part : parts) {
    if (!ok) break;
    ok = put(&out, part);
    size += static_cast<long>(std::strlen(part));
  }
  if (!ok) {
    // Discarding closes and removes the temporary file. A failed commit needs no such call,
    // because replace_file_commit does both itself.
    replace_file_discard(&out);
    KX_syslog(KX_LOG_ERROR, "Could not write %s", path);
    return 0;
  }
  return replace_file_commit(&out) == 0 ? size : 0;
}

int brv_chat_delete() {
  const char* path = chat_fn();
  return path != nullptr ? vx_unlink(path) : -1;
}
