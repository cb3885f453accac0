// Whole-file replacement through a temporary file and a rename (see
// replace_file.h). The directory is synced after the rename where the platform
// allows it, so that the new name survives a power cut as well. In unless-same
// mode the new content is compared with the current file while it is written,
// and the temporary file exists only once the two differ.
#include "core/lib/replace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/lib/kx_syslog.h"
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

// Creates the temporary file and its unbuffered stream.
int create_temp(ReplaceFile* f) {
  // A temporary file left by an earlier stop is replaced, with fresh permissions.
  (void)vx_unlink(f->temp);
  int fd = vx_open(f->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f->secret ? 0600 : 0644);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "Could not create %s", f->path);
    return -1;
  }
  f->stream = fdopen(fd, "w");
  if (f->stream == nullptr) {
    (void)vx_close(fd);
    (void)vx_unlink(f->temp);
    KX_syslog(KX_LOG_ERROR, "Could not create %s", f->path);
    return -1;
  }
  std::setvbuf(f->stream, nullptr, _IONBF, 0);
  return 0;
}

bool set_paths(ReplaceFile* f, const char* path, bool secret) {
  f->stream = nullptr;
  f->old = nullptr;
  f->matched = 0;
  f->failed = 0;
  f->secret = secret;
  f->path[0] = '\0';
  f->temp[0] = '\0';
  if (path == nullptr || std::strlen(path) >= sizeof f->path) {
    KX_syslog(KX_LOG_ERROR, "Could not create %s", path ? path : "");
    return false;
  }
  std::strcpy(f->path, path);
  std::snprintf(f->temp, sizeof f->temp, "%s.tmp", path);
  return true;
}

// Unless-same mode met a difference: the temporary file starts with the part
// of the current file that the new content had matched.
int start_writing(ReplaceFile* f) {
  if (create_temp(f) != 0) {
    f->failed = 1;
    return -1;
  }
  if (std::fseek(f->old, 0, SEEK_SET) != 0) {
    f->failed = 1;
    return -1;
  }
  unsigned char chunk[512];
  for (long left = f->matched; left > 0;) {
    const std::size_t n = left < static_cast<long>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
    if (std::fread(chunk, 1, n, f->old) != n || vx_fwrite(chunk, 1, n, f->stream) != n) {
      f->failed = 1;
      return -1;
    }
    left -= static_cast<long>(n);
  }
  return 0;
}

void close_old(ReplaceFile* f) {
  if (f->old != nullptr) std::fclose(f->old);
  f->old = nullptr;
}

}  // namespace

int replace_file_open(ReplaceFile* f, const char* path, bool secret) {
  if (!set_paths(f, path, secret)) return -1;
  return create_temp(f);
}

int replace_file_open_unless_same(ReplaceFile* f, const char* path, bool secret) {
  if (!set_paths(f, path, secret)) return -1;
  f->old = vx_fopen(f->path, "rb");
  if (f->old != nullptr) return 0;
  return create_temp(f);
}

std::FILE* replace_file_handle(const ReplaceFile* f) {
  return f->stream != nullptr ? f->stream : f->old;
}

int replace_file_write(ReplaceFile* f, const void* data, std::size_t length) {
  if (f->failed || replace_file_handle(f) == nullptr) return -1;
  if (length == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  if (f->stream == nullptr) {
    // Unless-same mode: compare with the current file as long as it agrees.
    unsigned char chunk[512];
    while (length > 0) {
      const std::size_t n = length < sizeof chunk ? length : sizeof chunk;
      if (std::fread(chunk, 1, n, f->old) != n || std::memcmp(chunk, p, n) != 0) {
        if (start_writing(f) != 0) return -1;
        break;
      }
      f->matched += static_cast<long>(n);
      p += n;
      length -= n;
    }
    if (length == 0) return 0;
  }
  if (vx_fwrite(p, 1, length, f->stream) != length) {
    f->failed = 1;
    return -1;
  }
  return 0;
}

int replace_file_commit(ReplaceFile* f) {
  if (f->stream == nullptr && f->old != nullptr && !f->failed) {
    // Everything written matched: the file is the same when it ends here too.
    if (std::fgetc(f->old) == EOF && !std::ferror(f->old)) {
      close_old(f);
      return 0;
    }
    (void)start_writing(f);
  }
  close_old(f);
  if (f->stream == nullptr) {
    if (f->failed) KX_syslog(KX_LOG_ERROR, "Could not write %s", f->path);
    return -1;
  }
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
  close_old(f);
  if (f->stream != nullptr) {
    std::fclose(f->stream);
    f->stream = nullptr;
  }
  if (f->temp[0] != '\0') (void)vx_unlink(f->temp);
}
