// The firmware-upgrade package reader: a streaming state machine over header,
// entry headers, entry data and trailer. Every text of the package is read
// within its field (a missing terminator is a malformed package), and only a
// package that installs exactly one entry is taken: every installed entry ends
// up as the module file on this platform, whatever its name, so a second one
// would replace the module with something else.
#include "core/upgrade.h"

#include <cstdio>
#include <cstring>

#include "core/brv_sdk.h"
#include "core/lib/host_api.h"
#include "core/host_record.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/test_hooks.h"
#include "link/link.h"

namespace {

// Set by a successful commit: the module file has been replaced, and this load
// takes no further package.
int g_finished = 0;

constexpr char kProductText[] = "8357";

const ControlHooks* hooks() {
  const HostApi* api = KX_brv_api;
  return api != nullptr ? &api->control : nullptr;
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of a text inside a field of `size` bytes; -1 when it has no terminator there.
int field_length(const std::uint8_t* field, std::size_t size) {
  const void* end = std::memchr(field, 0, size);
  return end == nullptr ? -1 : static_cast<int>(static_cast<const std::uint8_t*>(end) - field);
}

// The decimal digits at the start of the size field, as text and number.
unsigned entry_size(const std::uint8_t* header, char* text) {
  unsigned value = 0;
  int n = 0;
  while (n < UPGRADE_SIZE_FIELD && is_digit(header[UPGRADE_SIZE_OFFSET + n])) {
    text[n] = static_cast<char>(header[UPGRADE_SIZE_OFFSET + n]);
    value = value * 10u + static_cast<unsigned>(header[UPGRADE_SIZE_OFFSET + n] - '0');
    ++n;
  }
  text[n] = '\0';
  return value;
}

int fail(UpgradeReader* r) {
  r->result = UPGRADE_FAILED;
  return 0;
}

void expect_entry_header(UpgradeReader* r) {
  r->state = UPGRADE_STATE_ENTRY_HEADER;
  r->destination = r->entry_header;
  r->received = 0;
  r->expected = UPGRADE_ENTRY_SIZE;
}

bool digest_matches(Md5Context* ctx, const std::uint8_t* expected) {
  std::uint8_t digest[HQ_MD5_DIGEST_SIZE];
  hq_acm_MD5_Final(digest, ctx);
  return std::memcmp(digest, expected, HQ_MD5_DIGEST_SIZE) == 0;
}

// The header is complete: magic, product number, header check.
int header_done(UpgradeReader* r) {
  const std::uint8_t* h = r->header;
  const int product_len = field_length(h + UPGRADE_VERSION_OFFSET + 1, UPGRADE_VERSION_SIZE - 1);
  if (std::memcmp(h, UPGRADE_MAGIC, 7) != 0 || product_len != 4 ||
      std::memcmp(h + UPGRADE_VERSION_OFFSET + 1, kProductText, 4) != 0) {
    KX_syslog(KX_LOG_ERROR, "Invalid upgrade file for v%s", kProductText);
    return fail(r);
  }
  hq_acm_MD5_Update(&r->package_digest, h, UPGRADE_HEADER_SIZE);
  Md5Context check;
  hq_acm_MD5_Init(&check);
  hq_acm_MD5_Update(&check, UPGRADE_MAKER_TEXT, sizeof UPGRADE_MAKER_TEXT);
  hq_acm_MD5_Update(&check, h, UPGRADE_HEADER_CHECK_OFFSET);
  if (!digest_matches(&check, h + UPGRADE_HEADER_CHECK_OFFSET) ||
      field_length(h + UPGRADE_BUILD_OFFSET, UPGRADE_BUILD_SIZE) < 0) {
    KX_syslog(KX_LOG_ERROR, "Invalid upgrade file format");
    return fail(r);
  }
  expect_entry_header(r);
  return 1;
}

// An entry header or the trailer is complete. Returns 1 to go on, 0 failed,
// 2 the trailer was read and verified.
int entry_header_done(UpgradeReader* r) {
  const std::uint8_t* e = r->entry_header;
  ++r->entry_number;
  if (std::memcmp(e, UPGRADE_TRAILER_MARK, sizeof UPGRADE_TRAILER_MARK) == 0) {
    hq_acm_MD5_Update(&r->package_digest, e, UPGRADE_ENTRY_CHECK_OFFSET);
    if (!digest_matches(&r->package_digest, e + UPGRADE_ENTRY_CHECK_OFFSET)) {
      KX_syslog(KX_LOG_ERROR, "Bad packet checksum");
      return fail(r);
    }
    if (r->installed != 1) {
      KX_syslog(KX_LOG_ERROR, "Upgrade package installs no module file");
      return fail(r);
    }
    r->result = UPGRADE_COMPLETE;
    return 2;
  }
  hq_acm_MD5_Update(&r->package_digest, e, UPGRADE_ENTRY_SIZE);
  char size_text[UPGRADE_SIZE_FIELD + 1];
  const unsigned size = entry_size(e, size_text);
  const std::uint8_t kind = e[UPGRADE_KIND_OFFSET];
  if ((kind != 0 && kind != 3) || e[0] == 0) {
    if (size > 0) {
      r->state = UPGRADE_STATE_SKIP_DATA;
      r->destination = nullptr;
      r->received = 0;
      r->expected = static_cast<int>(size);
    } else {
      expect_entry_header(r);
    }
    return 1;
  }
  const char* name = reinterpret_cast<const char*>(e);
  if (!upgrade_entry_name_valid(name, UPGRADE_NAME_SIZE)) {
    KX_syslog(KX_LOG_ERROR, "U%d: invalid name: %.*s", r->entry_number, UPGRADE_NAME_SIZE, name);
    return fail(r);
  }
  if (size < 1 || size > static_cast<unsigned>(UPGRADE_MAX_ENTRY_SIZE)) {
    KX_syslog(KX_LOG_ERROR, "U%d: invalid size: %u", r->entry_number, size);
    return fail(r);
  }
  // Every installed entry is written to the one module file, whatever its
  // name: a second one would replace the module just written.
  if (r->installed > 0) {
    KX_syslog(KX_LOG_ERROR, "U%d: only one entry can be installed: %s", r->entry_number, name);
    return fail(r);
  }
  ++r->installed;
  const ControlHooks* h = hooks();
  r->stream = h != nullptr && h->file != nullptr
                  ? h->file(r->handle, r->entry_number, name, static_cast<int>(size))
                  : nullptr;
  hq_acm_MD5_Init(&r->entry_digest);
  r->state = UPGRADE_STATE_INSTALL_DATA;
  r->destination = nullptr;
  r->received = 0;
  r->expected = static_cast<int>(size);
  return 1;
}

// The data of an installed entry are complete.
int install_done(UpgradeReader* r) {
  const ControlHooks* h = hooks();
  std::FILE* stream = r->stream;
  r->stream = nullptr;
  const bool closed = stream != nullptr && h != nullptr && h->close != nullptr &&
                      h->close(r->handle, stream) == 0;
  if (!closed) {
    KX_syslog(KX_LOG_ERROR, "U%d: Write error", r->entry_number);
    return fail(r);
  }
  const std::uint8_t* e = r->entry_header;
  hq_acm_MD5_Update(&r->entry_digest, e, UPGRADE_ENTRY_CHECK_OFFSET);
  if (!digest_matches(&r->entry_digest, e + UPGRADE_ENTRY_CHECK_OFFSET)) {
    KX_syslog(KX_LOG_ERROR, "Upgrade #%d: Bad checksum", r->entry_number);
    return fail(r);
  }
  char size_text[UPGRADE_SIZE_FIELD + 1];
  entry_size(e, size_text);
  KX_syslog(KX_LOG_INFO, "Upgrade #%d: %s (%s bytes)", r->entry_number,
            reinterpret_cast<const char*>(e), size_text);
  expect_entry_header(r);
  return 1;
}

}  // namespace

bool upgrade_entry_name_valid(const char* name, std::size_t size) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name);
  const int len = field_length(p, size);
  if (len < 1) return false;
  if (!is_letter(p[0]) && p[0] != '_') return false;
  for (int i = 1; i < len; ++i) {
    const std::uint8_t c = p[i];
    if (is_letter(c) || is_digit(c) || c == '_' || c == '-') continue;
    if (c == '.' && i != len - 1) continue;
    return false;
  }
  return true;
}

UpgradeReader* KX_upgrade_firmware_start() {
  const ControlHooks* h = hooks();
  if (g_finished != 0 || h == nullptr) return nullptr;
  if (h->upgrade_inhibit != nullptr) {
    KX_syslog(KX_LOG_ERROR, "Firmware upgrade inhibited: %s", h->upgrade_inhibit);
    return nullptr;
  }
  auto* r = static_cast<UpgradeReader*>(KX_calloc(1, sizeof(UpgradeReader)));
  if (r == nullptr) return nullptr;
  r->handle = h->begin != nullptr ? h->begin() : 0;
  if (r->handle == 0) {
    KX_free(r);
    return nullptr;
  }
  r->state = UPGRADE_STATE_HEADER;
  r->destination = r->header;
  r->expected = UPGRADE_HEADER_SIZE;
  hq_acm_MD5_Init(&r->package_digest);
  hq_acm_MD5_Update(&r->package_digest, UPGRADE_MAKER_TEXT, sizeof UPGRADE_MAKER_TEXT);
  return r;
}

int KX_upgrade_firmware_data(UpgradeReader* r, const void* data, int length) {
  if (r == nullptr || r->result != UPGRADE_IN_PROGRESS) return 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    int n = r->expected - r->received;
    if (n > length) n = length;
    if (r->stream != nullptr) {
      hq_acm_MD5_Update(&r->entry_digest, p, static_cast<std::size_t>(n));
      const ControlHooks* h = hooks();
      if (h == nullptr || h->write == nullptr || h->write(r->handle, r->stream, p, n) != 0) {
        KX_syslog(KX_LOG_ERROR, "Upgrade #%d: Write error", r->entry_number);
        return fail(r);
      }
    } else if (r->destination != nullptr) {
      std::memcpy(r->destination + r->received, p, static_cast<std::size_t>(n));
    }
    p += n;
    length -= n;
    r->received += n;
    if (r->received < r->expected) continue;

    int go_on = 1;
    switch (r->state) {
      case UPGRADE_STATE_HEADER:
        go_on = header_done(r);
        break;
      case UPGRADE_STATE_ENTRY_HEADER:
        go_on = entry_header_done(r);
        if (go_on == 2) return 1;  // trailer: anything behind it is ignored
        break;
      case UPGRADE_STATE_INSTALL_DATA:
        go_on = install_done(r);
        break;
      default:
        expect_entry_header(r);
        break;
    }
    if (go_on == 0) return 0;
  }
  return 1;
}

int KX_upgrade_firmware_done(UpgradeReader* r) {
  if (r == nullptr) return 0;
  const ControlHooks* h = hooks();
  if (r->stream != nullptr) {
    const bool closed = h != nullptr && h->close != nullptr && h->close(r->handle, r->stream) == 0;
    r->stream = nullptr;
    if (!closed && r->result == UPGRADE_COMPLETE) r->result = UPGRADE_FAILED;
  }
  if (r->result == UPGRADE_IN_PROGRESS) {
    KX_syslog(KX_LOG_ERROR, "Incomplete upgrade file");
    r->result = UPGRADE_FAILED;
  }
  if (r->result == UPGRADE_FAILED) {
    KX_syslog(KX_LOG_ERROR, "Firmware upgrade cancelled.");
    if (h != nullptr && h->cancel != nullptr) h->cancel(r->handle, r->entry_number);
  } else {
    // "%s_%s" of the version prefix and the build text, both read within their fields.
    char version[128];
    const auto* hv = reinterpret_cast<const char*>(r->header + UPGRADE_VERSION_OFFSET);
    const auto* hb = reinterpret_cast<const char*>(r->header + UPGRADE_BUILD_OFFSET);
    const int n = std::snprintf(version, sizeof version, "%.*s_", UPGRADE_VERSION_SIZE, hv);
    if (n > 0 && n < static_cast<int>(sizeof version)) {
      const int room = static_cast<int>(sizeof version) - n - 1;
      const int build_len = room < UPGRADE_BUILD_SIZE ? room : UPGRADE_BUILD_SIZE;
      std::memcpy(version + n, hb, static_cast<std::size_t>(build_len));
      version[n + build_len] = '\0';  // the build text ends at its own zero before that
    }
    if (version[0] == 'v') version[0] = 'V';
    const int seconds = h != nullptr && h->commit != nullptr ? h->commit(r->handle, version) : -1;
    if (seconds < 0) {
      KX_syslog(KX_LOG_ERROR, "Firmware upgrade failed.");
    } else {
      g_finished = 1;
      log_event_internal(12, nullptr, "oper:%s (%s)", version, BRV_VERSION_TEXT);
      if (seconds > 0) KX_brv_sdk.reboot(seconds);
    }
  }
  KX_free(r);
  return 0;
}

void KX_upgrade_test_reset() { g_finished = 0; }
