// Tests of the TLS client handshake, message by message, with the server's
// half played by the test: the exact ClientHello, every ServerHello and
// Certificate outcome with its result and log line, the certificate number
// handed to the lock, the client's key exchange (decrypted with the test key
// by openssl) and Finished, the server's ChangeCipherSpec and Finished in
// TLS 1.2 and in the legacy TLS 1.0 variant, and the wiping of every secret.
//
// The certificates are made at test time by x509_certs.py; the test trusts
// its CAs in place of the built-in ones.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/hmac.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_builtin_cas.h"
#include "crypto/hq_tls_record.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/support/test_support.h"

namespace {

using tls_test::Bytes;
using tls_test::PeerKeys;

// The static gives one address for the whole run, so the pointer handed to the session here and
// the one record_lock compares against are the same.
NetHandle* fake_link() {
  static int link_token;
  return reinterpret_cast<NetHandle*>(&link_token);
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// High byte first, as TLS wants its numbers. Bits above the low 16 are dropped by the casts, which
// append24 relies on.
void append16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Writes the top byte itself and leaves the rest to append16, which ignores it: 0x010203 becomes
// 01, then 02 03.
void append24(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  append16(b, v);
}

// A handshake message is a type byte, a 24-bit length of the body and the body, so its size is the
// body plus 4. An empty body is valid: message(14, {}) is 0E 00 00 00.
Bytes message(int type, const Bytes& body) {
  Bytes m = {static_cast<std::uint8_t>(type)};
  append24(m, static_cast<unsigned>(body.size()));
  append(m, body);
  return m;
}

// The body is 2 bytes of version, 32 of random, the session id with its length byte, 2 of suite
// and 1 of compression. With no session id that makes 38 bytes and a message of 42, the number the
// length errors in the ServerHello table are measured against.
Bytes server_hello(unsigned version, int sid_len = 0, unsigned suite = 0x002F) {
  Bytes b;
  append16(b, version);
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  b.push_back(static_cast<std::uint8_t>(sid_len));
  for (int i = 0; i < sid_len; ++i) b.push_back(static_cast<std::uint8_t>(i));
  append16(b, suite);
  b.push_back(0);
  return message(2, b);
}

// Two nested 24-bit lengths: the list, then the one certificate in it. A DER of 5 bytes gives a
// list of 8, a body of 11 and a message of 15. The "FAIL" rows are counted by that list length.
Bytes certificate(const Bytes& der, int list_extra = 0) {
  Bytes b;
  append24(b, static_cast<unsigned>(der.size() + 3 + static_cast<std::size_t>(list_extra)));
  append24(b, static_cast<unsigned>(der.size()));
  append(b, der);
  return message(11, b);
}

// prf takes the label and the seed as one buffer, so they are joined here, without a terminating
// zero after the label. The version picks the variant, and n is the number of bytes wanted.
Bytes prf12(int version, const Bytes& secret, const std::string& label, const Bytes& seed, int n) {
  Bytes ls(label.begin(), label.end());
  append(ls, seed);
  Bytes out(static_cast<std::size_t>(n));
  prf(version, secret.data(), static_cast<int>(secret.size()), ls.data(), static_cast<int>(ls.size()),
      out.data(), n);
  return out;
}

// ---------------------------------------------------------------------------
// Certificates made for the test
// ---------------------------------------------------------------------------
struct Certs {
  // Must live as long as the tests run: server_hello_done reads leaf.key from this directory to
  // decrypt the premaster secret.
  brv_test::TempDir dir;
  std::map<std::string, Bytes> der;
  // Set as the last step of SetUp, so it stays false after an early return, even when some files
  // were made.
  bool ok = false;
};
Certs* g_certs = nullptr;

// A self-signed certificate whose CN carries a line break and a non-ASCII
// character, for the log line of an untrusted certificate.
constexpr const char* kOddCnScript = R"PY(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID
key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), password=None)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "evil\nline\u00e9")])
now = datetime.datetime(2024, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(4711).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
        .sign(key, hashes.SHA256()))
open(sys.argv[2], "wb").write(cert.public_bytes(serialization.Encoding.DER))
)PY";

// Runs once around the whole test program. A step that fails here just returns; the tests that
// need certificates then fail at REQUIRE_CERTS, while the ClientHello and ServerHello tests, which
// need none, still run.
class TlsHandshakeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new Certs;
    const std::string out = g_certs->dir.path();
    const std::string gen = brv_test::source_dir() + "/tests/crypto/x509_certs.py";
    if (brv_test::run_command({brv_test::python(), gen, "certs", out}).status != 0) return;
    // A SHA-1 leaf signed by the CA of the other leaves: the wrong CA for its digest.
    if (brv_test::run_command({"openssl", "req", "-new", "-key", out + "/leaf.key", "-subj",
                               "/O=Test/CN=wrongca.test", "-out", out + "/w.csr"})
                .status != 0 ||
        brv_test::run_command({"openssl", "x509", "-req", "-in", out + "/w.csr", "-CA",
                               out + "/ca2.pem", "-CAkey", out + "/ca2.key", "-set_serial",
                               "0x6000", "-sha1", "-days", "30", "-outform", "DER", "-out",
                               out + "/leaf_sha1_ca2.der"})
                .status != 0 ||
        brv_test::run_command({brv_test::python(), "-c", kOddCnScript, out + "/leaf.key",
                               out + "/leaf_oddcn.der"})
                .status != 0) {
      return;
    }
    // These names are the keys cert() looks up. A file that is missing or empty stops the set-up
    // here, before the CAs are replaced.
    for (const char* name : {"ca1", "ca2", "leaf_sha1", "leaf_md5", "leaf_sha256", "leaf_sha384",
                             "leaf_sha512", "leaf_self", "leaf_other", "leaf_impostor",
                             "leaf_sha1_ca2", "leaf_oddcn"}) {
      const std::string data = brv_test::read_file(out + "/" + name + ".der");
      if (data.empty()) return;
      g_certs->der[name] = Bytes(data.begin(), data.end());
    }
    // The pointers go into vectors held by g_certs->der. TearDown therefore clears the CAs first
    // and deletes g_certs afterwards; the other order would leave the registered pointers aimed at
    // freed memory if they are still in use.
    hq_tls_set_trusted_cas(g_certs->der["ca1"].data(),
                                static_cast<int>(g_certs->der["ca1"].size()),
                                g_certs->der["ca2"].data(),
                                static_cast<int>(g_certs->der["ca2"].size()));
    g_certs->ok = true;
  }
  void TearDown() override {
    hq_tls_set_trusted_cas(nullptr, 0, nullptr, 0);
    delete g_certs;
    g_certs = nullptr;
  }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest owns the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TlsHandshakeEnv);

// A name that SetUp did not load makes at() throw. The reference is good until TearDown.
const Bytes& cert(const std::string& name) { return g_certs->der.at(name); }

// ---------------------------------------------------------------------------
// The certificate lock's view
// ---------------------------------------------------------------------------
struct LockCall {
  // One question put to the lock. As the certificate table shows, sig runs 0 for MD5, 1 for SHA-1,
  // 2 for SHA-256, 3 for SHA-384 and 4 for SHA-512, and tls is 0 for TLS 1.0 and 2 for TLS 1.2.
  std::uint32_t number;
  int sig;
  int tls;
};
std::vector<LockCall> g_lock_calls;
// The answer record_lock gives: 0 accepts, -1 refuses. The Handshake constructor sets it back to
// 0, so a test has to change it after making its Handshake.
int g_lock_result = 0;

// Stands in for the lock while a Handshake exists. It records the question before answering, so a
// refused certificate is seen in g_lock_calls too.
int record_lock(NetHandle* link, std::uint32_t number, int sig, int tls) {
  EXPECT_EQ(link, fake_link());
  g_lock_calls.push_back({number, sig, tls});
  return g_lock_result;
}

// ---------------------------------------------------------------------------
// One handshake, with the server's half
// ---------------------------------------------------------------------------
class Handshake {
 public:
  // Starts the handshake at once, so a test begins with the ClientHello already captured. The lock
  // state is reset and the validator installed before the start, which keeps calls of an earlier
  // handshake out of this one's record.
  explicit Handshake(std::uint8_t extended = 0, std::uint8_t mode = 0) {
    g_lock_calls.clear();
    g_lock_result = 0;
    link_test_set_cert_validator(record_lock);
    started = hq_tls_start_client_handshake(&s, fake_link(), &ctx, nullptr, mode, nullptr, 0,
                                            extended);
    if (started == 0 && !sent().empty()) {
      // The Finished hashes cover handshake messages without their record headers, so the 5 header
      // bytes are skipped. On a failed start the transcript stays empty and started tells the
      // test.
      const Bytes& hello = sent()[0];
      transcript.assign(hello.begin() + 5, hello.end());
    }
  }
  // Stopping with 0 releases a session that a test left half way or kept open. It also runs after
  // a test has stopped or closed the session itself.
  ~Handshake() {
    hq_tls_stop_handshake(&s, 0);
    link_test_set_cert_validator(nullptr);
  }

  // Records in the order they were sent, headers included. Index 0 is the ClientHello; in a full
  // handshake 1 to 3 are the key exchange, ChangeCipherSpec and Finished.
  std::vector<Bytes>& sent() { return capture.records(); }

  // Feeds one record as the server sends it; plain handshake messages are
  // added to the transcript.
  int feed(int type, const Bytes& body, unsigned version = 0x0303, bool hashed = true) {
    // ChangeCipherSpec and alerts are not handshake messages and must stay out of the hash.
    // Protected records go straight to feed_record, since adding their ciphertext here would spoil
    // the verify data.
    if (type == HQ_TLS_HANDSHAKE && hashed) append(transcript, body);
    Bytes rec = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(version >> 8),
                 static_cast<std::uint8_t>(version)};
    append16(rec, static_cast<unsigned>(body.size()));
    append(rec, body);
    return feed_record(rec);
  }
  // Takes the record by value, so decryption in place leaves the caller's bytes alone. The legacy
  // test depends on this when it reads the last ciphertext block of a record it has already fed.
  int feed_record(Bytes rec) {
    // The call below gets two pointers and no buffer size, so short records are padded with zeros
    // to 69 bytes in memory. The length field in the header is untouched: a ChangeCipherSpec still
    // says 1 byte.
    rec.resize(std::max<std::size_t>(rec.size(), 5 + 64));
    return hq_tls_process_handshake(s, rec.data(), rec.data() + 5);
  }

  // ServerHello and Certificate of a good server.
  void hello_and_certificate(unsigned version = 0x0303, unsigned suite = 0x002F,
                             const char* leaf = "leaf_sha256") {
    ASSERT_EQ(feed(22, server_hello(version, 0, suite), version), 0);
    ASSERT_EQ(feed(22, certificate(cert(leaf)), version), 0);
    // The certificate has passed both the CA check and the lock at this point. A failed ASSERT
    // leaves just this helper, not the test that called it.
    ASSERT_EQ(s->state, HQ_TLS_STATE_SERVER_HELLO_DONE);
  }

  // The ServerHelloDone, after which the client's key exchange, CCS and
  // Finished are checked: the PMS recovered with the test key, the master
  // secret and key block recomputed, the client Finished opened and its verify
  // data recomputed over the transcript.
  void server_hello_done(unsigned version = 0x0303) {
    // Counted before the feed, because the three answers are sent from inside that call.
    const std::size_t before = sent().size();
    ASSERT_EQ(feed(22, message(14, {}), version), 0);
    ASSERT_EQ(sent().size(), before + 3);
    const Bytes cke_rec = sent()[before];
    const Bytes ccs_rec = sent()[before + 1];
    const Bytes fin_rec = sent()[before + 2];
    // The handshake message without its record header, which is also the form the transcript needs
    // further down.
    const Bytes cke(cke_rec.begin() + 5, cke_rec.end());
    ASSERT_EQ(cke.size(), 6u + 256u);
    // Type 0x10, the 24-bit length 0x000102 = 258, then the 16-bit length 0x0100 = 256 of the RSA
    // ciphertext, which comes from a 2048-bit key. 258 is the ciphertext plus its own two length
    // bytes.
    EXPECT_EQ(Bytes(cke.begin(), cke.begin() + 6), (Bytes{0x10, 0x00, 0x01, 0x02, 0x01, 0x00}));
    EXPECT_EQ(ccs_rec, (Bytes{20, static_cast<std::uint8_t>(version >> 8),
                              static_cast<std::uint8_t>(version), 0, 1, 1}));

    brv_test::TempDir tmp;
    // The 6 bytes in front are framing; openssl must get the bare 256 bytes of ciphertext.
    brv_test::write_file(tmp.file("cke"), std::string(cke.begin() + 6, cke.end()));
    // The result comes back as hex text because raw key bytes may contain zeros and line breaks.
    // The shell reports the status of tr, the last command in the pipe, so a failed decryption
    // shows up as a wrong length in the size check below.
    const brv_test::CommandResult pms_hex = brv_test::run_command(
        {"sh", "-c",
         "openssl pkeyutl -decrypt -inkey '" + g_certs->dir.path() + "/leaf.key' -in '" +
             tmp.file("cke") + "' | od -An -tx1 -v | tr -d ' \\n'"});
    ASSERT_EQ(pms_hex.status, 0);
    pms = brv_test::from_hex(pms_hex.out);
    ASSERT_EQ(pms.size(), 48u);
    // The premaster secret opens with a protocol version, here 03 03 for TLS 1.2 and 03 01 for the
    // legacy variant. The other 46 bytes are random and cannot be predicted.
    EXPECT_EQ(pms[0], 0x03);
    EXPECT_EQ(pms[1], version == 0x0301 ? 0x01 : 0x03);

    // The randoms, master secret and key block are read out of the scratch, which lasts until the
    // server's Finished is accepted. This check has to come before that.
    ASSERT_NE(s->scratch, nullptr);
    // Client random first, then the server's: the seed order for the master secret. The key
    // expansion below uses the opposite order, and mixing them up gives wrong keys with no other
    // sign.
    Bytes randoms(s->scratch->client_random, s->scratch->client_random + 32);
    randoms.insert(randoms.end(), s->scratch->server_random, s->scratch->server_random + 32);
    master = prf12(version, pms, "master secret", randoms, 48);
    EXPECT_EQ(Bytes(s->scratch->master_secret, s->scratch->master_secret + 48), master);
    const CipherInfo* row = s->cipher_info;
    ASSERT_NE(row, nullptr);
    Bytes swapped(randoms.begin() + 32, randoms.end());
    swapped.insert(swapped.end(), randoms.begin(), randoms.begin() + 32);
    // The length comes from the cipher row, since it depends on the suite's MAC and key sizes. The
    // slices taken below need at least 2 * (mac_len + key_len) + 32 bytes.
    key_block = prf12(version, master, "key expansion", swapped, row->key_block_len);
    EXPECT_EQ(Bytes(s->scratch->key_block, s->scratch->key_block + row->key_block_len), key_block);
    // Must come before verify_data: the client's Finished covers the key exchange. The
    // ChangeCipherSpec sent between the two is not a handshake message and is left out.
    append(transcript, cke);

    const auto at = [&](int off, int len) {
      return Bytes(key_block.begin() + off, key_block.begin() + off + len);
    };
    // The key block is cut as client MAC, server MAC, client key, server key, client IV, server
    // IV. With a 20-byte MAC and a 16-byte key the pieces start at 0, 20, 40, 56, 72 and 88, and
    // the block ends at 104.
    mac_len = row->mac_len;
    client_mac = at(0, mac_len);
    server_mac = at(mac_len, mac_len);
    client_key = at(2 * mac_len, row->key_len);
    server_key = at(2 * mac_len + row->key_len, row->key_len);
    client_iv = at(2 * (mac_len + row->key_len), 16);
    server_iv = at(2 * (mac_len + row->key_len) + 16, 16);

    // Taken before the Finished is appended to the transcript, because a Finished does not cover
    // itself.
    const Bytes expect_verify = verify_data("client finished");
    Bytes fin;
    if (version == 0x0301) {
      // Legacy: the server write key, chained from the server write IV.
      ASSERT_EQ(fin_rec.size(), 5u + 48u);
      // The 48 bytes are 16 of message, 20 of MAC and 12 of padding. The IV passed in is the
      // server's although the client is sending; server_finished_record uses the client's for the
      // other direction.
      fin = legacy_open(server_key, server_iv, client_mac, 0, fin_rec);
    } else {
      // The Finished is the first record under the new keys, so its sequence number is 0. The next
      // record the client sends is opened with 1.
      PeerKeys k{client_key, client_mac, mac_len, 0};
      const tls_test::Opened o = tls_test::open(k, fin_rec);
      ASSERT_TRUE(o.ok);
      fin = o.data;
    }
    ASSERT_EQ(fin.size(), 16u);
    // Type 0x14 and a length of 12, the size of the verify data in both versions.
    EXPECT_EQ(Bytes(fin.begin(), fin.begin() + 4), (Bytes{0x14, 0, 0, 12}));
    EXPECT_EQ(Bytes(fin.begin() + 4, fin.end()), expect_verify);
    // The server's Finished covers the client's, so verify_data("server finished") is right only
    // after this line.
    append(transcript, fin);
    client_finished_record = fin_rec;
  }

  // Verify data over the transcript so far.
  Bytes verify_data(const std::string& label) const {
    Bytes h;
    if (s->version > 0x0302) {
      Sha256Context c;
      hq_acm_SHA256_Init(&c);
      hq_acm_SHA256_Update(&c, transcript.data(), transcript.size());
      h.resize(32);
      hq_acm_SHA256_Final(h.data(), &c);
    } else {
      Md5Context m;
      Sha1Context c;
      hq_acm_MD5_Init(&m);
      hq_acm_SHA1_Init(&c);
      hq_acm_MD5_Update(&m, transcript.data(), transcript.size());
      hq_acm_SHA1_Update(&c, transcript.data(), transcript.size());
      h.resize(36);
      hq_acm_MD5_Final(h.data(), &m);
      hq_acm_SHA1_Final(h.data() + 16, &c);
    }
    return prf12(s->version, master, label, h, 12);
  }

  // The server's Finished, protected as the server sends it.
  Bytes server_finished_record(const Bytes& verify, tls_test::Spoil spoil = tls_test::Spoil::none) {
    Bytes fin = {0x14, 0, 0, 12};
    append(fin, verify);
    // Mirror of the client's direction: the same server write key, but chained from the client
    // write IV.
    if (s->version == 0x0301) return legacy_seal(server_key, client_iv, server_mac, 0, 22, fin);
    PeerKeys k{server_key, server_mac, mac_len, 0};
    return tls_test::seal(k, 22, fin, 0x33, spoil);
  }

  // Legacy CBC records: each 32-bit word byte-reversed around the block
  // operation, no explicit IV, chained through `chain`.
  static void w(std::uint8_t* b) {
    for (int i = 0; i < 16; i += 4) {
      std::swap(b[i], b[i + 3]);
      std::swap(b[i + 1], b[i + 2]);
    }
  }
  // Undoes the CBC layer, strips padding and MAC, and returns the message. The payload has to be
  // whole 16-byte blocks and not empty; server_hello_done checks its size first. chain is a copy,
  // because it moves on with each block.
  Bytes legacy_open(const Bytes& key, Bytes chain, const Bytes& mac_key, std::uint64_t seq,
                    const Bytes& rec) {
    AesSchedule sched{};
    (void)aes_set_key(&sched, key.data(), static_cast<int>(key.size()), 3);
    Bytes plain;
    for (std::size_t off = 5; off < rec.size(); off += 16) {
      std::uint8_t x[16];
      std::memcpy(x, rec.data() + off, 16);
      w(x);
      aes_decrypt(&sched, x, x);
      w(x);
      // CBC: the decrypted block is XORed with the ciphertext block before it, or with the IV for
      // the first one.
      for (int i = 0; i < 16; ++i) x[i] ^= chain[static_cast<std::size_t>(i)];
      plain.insert(plain.end(), x, x + 16);
      // Taken from rec, not from x, which holds plaintext by now. The next block needs the
      // ciphertext.
      chain.assign(rec.begin() + static_cast<std::ptrdiff_t>(off),
                   rec.begin() + static_cast<std::ptrdiff_t>(off) + 16);
    }
    // The last byte holds the padding length less one. For a Finished it is 11, so p = 12 and n =
    // 48 - 12 - 20 = 16 bytes of message.
    const std::size_t p = plain.back() + 1u;
    const std::size_t n = plain.size() - p - mac_key.size();
    Bytes data(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    PeerKeys k{key, mac_key, static_cast<int>(mac_key.size()), seq};
    // The MAC is recomputed over the recovered bytes with the type from the header, so a wrong
    // key, IV or sequence number shows here.
    const Bytes mac = tls_test::record_mac(k, seq, rec[0], 0x0301, data.data(), n);
    EXPECT_EQ(Bytes(plain.begin() + static_cast<std::ptrdiff_t>(n),
                    plain.begin() + static_cast<std::ptrdiff_t>(n + mac.size())),
              mac);
    return data;
  }
  // The reverse of legacy_open: MAC over the plaintext, then padding, then encryption. The order
  // matters, since the MAC itself is encrypted and the padding is not covered by it.
  Bytes legacy_seal(const Bytes& key, Bytes chain, const Bytes& mac_key, std::uint64_t seq,
                    int type, const Bytes& data) {
    PeerKeys k{key, mac_key, static_cast<int>(mac_key.size()), seq};
    Bytes plain = data;
    append(plain, tls_test::record_mac(k, seq, type, 0x0301, data.data(), data.size()));
    // Between 1 and 16 bytes, never 0: data that already fills its blocks gets a whole block more.
    // 16 + 20 = 36 bytes leave 4 over, so 12 bytes of value 11 are added.
    const std::size_t p = 16 - plain.size() % 16;
    plain.insert(plain.end(), p, static_cast<std::uint8_t>(p - 1));
    AesSchedule sched{};
    (void)aes_set_key(&sched, key.data(), static_cast<int>(key.size()), 1);
    Bytes rec = {static_cast<std::uint8_t>(type), 3, 1};
    // The length of the padded text, which is also that of the ciphertext: 48 for a Finished.
    append16(rec, static_cast<unsigned>(plain.size()));
    for (std::size_t off = 0; off < plain.size(); off += 16) {
      std::uint8_t x[16];
      for (int i = 0; i < 16; ++i) x[i] = plain[off + static_cast<std::size_t>(i)] ^ chain[static_cast<std::size_t>(i)];
      w(x);
      aes_encrypt(&sched, x, x);
      w(x);
      rec.insert(rec.end(), x, x + 16);
      // The block just encrypted is the IV of the next one.
      chain.assign(x, x + 16);
    }
    return rec;
  }

  // The captures are declared before the session, so they are in place when the constructor body
  // sends the hello and are still there when the destructor body stops the handshake.
  tls_test::TransmitCapture capture;
  tls_test::LogCapture log;
  hq_crypto_context ctx{};
  hq_tls_t* s = nullptr;
  // The result of the start call; -1 means the call has not been made.
  int started = -1;
  // The transcript grows with the handshake: the hello from the constructor, plain messages from
  // feed, and the client's key exchange and Finished from server_hello_done. The three secrets
  // beside it are empty until server_hello_done works them out.
  Bytes transcript, pms, master, key_block;
  int mac_len = 0;
  Bytes client_mac, server_mac, client_key, server_key, client_iv, server_iv;
  // Kept with its header for the legacy test, which compares the last ciphertext block with the IV
  // handed over.
  Bytes client_finished_record;
};

// A macro rather than a function, because a failed ASSERT returns from the function it stands in,
// and here that has to be the test body. The pointer is tested first, as it is null outside the
// environment's lifetime.
#define REQUIRE_CERTS() ASSERT_TRUE(g_certs && g_certs->ok) << "test certificates not made"

// ---------------------------------------------------------------------------
// ClientHello
// ---------------------------------------------------------------------------
TEST(TlsClientHello, ExactBytes) {
  // Sizes leave out the 5-byte record header. The random in the middle cannot be predicted, so
  // head and tail are compared around it: head is 11 bytes (record header, message header,
  // version), tail starts at byte 43, after the 32 bytes of random.
  struct Expect {
    std::uint8_t mode, extended;
    std::size_t size;
    std::string head, tail;
  };
  // Mode 0 speaks 0x0303 and carries 14 bytes of signature algorithms; modes 1 and 2 speak 0x0301
  // with an empty extension block, hence 65 - 14 = 51 bytes. The extended form lists five suites
  // instead of three, 4 bytes more: 69 and 55.
  const Expect cases[] = {
      {0, 0, 65, "1603030041010000" "3d0303",
       "00" "0006002f003d0035" "0100" "000e000d000a00080601050104010201"},
      {0, 1, 69, "1603030045010000" "410303",
       "00" "000a002f0035003d003c00ff" "0100" "000e000d000a00080601050104010201"},
      {1, 0, 51, "1603010033010000" "2f0301", "00" "0006002f003d0035" "0100" "0000"},
      {2, 1, 55, "1603010037010000" "330301", "00" "000a002f0035003d003c00ff" "0100" "0000"},
  };
  for (const Expect& c : cases) {
    Handshake h(c.extended, c.mode);
    ASSERT_EQ(h.started, 0);
    ASSERT_EQ(h.sent().size(), 1u);
    const Bytes& rec = h.sent()[0];
    ASSERT_EQ(rec.size(), 5 + c.size) << int(c.mode) << int(c.extended);
    const std::string all = brv_test::to_hex(rec.data(), rec.size());
    EXPECT_EQ(all.substr(0, 22), c.head);
    // Two hex digits a byte, and 5 + 38 = 43 bytes to pass: record header 5, message header 4,
    // version 2, random 32.
    EXPECT_EQ(all.substr(2 * (5 + 38)), c.tail);
    // Time field: the seconds of the clock, big-endian.
    const std::uint32_t t = (std::uint32_t{rec[11]} << 24) | (rec[12] << 16) | (rec[13] << 8) | rec[14];
    EXPECT_LE(t, hq_conf_get_ap_date_time());
    // Five seconds of slack, since the clock may tick between the hello and this check.
    EXPECT_GE(t + 5, hq_conf_get_ap_date_time());
    // The random sent must be the one kept: the master secret is derived from the stored copy, and
    // the server uses the one it received.
    EXPECT_EQ(Bytes(h.s->scratch->client_random, h.s->scratch->client_random + 32),
              Bytes(rec.begin() + 11, rec.begin() + 43));
    EXPECT_EQ(h.s->state, HQ_TLS_STATE_SERVER_HELLO);
    // The low four bits of the mode end up in the session's flags.
    EXPECT_EQ(h.s->flags, c.mode & 0x0F);
  }
  // Two hellos have different randoms.
  Handshake a, b;
  // Starts at byte 15, behind the four time bytes, which are likely to be equal for two hellos
  // made within a second. That leaves 28 random bytes to differ.
  EXPECT_NE(Bytes(a.sent()[0].begin() + 15, a.sent()[0].begin() + 43),
            Bytes(b.sent()[0].begin() + 15, b.sent()[0].begin() + 43));
}

TEST(TlsClientHello, PrebuiltHelloAndFailures) {
  tls_test::TransmitCapture capture;
  hq_crypto_context ctx{};
  hq_tls_t* s = nullptr;
  Bytes hello = {0x01, 0, 0, 0x2E, 0x03, 0x03};
  for (int i = 0; i < 32; ++i) hello.push_back(static_cast<std::uint8_t>(0x40 + i));
  hello.insert(hello.end(), {0, 0, 2, 0, 0x2F, 1, 0, 0, 0});
  ASSERT_EQ(hq_tls_start_client_handshake(&s, fake_link(), &ctx, nullptr, 0, hello.data(),
                                          static_cast<int>(hello.size()), 0),
            0);
  ASSERT_EQ(capture.records().size(), 1u);
  // A prebuilt hello goes out byte for byte behind a new record header.
  EXPECT_EQ(Bytes(capture.records()[0].begin() + 5, capture.records()[0].end()), hello);
  // The random is read back out of the given bytes, behind 4 of message header and 2 of version,
  // since key derivation needs it later.
  EXPECT_EQ(Bytes(s->scratch->client_random, s->scratch->client_random + 32),
            Bytes(hello.begin() + 6, hello.begin() + 38));
  hq_tls_stop_handshake(&s, 0);

  // A hello that cannot be sent leaves nothing behind.
  const std::size_t live = KX_alloc_test_live_blocks();
  capture.fail_with(1);
  s = nullptr;
  EXPECT_EQ(hq_tls_start_client_handshake(&s, fake_link(), &ctx, nullptr, 0, nullptr, 0, 0), 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);
  // Nor does an allocation failure.
  capture.fail_with(0);
  // Fails the first allocation in one round and the second in the next, so the clean-up is also
  // tried with one block already held. The hook is switched off with 0 before the checks.
  for (long n = 1; n <= 2; ++n) {
    KX_alloc_test_fail_nth(n, false);
    EXPECT_EQ(hq_tls_start_client_handshake(&s, fake_link(), &ctx, nullptr, 0, nullptr, 0, 0), 1);
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(KX_alloc_test_live_blocks(), live);
  }
}

// ---------------------------------------------------------------------------
// ServerHello and record framing
// ---------------------------------------------------------------------------
TEST(TlsServerHello, Table) {
  // result is what the call returns, cause what the session keeps in first_failure. They differ: a
  // message that does not fit its record returns the length error itself, while a fault found
  // inside a complete message returns 1.
  struct Row {
    const char* what;
    Bytes record_body;
    int result;
    int cause;
    std::uint16_t version;  // session version afterwards (0: not checked)
    const char* log;        // expected log line, or none
  };
  // Cut to 40 bytes with its length byte corrected to 36, so that the framing is consistent (36 +
  // 4 = 40) and the ServerHello's own minimum of 42 is what fails.
  Bytes short_hello = server_hello(0x0303);
  short_hello.resize(40);
  short_hello[3] = 36;
  // The hello is complete and gets accepted first; the error names 11 as expected because the
  // state has already moved on to the certificate.
  Bytes two_in_one = server_hello(0x0303);
  append(two_in_one, message(99, {}));
  // Here the length field keeps its 38, so the message asks for 42 bytes and the record holds 39.
  Bytes longer_than_record = server_hello(0x0303);
  longer_than_record.resize(longer_than_record.size() - 3);
  Bytes cut_header = server_hello(0x0303);
  // Two bytes behind a complete hello: too few for the 4-byte header of a next message.
  cut_header.insert(cut_header.end(), {11, 0});
  const std::vector<Row> rows = {
      {"tls 1.2", server_hello(0x0303), 0, 0, 0x0303, nullptr},
      {"1.3 is taken as 1.2", server_hello(0x0304), 0, 0, 0x0303, nullptr},
      {"tls 1.0", server_hello(0x0301), 0, 0, 0x0301, nullptr},
      {"tls 1.1 passes here", server_hello(0x0302), 0, 0, 0x0302, nullptr},
      {"ssl 3", server_hello(0x0300), 1, HQ_TLS_BAD_VERSION, 0, nullptr},
      {"32-byte session id", server_hello(0x0303, 32), 0, 0, 0x0303, nullptr},
      {"16-byte session id", server_hello(0x0303, 16), 1, HQ_TLS_BAD_SESSION_ID, 0, nullptr},
      {"short", short_hello, 1, HQ_TLS_LENGTH_ERROR, 0, "4 hq_acm_tls:1986 Length error 40 < 42"},
      {"message longer than record", longer_than_record, HQ_TLS_LENGTH_ERROR, HQ_TLS_LENGTH_ERROR, 0, "4 hq_acm_tls:3138 Length error 39 < 42"},
      {"second message of a wrong type", two_in_one, 1, HQ_TLS_UNEXPECTED, 0,
       "4 Invalid handshake - got 99, expected 11"},
      {"cut message header", cut_header, HQ_TLS_LENGTH_ERROR, HQ_TLS_LENGTH_ERROR, 0,
       "4 hq_acm_tls:3138 Length error 2 < 4"},
      {"certificate first", certificate(Bytes(10, 0)), 1, HQ_TLS_UNEXPECTED, 0,
       "4 Invalid handshake - got 11, expected 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handshake h;
    EXPECT_EQ(h.feed(22, row.record_body), row.result);
    EXPECT_EQ(h.s->first_failure, row.cause);
    if (row.version) {
      EXPECT_EQ(h.s->version, row.version);
    }
    if (row.result == 0) {
      EXPECT_EQ(h.s->state, HQ_TLS_STATE_CERTIFICATE);
      EXPECT_EQ(h.s->suite, 0x002F);
    }
    if (row.log) {
      // Compares the whole list, so an additional log line fails the row as well.
      EXPECT_EQ(h.log.lines(), std::vector<std::string>{row.log});
    } else {
      EXPECT_TRUE(h.log.lines().empty());
    }
    EXPECT_EQ(h.sent().size(), 1u);  // nothing but the hello
  }
  // The top byte of the 24-bit length counts: the message is then far longer
  // than its record and is not taken as a ServerHello of the low 16 bits.
  Handshake h;
  Bytes huge = server_hello(0x0303);
  // The length becomes 65536 + 38. With the header that is 65578 bytes needed against 42 at hand;
  // a parser that looked at the low 16 bits alone would see a valid hello.
  huge[1] = 1;
  const int have = static_cast<int>(huge.size());
  const int need = (1 << 16) + ((huge[2] << 8) | huge[3]) + 4;
  EXPECT_EQ(h.feed(22, huge), HQ_TLS_LENGTH_ERROR);
  EXPECT_EQ(h.s->first_failure, HQ_TLS_LENGTH_ERROR);
  EXPECT_EQ(h.s->state, HQ_TLS_STATE_SERVER_HELLO);
  EXPECT_EQ(h.log.lines(), std::vector<std::string>{"4 hq_acm_tls:3138 Length error " +
                                                    std::to_string(have) + " < " +
                                                    std::to_string(need)});
}

TEST(TlsRecordFraming, OtherRecordsOfTheHandshakePhase) {
  {
    Handshake h;
    // One byte over the limit. The three refusals share one session, and the state check after
    // them shows that none of them moved the handshake on.
    Bytes big(HQ_TLS_MAX_RECORD + 1);
    EXPECT_EQ(h.feed(22, big), 1);
    EXPECT_EQ(h.feed(23, Bytes(32, 1)), 1);  // application data
    EXPECT_EQ(h.feed(20, Bytes{1}), 1);      // ChangeCipherSpec in state 2
    EXPECT_EQ(h.s->state, HQ_TLS_STATE_SERVER_HELLO);
  }
  {
    // A warning close_notify is answered and changes nothing else.
    Handshake h;
    ASSERT_EQ(h.feed(22, server_hello(0x0303)), 0);
    // Level 1 is a warning and description 0 is close_notify. The flag checked below records it,
    // and the answer sent is the same alert in the clear, as no keys exist yet.
    EXPECT_EQ(h.feed(21, Bytes{1, 0}), 0);
    EXPECT_EQ(h.s->state, HQ_TLS_STATE_CERTIFICATE);
    EXPECT_TRUE(h.s->flags & HQ_TLS_FLAG_CLOSE_NOTIFY);
    ASSERT_EQ(h.sent().size(), 2u);
    EXPECT_EQ(h.sent()[1], (Bytes{21, 3, 3, 0, 2, 1, 0}));
    // Every other alert ends the handshake with 5.
    EXPECT_EQ(h.feed(21, Bytes{2, 40}), HQ_TLS_HANDSHAKE_ALERT);
    EXPECT_EQ(h.feed(21, Bytes{1, 90}), HQ_TLS_HANDSHAKE_ALERT);
    EXPECT_EQ(h.feed(21, Bytes{1}), HQ_TLS_HANDSHAKE_ALERT);
    EXPECT_EQ(h.sent().size(), 2u);
  }
}

// ---------------------------------------------------------------------------
// Certificate
// ---------------------------------------------------------------------------
TEST(TlsCertificate, TrustNumberAndLogLines) {
  REQUIRE_CERTS();
  struct Row {
    const char* leaf;
    int lock_result;
    int result;
    std::uint32_t number;  // handed to the lock (when it is asked)
    int sig;
    const char* log;
  };
  // A null log marks the rows where the CA check passes and the lock is asked, including the one
  // it refuses. The rows with a log line fail before that, so their number and sig are not
  // compared.
  const Row rows[] = {
      // The subject serialNumber 7f3e91c2 00001F40 numbers a SHA-2 leaf 8000.
      {"leaf_sha256", 0, 0, 0x1F40, 2, nullptr},
      {"leaf_sha384", 0, 0, 1, 3, nullptr},
      {"leaf_sha512", 0, 0, 0x7F, 4, nullptr},
      // The same attribute on a SHA-1 leaf is ignored: the serial number.
      {"leaf_sha1", 0, 0, 0x5000, 1, nullptr},
      {"leaf_md5", 0, 0, 0xFFFFFFFF, 0, nullptr},
      {"leaf_sha256", -1, 1, 0x1F40, 2, nullptr},  // refused by the lock
      {"leaf_self", 0, 1, 0, 0, "4 Corrano sent untrusted X.509 certificate for SHA256 (CN=self.test)"},
      {"leaf_other", 0, 1, 0, 0, "4 Corrano sent untrusted X.509 certificate for SHA256 (CN=other.test)"},
      {"leaf_impostor", 0, 1, 0, 0,
       "4 Corrano sent untrusted X.509 certificate for SHA256 (CN=impostor.test)"},
      {"leaf_sha1_ca2", 0, 1, 0, 0,
       "4 Corrano sent untrusted X.509 certificate for SHA1 (CN=wrongca.test)"},
      // Untrusted text reaches the log only as printable ASCII.
      {"leaf_oddcn", 0, 1, 0, 0,
       "4 Corrano sent untrusted X.509 certificate for SHA256 (CN=evil?line?" "?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leaf);
    Handshake h;
    // Set after the Handshake is made, because its constructor resets the answer to 0.
    g_lock_result = row.lock_result;
    ASSERT_EQ(h.feed(22, server_hello(0x0303)), 0);
    EXPECT_EQ(h.feed(22, certificate(cert(row.leaf))), row.result);
    if (row.log) {
      // An untrusted certificate must never reach the lock: its number is just a claim until the
      // signature has been checked.
      EXPECT_TRUE(g_lock_calls.empty());
      EXPECT_EQ(h.log.lines(), std::vector<std::string>{row.log});
    } else {
      ASSERT_EQ(g_lock_calls.size(), 1u);
      EXPECT_EQ(g_lock_calls[0].number, row.number);
      EXPECT_EQ(g_lock_calls[0].sig, row.sig);
      EXPECT_EQ(g_lock_calls[0].tls, 2);
      EXPECT_TRUE(h.log.lines().empty());
    }
    // A refusal by the lock and an untrusted certificate leave the same cause, and in both cases
    // the state does not advance.
    EXPECT_EQ(h.s->first_failure, row.result ? HQ_TLS_BAD_CERTIFICATE : 0);
    EXPECT_EQ(h.s->state, row.result ? HQ_TLS_STATE_CERTIFICATE : HQ_TLS_STATE_SERVER_HELLO_DONE);
  }
  {
    // The TLS index handed to the lock follows the server's version.
    Handshake h;
    ASSERT_EQ(h.feed(22, server_hello(0x0301), 0x0301), 0);
    ASSERT_EQ(h.feed(22, certificate(cert("leaf_sha1")), 0x0301), 0);
    ASSERT_EQ(g_lock_calls.size(), 1u);
    EXPECT_EQ(g_lock_calls[0].tls, 0);
  }
}

TEST(TlsCertificate, PseudoAndBrokenCertificates) {
  REQUIRE_CERTS();
  // The first row passes 5 of these bytes, "FAIL" and a zero, which makes the list 5 + 3 = 8.
  Bytes fail8 = {'F', 'A', 'I', 'L', 0, 0, 0, 0, 0};
  // 47 bytes make a list of exactly 50. The row for 49 drops the last byte, so the two rows sit on
  // either side of the limit.
  Bytes fail_long(50 - 3, 0);
  std::memcpy(fail_long.data(), "FAIL", 4);
  Bytes cut = cert("leaf_sha256");
  // certificate() computes the outer lengths from the shortened data, so the framing is right and
  // the error can come only from parsing the DER.
  cut.resize(cut.size() - 40);
  // The list claims 200 bytes and 10 follow. The message has 4 + 3 + 10 = 17 bytes and would need
  // 200 + 7 = 207.
  Bytes shortlist;
  append24(shortlist, 200);
  shortlist.insert(shortlist.end(), 10, 0);
  struct Row {
    const char* what;
    Bytes msg;
    const char* log;
  };
  // "FAIL" with a list of 8 to 49 bytes is the server's "no certificate";
  // at 50 bytes it is parsed, and fails as broken.
  const Row rows[] = {
      {"FAIL, list 8", certificate(Bytes(fail8.begin(), fail8.begin() + 5)),
       "4 Corrano has no suitable X.509 certificate"},
      {"FAIL, list 49", certificate(Bytes(fail_long.begin(), fail_long.end() - 1)),
       "4 Corrano has no suitable X.509 certificate"},
      {"FAIL, list 50", certificate(fail_long), "4 Corrano sent broken X.509 certificate"},
      {"cut certificate", certificate(cut), "4 Corrano sent broken X.509 certificate"},
      {"list longer than message", message(11, shortlist), "4 hq_acm_tls:2007 Length error 17 < 207"},
      {"no list", message(11, Bytes{0, 0}), "4 hq_acm_tls:2007 Length error 6 < 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handshake h;
    ASSERT_EQ(h.feed(22, server_hello(0x0303)), 0);
    EXPECT_EQ(h.feed(22, row.msg), 1);
    EXPECT_EQ(h.log.lines(), std::vector<std::string>{row.log});
    // Neither the server's "no certificate" nor a broken one may lead to a question to the lock.
    EXPECT_TRUE(g_lock_calls.empty());
  }
  {
    // A trust anchor that does not parse.
    const Bytes junk(100, 0x30);
    // Both CAs are replaced, so it does not matter which of them the SHA-384 leaf is checked
    // against. The setting is global, and the call at the end of the block puts the test CAs back
    // for the tests that follow.
    hq_tls_set_trusted_cas(junk.data(), 100, junk.data(), 100);
    Handshake h;
    ASSERT_EQ(h.feed(22, server_hello(0x0303)), 0);
    EXPECT_EQ(h.feed(22, certificate(cert("leaf_sha384"))), 1);
    EXPECT_EQ(h.log.lines(),
              std::vector<std::string>{"3 Failed to parse embedded CA certificate for SHA384"});
    hq_tls_set_trusted_cas(cert("ca1").data(), static_cast<int>(cert("ca1").size()),
                                cert("ca2").data(), static_cast<int>(cert("ca2").size()));
  }
}

TEST(TlsCertificate, WhatMayFollowIt) {
  REQUIRE_CERTS();
  // ServerKeyExchange and CertificateRequest. The suites offered use plain RSA key exchange
  // without a client certificate, so ServerHelloDone is the one message accepted here.
  for (int type : {12, 13}) {
    Handshake h;
    h.hello_and_certificate();
    EXPECT_EQ(h.feed(22, message(type, Bytes(8, 0))), 1);
    EXPECT_EQ(h.log.lines(), std::vector<std::string>{"4 Invalid handshake - got " +
                                                      std::to_string(type) + ", expected 14"});
    EXPECT_EQ(h.sent().size(), 1u);
  }
  {
    // Certificate and ServerHelloDone in one record: both in one call.
    Handshake h;
    ASSERT_EQ(h.feed(22, server_hello(0x0303)), 0);
    // The processing has to go on to the second message with the state the first one left, and
    // then send its three answers from the same call.
    Bytes both = certificate(cert("leaf_sha512"));
    append(both, message(14, {}));
    EXPECT_EQ(h.feed(22, both), 0);
    EXPECT_EQ(h.s->state, HQ_TLS_STATE_FINISHED);
    EXPECT_EQ(h.sent().size(), 4u);  // hello, key exchange, CCS, Finished
  }
  {
    // TLS 1.1 has no cipher row: the ServerHelloDone fails, nothing is sent.
    Handshake h;
    h.hello_and_certificate(0x0302, 0x002F, "leaf_sha256");
    EXPECT_EQ(h.feed(22, message(14, {}), 0x0302), 1);
    EXPECT_EQ(h.s->first_failure, HQ_TLS_NO_CIPHER);
    EXPECT_EQ(h.sent().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Key exchange, both Finished, and the end of the handshake
// ---------------------------------------------------------------------------
TEST(TlsFinished, CompletesTls12ForEachSuite) {
  REQUIRE_CERTS();
  for (unsigned suite : {0x002Fu, 0x0035u, 0x003Cu, 0x003Du}) {
    SCOPED_TRACE(suite);
    // Suite 0x003C is offered only in the extended hello, as the exact bytes above show, so that
    // one round asks for it. The other three suites are in the short hello too.
    Handshake h(suite == 0x3C);
    h.hello_and_certificate(0x0303, suite);
    h.server_hello_done();
    EXPECT_EQ(h.s->state, HQ_TLS_STATE_FINISHED);
    EXPECT_EQ(h.feed(20, Bytes{1}), 0);
    // The ChangeCipherSpec alone must not complete the handshake; the server has proved nothing
    // until its Finished is checked.
    EXPECT_FALSE(hq_tls_handshake_done(h.s));
    const Bytes verify = h.verify_data("server finished");
    EXPECT_EQ(h.feed_record(h.server_finished_record(verify)), 0);
    EXPECT_TRUE(hq_tls_handshake_done(h.s));
    // The scratch with the master secret goes as soon as the handshake is complete, not when the
    // session is closed.
    EXPECT_EQ(h.s->scratch, nullptr);
    EXPECT_TRUE(h.log.lines().empty());

    // The session is kept and carries records both ways.
    hq_tls_stop_handshake(&h.s, 1);
    ASSERT_NE(h.s, nullptr);
    const std::size_t before = h.sent().size();
    // The payload handed to hq_tls_send needs spare room on both sides in the caller's own buffer:
    // ROOM_FRONT bytes before it and ROOM_BACK after it.
    Bytes buf(HQ_TLS_ROOM_FRONT + 5 + HQ_TLS_ROOM_BACK);
    std::memcpy(buf.data() + HQ_TLS_ROOM_FRONT, "hello", 5);
    ASSERT_EQ(hq_tls_send(h.s, buf.data() + HQ_TLS_ROOM_FRONT, 5), 0);
    ASSERT_EQ(h.sent().size(), before + 1);
    // Sequence number 1 in both directions, since each side's Finished used 0.
    PeerKeys to_server{h.client_key, h.client_mac, h.mac_len, 1};
    const tls_test::Opened o = tls_test::open(to_server, h.sent().back());
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "hello");
    PeerKeys from_server{h.server_key, h.server_mac, h.mac_len, 1};
    Bytes rec = tls_test::seal(from_server, 23, Bytes{'o', 'k'});
    std::uint8_t* body = rec.data() + 5;
    // body goes in pointing behind the header and comes back pointing at the plaintext. The return
    // value is the plaintext length.
    ASSERT_EQ(hq_tls_receive(h.s, rec.data(), &body), 2);
    EXPECT_EQ(std::string(body, body + 2), "ok");
  }
}

TEST(TlsFinished, RefusedOrderAndContent) {
  REQUIRE_CERTS();
  struct Row {
    const char* what;
    // 0 means that no alert is looked for in that row.
    int alert;         // fatal alert description the client sends
    int cause;
    const char* log;
  };
  const Row rows[] = {
      {"Finished before ChangeCipherSpec", HQ_TLS_UNEXPECTED_MESSAGE, HQ_TLS_UNEXPECTED,
       "4 Invalid handshake - Finished before ChangeCipherSpec"},
      {"second ChangeCipherSpec", HQ_TLS_UNEXPECTED_MESSAGE, HQ_TLS_UNEXPECTED, nullptr},
      {"wrong verify data", HQ_TLS_DECRYPT_ERROR, HQ_TLS_BAD_FINISHED, nullptr},
      {"bad record MAC", HQ_TLS_BAD_RECORD_MAC, HQ_TLS_BAD_RECORD, nullptr},
      {"short Finished", 0, HQ_TLS_LENGTH_ERROR, "4 hq_acm_tls:1524 Length error 15 < 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string what = row.what;
    Handshake h;
    h.hello_and_certificate();
    h.server_hello_done();
    h.log.clear();
    // Counted after the client's own Finished, so one more record means exactly one alert.
    const std::size_t before = h.sent().size();
    const Bytes verify = h.verify_data("server finished");
    int r;
    if (what == "Finished before ChangeCipherSpec") {
      // In the clear, with the zeros that the expected value held before a
      // ChangeCipherSpec was seen.
      Bytes fin = {0x14, 0, 0, 12};
      fin.resize(16, 0);
      // Sent as a plain record, since the server has not switched to its keys yet.
      r = h.feed(22, fin);
    } else {
      ASSERT_EQ(h.feed(20, Bytes{1}), 0);
      if (what == "second ChangeCipherSpec") {
        // After the first ChangeCipherSpec the client expects protected records, so the second one
        // is sealed with the server's keys. In the clear it would fail as a bad record and not for
        // its type.
        PeerKeys k{h.server_key, h.server_mac, h.mac_len, 0};
        r = h.feed_record(tls_test::seal(k, 20, Bytes{1}));
      } else if (what == "wrong verify data") {
        Bytes bad = verify;
        // One bit of the last byte. The record is sealed over the altered data, so its MAC is
        // right and the comparison of the verify data is what fails.
        bad[11] ^= 0x80;
        r = h.feed_record(h.server_finished_record(bad));
      } else if (what == "bad record MAC") {
        r = h.feed_record(h.server_finished_record(verify, tls_test::Spoil::mac));
      } else {
        PeerKeys k{h.server_key, h.server_mac, h.mac_len, 0};
        // The length field says 11 to match the shortened data, so the message is consistent and
        // has 15 bytes where a Finished needs 16.
        Bytes fin = {0x14, 0, 0, 11};
        fin.insert(fin.end(), verify.begin(), verify.end() - 1);
        r = h.feed_record(tls_test::seal(k, 22, fin));
      }
    }
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(hq_tls_handshake_done(h.s));
    EXPECT_EQ(h.s->first_failure, row.cause);
    if (row.log) {
      EXPECT_EQ(h.log.lines(), std::vector<std::string>{row.log});
    } else {
      EXPECT_TRUE(h.log.lines().empty());
    }
    if (row.alert) {
      ASSERT_EQ(h.sent().size(), before + 1);
      // The alert is the client's second protected record, behind its Finished.
      PeerKeys to_server{h.client_key, h.client_mac, h.mac_len, 1};
      const tls_test::Opened alert = tls_test::open(to_server, h.sent().back());
      EXPECT_TRUE(alert.ok);
      EXPECT_EQ(alert.type, 21);
      // Level 2 is fatal; the description tells the server the reason.
      EXPECT_EQ(alert.data, (Bytes{2, static_cast<std::uint8_t>(row.alert)}));
    }
  }
}

TEST(TlsFinished, LegacyTls10HandsOverTheCipherContext) {
  REQUIRE_CERTS();
  for (unsigned suite : {0x002Fu, 0x0035u}) {
    SCOPED_TRACE(suite);
    Handshake h;
    h.hello_and_certificate(0x0301, suite, "leaf_sha1");
    h.server_hello_done(0x0301);
    // Both directions keyed with the server write key.
    AesSchedule expect{};
    ASSERT_EQ(aes_set_key(&expect, h.server_key.data(), static_cast<int>(h.server_key.size()), 1), 1);
    // The legacy variant uses one key for sending and receiving, so both schedules in the context
    // must equal that of the server write key.
    EXPECT_EQ(std::memcmp(h.ctx.out_schedule.enc, expect.enc, sizeof expect.enc), 0);
    EXPECT_EQ(std::memcmp(h.ctx.in_schedule.enc, expect.enc, sizeof expect.enc), 0);

    ASSERT_EQ(h.feed(20, Bytes{1}, 0x0301), 0);
    const Bytes fin_rec = h.server_finished_record(h.verify_data("server finished"));
    EXPECT_EQ(h.feed_record(fin_rec), 0);
    ASSERT_TRUE(hq_tls_handshake_done(h.s));
    hq_tls_stop_handshake(&h.s, 1);
    // Null even though the call asked to keep the session: from here on the context carries the
    // keys and the chains.
    EXPECT_EQ(h.s, nullptr);  // TLS 1.0 sessions are never kept
    // The chains run on from the last blocks of the two Finished records.
    const Bytes& mine = h.client_finished_record;
    // CBC without an explicit IV takes the last ciphertext block as the next IV. Sending goes on
    // from the client's Finished, receiving from the server's; swapping the two would garble the
    // first block each way.
    EXPECT_EQ(Bytes(h.ctx.out_iv, h.ctx.out_iv + 16), Bytes(mine.end() - 16, mine.end()));
    EXPECT_EQ(Bytes(h.ctx.in_iv, h.ctx.in_iv + 16), Bytes(fin_rec.end() - 16, fin_rec.end()));
  }
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------
struct Released {
  // The finding is stored at the moment of release, because the memory may not be read afterwards.
  const void* block;
  std::size_t size;
  bool zero;
};
std::vector<Released> g_released;
// The blocks to look at, with their sizes, since the probe is given nothing but an address.
std::vector<std::pair<const void*, std::size_t>> g_watch;

// Called as a block is released, while its contents can still be read. Blocks not in g_watch are
// ignored. A watched address released twice is recorded twice, which the exact counts in the test
// would show.
void release_probe(const void* block) {
  for (const auto& [p, size] : g_watch) {
    if (p != block) continue;
    const auto* b = static_cast<const std::uint8_t*>(block);
    bool zero = true;
    // A single byte that is not zero is enough to make the result false, so the whole structure
    // has to be wiped and not just its key fields.
    for (std::size_t i = 0; i < size; ++i) zero = zero && b[i] == 0;
    g_released.push_back({block, size, zero});
  }
}

TEST(TlsSecrets, SessionAndScratchAreWipedWhenFreed) {
  REQUIRE_CERTS();
  KX_alloc_test_set_release_probe(release_probe);
  {
    // Freed in the middle of the handshake: keys derived, master secret held.
    Handshake h;
    h.hello_and_certificate();
    h.server_hello_done();
    // Cleared after the handshake has run, so that the count covers only what the stop releases.
    g_released.clear();
    g_watch = {{h.s, sizeof(hq_tls_t)}, {h.s->scratch, sizeof(TlsDisposable)}};
    hq_tls_stop_handshake(&h.s, 0);
    ASSERT_EQ(g_released.size(), 2u);
    for (const Released& r : g_released) EXPECT_TRUE(r.zero) << r.size;
  }
  {
    // The scratch at the server's Finished, the session at its close.
    Handshake h;
    h.hello_and_certificate();
    h.server_hello_done();
    g_released.clear();
    g_watch = {{h.s, sizeof(hq_tls_t)}, {h.s->scratch, sizeof(TlsDisposable)}};
    ASSERT_EQ(h.feed(20, Bytes{1}), 0);
    ASSERT_EQ(h.feed_record(h.server_finished_record(h.verify_data("server finished"))), 0);
    // Only the scratch is gone here; the session still holds the traffic keys and has to stay
    // until it is closed.
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_TRUE(g_released[0].zero);
    hq_tls_close(&h.s);
    ASSERT_EQ(g_released.size(), 2u);
    // The session is the second entry, because the scratch was released before it.
    EXPECT_TRUE(g_released[1].zero);
  }
  // Removed before the test ends, so that later tests run without the probe and stale addresses in
  // g_watch cannot match new blocks.
  KX_alloc_test_set_release_probe(nullptr);
  g_watch.clear();
}

}  // namespace
