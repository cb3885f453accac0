// Tests of the password scrambler: round trips over random passwords, the shape
// of scrambled texts (alphabet, length, terminator), fresh prefixes per call,
// cut buffers on both sides, garbage input, and a stored text that must keep
// decoding as long as the format stays.
#include "core/store/scrambler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::string_view kAlphabet(password_alphabet, 64);

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

std::string encode(const std::string& password) {
  std::vector<char> out(2 * password.size() + 3, '\x7f');
  int n = password_encoder(out.data(), static_cast<int>(out.size()), password.data(),
                           static_cast<int>(password.size()));
  EXPECT_EQ(n, static_cast<int>(2 * password.size() + 2));
  EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
  return std::string(out.data(), static_cast<std::size_t>(n));
}

std::string decode(const std::string& text) {
  std::vector<char> out(text.size() / 2 + 1, '\x7f');
  int n = password_decoder(out.data(), static_cast<int>(out.size()), text.data(),
                           static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
  return std::string(out.data(), static_cast<std::size_t>(n));
}

TEST(Scrambler, AlphabetNeedsNoQuotingAnywhere) {
  // Scrambled texts travel in record lines, the configuration file, "~...~"
  // agent values and URLs: letters, digits, '-' and '_' need no escaping in any.
  for (char c : kAlphabet) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    EXPECT_TRUE(ok) << c;
    EXPECT_EQ(kAlphabet.find(c), kAlphabet.rfind(c)) << "duplicate " << c;
  }
}

TEST(Scrambler, RoundTripOfRandomPasswords) {
  brv_test::TestRng rng(0x5c7a3b1e);
  for (int i = 0; i < 5000; ++i) {
    std::size_t len = rng.below(251);  // 0 to 250 bytes, any byte values
    std::vector<std::uint8_t> bytes = rng.bytes(len);
    std::string password(bytes.begin(), bytes.end());
    std::string text = encode(password);
    ASSERT_EQ(text.size(), 2 * len + 2);
    for (char c : text) ASSERT_TRUE(in_alphabet(c)) << "character " << int(c) << " in " << text;
    ASSERT_EQ(decode(text), password) << "length " << len;
  }
}

TEST(Scrambler, LengthMinusOneReadsUpToTheTerminator) {
  char out[64];
  int n = password_encoder(out, sizeof out, "s3cret!", -1);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(std::strlen(out), 16u);
  EXPECT_EQ(decode(std::string(out, 16)), "s3cret!");
  // An explicit length may cover NUL bytes.
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(decode(encode(with_nul)), with_nul);
}

TEST(Scrambler, SamePasswordTwiceInOneSecondDiffers) {
  const std::string password = "Admin#2024";
  std::string first, second;
  // Take the pair within one tick second, so only the call counter tells them apart.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint32_t rate = static_cast<std::uint32_t>(vx_sys_clk_rate_get());
    std::uint32_t before = vx_tick_get() / rate;
    first = encode(password);
    second = encode(password);
    if (vx_tick_get() / rate == before) break;
  }
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(0, 2), second.substr(0, 2));
  EXPECT_EQ(decode(first), password);
  EXPECT_EQ(decode(second), password);
  // Many calls in a row keep changing the prefix from one call to the next.
  std::string last = encode(password);
  for (int i = 0; i < 300; ++i) {
    std::string next = encode(password);
    EXPECT_NE(next.substr(0, 2), last.substr(0, 2)) << i;
    last = next;
  }
}

TEST(Scrambler, EmptyAndShortTexts) {
  std::string text = encode("");
  EXPECT_EQ(text.size(), 2u);
  EXPECT_TRUE(in_alphabet(text[0]) && in_alphabet(text[1]));
  EXPECT_EQ(decode(text), "");
  for (const char* t : {"", "x", "xy", "xyz"}) {
    char out[8];
    std::memset(out, 0x7f, sizeof out);
    EXPECT_EQ(password_decoder(out, sizeof out, t, static_cast<int>(std::strlen(t))), 0) << t;
    EXPECT_EQ(out[0], '\0') << t;
  }
  char out[8] = "keep";
  EXPECT_EQ(password_decoder(out, sizeof out, nullptr, 10), 0);
  EXPECT_EQ(password_decoder(out, sizeof out, "abcdef", -4), 0);
  EXPECT_EQ(password_encoder(out, 0, "pw", -1), 0);
  EXPECT_EQ(password_decoder(out, 0, "abcdef", 6), 0);
  EXPECT_STREQ(out, "");
}

TEST(Scrambler, CutBuffersAreNeverOverrun) {
  const std::string password = "cut-me-0123456789";  // 17 bytes, 36 characters scrambled
  const int full = 2 * 17 + 2;
  const std::string reference = encode(password);
  for (int size = 1; size <= full + 2; ++size) {
    // Exact-size heap buffer plus a guard byte checked by hand.
    std::vector<char> out(static_cast<std::size_t>(size) + 1, '\x7f');
    int n = password_encoder(out.data(), size, password.data(), 17);
    EXPECT_EQ(n, size < full ? size : full) << size;
    EXPECT_EQ(out[static_cast<std::size_t>(size)], '\x7f') << "wrote past " << size;
    if (n < size) {
      EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0') << size;
    }
    for (int k = 0; k < n; ++k) EXPECT_TRUE(in_alphabet(out[static_cast<std::size_t>(k)]));
    // A cut text is the start of a full one: it decodes to the start of the password.
    std::string cut(out.data(), static_cast<std::size_t>(n));
    EXPECT_EQ(decode(cut), password.substr(0, static_cast<std::size_t>(n < 2 ? 0 : (n - 2) / 2)));
  }
  for (int size = 1; size <= 20; ++size) {
    std::vector<char> out(static_cast<std::size_t>(size) + 1, '\x7f');
    int n = password_decoder(out.data(), size, reference.data(),
                             static_cast<int>(reference.size()));
    EXPECT_EQ(n, size < 17 ? size : 17) << size;
    EXPECT_EQ(out[static_cast<std::size_t>(size)], '\x7f') << "wrote past " << size;
    if (n < size) {
      EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0') << size;
    }
    EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(n)),
              password.substr(0, static_cast<std::size_t>(n)));
  }
}

TEST(Scrambler, GarbageDecodesWithinBounds) {
  brv_test::TestRng rng(0xbadc0de);
  for (int i = 0; i < 3000; ++i) {
    std::size_t len = rng.below(600);
    // Exact-size heap copies on both sides: any read or write past them is
    // reported by the sanitizer build.
    std::vector<std::uint8_t> raw = rng.bytes(len);
    std::vector<char> text(raw.begin(), raw.end());
    text.shrink_to_fit();
    int expect = len >= 2 ? static_cast<int>((len - 2) / 2) : 0;
    int size = static_cast<int>(rng.below(static_cast<std::uint32_t>(expect) + 3)) + 1;
    std::vector<char> out(static_cast<std::size_t>(size));
    int n = password_decoder(out.data(), size, text.data(), static_cast<int>(len));
    ASSERT_EQ(n, expect < size ? expect : size) << "length " << len << " size " << size;
  }
}

TEST(Scrambler, StoredTextKeepsDecoding) {
  // Scrambled outside this code (a separate script following the mixing rule,
  // with prefixes chosen by hand) and kept as a configuration file keeps them:
  // a change of the alphabet or of the mixing breaks stored passwords.
  EXPECT_EQ(decode("Y3iNn7I8xkQEFm-Hn6M_LK6vyUNzrR8vt1"), "Brevant-Panel 01");
  EXPECT_EQ(decode("HQ2uDlVDtlEq"), std::string("\xff\x00\x7f~\xe9", 5));
  EXPECT_EQ(decode("HB"), "");
}

}  // namespace
