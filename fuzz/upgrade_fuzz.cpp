// Fuzz target of the firmware-upgrade package reader: the input, split into
// chunks by its first byte, is fed as a package; the control hooks keep the
// installed bytes in memory and every commit fails, so nothing touches files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/upgrade.h"
#include "fuzz/fuzz_max_len.h"

// A package streams through the reader in the chunks it arrives in; 1 MiB
// holds the header, thousands of entry headers or entry data across hundreds
// of chunks (the 16 MiB entry limit itself is only a number compared).
BRV_FUZZ_MAX_LEN(1 << 20)

namespace {

HostApi g_record;
char g_sink;

int fuzz_begin() { return 1; }
std::FILE* fuzz_file(int, int, const char*, int size) {
  return size < 0 ? nullptr : reinterpret_cast<std::FILE*>(&g_sink);
}
int fuzz_write(int, std::FILE*, const void* data, int length) {
  volatile std::uint8_t last = length > 0 ? static_cast<const std::uint8_t*>(data)[length - 1] : 0;
  (void)last;
  return 0;
}
int fuzz_close(int, std::FILE*) { return 0; }
int fuzz_commit(int, const char* version) { return std::strlen(version) > 127 ? -2 : -1; }
int fuzz_cancel(int, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (KX_brv_api == nullptr) {
    g_record.control.begin = fuzz_begin;
    g_record.control.file = fuzz_file;
    g_record.control.write = fuzz_write;
    g_record.control.close = fuzz_close;
    g_record.control.commit = fuzz_commit;
    g_record.control.cancel = fuzz_cancel;
    KX_brv_api = &g_record;
  }
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] * 7u;
  UpgradeReader* r = KX_upgrade_firmware_start();
  if (r == nullptr) return 0;
  for (std::size_t off = 1; off < size; off += chunk) {
    const std::size_t n = size - off < chunk ? size - off : chunk;
    KX_upgrade_firmware_data(r, data + off, static_cast<int>(n));
  }
  KX_upgrade_firmware_done(r);
  return 0;
}
