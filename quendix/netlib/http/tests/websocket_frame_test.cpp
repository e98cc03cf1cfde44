/*
 * Pins down the byte layout of WebSocket frames, first by comparing the encoder and decoder with
 * hand-written bytes, then by running one against the other. Bytes and Header64 build wire input,
 * and Decode passes it to DecodeFrame as a pointer and a size. The decoder answers with a status,
 * with consumed as the count of bytes to drop and need as the count to wait for. The tables sit on
 * the edges where the length changes form (125/126 and 65535/65536) and on the 10485760-byte
 * limit. The last test covers the two-byte code and the text inside a close frame.
 */
#include "quendix/netlib/http/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Takes ints so that values such as 0x81 need no cast, and appends one char at a time so that zero
// bytes stay in the string.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

http::DecodedFrame Decode(const std::string& bytes) {
  return http::DecodeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Header with a 64-bit length and no payload behind it.
std::string Header64(int byte0, uint64_t length, bool mask = false) {
  // 127 in the low seven bits announces an eight-byte length and 0x80 is the mask flag, so a
  // masked header has 0xff here.
  std::string out = Bytes({byte0, (mask ? 0x80 : 0) | 127});
  // High byte first: 70000 is 0x11170 and goes out as 00 00 00 00 00 01 11 70.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  if (mask) out += "abcd";
  return out;
}

// The masked "Hello" of RFC 6455, 5.7.
const std::string kMaskedHello = Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});

TEST(WebSocketFrame, RfcMaskedHelloDecodesOnlyWhenWhole) {
  http::DecodedFrame f = Decode(kMaskedHello);
  EXPECT_EQ(f.status, http::kFrameComplete);
  EXPECT_EQ(f.opcode, http::kOpText);
  EXPECT_TRUE(f.fin);
  EXPECT_TRUE(f.masked);
  // Each byte is XORed with the key byte at its index modulo 4: 0x7f ^ 0x37 = 0x48, 'H', and the
  // fifth meets the first key byte again, 0x58 ^ 0x37 = 0x6f, 'o'.
  EXPECT_EQ(f.payload, "Hello");
  // 2 header bytes + 4 key bytes + 5 payload bytes.
  EXPECT_EQ(f.consumed, 11u);

  // Delivered as 5 + 6 bytes, the first part alone is incomplete.
  http::DecodedFrame first = Decode(kMaskedHello.substr(0, 5));
  EXPECT_EQ(first.status, http::kFrameNeedMore);
  // An incomplete frame consumes nothing, so a caller keeps its bytes and decodes again from the
  // same start once more have arrived.
  EXPECT_EQ(first.consumed, 0u);
  http::DecodedFrame short_one = Decode(kMaskedHello.substr(0, 10));
  EXPECT_EQ(short_one.status, http::kFrameNeedMore);
  EXPECT_EQ(short_one.need, 1u);
}

TEST(WebSocketFrame, DecodeTable) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    int opcode;
    bool fin;
    bool masked;
    size_t payload_size;
    // Zero in each row that is not complete: the opcode 3 row reports a payload of 1 byte and
    // still consumes nothing.
    size_t consumed;
    // Bytes missing for the next decoding step, not necessarily for the whole frame: empty input
    // needs 2 for the fixed header, and a 16-bit length cut after one byte needs 1, although a
    // payload may follow.
    size_t need;
  };
  // One payload per length form: 125 is the most that 7 bits may state, 300 takes the 16-bit form,
  // and 70000 is past 65535 and takes the 64-bit form.
  const std::string p300(300, 'x');
  const std::string p70000(70000, 'y');
  const std::string p125(125, 'z');
  // The rows also fix the order of the checks. Oversized lengths and control frames above 125
  // bytes are refused from the header alone, but a bad opcode is reported once the payload is
  // there: opcode 3 with its byte is refused, opcode 15 without it still waits. The all-ones
  // length guards against wrap-around, since 14 header bytes added to 2^64 - 1 would give 13.
  const Case cases[] = {
      {"empty", "", http::kFrameNeedMore, 0, false, false, 0, 0, 2},
      {"one byte", Bytes({0x81}), http::kFrameNeedMore, 0, false, false, 0, 0, 1},
      // The shortest frame there is: no off-by-one in the header check.
      {"two-byte empty pong", Bytes({0x8a, 0x00}), http::kFrameComplete, http::kOpPong, true, false,
       0, 2, 0},
      {"two-byte empty text, not final", Bytes({0x01, 0x00}), http::kFrameComplete, http::kOpText,
       false, false, 0, 2, 0},
      {"masked empty close", Bytes({0x88, 0x80, 1, 2, 3, 4}), http::kFrameComplete, http::kOpClose,
       true, true, 0, 6, 0},
      {"mask key not all there", Bytes({0x88, 0x80, 1, 2}), http::kFrameNeedMore, 8, true, true, 0,
       0, 2},
      {"7-bit 125", Bytes({0x82, 125}) + p125, http::kFrameComplete, http::kOpBinary, true, false,
       125, 127, 0},
      {"16-bit 300", Bytes({0x82, 126, 0x01, 0x2c}) + p300, http::kFrameComplete, http::kOpBinary,
       true, false, 300, 304, 0},
      {"16-bit length cut", Bytes({0x82, 126, 0x01}), http::kFrameNeedMore, 2, true, false, 0, 0, 1},
      {"16-bit payload short", Bytes({0x82, 126, 0x01, 0x2c}) + p300.substr(1),
       http::kFrameNeedMore, 2, true, false, 0, 0, 1},
      {"64-bit 70000", Header64(0x82, 70000) + p70000, http::kFrameComplete, http::kOpBinary, true,
       false, 70000, 70010, 0},
      {"64-bit length cut", Header64(0x82, 70000).substr(0, 9), http::kFrameNeedMore, 2, true,
       false, 0, 0, 1},
      {"64-bit at the limit waits", Header64(0x82, 10485760), http::kFrameNeedMore, 2, true, false,
       0, 0, 10485760},
      {"64-bit above the limit", Header64(0x82, 10485761), http::kFrameTooLarge, 2, true, false, 0,
       0, 0},
      {"64-bit top bit set", Header64(0x82, 0x8000000000000005ull), http::kFrameTooLarge, 2, true,
       false, 0, 0, 0},
      {"64-bit all ones masked", Header64(0x01, ~0ull, true), http::kFrameTooLarge, 1, false, true,
       0, 0, 0},
      {"ping of 125", Bytes({0x89, 125}) + p125, http::kFrameComplete, http::kOpPing, true, false,
       125, 127, 0},
      // Control frames are refused at the header, before the payload waits.
      {"ping of 126", Bytes({0x89, 126, 0x00, 0x7e}), http::kFrameBadControl, http::kOpPing, true,
       false, 0, 0, 0},
      {"close of 300", Bytes({0x88, 126, 0x01, 0x2c}) + p300, http::kFrameBadControl,
       http::kOpClose, true, false, 0, 0, 0},
      {"opcode 3", Bytes({0x83, 0x01, 'a'}), http::kFrameBadOpcode, 3, true, false, 1, 0, 0},
      {"opcode 15 short", Bytes({0x8f, 0x01}), http::kFrameNeedMore, 15, true, false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::DecodedFrame f = Decode(c.input);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.consumed, c.consumed);
    EXPECT_EQ(f.payload.size(), c.payload_size);
    // In the other rows the need column is a filler and is not compared.
    if (c.status == http::kFrameNeedMore) {
      EXPECT_EQ(f.need, c.need);
    }
    // Below two bytes there is no whole header to take the opcode and flags from.
    if (c.input.size() >= 2) {
      EXPECT_EQ(f.opcode, c.opcode);
      EXPECT_EQ(f.fin, c.fin);
      EXPECT_EQ(f.masked, c.masked);
    }
  }
}

TEST(WebSocketFrame, EncodeHeaders) {
  struct Case {
    const char* name;
    size_t size;
    int opcode;
    std::string want_prefix;
  };
  // EncodeFrame has no FIN parameter: a continuation goes out with the bit clear (0x00), the other
  // opcodes here with it set (0x8a for a pong). 65536 is the first size that no longer fits 16
  // bits.
  const Case cases[] = {
      {"empty pong", 0, http::kOpPong, Bytes({0x8a, 0x00})},
      {"125 in 7 bits", 125, http::kOpText, Bytes({0x81, 0x7d})},
      {"126 in 16 bits", 126, http::kOpText, Bytes({0x81, 0x7e, 0x00, 0x7e})},
      {"65535 in 16 bits", 65535, http::kOpBinary, Bytes({0x82, 0x7e, 0xff, 0xff})},
      {"65536 in 64 bits", 65536, http::kOpBinary, Bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"70000 in 64 bits", 70000, http::kOpBinary,
       Bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70})},
      {"continuation not final", 3, http::kOpContinuation, Bytes({0x00, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.size, 'q');
    std::string frame = http::EncodeFrame(payload.data(), payload.size(), c.opcode, false);
    // Fatal on a mismatch, because substr below throws if the frame is shorter than the prefix.
    ASSERT_EQ(frame.size(), c.want_prefix.size() + c.size);
    EXPECT_EQ(frame.substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_EQ(frame.substr(c.want_prefix.size()), payload);
  }
}

TEST(WebSocketFrame, MaskedEncodeUsesFreshRandomKeys) {
  const std::string text = "Hello";
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // A caller-supplied key makes the output predictable, so it can be compared byte for byte.
  EXPECT_EQ(http::EncodeMaskedFrame(text.data(), text.size(), http::kOpText, key), kMaskedHello);

  std::string a = http::EncodeFrame(text.data(), text.size(), http::kOpText, true);
  std::string b = http::EncodeFrame(text.data(), text.size(), http::kOpText, true);
  ASSERT_EQ(a.size(), 11u);
  // Mask flag 0x80 plus length 5; the key follows in bytes 2 to 5.
  EXPECT_EQ(static_cast<uint8_t>(a[1]), 0x85);
  // Two draws of 32 random bits agree once in 2^32 runs.
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
  EXPECT_NE(a.substr(2, 4), "efgh");
  EXPECT_EQ(Decode(a).payload, text);
  EXPECT_EQ(Decode(b).payload, text);
}

TEST(WebSocketFrame, RoundTripAcrossLengthBoundaries) {
  // A fixed seed, repeated in the trace, makes a failing payload reproducible.
  const unsigned seed = 20261213u;
  std::mt19937 rng(seed);
  const size_t sizes[] = {0, 1, 2, 124, 125, 126, 127, 65535, 65536, 70000};
  const int opcodes[] = {http::kOpText, http::kOpBinary, http::kOpPing, http::kOpContinuation};
  for (size_t size : sizes) {
    for (int opcode : opcodes) {
      // Bit 3 marks control opcodes. Ping (9) is tried up to the control limit, and larger sizes
      // would be refused by the decoder.
      if ((opcode & 8) && size > http::kMaxControlPayloadBytes) continue;
      for (bool mask : {false, true}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " size " + std::to_string(size) +
                     " opcode " + std::to_string(opcode) + " mask " + std::to_string(mask));
        std::string payload(size, '\0');
        for (char& ch : payload) ch = static_cast<char>(rng());
        std::string frame = http::EncodeFrame(payload.data(), payload.size(), opcode, mask);
        // Two frames back to back: the first must stop exactly at its end.
        std::string two = frame + frame;
        http::DecodedFrame f = Decode(two);
        ASSERT_EQ(f.status, http::kFrameComplete);
        EXPECT_EQ(f.consumed, frame.size());
        EXPECT_EQ(f.payload, payload);
        EXPECT_EQ(f.opcode, opcode);
        EXPECT_EQ(f.masked, mask);
        EXPECT_EQ(f.fin, opcode != http::kOpContinuation);
        // Every strict prefix is incomplete and asks for the right count.
        for (size_t cut : {size_t{1}, frame.size() / 2, frame.size() - 1}) {
          if (cut == 0 || cut >= frame.size()) continue;
          http::DecodedFrame part = Decode(frame.substr(0, cut));
          EXPECT_EQ(part.status, http::kFrameNeedMore);
          // A need of 0 would leave a reader with nothing to wait for, and the bound below keeps
          // it from waiting for bytes beyond this frame.
          EXPECT_GE(cut + part.need, cut + 1);
          EXPECT_LE(cut + part.need, frame.size());
        }
      }
    }
  }
}

TEST(WebSocketFrame, ClosePayload) {
  // The code goes first, high byte first: 1000 is 0x03e8.
  EXPECT_EQ(http::BuildClosePayload(1000, "bye"), Bytes({0x03, 0xe8}) + "bye");
  EXPECT_EQ(http::BuildClosePayload(1002, ""), Bytes({0x03, 0xea}));

  struct Case {
    const char* name;
    std::string payload;
    uint16_t code;
    std::string reason;
  };
  // A payload too short to hold a code yields 1006 and no reason; 4000 (0x0fa0) shows that both
  // code bytes count.
  const Case cases[] = {
      {"empty", "", 1006, ""},
      {"one byte", Bytes({0x03}), 1006, ""},
      {"code only", Bytes({0x03, 0xe8}), 1000, ""},
      {"code and reason", Bytes({0x03, 0xe9}) + "going away", 1001, "going away"},
      {"high code", Bytes({0x0f, 0xa0}) + "x", 4000, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with values no row expects, so a parser that left one untouched on short
    // input would fail.
    uint16_t code = 0;
    std::string reason = "stale";
    http::ParseClosePayload(c.payload, code, reason);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
