/*
 * Checks a frame format that Encode writes and Decode reads back: one byte whose high nibble picks
 * a dictionary entry, a length in 7-bit groups, low group first, XORed with that entry, then
 * AES-CBC ciphertext. TestKey supplies the fixed key that the tests copy and alter. Round trips
 * and cut frames cover the layout, and the openssl command gives an independent view of the
 * ciphertext. Hand-built bytes and altered keys then reach the error codes that Encode's own
 * output would not.
 */
#include "quendix/netlib/http/private_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quendix/netlib/base/aes_cbc.h"

namespace zq {
namespace {

using private_frame::Decode;
using private_frame::Encode;

PrivateFrameKey TestKey() {
  PrivateFrameKey key;
  // The sum wraps at 256 (the last entry is 308, stored as 0x34). The odd step keeps the 16
  // entries distinct, so masking with the wrong entry shows in the length bytes.
  for (int i = 0; i < 16; ++i) key.dictionary.push_back(static_cast<uint8_t>(0x35 + 17 * i));
  key.aes_key = "0123456789abcdef";
  key.aes_iv = "0123456789abcdef";  // the delivery core passes the key as IV too
  key.index = 7;
  return key;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The unsigned char loop matters: a negative char would print as ffffffxx and be cut to "ff" by
// the three-byte buffer.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

TEST(PrivateFrame, RoundTripsAndLaysOutHeader) {
  struct Case {
    const char* name;
    size_t plain_bytes;
    uint8_t dict_index;
  };
  const Case cases[] = {
      {"empty", 0, 0},        {"one byte", 1, 15},  {"block minus one", 15, 3},
      {"one block", 16, 9},   {"block plus one", 17, 1},
      {"two-byte length", 290, 4}, {"large", 70000, 12},
  };
  const PrivateFrameKey key = TestKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    for (size_t i = 0; i < c.plain_bytes; ++i) plain.push_back(static_cast<char>(i * 31 + 7));
    // Encode must append and leave what is already there; its return value counts only the bytes
    // it added.
    std::string frame = "prefix";
    const long written = Encode(Bytes(plain), plain.size(), key, c.dict_index, &frame);
    ASSERT_GT(written, 0);
    ASSERT_EQ(frame.substr(0, 6), "prefix");
    frame.erase(0, 6);
    ASSERT_EQ(static_cast<size_t>(written), frame.size());

    const uint8_t m = key.dictionary[c.dict_index];
    EXPECT_EQ(static_cast<uint8_t>(frame[0]) >> 4, c.dict_index);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]) & 0x0F, (m ^ key.index) & 0x0F);
    // Padding adds 1 to 16 bytes, so a full block grows by another: 15 bytes give 16, 16 give 32,
    // 290 give 304.
    const size_t cipher_len = (c.plain_bytes / 16 + 1) * 16;
    // What lies between the first byte and the ciphertext is the length: one byte for 16, two for
    // 304, three for 70016.
    EXPECT_EQ(AesCbc::EncodeLength(cipher_len, m), frame.substr(1, frame.size() - 1 - cipher_len));

    private_frame::Decoded d = Decode(Bytes(frame), frame.size(), key);
    ASSERT_EQ(d.code, private_frame::kOk);
    EXPECT_EQ(d.frame_len, frame.size());
    EXPECT_EQ(d.plain, plain);

    // Every prefix waits for more and says how much at least.
    for (size_t cut = 0; cut < frame.size(); cut += (cut < 40 ? 1 : 997)) {
      // The first 40 cuts go byte by byte through the header and length; wider steps keep the
      // 70000-byte case quick.
      private_frame::Decoded part = Decode(Bytes(frame), cut, key);
      ASSERT_EQ(part.code, private_frame::kNeedMore) << "cut " << cut;
      EXPECT_GE(part.need, 1u);
      // A need that reached past the frame would leave a reader waiting for bytes that are not
      // coming.
      EXPECT_LE(cut + part.need, frame.size());
    }
  }
}

// The ciphertext is plain AES-128-CBC with PKCS#7 padding, as the openssl
// command makes it: the servers on the other side rely on exactly that.
TEST(PrivateFrame, CiphertextMatchesOpensslCommand) {
  const PrivateFrameKey key = TestKey();
  const std::string plain = "GET / HTTP/1.1\r\nHost: example\r\n\r\n";
  std::string frame;
  ASSERT_GT(Encode(Bytes(plain), plain.size(), key, 2, &frame), 0);
  // 33 bytes of plain text pad to 48, which is below 128 and so fits one length byte after the
  // index byte.
  const std::string cipher = frame.substr(2);  // one length byte for 48 bytes
  ASSERT_EQ(cipher.size(), 48u);
  // The doubled backslashes leave the escapes to the shell's printf. od needs -v, or repeated
  // lines would collapse to an asterisk.
  const std::string cmd = "printf 'GET / HTTP/1.1\\r\\nHost: example\\r\\n\\r\\n' | openssl enc -aes-128-cbc -K " + Hex(key.aes_key) + " -iv " +
                          Hex(key.aes_iv) + " | od -An -v -tx1 | tr -d ' \\n'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, Hex(cipher));
}

TEST(PrivateFrame, MalformedFrames) {
  PrivateFrameKey key = TestKey();
  const uint8_t m3 = key.dictionary[3];
  auto with = [&](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  std::string eleven_continuations = with({0x30});
  // Unmasked, each of these is 0x80: more follows, with no value bits.
  for (int i = 0; i < 11; ++i) eleven_continuations.push_back(static_cast<char>(0x80 ^ m3));
  // L = 300 is the two bytes 0xAC, 0x02 (masked); 300 is no multiple of 16.
  std::string l300 = with({0x30, 0xAC ^ m3, 0x02 ^ m3}) + std::string(300, 'x');
  // Length 0 decodes to an empty text without any padding block, though Encode turns empty input
  // into 16 bytes. The low nibble is 0 where Encode would write 0xF (0x68 ^ 7), and Decode is
  // still expected to accept it.
  std::string l0 = with({0x30, m3});
  // No ciphertext follows, so the limit has to be judged from the length alone, before waiting for
  // a body.
  std::string too_large = with({0x30}) + AesCbc::EncodeLength(private_frame::kMaxCipherBytes + 16, m3);

  struct Case {
    const char* name;
    std::string input;
    size_t dictionary_bytes;
    int want;
  };
  const Case cases[] = {
      {"index past a short dictionary", with({0x90, 0x00}), 8, private_frame::kBadIndex},
      {"index inside a short dictionary", with({0x70}), 8, private_frame::kNeedMore},
      {"ten continuation bytes wait", eleven_continuations.substr(0, 11), 16, private_frame::kNeedMore},
      {"eleventh length byte present", eleven_continuations, 16, private_frame::kLengthTooLong},
      {"length not a block multiple", l300, 16, private_frame::kBadCipher},
      {"length above the limit", too_large, 16, private_frame::kTooLarge},
      {"empty frame", l0, 16, private_frame::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateFrameKey k = key;
    k.dictionary.resize(c.dictionary_bytes);
    private_frame::Decoded d = Decode(Bytes(c.input), c.input.size(), k);
    EXPECT_EQ(d.code, c.want);
    if (c.want == private_frame::kOk) {
      EXPECT_EQ(d.frame_len, 2u);
      EXPECT_TRUE(d.plain.empty());
    }
  }
  // 300 is 2 * 128 + 44: the low group 0x2C with the continuation bit gives 0xAC, then 0x02.
  EXPECT_EQ(AesCbc::EncodeLength(300, m3), with({0xAC ^ m3, 0x02 ^ m3}));
}

TEST(PrivateFrame, KeyMaterial) {
  const std::string plain = "hello";
  PrivateFrameKey key = TestKey();
  std::string frame;
  ASSERT_GT(Encode(Bytes(plain), plain.size(), key, 5, &frame), 0);

  // Only the bytes before the first NUL count.
  PrivateFrameKey nul_key = key;
  // The explicit size carries the NUL and the tail into the string; without it the constructor
  // would stop at the NUL.
  nul_key.aes_key = std::string("0123456789abcdef\0tail", 21);
  private_frame::Decoded d = Decode(Bytes(frame), frame.size(), nul_key);
  ASSERT_EQ(d.code, private_frame::kOk);
  EXPECT_EQ(d.plain, plain);

  PrivateFrameKey wrong = key;
  wrong.aes_key = "fedcba9876543210";
  // A wrong key shows only through bad padding, which random bytes can pass about once in 256, so
  // new values here may change the outcome.
  EXPECT_EQ(Decode(Bytes(frame), frame.size(), wrong).code, private_frame::kBadCipher);

  struct Case {
    const char* name;
    PrivateFrameKey key;
  };
  PrivateFrameKey no_dict = key;
  no_dict.dictionary.clear();
  PrivateFrameKey short_key = key;
  short_key.aes_key = "short";
  PrivateFrameKey nul_short = key;
  // The literal is split because "\0456" would read as the octal escape \045. Four bytes remain
  // before the NUL.
  nul_short.aes_key = std::string("0123\0" "456789abcdef", 16);
  const Case refused[] = {{"no dictionary", no_dict}, {"key under 16 bytes", short_key},
                          {"key under 16 bytes before NUL", nul_short}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string out = "keep";
    // Failure comes back as the negated code, which keeps it apart from a byte count.
    EXPECT_EQ(Encode(Bytes(plain), plain.size(), c.key, 0, &out), -private_frame::kEncryptFailed);
    EXPECT_EQ(out, "keep");
  }

  // A dictionary shorter than 16 entries: the index is drawn below its size.
  PrivateFrameKey small = key;
  small.dictionary.resize(3);
  std::string f;
  ASSERT_GT(Encode(Bytes(plain), plain.size(), small, 14, &f), 0);
  EXPECT_EQ(static_cast<uint8_t>(f[0]) >> 4, 14 % 3);
  EXPECT_EQ(Decode(Bytes(f), f.size(), small).plain, plain);
}

}  // namespace
}  // namespace zq
