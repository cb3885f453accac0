// Authentication towards a web proxy that answers a CONNECT with 407: the
// reading of every Proxy-Authenticate challenge of the reply, the choice of
// the scheme that the exchange so far still allows (Digest, then NTLM in
// version 2 and version 1, Basic last), and the building of the next
// Proxy-Authorization value, with the text codecs and NTLM pieces it needs.
//
// Nothing secret is ever logged: the lines name the scheme, the user and the
// realm only. The version 1 NTLM exchange never computes the LAN Manager
// hash; its LAN Manager field carries the NT response.
#pragma once

#include <cstdint>

struct NetHandle;

// Scheme numbers (and the names used in log lines).
inline constexpr int PROXY_AUTH_NONE = 0;
inline constexpr int PROXY_AUTH_BASIC = 1;
inline constexpr int PROXY_AUTH_DIGEST = 2;
inline constexpr int PROXY_AUTH_NTLM2 = 3;
inline constexpr int PROXY_AUTH_NTLM = 4;
[[nodiscard]] const char* proxy_auth_scheme_name(int scheme);

// ---------------------------------------------------------------------------
// Choosing and building the value
// ---------------------------------------------------------------------------
// The challenges of one 407 reply: the values of its Proxy-Authenticate
// headers in reply order ("Basic realm=x", "NTLM TlRMTVNT...").
struct ProxyChallengeSet {
  const char* const* values;
  int count;
};

// The next Proxy-Authorization value for the link's proxy_user and
// proxy_password and the step the link has reached (the request last sent,
// 2 to 8), written zero-terminated into out (size bytes). Returns the step
// of the value made (3 Digest, 4/5 NTLMv2 negotiate/authenticate, 6/7 NTLM
// negotiate/authenticate, 8 Basic), or 0 when no allowed scheme can be
// answered (out is then the empty text).
int setup_wpx_auth_string(NetHandle* link, const ProxyChallengeSet& challenges, int last_step,
                          char* out, int size);

// The account forms of the proxy user text: "[workstation:]user",
// "[workstation:]DOMAIN\user", "[workstation:]user@domain"; a part that is
// exactly "#" is empty. Without a workstation in the text, default_workstation.
struct ProxyAccount {
  char workstation[256];
  char domain[256];
  char user[256];
};
void proxy_split_account(const char* text, const char* default_workstation, ProxyAccount* out);

// ---------------------------------------------------------------------------
// Refused credentials
// ---------------------------------------------------------------------------
// A proxy that refuses the account (a 407 after the last scheme it offers, or
// a 401 after credentials were sent) is not asked with the same account again
// at the link's usual pace: the rest of that start sends it nowhere, and the
// main loop waits 5 minutes before the next start, doubling with every further
// refused start up to an hour, until the proxy settings (ProxyAddress,
// ProxyUser, ProxyPass) change or an attempt gets through. An account-lockout
// policy must never lock the user's account because of the panel.
inline constexpr unsigned PROXY_REFUSED_FIRST_WAIT = 300;
inline constexpr unsigned PROXY_REFUSED_MAX_WAIT = 3600;
// The link's proxy has refused its account.
void proxy_auth_refused(const NetHandle* link);
// An attempt got through: every refusal is forgotten.
void proxy_auth_accepted();
// At every start of the main link: a refusal of other proxy settings than
// the active ones is forgotten, and the new start has had none yet.
void proxy_auth_new_start();
// True when the link carries the account that was refused in this start.
[[nodiscard]] bool proxy_auth_withheld(const NetHandle* link);
// The seconds to wait before the next start when this start's account was
// refused, else 0.
[[nodiscard]] unsigned proxy_auth_refusal_wait();

// ---------------------------------------------------------------------------
// Digest (RFC 2617)
// ---------------------------------------------------------------------------
struct DigestInput {
  const char* method;     // "CONNECT" towards a proxy
  const char* uri;
  const char* user;
  const char* realm;
  const char* password;
  const char* nonce;
  const char* cnonce;     // none without qop (unless MD5-sess)
  const char* nc;         // "%08x" count; none without qop
  int qop_auth;           // 1: qop "auth"
  int md5_sess;           // 1: MD5-sess
};
// The 32 lower-case hexadecimal digits of the response, and a terminator.
void digest_response(const DigestInput& in, char out[33]);

// ---------------------------------------------------------------------------
// NTLM messages (all numbers little-endian)
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t NTLM2_NEGOTIATE_FLAGS = 0xA208B205u;
inline constexpr std::uint32_t NTLM1_NEGOTIATE_FLAGS = 0x0000B207u;
inline constexpr std::uint32_t NTLM_FLAG_EXTENDED_SECURITY = 0x00080000u;

// The negotiate message with the workstation and domain (8-bit text, already
// in upper case) into out; its length, or -1 when cap is too small.
int ntlm_negotiate_message(int v2, const char* workstation, const char* domain,
                           std::uint8_t* out, int cap);

struct NtlmAuthInput {
  int v2;                          // 1: NTLMv2 responses when the challenge has target information
  const char* workstation;         // upper case
  const char* domain;              // upper case
  const char* user;
  const char* password;            // stored text ("&#n;" references are decoded)
  const std::uint8_t* challenge;   // decoded challenge message
  int challenge_length;            // at least 48
  std::uint64_t timestamp;         // tenths of microseconds since 1601
  std::uint8_t client_challenge[8];
};
// The authenticate message into out; its length, or -1 when the challenge is
// shorter than 48 bytes or cap too small. *made_v2 (when given) says whether
// NTLMv2 responses were made (a challenge without target information gives
// version 1 even when v2 is asked for).
int ntlm_authenticate_message(const NtlmAuthInput& in, std::uint8_t* out, int cap, int* made_v2);

// The pieces of the responses, for known-answer tests.
void ntlm_nt_hash(const char* password, std::uint8_t out[16]);
// HMAC-MD5 under the NT hash of the upper-cased user followed by the domain
// as given (the chooser passes it in upper case).
void ntlmv2_key(const std::uint8_t nt_hash[16], const char* user, const char* domain,
                std::uint8_t out[16]);
// DES of the 8 bytes under the 21-byte key (7 bytes per key), into 24 bytes.
void ntlm_DES_encrypt_3(std::uint8_t out[24], const std::uint8_t data[8],
                        const std::uint8_t key[21]);
void ntlm_hmac_md5(const void* key, int key_length, const void* data, int data_length,
                   std::uint8_t out[16]);
// The tenths of microseconds since 1601 of seconds since 1970, one second
// later than the exact conversion (what the proxies of the field expect).
[[nodiscard]] std::uint64_t ntlm_timestamp(std::uint32_t unix_seconds);

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------
// Base64 with "=" padding of length bytes (a negative length: data is a
// zero-terminated text). A group is written only while more than four bytes
// remain before end; zero-terminated; returns the terminator's position.
char* hq_acm_base64_encode(char* dest, char* end, const void* data, int length);
// Decodes until the text ends, a group with "=" ends it, or fewer than four
// bytes of room remain; zero-terminates; the number of bytes, or -1 for a
// byte outside the alphabet or a text that ends inside a group.
int base64_decode(std::uint8_t* dest, std::uint8_t* end, const char* text);
// Two lower-case digits per byte and a terminator.
void bin2hex(char* dest, const void* source, int count);
// MD5 over pieces in order; a piece with a negative length is a text.
struct Md5Piece {
  const void* data;
  int length;
};
void md5_hash_strings(std::uint8_t digest[16], const Md5Piece* pieces, int count);
char* upcase_string(char* text);
char* downcase_string(char* text);
// UTF-16LE of the stored text: each byte is its code point, "&#n;" with n
// non-zero one code unit (n's low 16 bits). No terminator; the byte count.
int oem_to_unicode_string(std::uint8_t* dest, const char* text);
// UTF-8 of the same code points (above 0x10FFFF '?'), at most capacity - 1
// bytes and a terminator, stopping before a character that does not fit.
// The length when a reference was converted, else 0.
int oem_to_utf8_string(char* dest, const char* text, int capacity);
