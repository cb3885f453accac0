// Whole-file replacement through a temporary file and a rename (see
// replace_file.h). The directory is synced after the rename where the platform
// allows it, so that the new name survives a power cut as well.
#include "core/replace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/kx_syslog.h"
#include "platform/vx/vx.h"

namespace {

void sync_directory(const char* path) {
  char dir[1024];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    std::size_t n = static_cast<std::size_t>(slash - path);
    if (n >= sizeof dir) return;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = vx_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)vx_fsync(fd);  // best effort: some file systems refuse it for directories
  (void)vx_close(fd);
}

}  // namespace

int replace_file_open(ReplaceFile* f, const char* path, bool secret) {
  f->stream = nullptr;
  f->failed = 0;
  f->path[0] = '\0';
  f->temp[0] = '\0';
  if (path == nullptr || std::strlen(path) >= sizeof f->path) {
    KX_syslog(KX_LOG_ERROR, "Could not create %s", path ? path : "");
    return -1;
  }
  std::strcpy(f->path, path);
  std::snprintf(f->temp, sizeof f->temp, "%s.tmp", path);
  // A temporary file left by an earlier stop is replaced, with fresh permissions.
  (void)vx_unlink(f->temp);
  int fd = vx_open(f->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "Could not create %s", path);
    return -1;
  }
  f->stream = fdopen(fd, "w");
  if (f->stream == nullptr) {
    (void)vx_close(fd);
    (void)vx_unlink(f->temp);
    KX_syslog(KX_LOG_ERROR, "Could not create %s", path);
    return -1;
  }
  std::setvbuf(f->stream, nullptr, _IONBF, 0);
  return 0;
}

int replace_file_write(ReplaceFile* f, const void* data, std::size_t length) {
  if (f->stream == nullptr || f->failed) return -1;
  if (length == 0) return 0;
  if (vx_fwrite(data, 1, length, f->stream) != length) {
    f->failed = 1;
    return -1;
  }
  return 0;
}

int replace_file_commit(ReplaceFile* f) {
  if (f->stream == nullptr) return -1;
  bool ok = !f->failed;
  if (ok && std::fflush(f->stream) != 0) ok = false;
  if (ok && vx_fsync(fileno(f->stream)) != 0) ok = false;
  if (std::fclose(f->stream) != 0) ok = false;
  f->stream = nullptr;
  if (ok && vx_rename(f->temp, f->path) != 0) ok = false;
  if (!ok) {
    int err = errno;
    (void)vx_unlink(f->temp);
    KX_syslog(KX_LOG_ERROR, "Could not write %s (%s)", f->path, std::strerror(err));
    return -1;
  }
  sync_directory(f->path);
  return 0;
}

void replace_file_discard(ReplaceFile* f) {
  if (f->stream != nullptr) {
    std::fclose(f->stream);
    f->stream = nullptr;
  }
  if (f->temp[0] != '\0') (void)vx_unlink(f->temp);
}
