// fcp frames: round trips against the Python codec in both directions, every
// split of a frame, and the format's edge cases.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/src/core/swarm/fcp_message.h"

namespace zq {
namespace fcp {
namespace {

// Writes two lower-case digits per byte, high half first, so 0x1f becomes "1f". Frames go to the
// Python script in this form, and piece data is compared in it.
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads two digits at a time, so "1f03" gives 0x1f and 0x03. The bound i + 1 < size leaves out a
// last digit that has no partner, and an empty string gives an empty vector.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Takes the message by non-const reference because encoding can change it: a scramble length above
// the body size is cut in the message itself, which FormatEdges checks afterwards.
std::vector<uint8_t> EncodeAll(Message& m) {
  std::vector<uint8_t> buf(m.GetFrameSize());
  EXPECT_TRUE(m.Encode(buf.data(), buf.size()));
  return buf;
}

// PieceResponse messages hold a bare pointer to their piece, so the bytes live in a static that
// outlasts them. The pattern is i * 7 + 3 cut to a byte: index 36 gives 255 and index 37 wraps
// from 262 to 6, so neighbouring bytes differ and a shifted copy shows up.
const std::vector<uint8_t>& PieceBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1280);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }();
  return bytes;
}

// One filled message of each type; fields checked through its JSON form.
std::unique_ptr<Message> Make(uint8_t type) {
  switch (type) {
    case kFileRequest:
    case kQuickRequest: {
      // Both arms become a pointer to MessageFileRequest, from which the quick request derives.
      // The shared fields are therefore filled once, and the cast below gets back to the extra
      // ones.
      auto m = type == kFileRequest ? std::make_unique<MessageFileRequest>()
                                    : std::make_unique<MessageQuickRequest>();
      m->ClientType = 3;
      m->ClientId = "client-7";
      m->FileIndex = "files/a.mp4";
      // Wider than 32 bits, so a size cut to 32 bits on the way would change the value.
      m->FileSize = 0x123456789abcull;
      m->PieceSize = 1280;
      m->PPC = 16;
      m->CPPC = 20;
      if (type == kQuickRequest) {
        auto* q = static_cast<MessageQuickRequest*>(m.get());
        q->ChunkIndex = 99;
        q->ChunkCount = 4;
        q->PieceCount = 17;
      }
      return m;
    }
    case kFileResponse: {
      auto m = std::make_unique<MessageFileResponse>();
      m->ResponseId = "r";
      m->FileSize = 5;
      m->PieceSize = 1024;
      m->PPC = 8;
      m->CPPC = 9;
      return m;
    }
    case kPieceRequest: {
      auto m = std::make_unique<MessagePieceRequest>();
      // Close to the top of the unsigned 32-bit range; read as a signed number it would come out
      // as -2.
      m->ChunkIndex = 0xfffffffe;
      m->ChunkCount = 3;
      m->PieceCount = 2;
      m->Mode = 1;
      return m;
    }
    case kPieceResponse: {
      auto m = std::make_unique<MessagePieceResponse>();
      m->ChunkIndex = 12;
      m->ChunkHash = 0xdeadbeef;
      m->PieceEsid = 40;
      m->PieceHash = 0x01020304;
      m->PieceData = PieceBytes().data();
      m->PieceLength = static_cast<uint16_t>(PieceBytes().size());
      return m;
    }
    case kPieceMiss: {
      auto m = std::make_unique<MessagePieceMiss>();
      m->ChunkIndex = 8;
      m->MissCode = 2;
      return m;
    }
    case kPieceCheck: {
      auto m = std::make_unique<MessagePieceCheck>();
      m->ChunkIndex = 77;
      return m;
    }
    case kPing:
    case kPong: {
      auto m = type == kPing ? std::make_unique<MessagePing>() : std::make_unique<MessagePong>();
      // Eight different bytes, so swapped byte order cannot go unnoticed.
      m->Timestamp = 0x0102030405060708ull;
      return m;
    }
    case kClose: {
      auto m = std::make_unique<MessageClose>();
      m->ErrorCode = 9;
      return m;
    }
  }
  // Reached for a type the switch does not list. Callers use the result without a null check, so a
  // new type needs its case here before it is added to kTypes.
  return nullptr;
}

// The fields of a decoded message as the Python codec names them.
nlohmann::json Fields(uint8_t type, const uint8_t* body, size_t n) {
  nlohmann::json j;
  auto fr = [&](MessageFileRequest& m) {
    j["ClientType"] = m.ClientType;
    j["ClientId"] = m.ClientId;
    j["FileIndex"] = m.FileIndex;
    j["FileSize"] = m.FileSize;
    j["PieceSize"] = m.PieceSize;
    j["PPC"] = m.PPC;
    j["CPPC"] = m.CPPC;
  };
  std::unique_ptr<Message> m = Make(type);
  // A failed decode gives a JSON string instead of an object, so comparing it with an object of
  // fields fails and the failure text shows in the output.
  if (!m->Decode(body, n)) return nlohmann::json("decode failed");
  switch (type) {
    case kFileRequest:
      fr(*static_cast<MessageFileRequest*>(m.get()));
      break;
    case kQuickRequest: {
      auto* q = static_cast<MessageQuickRequest*>(m.get());
      fr(*q);
      j["ChunkIndex"] = q->ChunkIndex;
      j["ChunkCount"] = q->ChunkCount;
      j["PieceCount"] = q->PieceCount;
      break;
    }
    case kFileResponse: {
      auto* r = static_cast<MessageFileResponse*>(m.get());
      j["ResponseId"] = r->ResponseId;
      j["FileSize"] = r->FileSize;
      j["PieceSize"] = r->PieceSize;
      j["PPC"] = r->PPC;
      j["CPPC"] = r->CPPC;
      break;
    }
    case kPieceRequest: {
      auto* r = static_cast<MessagePieceRequest*>(m.get());
      j["ChunkIndex"] = r->ChunkIndex;
      j["ChunkCount"] = r->ChunkCount;
      j["PieceCount"] = r->PieceCount;
      j["Mode"] = r->Mode;
      break;
    }
    case kPieceResponse: {
      auto* r = static_cast<MessagePieceResponse*>(m.get());
      j["ChunkIndex"] = r->ChunkIndex;
      j["ChunkHash"] = r->ChunkHash;
      j["PieceEsid"] = r->PieceEsid;
      j["PieceHash"] = r->PieceHash;
      // The piece is copied out while the body is still in the caller's hands, and turned into hex
      // because raw bytes are not valid JSON text.
      j["PieceData"] = Hex(std::vector<uint8_t>(r->PieceData, r->PieceData + r->PieceLength));
      break;
    }
    case kPieceMiss: {
      auto* r = static_cast<MessagePieceMiss*>(m.get());
      j["ChunkIndex"] = r->ChunkIndex;
      j["MissCode"] = r->MissCode;
      break;
    }
    case kPieceCheck:
      j["ChunkIndex"] = static_cast<MessagePieceCheck*>(m.get())->ChunkIndex;
      break;
    case kPing:
    case kPong:
      // Ping and Pong share this cast because Pong derives from Ping, as the conditional in Make
      // also relies on.
      j["Timestamp"] = static_cast<MessagePing*>(m.get())->Timestamp;
      break;
    case kClose:
      j["ErrorCode"] = static_cast<MessageClose*>(m.get())->ErrorCode;
      break;
  }
  return j;
}

const uint8_t kTypes[] = {kFileRequest, kFileResponse, kPieceRequest, kPieceResponse, kPieceMiss,
                          kPieceCheck,  kPing,         kPong,         kClose,         kQuickRequest};

// Each frame is encoded here, decoded here for reference fields and written as one hex line. The
// script answers with one JSON line per frame in the same order, which is what lets the second
// loop pair line and entry by position.
TEST(FcpMessage, RoundTripsWithThePythonCodecBothWays) {
  struct Sent {
    uint8_t type;
    nlohmann::json fields;
  };
  std::vector<Sent> sent;
  // The process id keeps test runs going on at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "fcp_frames_" + std::to_string(getpid()) + ".hex";
  {
    // The stream sits in its own block so that it is flushed and closed before the script opens
    // the file; otherwise the last frames could be missing.
    std::ofstream out(path);
    for (uint8_t version : {1, 2}) {
      for (uint8_t type : kTypes) {
        // Salts 4..7 cover every padding class; index 9 with salt = table
        // value gives a key of 0.
        for (int s = 4; s <= 8; ++s) {
          std::unique_ptr<Message> m = Make(type);
          // Runs 4 to 7 use indexes 34 to 37; run 8 is the key 0 case.
          const uint8_t index = static_cast<uint8_t>(s == 8 ? 9 : 30 + s);
          const uint8_t salt = static_cast<uint8_t>(s == 8 ? kKeyTable[9] : s);
          m->SetSaltIndex(salt, index);
          m->set_version(version);
          std::vector<uint8_t> frame = EncodeAll(*m);
          // DecodeFrame gets a copy, so whatever it does to its buffer, the line written out below
          // is the frame as encoded.
          std::vector<uint8_t> copy = frame;
          // The fields stored here are a placeholder, since there is no body yet; they are
          // replaced once the frame has been decoded.
          sent.push_back({type, Fields(type, nullptr, 0)});
          Message plain(1, 0);
          ASSERT_EQ(plain.DecodeFrame(copy.data(), copy.size(), nullptr),
                    static_cast<int64_t>(frame.size()));
          sent.back().fields = Fields(type, plain.body(), plain.body_length());
          out << Hex(frame) << "\n";
        }
      }
    }
  }
  const std::string cmd = std::string("python3 ") + VELUNAI_SOURCE_DIR +
                          "/quendix/src/core/swarm/tests/fcp_codec.py reframe < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, got);
  // popen starts a shell, so a missing interpreter or a script error does not show as a null pipe
  // but as a non-zero status here. The output is read to its end first, so the script cannot block
  // on a full pipe.
  ASSERT_EQ(pclose(p), 0);
  size_t pos = 0;
  for (const Sent& s : sent) {
    const size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    nlohmann::json j = nlohmann::json::parse(text.substr(pos, nl - pos));
    pos = nl + 1;
    ASSERT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j["type"], s.type);
    EXPECT_EQ(j["fields"], s.fields) << j.dump();
    // The other direction: Python's frame decodes here to the same fields.
    std::vector<uint8_t> back = Unhex(j["reframed"]);
    Message plain(1, 0);
    ASSERT_EQ(plain.DecodeFrame(back.data(), back.size(), nullptr),
              static_cast<int64_t>(back.size()));
    EXPECT_EQ(plain.type(), s.type);
    EXPECT_EQ(Fields(s.type, plain.body(), plain.body_length()), s.fields);
  }
  // Two versions, ten types and five salt and index pairs make 100 frames. A type added to kTypes
  // changes this number.
  EXPECT_EQ(sent.size(), 2u * 10u * 5u);
}

TEST(FcpMessage, EverySplitOfAFrameNeedsMoreAndLeavesTheBufferAlone) {
  for (uint8_t version : {1, 2}) {
    for (uint8_t type : {kFileRequest, kPieceResponse, kPing}) {
      std::unique_ptr<Message> m = Make(type);
      // Salt 7 has both low bits set, so the version 2 Ping carries padding and the cuts also fall
      // inside it.
      m->SetSaltIndex(7, 3);
      m->set_version(version);
      const std::vector<uint8_t> frame = EncodeAll(*m);
      for (size_t cut = 0; cut < frame.size(); ++cut) {
        std::vector<uint8_t> part(frame.begin(), frame.begin() + cut);
        // A value no cut can produce, so the check below shows that DecodeFrame wrote its answer,
        // even when that is 0.
        size_t need = 99;
        Message plain(1, 0);
        ASSERT_EQ(plain.DecodeFrame(part.data(), part.size(), &need), 0) << cut;
        // This count covers only a header that has been started: a cut at 3 needs 5 more, while
        // cuts at 0 and at 20 both report 0. MissingBytes goes on past the header, so a 1304-byte
        // frame cut at 20 lacks 1284.
        EXPECT_EQ(need, cut > 0 && cut < 8 ? 8 - cut : 0) << cut;
        // What the part still lacks: the header first, then the frame's end.
        EXPECT_EQ(Message(1, 0).MissingBytes(part.data(), part.size()),
                  cut == 0 ? 0 : cut < 8 ? 8 - cut : frame.size() - cut)
            << cut;
        // A receiver can append more bytes and try again only if the failed attempt left the first
        // part as it was.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), frame.begin())) << cut;
      }
      // Two frames back to back: the first decodes alone.
      std::vector<uint8_t> two = frame;
      two.insert(two.end(), frame.begin(), frame.end());
      Message plain(1, 0);
      EXPECT_EQ(Message(1, 0).MissingBytes(two.data(), two.size()), 0u);
      // The return value is the length of the first frame alone, which is where the next one
      // starts.
      EXPECT_EQ(plain.DecodeFrame(two.data(), two.size(), nullptr),
                static_cast<int64_t>(frame.size()));
    }
  }
}

TEST(FcpMessage, FormatEdges) {
  // Versions 0 and 3 are refused and stored.
  for (uint8_t bad : {0, 3}) {
    MessagePing ping;
    ping.SetSaltIndex(5, 5);
    std::vector<uint8_t> f = EncodeAll(ping);
    // Byte 4 holds the version masked with the key, so the bad version must be masked the same way
    // to come out as 0 or 3.
    f[4] = static_cast<uint8_t>(bad ^ ping.key());
    Message plain(1, 0);
    // With a refused version the eight header bytes are enough: no more are asked for, although
    // the body is not there.
    EXPECT_EQ(Message(1, 0).MissingBytes(f.data(), 8), 0u);
    EXPECT_EQ(plain.DecodeFrame(f.data(), f.size(), nullptr), -1);
    EXPECT_EQ(plain.version(), bad);
  }
  // Version 2 PieceResponse: no padding whatever the salt; scramble cut to 64.
  MessagePieceResponse pr;
  pr.SetSaltIndex(3, 1);
  pr.set_version(2);
  pr.PieceData = PieceBytes().data();
  pr.PieceLength = 1280;
  EXPECT_EQ(pr.PaddingSize(), 0u);
  EXPECT_EQ(pr.GetFrameSize(), 8u + 16u + 1280u);
  // Bytes past the 64 scrambled ones travel plain.
  std::vector<uint8_t> prf = EncodeAll(pr);
  // The 64 scrambled bytes are the 16 bytes of fixed fields and the first 48 of the piece, so the
  // frame from offset 72 on must equal the piece from byte 48 on.
  EXPECT_TRUE(std::equal(prf.begin() + 8 + 64, prf.end(), PieceBytes().begin() + 48));
  // Version 2 Ping with both low salt bits: three padding bytes.
  MessagePing ping;
  ping.SetSaltIndex(0x07, 2);
  ping.set_version(2);
  EXPECT_EQ(ping.PaddingSize(), 3u);
  EXPECT_EQ(ping.GetFrameSize(), 8u + 3u + 8u);
  // Version 2 QuickRequest carries 48 before the key.
  MessageQuickRequest q;
  q.SetSaltIndex(0x10, 4);
  q.set_version(2);
  std::vector<uint8_t> qf = EncodeAll(q);
  EXPECT_EQ(qf[5] ^ q.key(), 48);
  // Empty strings: a 19-byte FileRequest body.
  MessageFileRequest fr;
  EXPECT_EQ(fr.BodySize(), 19u);
  // Scramble length above the body is cut to it, both ways.
  MessagePieceCheck pc;
  pc.set_scramble_length(100);
  std::vector<uint8_t> pcf = EncodeAll(pc);
  // Encoding wrote the cut length back: 100 became the 4 bytes of the body.
  EXPECT_EQ(pc.scramble_length(), 4);
  Message plain(1, 0);
  ASSERT_EQ(plain.DecodeFrame(pcf.data(), pcf.size(), nullptr), 12);
  EXPECT_EQ(plain.scramble_length(), 4);
  // 8 header bytes announcing 100 body bytes with 50 present.
  MessageFileRequest big;
  big.ClientId.assign(81, 'c');
  ASSERT_EQ(big.BodySize(), 100u);
  std::vector<uint8_t> bf = EncodeAll(big);
  // Leaves the 8 header bytes and 50 of the 100 body bytes.
  bf.resize(58);
  const std::vector<uint8_t> before = bf;
  size_t need = 1;
  EXPECT_EQ(plain.DecodeFrame(bf.data(), bf.size(), &need), 0);
  // The header is complete, so this count stays 0 even though 50 body bytes are lacking.
  EXPECT_EQ(need, 0u);
  EXPECT_EQ(bf, before);
  EXPECT_EQ(plain.DecodeFrame(bf.data(), 5, &need), 0);
  EXPECT_EQ(need, 3u);
  // PieceResponse bodies: under 16 fail, exactly 16 give an empty piece.
  uint8_t body[16] = {};
  MessagePieceResponse d;
  EXPECT_FALSE(d.Decode(body, 15));
  EXPECT_TRUE(d.Decode(body, 16));
  EXPECT_EQ(d.PieceLength, 0);
  EXPECT_FALSE(d.Decode(nullptr, 16));
  // Every short body fails to decode for every type.
  for (uint8_t type : kTypes) {
    std::unique_ptr<Message> m = Make(type);
    std::vector<uint8_t> full = EncodeAll(*m);
    Message p2(1, 0);
    ASSERT_GT(p2.DecodeFrame(full.data(), full.size(), nullptr), 0);
    // Any PieceResponse body of 16 bytes or more is valid with a shorter piece, so a cut body need
    // not fail.
    if (type == kPieceResponse) continue;
    for (size_t n = 0; n < p2.body_length(); ++n) {
      EXPECT_FALSE(Make(type)->Decode(p2.body(), n)) << int(type) << " " << n;
    }
  }
  // Bodies over 65535 bytes and short buffers are refused.
  MessageFileRequest huge;
  // 65516 characters, one more in FileIndex and 19 fixed bytes make 65536, one above the limit.
  // The buffer is sized to fit, so the refusal comes from the body length.
  huge.ClientId.assign(65535 - 19, 'x');
  huge.FileIndex = "y";
  std::vector<uint8_t> hb(huge.GetFrameSize());
  EXPECT_FALSE(huge.Encode(hb.data(), hb.size()));
  MessagePing small;
  std::vector<uint8_t> sb(small.GetFrameSize() - 1);
  EXPECT_FALSE(small.Encode(sb.data(), sb.size()));
}

// Zero bytes go in, so the buffer ends up holding the mask itself. Up to the last multiple of 4
// the mask is taken byte by byte, starting over after 8. The tail restarts at bit 0 and moves one
// bit per byte: for size 10, byte 8 is 0x11, byte 9 is 0x08 (w >> 1). For size 13, byte 12 is
// 0x11, where whole-byte steps would give 0x55.
TEST(FcpMessage, MaskTailShiftsBitsNotBytes) {
  const uint64_t w = 0x8877665544332211ull;
  for (size_t e : {8u, 9u, 10u, 11u, 12u, 13u}) {
    std::vector<uint8_t> b(e, 0);
    ApplyMask(b.data(), e, w);
    const size_t t = e - e % 4;
    for (size_t j = 0; j < e; ++j) {
      const uint8_t want = j < t ? static_cast<uint8_t>(w >> (8 * (j % 8)))
                                 : static_cast<uint8_t>(w >> (j - t));
      EXPECT_EQ(b[j], want) << e << " " << j;
    }
  }
}

// A new message draws its own salt and index, and those draws must avoid key 0. SetSaltIndex can
// still force it, as the round-trip test does.
TEST(FcpMessage, SaltIndexDrawsNeverGiveKeyZero) {
  for (int i = 0; i < 2000; ++i) {
    MessagePing m;
    EXPECT_NE(m.key(), 0);
  }
}

}  // namespace
}  // namespace fcp
}  // namespace zq
