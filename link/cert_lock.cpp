// The server-certificate lock (see cert_lock.h). The lock lives only in the
// HQCertSerial setting; the module keeps just what the last accepted main-link
// handshake would pin and whether the next validation is to be logged.
#include "link/cert_lock.h"

#include <cstdio>
#include <cstdlib>

#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "crypto/hq_acm_tls.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"

// Decides whether a server certificate number and its levels fit the stored pin, and moves that
// pin along as servers are accepted. On the main link hq_server_validate_cert only leaves a
// candidate in g_pending; the setting changes when hq_server_save_cert_sn passes the candidate to
// hq_server_set_lock_sn, so validation has to come first. Each decision reads the setting again
// through read_lock, so a changed lock counts from the next handshake.
int hq_server_cert_invalid_p = 0;
int hq_acm_minimum_tls_level = 0;

namespace {

// These are also the last indexes read from hq_tls_cert_sigs and hq_tls_versions, so those tables
// need at least six and four entries.
constexpr int kMaxSignatureIndex = 5;
constexpr int kMaxTlsIndex = 3;
// Certificates numbered 1 to this are accepted but never pinned.
constexpr std::uint32_t kHighestLowNumber = 1023;

struct CertLock {
  std::uint32_t number;  // 0: none
  int signature_index;
  int tls_index;
};

CertLock g_pending{};
int g_log_validation = 1;
LinkTestCertValidator g_test_validator = nullptr;

// Brings an index into 0..highest, so that it can be compared, stored and used for a table lookup:
// -1 becomes 0, and a signature index of 9 becomes 5.
int cap(int value, int highest) {
  if (value < 0) return 0;
  return value > highest ? highest : value;
}

// "number[:signature[:tls]]"; a missing or unreadable part reads as 0.
CertLock read_lock() {
  // The number is decimal here but logged in hexadecimal: "4660:3:2" gives signature index 3, TLS
  // index 2 and appears as #1234.
  const char* text = get_param(PARAM_HQ_CERT_SERIAL);
  char* end = nullptr;
  CertLock lock{};
  lock.number = static_cast<std::uint32_t>(std::strtoul(text, &end, 10));
  if (end != nullptr && *end == ':') {
    const char* p = end + 1;
    lock.signature_index = cap(static_cast<int>(std::strtol(p, &end, 10)), kMaxSignatureIndex);
    if (end != nullptr && *end == ':') {
      lock.tls_index = cap(static_cast<int>(std::strtol(end + 1, &end, 10)), kMaxTlsIndex);
    }
  }
  return lock;
}

const char* sig_name(int index) { return hq_tls_cert_sigs[cap(index, kMaxSignatureIndex)]; }
const char* tls_name(int index) { return hq_tls_versions[cap(index, kMaxTlsIndex)]; }

// Both levels must hold at once: a lock at 3/2 accepts 4/2 but not 4/1, since a better signature
// does not make up for a lower TLS index.
bool not_weaker(const CertLock& lock, std::uint32_t number, int signature_index, int tls_index) {
  return lock.number == number && signature_index >= lock.signature_index &&
         tls_index >= lock.tls_index;
}

}  // namespace

unsigned hq_server_locked_sn(int* signature_index, int* tls_index) {
  const CertLock lock = read_lock();
  if (signature_index != nullptr) *signature_index = lock.signature_index;
  if (tls_index != nullptr) *tls_index = lock.tls_index;
  return lock.number;
}

int hq_server_validate_cert(NetHandle* link, std::uint32_t number, int signature_index,
                            int tls_index) {
  if (g_test_validator != nullptr) {
    return g_test_validator(link, number, signature_index, tls_index);
  }
  const CertLock lock = read_lock();
  signature_index = cap(signature_index, kMaxSignatureIndex);
  tls_index = cap(tls_index, kMaxTlsIndex);
  const int type = link != nullptr ? hq_net_link_type(link) : HQ_LINK_MAIN;
  // Returns before the pending lock and hq_server_cert_invalid_p are touched, so a DNS query never
  // disturbs the main link's state.
  if ((type & HQ_LINK_DNS) != 0) return 0;
  if ((type & HQ_LINK_FROM_MAIN) != 0) {
    // A tunnel is never the first connection to a server, so it never pins;
    // while a pin exists it is held to exactly that pin.
    if (lock.number != 0) return not_weaker(lock, number, signature_index, tls_index) ? 0 : 1;
    // Without a pin a tunnel may use number 1023 but not 1024, which has to wait until the main
    // link has pinned it.
    return number > kHighestLowNumber ? 1 : 0;
  }

  // Drops a candidate from an earlier handshake that was never saved; a refusal below therefore
  // leaves nothing to store.
  g_pending = CertLock{};
  if (lock.number != 0) {
    if (!not_weaker(lock, number, signature_index, tls_index)) {
      hq_server_cert_invalid_p = 1;
      KX_syslog(KX_LOG_ERROR,
                "Incorrect Corrano server certificate #%X (%s:%s) - expected #%X (%s:%s)", number,
                tls_name(tls_index), sig_name(signature_index), lock.number,
                tls_name(lock.tls_index), sig_name(lock.signature_index));
      return -1;
    }
    if (g_log_validation != 0) {
      KX_syslog(KX_LOG_INFO, "Validated lock to Corrano server certificate #%X (%s:%s)",
                lock.number, tls_name(lock.tls_index), sig_name(lock.signature_index));
      g_log_validation = 0;
    }
    // An exact match leaves g_pending empty, so the later save writes nothing.
    if (signature_index == lock.signature_index && tls_index == lock.tls_index) {
      hq_server_cert_invalid_p = 0;
      return 0;
    }
    // A stronger certificate of the pinned number: pending upgrade below.
  }
  if (number >= 1 && number <= kHighestLowNumber) {
    KX_syslog(KX_LOG_INFO,
              "Connection uses the low-numbered Corrano server certificate #%X, not locked",
              number);
  } else {
    // Number 0 also gets here, but hq_server_save_cert_sn reads it as nothing pending.
    g_pending = CertLock{number, signature_index, tls_index};
  }
  hq_server_cert_invalid_p = 0;
  return 0;
}

int hq_server_save_cert_sn(NetHandle* /*link*/) {
  if (g_pending.number == 0) return 0;
  const CertLock pending = g_pending;
  // Cleared before storing, so a second call does nothing even if this save fails.
  g_pending = CertLock{};
  return hq_server_set_lock_sn(pending.number, pending.signature_index, pending.tls_index);
}

int hq_server_set_lock_sn(std::uint32_t number, int signature_index, int tls_index) {
  const CertLock current = read_lock();
  signature_index = cap(signature_index, kMaxSignatureIndex);
  tls_index = cap(tls_index, kMaxTlsIndex);
  // Unlocking without a lock ends here too, because 0 at levels 0/0 equals the empty lock: no log
  // line and no write.
  if (current.number == number && current.signature_index >= signature_index &&
      current.tls_index >= tls_index) {
    return 0;
  }
  if (current.number == 0) {
    KX_syslog(KX_LOG_INFO, "Lock to Corrano server certificate #%X (%s:%s)", number,
              tls_name(tls_index), sig_name(signature_index));
  } else if (number == 0) {
    KX_syslog(KX_LOG_INFO, "Unlock from Corrano server certificate #%X", current.number);
  } else if (number == current.number) {
    KX_syslog(KX_LOG_INFO, "Upgrade Corrano server certificate lock #%X from %s:%s to %s:%s",
              number, tls_name(current.tls_index), sig_name(current.signature_index),
              tls_name(tls_index), sig_name(signature_index));
  } else {
    KX_syslog(KX_LOG_INFO, "Move Corrano server certificate lock from #%X (%s:%s) to #%X (%s:%s)",
              current.number, tls_name(current.tls_index), sig_name(current.signature_index),
              number, tls_name(tls_index), sig_name(signature_index));
  }
  char text[40];
  std::snprintf(text, sizeof text, "%u:%u:%u", number, static_cast<unsigned>(signature_index),
                static_cast<unsigned>(tls_index));
  // Only a changed value is flushed, which spares a needless save of the configuration.
  if (set_param(PARAM_HQ_CERT_SERIAL, text) != 0) return flush_config(0);
  return 0;
}

int hq_server_unlock_cert() {
  const int result = hq_server_set_lock_sn(0, 0, 0);
  g_log_validation = 1;
  return result;
}

void link_test_set_cert_validator(LinkTestCertValidator validator) {
  g_test_validator = validator;
}

// Leaves the HQCertSerial setting as it is; only the state held in memory starts afresh.
void hq_server_test_reset() {
  g_pending = CertLock{};
  g_log_validation = 1;
  hq_server_cert_invalid_p = 0;
}
