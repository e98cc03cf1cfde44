/*
 * Checks the AES-128-CBC class against the openssl command line tool and against hand-made damage.
 * Plaintext and ciphertext pass to the tool through files in a temporary directory, so agreement
 * does not rest on the class testing itself. Further tests cover key and IV lengths, padding
 * checks, partial or altered ciphertext and the masked length field. Inputs are mostly passed as
 * copies, since the calls take over the buffer and the original is still needed for comparison.
 */
#include "quendix/netlib/base/aes_cbc.h"

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/codec_tools_helper.h"

namespace zq {
namespace {

using zq_test::RandomBytes;
using zq_test::RunTool;
using zq_test::TempDir;
using zq_test::ToHex;

const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

// The flags choose the direction, -e or -d, and may add -nopad. Each call overwrites the same two
// files, so calls sharing a directory must not overlap. A failing tool is recorded by EXPECT and
// does not stop the test.
std::string OpenSslEnc(const TempDir& dir, const std::string& in, const std::string& key,
                       const std::string& iv, const std::string& flags) {
  dir.Write("in", in);
  const auto r = RunTool("openssl enc -aes-128-cbc " + flags + " -K " + ToHex(key) + " -iv " +
                         ToHex(iv) + " -in " + dir.Path("in") + " -out " + dir.Path("out"));
  EXPECT_EQ(r.exit_code, 0) << flags;
  return dir.Read("out");
}

struct LengthCase {
  const char* name;
  size_t plain_len;
  size_t want_cipher_len;
};

// Padding adds 1 to 16 bytes, so the ciphertext length is (n / 16 + 1) * 16: 15 gives 16, 16 gives
// 32 and 1000 gives 1008. A plaintext of whole blocks still grows by a full block.
const LengthCase kLengths[] = {
    {"empty", 0, 16},      {"one", 1, 16},          {"block_minus_one", 15, 16},
    {"block", 16, 32},     {"block_plus_one", 17, 32}, {"two_blocks", 32, 48},
    {"odd", 1000, 1008},   {"large", 1 << 20, (1 << 20) + 16},
};

// Our ciphertext decrypts with the openssl tool, and the tool's ciphertext with
// ours, for lengths around the block boundaries.
TEST(AesCbc, MatchesOpenSslBothWays) {
  TempDir dir;
  const AesCbc aes(kKey, kIv);
  for (const auto& c : kLengths) {
    SCOPED_TRACE(c.name);
    const std::string plain = RandomBytes(c.plain_len, static_cast<uint32_t>(c.plain_len));

    auto enc = aes.Encrypt(std::string(plain));
    ASSERT_TRUE(enc.first);
    EXPECT_EQ(enc.second.size(), c.want_cipher_len);
    EXPECT_EQ(OpenSslEnc(dir, enc.second, kKey, kIv, "-d"), plain);

    const std::string theirs = OpenSslEnc(dir, plain, kKey, kIv, "-e");
    // CBC with PKCS#7 padding is deterministic for a given key and IV, so the two ciphertexts can
    // be compared byte for byte.
    EXPECT_EQ(theirs, enc.second);
    auto dec = aes.Decrypt(std::string(theirs));
    ASSERT_TRUE(dec.first);
    EXPECT_EQ(dec.second, plain);
  }
}

TEST(AesCbc, EmptyIvIsSixteenZeroBytes) {
  TempDir dir;
  const std::string zero_iv(16, '\0');
  const AesCbc empty_iv(kKey, "");
  const AesCbc zeros(kKey, zero_iv);
  const std::string plain = "configuration document";
  auto a = empty_iv.Encrypt(std::string(plain));
  auto b = zeros.Encrypt(std::string(plain));
  ASSERT_TRUE(a.first);
  EXPECT_EQ(a.second, b.second);
  // Two objects agreeing with each other could still both be wrong; the tool's output settles it.
  EXPECT_EQ(a.second, OpenSslEnc(dir, plain, kKey, zero_iv, "-e"));
}

TEST(AesCbc, OnlyFirstSixteenBytesOfKeyAndIvCount) {
  const AesCbc exact(kKey, kIv);
  // Both values grow to 20 bytes, and the last four must have no influence.
  const AesCbc longer(kKey + "tail", kIv + "more");
  EXPECT_EQ(exact.Encrypt("abc").second, longer.Encrypt("abc").second);
}

// Repeating a call on one object must give the same result, so each message starts again from the
// constructor's IV and not from the last ciphertext block.
TEST(AesCbc, CallsDoNotChainTheIv) {
  const AesCbc aes(kKey, kIv);
  const auto first = aes.Encrypt("same plaintext");
  const auto second = aes.Encrypt("same plaintext");
  EXPECT_EQ(first.second, second.second);
  EXPECT_EQ(aes.Decrypt(std::string(first.second)).second, "same plaintext");
  EXPECT_EQ(aes.Decrypt(std::string(first.second)).second, "same plaintext");
}

// The moved-in buffer is used when it has room for the padding, a new one
// otherwise; both give the same ciphertext.
TEST(AesCbc, SameResultWithOrWithoutSpareCapacity) {
  const AesCbc aes(kKey, kIv);
  for (size_t len : {0u, 5u, 16u, 33u, 4096u}) {
    SCOPED_TRACE(len);
    const std::string plain = RandomBytes(len, 99);
    std::string roomy = plain;
    // 16 spare bytes are enough for the longest padding, which a length such as 16 or 4096 needs
    // in full.
    roomy.reserve(len + 16);
    std::string exact = plain;
    // shrink_to_fit is only a request, and short strings often keep inline room, so the longer
    // lengths are the ones likely to lack space for padding.
    exact.shrink_to_fit();
    const auto a = aes.Encrypt(std::move(roomy));
    const auto b = aes.Encrypt(std::move(exact));
    ASSERT_TRUE(a.first && b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(aes.Decrypt(std::string(a.second)).second, plain);
  }
}

// The constructor gives no sign of a bad key or IV; both calls report it, as false with an empty
// string. A 15-byte key is one byte short.
TEST(AesCbc, ShortKeyOrIvFailsInsteadOfReadingPastIt) {
  struct Case {
    const char* name;
    std::string key;
    std::string iv;
  } cases[] = {
      {"short_key", "0123456789abcde", kIv},
      {"empty_key", "", ""},
      {"short_iv", kKey, "123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AesCbc aes(c.key, c.iv);
    EXPECT_EQ(aes.Encrypt("x"), std::make_pair(false, std::string()));
    EXPECT_EQ(aes.Decrypt(std::string(16, 'a')), std::make_pair(false, std::string()));
  }
}

// Decrypted blocks with every kind of padding, made with the tool's -nopad so
// that the padding bytes are exactly the ones under test.
TEST(AesCbc, DecryptChecksTheWholePadding) {
  TempDir dir;
  const AesCbc aes(kKey, kIv);
  const std::string body(28, 'p');
  // A last byte of 0, or above 16, cannot be a padding length. The other bad rows have a plausible
  // last byte and a wrong one before it, so checking the last byte alone would let them through.
  // The row with a zero in the middle passes its length, as the literal would otherwise end there.
  struct Case {
    const char* name;
    std::string padded;  // multiple of 16 bytes before encryption
    bool want_ok;
    std::string want;
  } cases[] = {
      {"pad_4", body + "\x04\x04\x04\x04", true, body},
      {"pad_1", std::string(31, 'q') + "\x01", true, std::string(31, 'q')},
      {"full_block", body.substr(0, 16) + std::string(16, '\x10'), true, body.substr(0, 16)},
      {"whole_input_is_padding", std::string(16, '\x10'), true, ""},
      {"last_byte_zero", std::string(31, 'q') + std::string(1, '\0'), false, ""},
      {"last_byte_17", std::string(31, 'q') + "\x11", false, ""},
      {"last_byte_ff", std::string(31, 'q') + "\xff", false, ""},
      {"first_pad_byte_wrong", body + "\x05\x04\x04\x04", false, ""},
      {"middle_pad_byte_wrong", body + std::string("\x04\x04\x00\x04", 4), false, ""},
      {"full_block_first_wrong",
       body.substr(0, 16) + "\x0f" + std::string(15, '\x10'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.padded.size() % 16, 0u);
    const std::string cipher = OpenSslEnc(dir, c.padded, kKey, kIv, "-e -nopad");
    // Without tool padding the sizes must be equal; a longer result would mean that the tool had
    // added its own block and hidden the bytes under test.
    ASSERT_EQ(cipher.size(), c.padded.size());
    const auto got = aes.Decrypt(std::string(cipher));
    EXPECT_EQ(got.first, c.want_ok);
    EXPECT_EQ(got.second, c.want);
  }
}

// Any remainder after whole blocks fails, while empty input succeeds with an empty result.
TEST(AesCbc, DecryptRejectsPartialBlocksAndAcceptsEmpty) {
  const AesCbc aes(kKey, kIv);
  struct Case {
    const char* name;
    size_t len;
    bool want_ok;
  } cases[] = {{"empty", 0, true}, {"fifteen", 15, false}, {"seventeen", 17, false},
               {"thirty_one", 31, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = aes.Decrypt(std::string(c.len, 'z'));
    EXPECT_EQ(got.first, c.want_ok);
    EXPECT_TRUE(got.second.empty());
  }
}

// What a cut or a damaged block leaves before it still reads: the whole
// blocks up to a cut, and every block but the damaged one and the next.
TEST(AesCbc, DecryptBlocksReadsAroundDamage) {
  const AesCbc aes(kKey, kIv);
  const std::string plain = RandomBytes(100, 3);  // 7 blocks with the padding
  const std::string cipher = aes.Encrypt(std::string(plain)).second;
  ASSERT_EQ(cipher.size(), 112u);
  for (size_t cut : {0u, 5u, 16u, 47u, 96u, 111u}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto got = aes.DecryptBlocks(cipher.substr(0, cut));
    ASSERT_TRUE(got.first);
    // Integer division rounds down to whole blocks: a cut at 47 leaves 32 readable bytes. No cut
    // reaches 112, so the last block with its padding never appears here.
    EXPECT_EQ(got.second, plain.substr(0, cut / 16 * 16));
  }
  std::string whole = aes.DecryptBlocks(std::string(cipher)).second;
  ASSERT_TRUE(AesCbc::StripPadding(&whole));
  EXPECT_EQ(whole, plain);
  std::string damaged = cipher;
  // Byte 35 is offset 3 of block 2, which spans bytes 32 to 47.
  damaged[35] = static_cast<char>(damaged[35] ^ 0x40);  // block 2
  const std::string got = aes.DecryptBlocks(std::move(damaged)).second;
  EXPECT_EQ(got.substr(0, 32), plain.substr(0, 32));
  EXPECT_NE(got.substr(32, 16), plain.substr(32, 16));
  // CBC XORs each decrypted block with the ciphertext block before it, so the flipped bit lands at
  // the same offset in block 3, byte 51, and nothing else changes there.
  EXPECT_EQ(got[48 + 3], static_cast<char>(plain[48 + 3] ^ 0x40)) << "the next block: one bit";
  // DecryptBlocks leaves the padding in place: 100 bytes need 12 more to reach 112, each of value
  // 0x0c.
  EXPECT_EQ(got.substr(64), plain.substr(64) + std::string(12, '\x0c'));
  // The last byte alone would pass as one byte of padding; the length of 17 is what must be
  // refused, with the string left unchanged.
  std::string odd(17, '\x01');
  EXPECT_FALSE(AesCbc::StripPadding(&odd));
  EXPECT_EQ(odd.size(), 17u);
}

// A wrong key leaves garbage whose last block is almost never valid PKCS#7.
// Over 256 wrong keys a handful may pass by chance (about 1 in 256 each); none
// may hand back the plaintext.
TEST(AesCbc, WrongKeyIsRejectedWithHighProbability) {
  const std::string plain = R"({"cfg":{"vl":3},"pxy":{"on":true}})";
  const auto cipher = AesCbc(kKey, kIv).Encrypt(std::string(plain));
  ASSERT_TRUE(cipher.first);
  int accepted = 0;
  for (int i = 0; i < 256; ++i) {
    std::string key = kKey;
    // i % 16 picks the byte and 1 + i / 16 gives a mask from 1 to 16. The mask is never 0, so all
    // 256 keys differ from the right one and from each other.
    key[i % 16] = static_cast<char>(key[i % 16] ^ (1 + i / 16));
    const auto got = AesCbc(key, kIv).Decrypt(std::string(cipher.second));
    if (got.first) {
      ++accepted;
      EXPECT_NE(got.second, plain);
    } else {
      EXPECT_TRUE(got.second.empty());
    }
  }
  // About one chance pass is expected, so 6 leaves ample margin. The inputs are fixed, so the
  // count is the same on every run.
  EXPECT_LE(accepted, 6);
}

TEST(AesCbc, LengthFieldHelpersAreTheMaskedVarint) {
  // 300 as a varint has low seven bits 0x2C, sent first with the continuation bit as 0xAC, and
  // then 300 >> 7, which is 2.
  const std::string field = AesCbc::EncodeLength(300, 0x5A);
  EXPECT_EQ(field, std::string("\xF6\x58"));  // 0xAC 0x02, each XOR 0x5A
  size_t pos = 0;
  uint64_t length = 0;
  // Returns 0 on success and moves pos past the two bytes it used.
  EXPECT_EQ(AesCbc::DecodeLength(field.data(), field.size(), &pos, 0x5A, &length), 0);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(pos, 2u);
}

}  // namespace
}  // namespace zq
