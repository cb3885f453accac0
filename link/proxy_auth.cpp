// Proxy authentication: challenge reading, scheme choice and the Digest, NTLM
// and Basic values, with their codecs. The proxy reply reader calls
// proxy_auth_answer for every 407 it gets.
#include "link/proxy_auth.h"

#include <cstdio>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "crypto/des.h"
#include "crypto/hmac.h"
#include "crypto/md4.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "link/acm_connect.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/http_connect.h"

namespace {

// Counts every Digest value with a quality of protection over the module's life.
unsigned g_nonce_count = 0;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The terminating zero is not blank, so the loops that skip blanks stop at the end of the text by
// themselves.
bool blank(char c) { return c >= 1 && c <= 32; }

// The last comparison is true only when both texts ended together, so a mere prefix does not count
// as equal.
bool equal_icase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// A text shorter than the prefix fails at its own terminator, which differs from the prefix
// character there, so nothing behind it is read.
bool starts_icase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (lower(*text) != lower(*prefix)) return false;
  }
  return true;
}

void put_le16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
unsigned get_le16(const std::uint8_t* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }
std::uint32_t get_le32(const std::uint8_t* p) {
  return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads "&#digits;" at text; the value and the bytes it takes, or 0 taken.
int read_reference(const char* text, unsigned long* value) {
  // Zero taken tells the caller to treat the '&' as a plain character. "&#8364;" gives the value
  // 8364 and 7 bytes taken; "&#;", "&#0;" and a reference without the semicolon give 0.
  if (text[0] != '&' || text[1] != '#') return 0;
  int i = 2;
  unsigned long v = 0;
  while (text[i] >= '0' && text[i] <= '9') {
    // Further digits are passed over once the value has reached this bound, so it stays below
    // 2684354560 and cannot overflow a 32-bit long. Such a value is still returned, and the
    // callers deal with its size.
    if (v < 0x10000000ul) v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    ++i;
  }
  if (i == 2 || text[i] != ';' || v == 0) return 0;
  *value = v;
  return i + 1;
}

// ---------------------------------------------------------------------------
// Challenge tables
// ---------------------------------------------------------------------------
constexpr int kTableSize = 32;
// One slot less than the arrays hold: setup_wpx_auth_string writes an empty closing pair at index
// used after reading, which may be 31.
constexpr int kTableUsable = 31;
constexpr int kSchemes = 5;

// The parameters of all headers in one flat list. A scheme's parameters form a run that starts at
// first[scheme] and is closed by a pair of empty strings, so a lookup for one scheme does not run
// into the next. Names and values point into the work area behind pos, which must outlive the
// table.
struct Challenges {
  const char* names[kTableSize];
  const char* values[kTableSize];
  int used;
  int first[kSchemes];  // index of each scheme's first parameter, -1 absent
  char* pos;            // copies of the parameters in the work area
  char* end;
};

// Copies n bytes of text as a zero-terminated string into the work area.
const char* keep_text(Challenges* t, const char* text, int n) {
  // The terminator needs a byte of its own. The null for a full work area is not checked by
  // read_challenge; add_entry refuses it, so running out of text room is handled just like a full
  // table.
  if (t->end - t->pos < n + 1) return nullptr;
  char* s = t->pos;
  std::memcpy(s, text, static_cast<std::size_t>(n));
  s[n] = '\0';
  t->pos += n + 1;
  return s;
}

// Appends an entry; false when the table is full.
bool add_entry(Challenges* t, const char* name, const char* value) {
  if (t->used >= kTableUsable || name == nullptr || value == nullptr) return false;
  t->names[t->used] = name;
  t->values[t->used] = value;
  ++t->used;
  return true;
}

// The length must match too, so a word that merely begins with a known name, such as "digest2", is
// unsupported.
int scheme_of(const char* word, int n) {
  auto is = [&](const char* w) {
    return static_cast<int>(std::strlen(w)) == n && starts_icase(word, w);
  };
  if (is("basic")) return PROXY_AUTH_BASIC;
  if (is("digest")) return PROXY_AUTH_DIGEST;
  if (is("ntlm")) return PROXY_AUTH_NTLM;
  return PROXY_AUTH_NONE;
}

// Reads one challenge header's items into the tables. False once the table
// is full (reading stops).
bool read_challenge(Challenges* t, const char* p) {
  int scheme = -1;  // -1: no scheme yet; 0: an unsupported one
  // Closes the run of the scheme read so far. When the table is already full the pair is dropped
  // here, and the closing pair written by setup_wpx_auth_string takes its place.
  auto end_scheme = [&]() {
    if (scheme > 0 && t->first[scheme] >= 0) add_entry(t, "", "");
  };
  while (true) {
    while (blank(*p) || *p == ',') ++p;
    if (*p == '\0') break;
    // Text behind "NTLM" is one base64 token. It may end in '=', so it must not reach the
    // name=value reading below; it is kept under the name "chal", which make_ntlm looks up. With
    // "NTLM" alone this branch is not reached, and the missing "chal" later asks for a negotiate
    // message.
    if (scheme == PROXY_AUTH_NTLM) {
      const char* token = p;
      while (*p != '\0' && !blank(*p)) ++p;
      const char* kept = keep_text(t, token, static_cast<int>(p - token));
      if (t->used >= kTableUsable || !add_entry(t, "chal", kept)) goto full;
      break;
    }
    const char* word = p;
    while (*p != '\0' && *p != '=' && *p != ',' && !blank(*p)) ++p;
    const int word_len = static_cast<int>(p - word);
    // Looks past blanks for an '=' to tell a parameter from a scheme name. In "Digest realm=x" the
    // word "Digest" is followed by 'r', so it starts a scheme, while "realm" is followed by '='
    // and is a parameter.
    const char* after = p;
    while (blank(*after)) ++after;
    if (*after == '=' && scheme >= 0) {
      // A parameter of the current scheme.
      p = after + 1;
      while (blank(*p)) ++p;
      const char* value = nullptr;
      char copy[1024];
      int n = 0;
      if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
          // A backslash makes the next character literal, so \" does not end the string. The check
          // of p[1] keeps a backslash at the very end from stepping over the terminator.
          if (*p == '\\' && p[1] != '\0') ++p;
          // A value longer than 1023 bytes is cut, but reading goes on to its end so that the next
          // parameter is found at the right place.
          if (n < static_cast<int>(sizeof copy) - 1) copy[n++] = *p;
          ++p;
        }
        if (*p != '"') break;  // an open string ends the header
        ++p;
      } else {
        while (*p != '\0' && *p != ',' && !blank(*p)) {
          if (n < static_cast<int>(sizeof copy) - 1) copy[n++] = *p;
          ++p;
        }
      }
      // Must come after the value has been read: p is then behind it, and text inside the value is
      // not mistaken for a scheme name.
      if (scheme == 0) continue;  // parameters of unsupported schemes are not kept
      if (t->used >= kTableUsable) goto full;
      value = keep_text(t, copy, n);
      const char* name = keep_text(t, word, word_len);
      if (!add_entry(t, name, value)) goto full;
      continue;
    }
    if (*after == '=') {  // a parameter before any scheme: skip its value
      p = after + 1;
      continue;
    }
    end_scheme();
    scheme = scheme_of(word, word_len);
    if (KX_debug_level.load() > 9) {
      KX_syslog(KX_LOG_DEBUG, "Proxy Auth method: %.*s (%s)", word_len, word,
                scheme != PROXY_AUTH_NONE ? "supported" : "ignored");
    }
    if (scheme > 0) {
      if (t->used >= kTableUsable) goto full;
      // The run starts here even if no parameter follows; then it holds only the closing pair, and
      // a lookup of "realm" finds nothing. A scheme named again moves the index, so its later
      // challenge is the one answered.
      t->first[scheme] = t->used;
    }
  }
  end_scheme();
  return true;
full:
  // Half a challenge must not be answered: the current scheme's entries are taken back and it is
  // marked absent. Schemes completed before it stay usable.
  if (scheme > 0) {
    KX_syslog(KX_LOG_ERROR, "Too many fields for auth method `%s', ignored",
              proxy_auth_scheme_name(scheme));
    if (t->first[scheme] >= 0) t->used = t->first[scheme];
    t->first[scheme] = -1;
  }
  return false;
}

// The value of a parameter of the scheme (name in lower case), or none.
const char* param(const Challenges& t, int scheme, const char* name) {
  if (t.first[scheme] < 0) return nullptr;
  return lookup_value(t.names + t.first[scheme], t.values + t.first[scheme], name);
}

// Whether a list of tokens (blanks or commas between them) holds token.
bool has_token(const char* list, const char* token) {
  // Whole tokens are compared: in "auth-int,auth" the first one has 8 characters and is passed
  // over for "auth", the second matches.
  const int n = static_cast<int>(std::strlen(token));
  const char* p = list;
  while (*p != '\0') {
    while (*p == ',' || blank(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && !blank(*p)) ++p;
    if (p - start == n && starts_icase(start, token)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Writing the value
// ---------------------------------------------------------------------------
struct Out {
  char* pos;
  char* end;  // the terminator goes here at the latest
};

void put(Out* o, const char* text) { o->pos = wpx_put_string(o->pos, o->end, text); }
void put_quoted(Out* o, const char* name, const char* text) {
  o->pos = wpx_put_header_quoted(o->pos, o->end, name, text);
}

// The account as one call of setup_wpx_auth_string sees it. user_text and password point into the
// link's own texts and are valid only as long as those; parts and password_utf8 are copies.
struct Account {
  ProxyAccount parts;
  const char* user_text;     // the whole proxy user text ("#": empty)
  const char* password;      // stored bytes ("#": empty)
  char password_utf8[256];
  bool converted;            // the UTF-8 form decoded a reference
};

// False means no Digest value can be made: no realm, a quality of protection without "auth", an
// unknown algorithm or too little room. Text may already have been written by then, so the caller
// has to set the position back before trying another scheme.
bool make_digest(NetHandle* link, const Challenges& t, const Account& a, Out* o) {
  const char* realm = param(t, PROXY_AUTH_DIGEST, "realm");
  if (realm == nullptr) return false;
  const char* nonce = param(t, PROXY_AUTH_DIGEST, "nonce");
  if (nonce == nullptr) nonce = "";
  const char* opaque = param(t, PROXY_AUTH_DIGEST, "opaque");
  const char* algorithm = param(t, PROXY_AUTH_DIGEST, "algorithm");
  const char* qop = param(t, PROXY_AUTH_DIGEST, "qop");
  // The response is computed only for "auth"; an offer of "auth-int" alone would need a hash over
  // the body and is left to the next scheme.
  if (qop != nullptr && !has_token(qop, "auth")) return false;
  int sess = 0;
  if (algorithm != nullptr) {
    if (equal_icase(algorithm, "md5")) {
      sess = 0;
    } else if (equal_icase(algorithm, "md5-sess")) {
      sess = 1;
    } else {
      return false;
    }
  }
  const char* user = a.parts.user;
  if (a.parts.domain[0] != '\0' && !equal_icase(a.parts.domain, realm)) user = a.user_text;

  char cnonce[33] = "";
  char nc[9] = "";
  // A client nonce is needed with a quality of protection, and also for md5-sess alone, whose
  // first hash includes it. The 16 random bytes become 32 hex digits, which with the terminator
  // fill cnonce exactly.
  if (qop != nullptr || sess) {
    std::uint8_t random[16];
    hq_encr_get_random_string(random, sizeof random);
    bin2hex(cnonce, random, sizeof random);
  }
  if (qop != nullptr) std::snprintf(nc, sizeof nc, "%08x", ++g_nonce_count);

  char uri[300];
  *wpx_put_address(link, uri, uri + sizeof uri - 1) = '\0';
  // What is hashed here must be the same text as is written into the header below. The proxy
  // repeats the calculation from the header, so a difference in user, uri, nc or cnonce makes it
  // refuse a correct password.
  DigestInput in{};
  in.method = "CONNECT";
  in.uri = uri;
  in.user = user;
  in.realm = realm;
  // The stored bytes are used unless they held a "&#...;" reference; the reference text itself is
  // not what the user would type, so then the decoded form is hashed.
  in.password = a.converted ? a.password_utf8 : a.password;
  in.nonce = nonce;
  in.cnonce = cnonce[0] != '\0' ? cnonce : nullptr;
  in.nc = qop != nullptr ? nc : nullptr;
  in.qop_auth = qop != nullptr;
  in.md5_sess = sess;
  char response[33];
  digest_response(in, response);

  put(o, "Digest");
  put_quoted(o, " username=", user);
  put_quoted(o, ",realm=", realm);
  put_quoted(o, ",nonce=", nonce);
  put_quoted(o, ",uri=", uri);
  put_quoted(o, ",response=", response);
  put(o, ",algorithm=");
  // Repeats the proxy's own spelling of the algorithm; without one, MD5 is what digest_response
  // has used.
  put(o, algorithm != nullptr ? algorithm : "MD5");
  if (qop != nullptr) {
    put_quoted(o, ",qop=", "auth");
    put_quoted(o, ",cnonce=", cnonce);
    put(o, ",nc=");
    // Without a quality of protection the proxy still needs the client nonce to redo the md5-sess
    // hash.
    put(o, nc);
  } else if (sess) {
    put_quoted(o, ",cnonce=", cnonce);
  }
  if (opaque != nullptr) put_quoted(o, ",opaque=", opaque);
  if (o->pos >= o->end) return false;  // cut: not worth sending
  KX_syslog(KX_LOG_DEBUG, "Trying Digest Authorization");
  KX_syslog(KX_LOG_DEBUG, "Auth: Digest username=%s realm=%s", user, realm);
  return true;
}

// 0 no NTLM value; else the step made.
int make_ntlm(const Challenges& t, const Account& a, int last_step, Out* o) {
  const char* token = param(t, PROXY_AUTH_NTLM, "chal");
  // A negotiate answered without a challenge was refused: version 2 is
  // followed by version 1, and version 1 by the next scheme, never by the
  // same negotiate again.
  if (token == nullptr && last_step >= WPX_STEP_NTLM1_NEGOTIATE) return 0;
  // Without a challenge, version 2 is chosen as long as its negotiate has not been sent. With a
  // challenge, the version follows the negotiate it answers: a last step up to the version 2
  // negotiate means version 2, a later one version 1.
  const int v2 = token == nullptr ? last_step < WPX_STEP_NTLM2_NEGOTIATE
                                  : last_step <= WPX_STEP_NTLM2_NEGOTIATE;
  // Returning 0 rather than failing the whole answer lets the caller still try Basic.
  if (a.parts.domain[0] == '\0') {
    KX_syslog(KX_LOG_ERROR,
              "Proxy requires NTLM authentication, but proxy account does not include "
              "\"DOMAIN\\\" prefix.");
    return 0;
  }
  // Copies, because upcase_string works in place and the account is still needed for Basic. The
  // same upper-case domain goes into the message and into the version 2 key, so the two agree.
  char domain[256];
  char workstation[256];
  std::snprintf(domain, sizeof domain, "%s", a.parts.domain);
  std::snprintf(workstation, sizeof workstation, "%s", a.parts.workstation);
  upcase_string(domain);
  upcase_string(workstation);
  KX_syslog(KX_LOG_DEBUG, "NTLM AUTH: ws=%s dom=%s user=%s", workstation, domain, a.parts.user);

  std::uint8_t message[4096];
  int length = 0;
  int step = 0;
  if (token == nullptr) {
    length = ntlm_negotiate_message(v2, workstation, domain, message, sizeof message);
    step = v2 ? WPX_STEP_NTLM2_NEGOTIATE : WPX_STEP_NTLM1_NEGOTIATE;
  } else {
    std::uint8_t challenge[3072];
    const int n = base64_decode(challenge, challenge + sizeof challenge, token);
    // Covers both a decoding failure (-1) and a message shorter than the 48 bytes
    // ntlm_authenticate_message insists on.
    if (n < 48) return 0;
    NtlmAuthInput in{};
    in.v2 = v2;
    in.workstation = workstation;
    in.domain = domain;
    in.user = a.parts.user;
    // The stored form, not the UTF-8 one: ntlm_nt_hash decodes the references itself while it
    // widens the text to UTF-16.
    in.password = a.password;
    in.challenge = challenge;
    in.challenge_length = n;
    in.timestamp = ntlm_timestamp(hq_conf_get_ap_date_time());
    hq_encr_get_random_string(in.client_challenge, sizeof in.client_challenge);
    int made_v2 = 0;
    length = ntlm_authenticate_message(in, message, sizeof message, &made_v2);
    std::memset(in.client_challenge, 0, sizeof in.client_challenge);
    // Taken from what was really built. A challenge without target information gets a version 1
    // response even if version 2 was wanted, and the step then has to say so.
    step = made_v2 ? 5 : 7;
  }
  if (length < 0) return 0;
  // "NTLM " and the base64 text must fit whole.
  if (o->end - o->pos < 5 + (length + 2) / 3 * 4 + 2) {
    KX_syslog(KX_LOG_ERROR, "NTLM message too long for the proxy request");
    return 0;
  }
  put(o, "NTLM ");
  // The encoder's end lies one past the last usable byte, hence the + 1, while o->end is the
  // terminator's place. The room test above counted the whole text: a message of 40 bytes needs 5
  // + 56 + 2 = 63 bytes.
  o->pos = hq_acm_base64_encode(o->pos, o->end + 1, message, length);
  std::memset(message, 0, sizeof message);
  KX_syslog(KX_LOG_DEBUG, "Trying %s Authorization", v2 ? "NTLMv2" : "NTLM");
  return step;
}

// Last choice, since the password goes out merely encoded. The whole user text is sent, with
// domain and workstation prefix if it has them.
bool make_basic(const Challenges& t, const Account& a, Out* o) {
  if (param(t, PROXY_AUTH_BASIC, "realm") == nullptr || o->end - o->pos < 200) return false;
  const char* charset = param(t, PROXY_AUTH_BASIC, "charset");
  // password_utf8 is filled even when no reference was decoded, so it can also serve a proxy that
  // merely announces the UTF-8 charset.
  const bool utf8 = a.converted || (charset != nullptr && starts_icase(charset, "utf-8"));
  char text[1024];
  const char* password = utf8 ? a.password_utf8 : a.password;
  const int n = std::snprintf(text, sizeof text, "%s:%s", a.user_text, password);
  // Refused rather than cut, because a shortened base64 text would be a wrong password.
  // "user:pass" has 9 bytes and needs 6 + 12 + 2 = 20.
  if (o->end - o->pos < 6 + (n + 2) / 3 * 4 + 2) {
    std::memset(text, 0, sizeof text);
    return false;
  }
  put(o, "Basic ");
  o->pos = hq_acm_base64_encode(o->pos, o->end + 1, text, n);
  std::memset(text, 0, sizeof text);
  KX_syslog(KX_LOG_DEBUG, "Trying Basic Authorization");
  return true;
}

// Turns null into an empty text as well, so the string functions further on get a valid pointer.
const char* hash_or_empty(const char* text) {
  return (text == nullptr || std::strcmp(text, "#") == 0) ? "" : text;
}

}  // namespace

const char* proxy_auth_scheme_name(int scheme) {
  static const char* const names[kSchemes] = {"None", "Basic", "Digest", "NTLMv2", "NTLM"};
  return (scheme >= 0 && scheme < kSchemes) ? names[scheme] : "?";
}

// ---------------------------------------------------------------------------
// Account and choice
// ---------------------------------------------------------------------------
void proxy_split_account(const char* text, const char* default_workstation, ProxyAccount* out) {
  std::memset(out, 0, sizeof *out);
  if (text == nullptr) text = "";
  const char* start = text;  // behind the last ':'
  bool have_workstation = false;
  const char* p = text;
  for (; *p != '\0' && *p != '\\' && *p != '@'; ++p) {
    if (*p == ':') {
      std::snprintf(out->workstation, sizeof out->workstation, "%.*s",
                    static_cast<int>(p - start), start);
      have_workstation = true;
      start = p + 1;
    }
  }
  if (*p == '\\') {
    std::snprintf(out->domain, sizeof out->domain, "%.*s", static_cast<int>(p - start), start);
    std::snprintf(out->user, sizeof out->user, "%s", p + 1);
  } else if (*p == '@') {
    std::snprintf(out->user, sizeof out->user, "%.*s", static_cast<int>(p - start), start);
    std::snprintf(out->domain, sizeof out->domain, "%s", p + 1);
  } else {
    // No separator: what follows the last ':' is the user, and the domain stays empty from the
    // memset, which rules out NTLM.
    std::snprintf(out->user, sizeof out->user, "%s", start);
  }
  if (std::strcmp(out->user, "#") == 0) out->user[0] = '\0';
  if (std::strcmp(out->domain, "#") == 0) out->domain[0] = '\0';
  // The default applies only when there was no ':' at all. ":user1" names an empty workstation on
  // purpose and keeps it.
  if (!have_workstation) {
    std::snprintf(out->workstation, sizeof out->workstation, "%s",
                  default_workstation != nullptr ? default_workstation : "");
  }
}

// Makes the value of the strongest scheme still open and returns its step, 0 for none. The step
// must come back as last_step with the next challenge: a Digest value gives 3 and Digest is tried
// only up to 2, Basic gives 8 and is tried only up to 7. So the attempts move forward and end
// instead of repeating a refused value.
int setup_wpx_auth_string(NetHandle* link, const ProxyChallengeSet& challenges, int last_step,
                          char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  out[0] = '\0';
  if (link->proxy_user[0] == '\0') return 0;

  // Static, as is the work area below, so two calls must not overlap. Both are wiped before
  // returning because they hold the account's password and the challenge texts.
  static Account a;
  std::memset(&a, 0, sizeof a);
  a.user_text = hash_or_empty(link->proxy_user);
  a.password = hash_or_empty(link->proxy_password);
  a.converted = oem_to_utf8_string(a.password_utf8, a.password, sizeof a.password_utf8) > 0;
  proxy_split_account(link->proxy_user, hq_acm_workstation_name, &a.parts);

  static char work[4096];
  Challenges t{};
  // The zero from the initialisation would be a valid index, so absence has to be set explicitly.
  for (int& f : t.first) f = -1;
  t.pos = work;
  t.end = work + sizeof work;
  for (int i = 0; i < challenges.count; ++i) {
    // A full table ends the reading of further headers, but the schemes read up to then are still
    // answered.
    if (challenges.values[i] != nullptr && !read_challenge(&t, challenges.values[i])) break;
  }
  // Closes the last run even if its own pair found no room.
  t.names[t.used] = "";
  t.values[t.used] = "";

  Out o{out, out + size - 1};
  int step = 0;
  if (t.first[PROXY_AUTH_DIGEST] >= 0 && last_step <= 2 && make_digest(link, t, a, &o)) {
    step = 3;
  }
  if (step == 0 && t.first[PROXY_AUTH_NTLM] >= 0 && last_step <= 6) {
    // Discards whatever a failed Digest attempt left in the buffer.
    o.pos = out;
    step = make_ntlm(t, a, last_step, &o);
  }
  if (step == 0 && t.first[PROXY_AUTH_BASIC] >= 0 && last_step <= 7) {
    o.pos = out;
    if (make_basic(t, a, &o)) step = 8;
  }
  // With no scheme left the caller gets an empty string, not the start of an abandoned value.
  if (step == 0) o.pos = out;
  *o.pos = '\0';
  std::memset(&a, 0, sizeof a);
  std::memset(work, 0, sizeof work);
  return step;
}

// ---------------------------------------------------------------------------
// Refused credentials
// ---------------------------------------------------------------------------
namespace {

// Memory of a refused account across starts. proxy_auth_refused sets this_start and counts,
// proxy_auth_new_start clears only this_start so the count survives, and proxy_auth_accepted or
// changed proxy settings clear everything. While this_start is set the account is withheld and a
// wait applies.
struct Refusal {
  std::uint64_t settings;  // digest of the proxy settings refused; 0 none
  unsigned starts;         // refused starts in a row
  bool this_start;         // the account was refused in the running start
};
Refusal g_refusal{};

// FNV-1a over the proxy settings of the active setup: which account was
// refused, without keeping its text.
std::uint64_t proxy_settings_digest() {
  const HqSetup& setup = hq_driver_info.setup;
  std::uint64_t h = 14695981039346656037ull;
  for (const char* text : {setup.proxy_address, setup.proxy_user, setup.proxy_pass}) {
    // The length limit ends the loop even if a text fills its field without a terminator.
    for (std::size_t i = 0; i < static_cast<std::size_t>(HQ_SETUP_TEXT) && text[i] != '\0'; ++i) {
      h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    }
    // Without a mark between the texts, "ab" followed by "c" would give the same digest as "a"
    // followed by "bc".
    h = (h ^ 0xFFu) * 1099511628211ull;  // the end of each text
  }
  // 0 means "nothing refused" in Refusal::settings, so a digest that happens to be 0 is moved to
  // 1.
  return h != 0 ? h : 1;
}

}  // namespace

void proxy_auth_refused(const NetHandle* link) {
  // Several links may be refused within one start; only the first counts, otherwise the wait would
  // grow by the number of links.
  if (link == nullptr || link->proxy_user[0] == '\0' || g_refusal.this_start) return;
  const std::uint64_t settings = proxy_settings_digest();
  if (g_refusal.settings != settings) g_refusal = Refusal{settings, 0, false};
  // Flag and count must be set before the log line, because proxy_auth_refusal_wait gives 0
  // without them.
  g_refusal.this_start = true;
  ++g_refusal.starts;
  KX_syslog(KX_LOG_WARN, "Proxy %s refused the account %s; not asked again for %u s",
            link->proxy_host, link->proxy_user, proxy_auth_refusal_wait());
}

void proxy_auth_accepted() { g_refusal = Refusal{}; }

void proxy_auth_new_start() {
  // New settings deserve a fresh try without the old count. With unchanged settings the count
  // stays, so another refusal waits longer.
  if (g_refusal.settings != 0 && g_refusal.settings != proxy_settings_digest()) {
    g_refusal = Refusal{};
  }
  g_refusal.this_start = false;
}

// A link without a proxy user has nothing to withhold and is not held up by the refusal.
bool proxy_auth_withheld(const NetHandle* link) {
  return g_refusal.this_start && link != nullptr && link->proxy_user[0] != '\0';
}

unsigned proxy_auth_refusal_wait() {
  if (!g_refusal.this_start || g_refusal.starts == 0) return 0;
  unsigned wait = PROXY_REFUSED_FIRST_WAIT;
  // The first refused start waits PROXY_REFUSED_FIRST_WAIT, the second twice and the third four
  // times that, up to the maximum. Stopping at the maximum also keeps the product from overflowing
  // after many starts.
  for (unsigned i = 1; i < g_refusal.starts && wait < PROXY_REFUSED_MAX_WAIT; ++i) wait *= 2;
  return wait < PROXY_REFUSED_MAX_WAIT ? wait : PROXY_REFUSED_MAX_WAIT;
}

int proxy_auth_answer(NetHandle* link, const ProxyReply& reply, char* out, int size) {
  const ProxyChallengeSet set{reply.challenges, reply.challenge_count};
  return setup_wpx_auth_string(link, set, reply.last_step, out, size);
}

// ---------------------------------------------------------------------------
// Digest
// ---------------------------------------------------------------------------
void digest_response(const DigestInput& in, char out[33]) {
  std::uint8_t ha1[16];
  std::uint8_t ha2[16];
  // A length of -1 means a zero-terminated text. The hash covers user:realm:password as one
  // string.
  const Md5Piece a1[] = {{in.user, -1}, {":", -1}, {in.realm, -1}, {":", -1}, {in.password, -1}};
  md5_hash_strings(ha1, a1, 5);
  if (in.md5_sess) {
    const char* cnonce = in.cnonce != nullptr ? in.cnonce : "";
    // The first hash enters as its 16 raw bytes, not as hex. It may be input and output at once,
    // because md5_hash_strings writes the digest only after reading all pieces.
    const Md5Piece s[] = {{ha1, 16}, {":", -1}, {in.nonce, -1}, {":", -1}, {cnonce, -1}};
    md5_hash_strings(ha1, s, 5);
  }
  const Md5Piece a2[] = {{in.method, -1}, {":", -1}, {in.uri, -1}};
  md5_hash_strings(ha2, a2, 3);
  char ha1_hex[33];
  char ha2_hex[33];
  bin2hex(ha1_hex, ha1, 16);
  bin2hex(ha2_hex, ha2, 16);
  std::uint8_t r[16];
  // With a quality of protection the count and client nonce are part of the hash; the older form
  // has only HA1, nonce and HA2. Both take the two hashes as lower-case hex text.
  if (in.qop_auth) {
    const Md5Piece p[] = {{ha1_hex, -1}, {":", -1}, {in.nonce, -1},  {":", -1},
                          {in.nc != nullptr ? in.nc : "", -1}, {":", -1},
                          {in.cnonce != nullptr ? in.cnonce : "", -1}, {":auth:", -1},
                          {ha2_hex, -1}};
    md5_hash_strings(r, p, 9);
  } else {
    const Md5Piece p[] = {{ha1_hex, -1}, {":", -1}, {in.nonce, -1}, {":", -1}, {ha2_hex, -1}};
    md5_hash_strings(r, p, 5);
  }
  bin2hex(out, r, 16);
  std::memset(ha1, 0, sizeof ha1);
  std::memset(ha1_hex, 0, sizeof ha1_hex);
}

// ---------------------------------------------------------------------------
// NTLM
// ---------------------------------------------------------------------------
std::uint64_t ntlm_timestamp(std::uint32_t unix_seconds) {
  return static_cast<std::uint64_t>(unix_seconds) * 10000000ull + 116444736010000000ull;
}

void ntlm_hmac_md5(const void* key, int key_length, const void* data, int data_length,
                   std::uint8_t out[16]) {
  // The argument order turns round here: this function takes the key first, hmac_md5 the data.
  hmac_md5(data, data_length, key, key_length, out);  // long keys are hashed first
}

namespace {

// Spreads 56 key bits over 8 bytes, seven to a byte in the upper places; the lowest bit is DES's
// parity bit and has no effect. With in[0] = 0x01 and in[1] = 0x80, key[1] is 0x80 | 0x40 = 0xC0:
// the last bit of the first byte followed by the first bits of the second.
void ntlm_DES_setkey(const std::uint8_t in[7], DesKeySchedule* sched) {
  std::uint8_t key[8];
  key[0] = in[0];
  for (int i = 1; i < 7; ++i) {
    key[i] = static_cast<std::uint8_t>((in[i - 1] << (8 - i)) | (in[i] >> i));
  }
  key[7] = static_cast<std::uint8_t>(in[6] << 1);
  hq_acm_DES_setkey(key, sched);
}

// UTF-16LE of text with ASCII letters upper-cased.
int unicode_upper(std::uint8_t* dest, const char* text) {
  // The caller's text must stay unchanged, so a copy is upper-cased. It keeps at most 255
  // characters, which take up to 510 bytes in dest.
  char copy[256];
  std::snprintf(copy, sizeof copy, "%s", text);
  upcase_string(copy);
  return oem_to_unicode_string(dest, copy);
}

}  // namespace

void ntlm_DES_encrypt_3(std::uint8_t out[24], const std::uint8_t data[8],
                        const std::uint8_t key[21]) {
  DesKeySchedule sched;
  // The same 8 bytes are encrypted three times, with key bytes 0-6, 7-13 and 14-20, and the
  // results are put one behind the other.
  for (int i = 0; i < 3; ++i) {
    ntlm_DES_setkey(key + 7 * i, &sched);
    hq_acm_DES_ecb_encrypt(data, out + 8 * i, &sched);
  }
  std::memset(&sched, 0, sizeof sched);
}

void ntlm_nt_hash(const char* password, std::uint8_t out[16]) {
  // The conversion does not check its room: two bytes per character allow a password of at most
  // 256 characters. The hash covers the UTF-16 text without a terminator.
  std::uint8_t unicode[512];
  const int n = oem_to_unicode_string(unicode, password);
  Md4Context ctx;
  hq_acm_MD4_Init(&ctx);
  hq_acm_MD4_Update(&ctx, unicode, static_cast<std::size_t>(n));
  hq_acm_MD4_Final(out, &ctx);
  std::memset(unicode, 0, sizeof unicode);
}

void ntlmv2_key(const std::uint8_t nt_hash[16], const char* user, const char* domain,
                std::uint8_t out[16]) {
  std::uint8_t identity[1024];
  // Only the user is upper-cased. The domain is hashed as given, so it must be passed exactly as
  // it is sent in the message.
  int n = unicode_upper(identity, user);
  n += oem_to_unicode_string(identity + n, domain);
  ntlm_hmac_md5(nt_hash, 16, identity, n, out);
}

// Fixed part of 32 bytes, then workstation and domain as plain bytes, not UTF-16. For "WS1" and
// "CORP" the workstation is at 32, the domain at 35 and the length is 39. -1 when cap is smaller
// than that.
int ntlm_negotiate_message(int v2, const char* workstation, const char* domain,
                           std::uint8_t* out, int cap) {
  const int w = static_cast<int>(std::strlen(workstation));
  const int d = static_cast<int>(std::strlen(domain));
  if (cap < 32 + w + d) return -1;
  std::memset(out, 0, 32);
  // The 8 bytes include the terminating zero, which is part of the signature.
  std::memcpy(out, "NTLMSSP", 8);
  put_le32(out + 8, 1);
  put_le32(out + 12, v2 ? NTLM2_NEGOTIATE_FLAGS : NTLM1_NEGOTIATE_FLAGS);
  // A field is described by its length, the same number again as its maximum length, and its
  // offset from the start of the message.
  put_le16(out + 16, static_cast<unsigned>(d));
  put_le16(out + 18, static_cast<unsigned>(d));
  put_le32(out + 20, static_cast<std::uint32_t>(32 + w));
  put_le16(out + 24, static_cast<unsigned>(w));
  put_le16(out + 26, static_cast<unsigned>(w));
  put_le32(out + 28, 32);
  std::memcpy(out + 32, workstation, static_cast<std::size_t>(w));
  std::memcpy(out + 32 + w, domain, static_cast<std::size_t>(d));
  return 32 + w + d;
}

// Builds the third NTLM message from the server's challenge. Gives its length, or -1 for a
// challenge under 48 bytes or too little room, and then made_v2 stays 0. made_v2 may be null.
int ntlm_authenticate_message(const NtlmAuthInput& in, std::uint8_t* out, int cap, int* made_v2) {
  if (made_v2 != nullptr) *made_v2 = 0;
  if (in.challenge == nullptr || in.challenge_length < 48) return -1;
  const std::uint8_t* ch = in.challenge;
  const int ch_len = in.challenge_length;
  const std::uint32_t flags = get_le32(ch + 20);
  const std::uint8_t* server_challenge = ch + 24;

  // Target information: complete pairs from the offset at 44, plus the end pair.
  int info_offset = 0;
  int info_length = 0;
  int pairs = 0;
  if (ch_len > 48) {
    info_offset = static_cast<int>(get_le16(ch + 44));
    int p = info_offset;
    // Walks the pairs of 2 bytes id, 2 bytes length and the data. One pair with 8 data bytes plus
    // the end pair gives an info_length of 12 + 4 = 16 and one pair. An offset outside the
    // challenge leaves the loop unentered, so version 1 is used.
    while (p + 4 <= ch_len) {
      const unsigned id = get_le16(ch + p);
      const int len = static_cast<int>(get_le16(ch + p + 2));
      if (id == 0) {
        info_length += 4;
        break;
      }
      // A pair that reaches past the challenge ends the walk; info_length then covers only the
      // complete ones, so the copy below stays inside the challenge.
      if (p + 4 + len > ch_len) break;
      info_length += 4 + len;
      p += 4 + len;
      ++pairs;
    }
  }
  // The end pair alone is no target information.
  const bool v2 = in.v2 && pairs > 0;

  std::uint8_t nt_hash[16];
  ntlm_nt_hash(in.password, nt_hash);

  std::uint8_t lm[24];
  // Holds the 16-byte proof, the 28-byte blob head, the target information and 4 zero bytes. It is
  // sized for challenges of up to 4096 bytes; make_ntlm passes at most 3072.
  std::uint8_t nt[24 + 28 + 4096 + 4];
  int nt_len = 0;
  if (v2) {
    std::uint8_t key[16];
    ntlmv2_key(nt_hash, in.user, in.domain, key);
    // The server challenge stays in the first 8 bytes for both hashes; behind it comes first the
    // client challenge, then the whole blob.
    std::uint8_t data[8 + sizeof nt];
    std::memcpy(data, server_challenge, 8);
    std::memcpy(data + 8, in.client_challenge, 8);
    // The LM field of version 2: 16 bytes of keyed hash over both challenges, followed by the
    // client challenge, which the server needs to check it.
    ntlm_hmac_md5(key, 16, data, 16, lm);
    std::memcpy(lm + 16, in.client_challenge, 8);
    // The blob, behind room for the proof.
    std::uint8_t* blob = nt + 16;
    std::memset(blob, 0, 28);
    blob[0] = 1;
    blob[1] = 1;
    for (int i = 0; i < 8; ++i) blob[8 + i] = static_cast<std::uint8_t>(in.timestamp >> (8 * i));
    std::memcpy(blob + 16, in.client_challenge, 8);
    std::memcpy(blob + 28, ch + info_offset, static_cast<std::size_t>(info_length));
    std::memset(blob + 28 + info_length, 0, 4);
    const int blob_len = 28 + info_length + 4;
    std::memcpy(data + 8, blob, static_cast<std::size_t>(blob_len));
    // The proof covers the finished blob and lands in the 16 bytes kept free before it. With 16
    // bytes of target information the blob has 48 bytes and the response 64.
    ntlm_hmac_md5(key, 16, data, 8 + blob_len, nt);
    nt_len = 16 + blob_len;
    std::memset(key, 0, sizeof key);
  } else {
    // The 16-byte hash is padded with five zeros to the 21 bytes the three DES keys need, so the
    // third key has only two bytes of the hash.
    std::uint8_t key[21] = {};
    std::memcpy(key, nt_hash, 16);
    ntlm_DES_encrypt_3(nt, server_challenge, key);
    nt_len = 24;
    // No LAN Manager hash: its field carries the NT response.
    std::memcpy(lm, nt, 24);
    std::memset(key, 0, sizeof key);
  }
  std::memset(nt_hash, 0, sizeof nt_hash);

  // Two bytes per character again without a room check, so each of the three texts may have at
  // most 256 characters.
  std::uint8_t domain[512];
  std::uint8_t user[512];
  std::uint8_t workstation[512];
  const int dl = oem_to_unicode_string(domain, in.domain);
  const int ul = oem_to_unicode_string(user, in.user);
  const int wl = oem_to_unicode_string(workstation, in.workstation);
  // Checked before out is touched. For CORP, user1 and WS1 in version 1 this is 64 + 8 + 10 + 6 +
  // 24 + 24 = 136.
  const int total = 64 + dl + ul + wl + 24 + nt_len;
  if (cap < total) return -1;

  std::memset(out, 0, 64);
  std::memcpy(out, "NTLMSSP", 8);
  put_le32(out + 8, 3);
  int offset = 64;
  // Writes a field's length, maximum length and offset at its fixed place in the head, then
  // appends the data and moves offset on. The order of the calls below therefore decides the order
  // of the data, independent of the places in the head.
  auto field = [&](int at, const std::uint8_t* data, int length) {
    put_le16(out + at, static_cast<unsigned>(length));
    put_le16(out + at + 2, static_cast<unsigned>(length));
    put_le32(out + at + 4, static_cast<std::uint32_t>(offset));
    std::memcpy(out + offset, data, static_cast<std::size_t>(length));
    offset += length;
  };
  field(28, domain, dl);
  field(36, user, ul);
  field(44, workstation, wl);
  field(12, lm, 24);
  field(20, nt, nt_len);
  put_le32(out + 56, static_cast<std::uint32_t>(offset));  // empty session key
  // The version 1 response is computed from the server challenge alone. With the extended security
  // bit left on, the server would expect a different calculation.
  put_le32(out + 60, v2 ? flags : (flags & ~NTLM_FLAG_EXTENDED_SECURITY));
  std::memset(nt, 0, sizeof nt);
  std::memset(lm, 0, sizeof lm);
  if (made_v2 != nullptr) *made_v2 = v2 ? 1 : 0;
  return offset;
}

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------
char* hq_acm_base64_encode(char* dest, char* end, const void* data, int length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const std::uint8_t*>(data);
  if (length < 0) length = static_cast<int>(std::strlen(static_cast<const char*>(data)));
  int i = 0;
  // Needs room for a whole group and the terminator, so a short buffer cuts the text at a group's
  // end: 9 bytes hold two groups and the zero.
  while (i < length && end - dest > 4) {
    const unsigned b0 = in[i];
    const unsigned b1 = i + 1 < length ? in[i + 1] : 0;
    const unsigned b2 = i + 2 < length ? in[i + 2] : 0;
    dest[0] = alphabet[b0 >> 2];
    dest[1] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    // Missing input bytes count as zero bits and are marked with '='. The single byte "A" (0x41)
    // becomes "QQ==".
    dest[2] = i + 1 < length ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    dest[3] = i + 2 < length ? alphabet[b2 & 63] : '=';
    dest += 4;
    i += 3;
  }
  if (dest < end) *dest = '\0';
  return dest;
}

int base64_decode(std::uint8_t* dest, std::uint8_t* end, const char* text) {
  static signed char table[128];
  static bool built = false;
  if (!built) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::memset(table, -1, sizeof table);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    built = true;
  }
  std::uint8_t* start = dest;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // A group is decoded only with more than 3 bytes of room, which leaves a place for the closing
  // zero. When the room runs out the bytes so far are returned without an error.
  while (*p != '\0' && end - dest > 3) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = p[k];
      if (c == '\0') return -1;
      // Padding is accepted only in the third and fourth place; the test below also refuses a
      // normal character after it.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (c >= 128 || table[c] < 0 || pad > 0) return -1;
      v[k] = table[c];
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    *dest++ = static_cast<std::uint8_t>(bits >> 16);
    // Each '=' stands for one byte less. "QQ==" gives the bits 0x410000 and two pads, so only 0x41
    // is written.
    if (pad < 2) *dest++ = static_cast<std::uint8_t>(bits >> 8);
    if (pad < 1) *dest++ = static_cast<std::uint8_t>(bits);
    p += 4;
    // A padded group is the last one; text behind it is ignored.
    if (pad > 0) break;
  }
  if (dest < end) *dest = 0;
  return static_cast<int>(dest - start);
}

// dest must have room for two digits per byte and the terminator, thus 33 bytes for an MD5 value.
void bin2hex(char* dest, const void* source, int count) {
  static const char digits[] = "0123456789abcdef";
  const auto* in = static_cast<const std::uint8_t*>(source);
  for (int i = 0; i < count; ++i) {
    *dest++ = digits[in[i] >> 4];
    *dest++ = digits[in[i] & 15];
  }
  *dest = '\0';
}

void md5_hash_strings(std::uint8_t digest[16], const Md5Piece* pieces, int count) {
  Md5Context ctx;
  hq_acm_MD5_Init(&ctx);
  for (int i = 0; i < count; ++i) {
    const std::size_t n = pieces[i].length < 0
                              ? std::strlen(static_cast<const char*>(pieces[i].data))
                              : static_cast<std::size_t>(pieces[i].length);
    hq_acm_MD5_Update(&ctx, pieces[i].data, n);
  }
  hq_acm_MD5_Final(digest, &ctx);
  std::memset(&ctx, 0, sizeof ctx);
}

// Changes ASCII letters only, in place. A "&#228;" reference passes through unharmed and keeps its
// meaning.
char* upcase_string(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

char* downcase_string(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = lower(*p);
  return text;
}

int oem_to_unicode_string(std::uint8_t* dest, const char* text) {
  // Gives the number of bytes, not characters, and adds no terminator. dest is assumed to have two
  // bytes for each byte of text. "a&#8364;" becomes 61 00 AC 20 and returns 4.
  int n = 0;
  for (const char* p = text; *p != '\0';) {
    unsigned long v = 0;
    const int taken = read_reference(p, &v);
    if (taken > 0) {
      p += taken;
    } else {
      v = static_cast<unsigned char>(*p++);
    }
    put_le16(dest + n, static_cast<unsigned>(v & 0xFFFF));
    n += 2;
  }
  return n;
}

int oem_to_utf8_string(char* dest, const char* text, int capacity) {
  int n = 0;
  bool converted = false;
  for (const char* p = text; *p != '\0';) {
    unsigned long v = 0;
    const int taken = read_reference(p, &v);
    // A plain byte is taken as the code point of the same number, so bytes from 0x80 up become two
    // UTF-8 bytes.
    if (taken <= 0) v = static_cast<unsigned char>(*p);
    if (v > 0x10FFFF) v = '?';
    char bytes[4];
    int len = 0;
    if (v < 0x80) {
      bytes[len++] = static_cast<char>(v);
    } else if (v < 0x800) {
      bytes[len++] = static_cast<char>(0xC0 | (v >> 6));
      bytes[len++] = static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      bytes[len++] = static_cast<char>(0xE0 | (v >> 12));
      bytes[len++] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      bytes[len++] = static_cast<char>(0x80 | (v & 0x3F));
    } else {
      bytes[len++] = static_cast<char>(0xF0 | (v >> 18));
      bytes[len++] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      bytes[len++] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      bytes[len++] = static_cast<char>(0x80 | (v & 0x3F));
    }
    // A character that does not fit is left out whole, so the result does not end in half a UTF-8
    // sequence.
    if (n + len > capacity - 1) break;
    std::memcpy(dest + n, bytes, static_cast<std::size_t>(len));
    n += len;
    if (taken > 0) {
      converted = true;
      p += taken;
    } else {
      ++p;
    }
  }
  if (capacity > 0) dest[n] = '\0';
  // The return value answers whether a reference was decoded, not how much was written: "&#228;"
  // gives C3 A4 and 2, while "abc" is copied to dest but gives 0. The caller sets
  // Account::converted from it.
  return converted ? n : 0;
}
