/*
 * Checks the wire format from the bottom up: checksum, mask and varints first, then addresses and
 * cids, then payloads and whole packets. Fixed byte strings pin the encoding, and round trips show
 * that decoding undoes it. AllPayloads and Blank supply a filled and an empty payload for each
 * type to the round-trip test, which relies on the type number being the index. The remaining
 * tests feed short, oversized or altered input and expect a refusal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/zqp/address.h"
#include "quendix/zqp/cid_allocator.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/wire.h"

namespace {

using namespace zqp;
using namespace zqp::proto;
using Bytes = std::vector<uint8_t>;

// Takes ints so that byte lists can be written without casts; each value is cut to its low 8 bits.
Bytes Hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(ZqpWire, ChecksumGoldens) {
  struct Case { const char* name; Bytes in; uint8_t want; };
  const Case cases[] = {
      {"empty", {}, 0},
      {"01 02 03", Hex({1, 2, 3}), 6},
      {"FF FF FF FF", Hex({0xff, 0xff, 0xff, 0xff}), 0xfd},
      {"one byte", Hex({0x7f}), 0x7f},
      {"two bytes little-endian", Hex({0x01, 0x02}), 0x03},
      {"five bytes", Hex({1, 0, 0, 0, 5}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Checksum(c.in.data(), c.in.size()), c.want);
  }
}

TEST(ZqpWire, MaskIsItsOwnInverse) {
  // Lengths 0 to 11 cover each remainder a word size of 2, 4 or 8 can leave at the end of the
  // buffer.
  for (size_t n = 0; n < 12; ++n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37);
    Bytes orig = b;
    Mask(0x42, b.data(), n);
    // With n = 0 there is no byte that could change, so the buffers would compare equal.
    if (n > 0) {
      EXPECT_NE(b, orig) << n;
    }
    Mask(0x42, b.data(), n);
    EXPECT_EQ(b, orig) << n;
  }
}

TEST(ZqpWire, VarintGoldens) {
  struct Case { uint64_t v; Bytes want; };
  // The values sit on both sides of each length step. The top two bits of the first byte select 1,
  // 2, 4 or 8 bytes and the rest hold the value big-endian: 64 no longer fits in six bits and
  // becomes 0x40 0x40.
  const Case cases[] = {
      {63, Hex({0x3f})},
      {64, Hex({0x40, 0x40})},
      {16383, Hex({0x7f, 0xff})},
      {16384, Hex({0x80, 0x00, 0x40, 0x00})},
      {0x3fffffff, Hex({0xbf, 0xff, 0xff, 0xff})},
      {0x40000000, Hex({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
      {kMaxVarint, Hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    uint8_t buf[8];
    Writer w{buf, sizeof(buf)};
    ASSERT_TRUE(WriteVarint(&w, c.v));
    EXPECT_EQ(Bytes(buf, w.p), c.want);
    Reader r{c.want.data(), c.want.size()};
    uint64_t got = 0;
    ASSERT_TRUE(ReadVarint(&r, &got));
    EXPECT_EQ(got, c.v);
    // The reader must consume exactly the encoded bytes, since the next field starts where this
    // one ends.
    EXPECT_EQ(r.left, 0u);
    // One byte less than the first byte announces; for the one-byte value 63 this is an empty
    // reader.
    Reader shortr{c.want.data(), c.want.size() - 1};
    EXPECT_FALSE(ReadVarint(&shortr, &got));
  }
  uint8_t buf[8];
  Writer w{buf, sizeof(buf)};
  EXPECT_FALSE(WriteVarint(&w, kMaxVarint + 1));
  // 64 needs two bytes and the writer has room for one.
  Writer tight{buf, 1};
  EXPECT_FALSE(WriteVarint(&tight, 64));
  Bytes big = Hex({0xc0, 0, 0, 1, 0, 0, 0, 0});  // 2^32
  Reader r{big.data(), big.size()};
  uint32_t v32 = 0;
  // The varint itself is well formed; it is refused because 2^32 does not fit the 32-bit result,
  // rather than being cut to 0.
  EXPECT_FALSE(ReadVarint32(&r, &v32));
  Bytes v17 = Hex({0x80, 0x01, 0x00, 0x00});  // 65536
  Reader r16{v17.data(), v17.size()};
  uint16_t v16 = 0;
  EXPECT_FALSE(ReadVarint16(&r16, &v16));
}

TEST(ZqpWire, PrimitivesFailOnShortInputAndNull) {
  Bytes b = Hex({0, 5, 'a', 'b'});
  Reader r{b.data(), b.size()};
  std::string s;
  EXPECT_FALSE(ReadStr(&r, &s));  // announces 5, holds 2
  // The pointer is null although 10 bytes are claimed, so the length alone must not decide whether
  // to read.
  Reader null_reader{nullptr, 10};
  uint8_t u8;
  EXPECT_FALSE(ReadU8(&null_reader, &u8));
  Bytes kind2 = Hex({2, 0, 80, 1, 2, 3, 4});
  Reader ra{kind2.data(), kind2.size()};
  Address a;
  EXPECT_FALSE(ReadAddress(&ra, &a));
  uint8_t out[32];
  Writer w{out, sizeof(out)};
  // A default Address has no family, so there is no kind to write for it.
  EXPECT_FALSE(WriteAddress(&w, Address()));
  Writer w0{out, 0};
  // Writing nothing succeeds even with a null source and no room, so empty fields need no special
  // case in callers.
  EXPECT_TRUE(WriteBytes(&w0, nullptr, 0));
}

TEST(ZqpAddress, TextTable) {
  // back is the text expected from ToText, which is empty for an address that did not parse.
  struct Case { const char* text; bool valid; const char* back; uint16_t port; };
  const Case cases[] = {
      {"[::]:0", true, "[::]:0", 0},
      {"0.0.0.0:0", true, "0.0.0.0:0", 0},
      {"::1:80", false, "", 0},
      {"[1.2.3.4]:80", false, "", 0},
      {"1.2.3.4:70000", true, "1.2.3.4:4464", 4464},
      {"[2001:db8::1]:443", true, "[2001:db8::1]:443", 443},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4:8x", false, "", 0},
      {"1.2.3:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Address a = Address::FromText(c.text);
    EXPECT_EQ(a.IsValid(), c.valid);
    EXPECT_EQ(a.ToText(), c.back);
    if (c.valid) {
      EXPECT_EQ(a.port, c.port);
    }
  }
}

TEST(ZqpAddress, PrivateMappedAndOrder) {
  struct Case { const char* ip; bool priv; };
  const Case cases[] = {{"10.1.2.3", true},       {"172.16.0.1", true},  {"172.31.255.1", true},
                        {"172.32.0.1", false},    {"192.168.1.1", true}, {"169.254.3.3", true},
                        {"192.0.2.1", false},     {"fd00::1", true},     {"fe80::1", true},
                        {"fec0::1", false},       {"2001:db8::1", false}};
  for (const Case& c : cases) EXPECT_EQ(Ip::FromText(c.ip).IsPrivate(), c.priv) << c.ip;
  Ip v4 = Ip::FromText("1.2.3.4");
  EXPECT_EQ(v4.ToV6().ToText(), "::ffff:1.2.3.4");
  EXPECT_EQ(v4.ToV6().FromV6Mapped(), v4);
  EXPECT_NE(Ip(), Ip());  // family none is never equal
  // IPv4 sorts before IPv6 whatever the bytes are, and equal addresses sort by port. The Redirect
  // text below depends on this order.
  EXPECT_TRUE(Ip::FromText("1.2.3.4") < Ip::FromText("::1"));
  EXPECT_TRUE(Address(v4, 1) < Address(v4, 2));
}

TEST(ZqpCid, AllocatorWrapsAndReusesOldestFirst) {
  CidAllocator wrap(65535);
  EXPECT_EQ(wrap.Alloc(), 1);  // next wraps to 0, which is skipped
  CidAllocator a(5);
  // The first id is the one after the start value.
  EXPECT_EQ(a.Alloc(), 6);
  // Starts at 1 for the 6 already handed out. The loop ends when Alloc returns 0, which means that
  // no id is left; of the 65536 values, 0 and the start 5 are never given.
  int fresh = 1;
  while (a.Alloc() != 0) ++fresh;
  EXPECT_EQ(fresh, 65534);  // every id but 0 and the start
  // Freed in the order 100, 7 so that reuse by age can be told from reuse of the smallest id.
  a.Free(100);
  a.Free(7);
  EXPECT_EQ(a.Alloc(), 100);
  EXPECT_EQ(a.Alloc(), 7);
  EXPECT_EQ(a.Alloc(), 0);
  CidAllocator r1, r2, r3;
  // Two equal starts are tolerated as chance; the test fails only when all three agree.
  EXPECT_FALSE(r1.start() == r2.start() && r2.start() == r3.start()) << "random starts";
}

// Every payload type: encode in a packet, decode back, compare describe
// texts.
std::vector<std::function<std::unique_ptr<PayloadBase>()>> AllPayloads() {
  // The order must follow the payload type numbers, because the round-trip test uses the index as
  // the type and as the index into its expected texts.
  return {
      [] {
        auto p = std::make_unique<PayloadIHello>();
        p->io_mode = 2; p->src_nat = 4; p->dst_nat = 5; p->src_pid = "alpha";
        // The explicit length keeps the bytes after the NUL in the string. The expected text shows
        // only "hi", so Describe stops at the NUL.
        p->dst_pid = "beta"; p->msg = std::string("hi\0there", 8);
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        auto p = std::make_unique<PayloadRHello>();
        p->src_nat = 3; p->src_pid = "beta"; p->dst_pid = "alpha";
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        auto p = std::make_unique<PayloadFIHello>();
        p->cid = 77; p->caddr = Address::FromText("198.51.100.7:4000");
        p->hello.src_pid = "alpha"; p->hello.dst_pid = "beta";
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] { return std::unique_ptr<PayloadBase>(new PayloadEHello()); },
      [] {
        auto p = std::make_unique<PayloadRedirect>();
        p->redirect_type = 1; p->nat = 2; p->pid = "gamma";
        // Inserted with IPv6 first, while the expected text lists IPv4 first: the container sorts.
        p->addresses.insert(Address::FromText("[2001:db8::2]:9"));
        p->addresses.insert(Address::FromText("203.0.113.1:80"));
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] { return std::unique_ptr<PayloadBase>(new PayloadPing(9)); },
      [] { return std::unique_ptr<PayloadBase>(new PayloadPong(9)); },
      [] {
        auto p = std::make_unique<PayloadData>();
        // 0x35 is 0011 0101 in binary: the low two bits give frag 1 and the bits from the fourth
        // up give rtx 3.
        p->flags = 0x35; p->seq = 123456; p->data = std::string(1000, 'x');
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        // Static because the payload only points at the bytes and is used after this lambda has
        // returned.
        static uint8_t bytes[5] = {1, 2, 3, 4, 5};
        auto p = std::make_unique<PayloadRaw>();
        p->length = 5; p->data = bytes;
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        auto p = std::make_unique<PayloadDataAck>();
        p->delay = 1234; p->latest = 20; p->flags = 0x24; p->flow_ctr = 512; p->cum = 10;
        // Gives the ranges 12-14 and 20-20, both above cum 10.
        p->ranges = PayloadDataAck::BuildRanges({12, 13, 14, 20});
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] { return std::unique_ptr<PayloadBase>(new PayloadClose()); },
      [] { return std::unique_ptr<PayloadBase>(new PayloadCloseAck()); },
      [] { return std::unique_ptr<PayloadBase>(new PayloadReset(5)); },
      [] {
        auto p = std::make_unique<PayloadNatRequest>();
        p->id = 200; p->req_type = 1; p->action = 17;
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        auto p = std::make_unique<PayloadNatResponse>();
        p->id = 200; p->rsp_type = 17; p->external = Address::FromText("203.0.113.5:3000");
        p->change = Address::FromText("192.0.2.2:6897");
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] {
        auto p = std::make_unique<PayloadUpdateAddr>();
        p->id = 1; p->nat = 4; p->update_type = 2;
        // The same address twice on purpose: the expected text shows both, so this list keeps
        // duplicates where Redirect drops them.
        p->addresses = {Address::FromText("1.1.1.1:1"), Address::FromText("1.1.1.1:1")};
        return std::unique_ptr<PayloadBase>(std::move(p));
      },
      [] { return std::unique_ptr<PayloadBase>(new PayloadUpdateAddrAck(3)); },
  };
}

// Makes an empty payload to decode into. Only kRaw uses raw_buf, which the payload writes to
// without owning it, so the buffer must outlive the result.
std::unique_ptr<PayloadBase> Blank(uint8_t type, uint8_t* raw_buf, size_t raw_cap) {
  switch (type) {
    case kIHello: return std::make_unique<PayloadIHello>();
    case kRHello: return std::make_unique<PayloadRHello>();
    case kFIHello: return std::make_unique<PayloadFIHello>();
    case kEHello: return std::make_unique<PayloadEHello>();
    case kRedirect: return std::make_unique<PayloadRedirect>();
    case kPing: return std::make_unique<PayloadPing>();
    case kPong: return std::make_unique<PayloadPong>();
    case kData: return std::make_unique<PayloadData>();
    case kRaw: {
      auto p = std::make_unique<PayloadRaw>();
      p->data = raw_buf; p->capacity = raw_cap;
      return p;
    }
    case kDataAck: return std::make_unique<PayloadDataAck>();
    case kClose: return std::make_unique<PayloadClose>();
    case kCloseAck: return std::make_unique<PayloadCloseAck>();
    case kReset: return std::make_unique<PayloadReset>();
    case kNatRequest: return std::make_unique<PayloadNatRequest>();
    case kNatResponse: return std::make_unique<PayloadNatResponse>();
    case kUpdateAddr: return std::make_unique<PayloadUpdateAddr>();
    // Stands for the last type, and also catches a type number without a case of its own.
    default: return std::make_unique<PayloadUpdateAddrAck>();
  }
}

TEST(ZqpPayload, RoundTripAndDescribeForAll17) {
  const char* want_text[] = {
      "IHello[io_mode:2|nat:4->5|pid:alpha->beta|msg:hi]",
      "RHello[beta->alpha|src_nat:3]",
      "FIHello[cid:77|caddr:198.51.100.7:4000|IHello[io_mode:0|nat:0->0|pid:alpha->beta|msg:]]",
      "EHello",
      "Redirect[type:replace|pid:gamma|nat:2|203.0.113.1:80|[2001:db8::2]:9]",
      "Ping[9]",
      "Pong[9]",
      "Data[seq:123456|frag:1|rtx:3|res1:1|len:1000]",
      "Raw[len:5]",
      "Ack[delay:1234|flow_ctr:512|latest:20|latest_rtx:2|latest_res1:1|cum:10|sel:[12-14][20-20]]",
      "Close",
      "CloseAck",
      "Reset[reason:no matching connection for dst connection ID]",
      "NatReq[id:200|type:origin|action:both]",
      "NatRsp[id:200|type:origin|external:203.0.113.5:3000|change:192.0.2.2:6897]",
      "UpdateAddress[type:port-prediction|id:1|nat:4|1.1.1.1:1|1.1.1.1:1]",
      "UpdateAddrAck[id:3]",
  };
  auto makers = AllPayloads();
  // A new payload type makes this fail until AllPayloads has an entry for it; want_text needs one
  // at the same index.
  ASSERT_EQ(makers.size(), size_t{kPayloadTypeCount});
  for (size_t t = 0; t < makers.size(); ++t) {
    SCOPED_TRACE(t);
    std::unique_ptr<PayloadBase> p = makers[t]();
    ASSERT_EQ(p->type(), t);
    EXPECT_EQ(p->Describe(), want_text[t]);
    uint8_t buf[1352];
    // Filled with a nonzero pattern, so that a byte the encoder fails to write does not pass as a
    // zero.
    std::memset(buf, 0xEE, sizeof(buf));
    Header h;
    h.sid = 0x1234;
    h.did = 0xBEEF;
    size_t size = 0;
    // Asks for 3 bytes of padding; the check on d.pad below shows when the encoder grants them.
    ASSERT_TRUE(EncodePacket(&h, buf, sizeof(buf), p.get(), 3, &size));
    Header d;
    ASSERT_TRUE(DecodePacket(&d, buf, size));
    EXPECT_EQ(d.sid, 0x1234);
    EXPECT_EQ(d.did, 0xBEEF);
    EXPECT_EQ(d.type(), t);
    uint8_t raw[64];
    std::unique_ptr<PayloadBase> back = Blank(static_cast<uint8_t>(t), raw, sizeof(raw));
    ASSERT_EQ(back->Decode(d.payload, d.length()), 0);
    // Equality is judged by the text, so a field that Describe leaves out is not compared here.
    EXPECT_EQ(back->Describe(), p->Describe());
    // Padding only where everything is protected.
    bool whole = p->protected_len() == d.length();
    EXPECT_EQ(d.pad, whole ? 3 : 0);
  }
}

TEST(ZqpPayload, DataProtectsFieldsPlusOneByteAndSkipsPadding) {
  PayloadData data;
  data.seq = 1;
  data.data.assign(1000, 'z');
  uint8_t buf[1352];
  Header h;
  size_t size = 0;
  ASSERT_TRUE(EncodePacket(&h, buf, sizeof(buf), &data, 2, &size));
  // Flags and seq take one byte each and the length 1000 takes two, which makes 4 bytes of fields,
  // plus the first data byte. The whole payload is 4 + 1000 bytes behind the 8-byte header, and
  // sec is 8 + 5 = 13. The requested padding of 2 adds nothing to the size.
  EXPECT_EQ(data.protected_len(), 5u);
  EXPECT_EQ(size, 8u + 1004u);
  EXPECT_EQ(h.sec, 13);
  // A flip in the user data beyond sec goes unnoticed; one in sec does not.
  Bytes copy(buf, buf + size);
  copy[500] ^= 1;
  Header d;
  EXPECT_TRUE(DecodePacket(&d, copy.data(), copy.size()));
  // All three indexes are below sec = 13: two in the header and one in the payload. Each flip
  // starts from a fresh copy so that they cannot cancel out.
  for (size_t i : {2u, 5u, 9u}) {
    Bytes c2(buf, buf + size);
    c2[i] ^= 0x10;
    EXPECT_FALSE(DecodePacket(&d, c2.data(), c2.size())) << i;
  }
}

TEST(ZqpPayload, DecodeEdgeCases) {
  auto decodes = [](PayloadBase& p, Bytes b) { return p.Decode(b.data(), b.size()) == 0; };
  PayloadPing ping;
  EXPECT_FALSE(decodes(ping, Hex({1, 2})));
  PayloadEHello eh;
  EXPECT_TRUE(decodes(eh, Hex({1, 2, 3})));
  PayloadRedirect r0;
  EXPECT_TRUE(decodes(r0, Hex({0, 0, 0, 0, 9, 9, 9})));  // type 0: trailing bytes ignored
  PayloadRedirect r1;
  EXPECT_FALSE(decodes(r1, Hex({1, 0, 0, 0, 0, 1, 'p', 9})));  // type 1: exact length
  PayloadRedirect dup;
  ASSERT_TRUE(decodes(dup, Hex({0, 0, 0, 2, 1, 0, 80, 1, 2, 3, 4, 1, 0, 80, 1, 2, 3, 4})));
  EXPECT_EQ(dup.addresses.size(), 1u);
  EXPECT_EQ(dup.Describe(), "Redirect[type:update|pid:|nat:0|1.2.3.4:80]");
  PayloadNatResponse other;  // not type 17: stops after the external address
  EXPECT_TRUE(decodes(other, Hex({1, 18, 1, 0, 80, 1, 2, 3, 4, 7, 7})));
  PayloadNatResponse origin;
  // Type 17 carries a second address after the external one; these bytes end before it.
  EXPECT_FALSE(decodes(origin, Hex({1, 17, 1, 0, 80, 1, 2, 3, 4})));
  PayloadRaw raw0;
  uint8_t out[8];
  // Without a data pointer there is nothing to encode, which is reported as -1.
  EXPECT_EQ(raw0.Encode(out, sizeof(out)), -1);
  PayloadRaw too_big;
  // Raw decoding copies into the caller's buffer, so an announced length of 3 must be refused when
  // the capacity is 2, even though all 3 bytes arrived.
  uint8_t small[2];
  too_big.data = small;
  too_big.capacity = sizeof(small);
  EXPECT_FALSE(decodes(too_big, Hex({0, 3, 1, 2, 3})));
}

TEST(ZqpPayload, DataLengthIsBoundedBeforeAllocation) {
  struct Case { const char* name; Bytes in; bool ok; };
  // The bytes are flags, seq, length and data. The length must match the bytes left exactly, so
  // both a missing and a surplus byte are refused.
  const Case cases[] = {
      {"length beyond bytes left", Hex({0, 1, 5, 'a', 'b'}), false},
      {"8-byte varint asking 2^62 - 1", Hex({0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       false},
      {"4-byte varint asking 2^30 - 1", Hex({0, 1, 0xbf, 0xff, 0xff, 0xff}), false},
      {"seq above 2^32 - 1", Hex({0, 0xc0, 0, 0, 1, 0, 0, 0, 0, 0}), false},
      {"exact", Hex({0, 1, 2, 'a', 'b'}), true},
      {"a byte left over", Hex({0, 1, 1, 'a', 'b'}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadData d;
    EXPECT_EQ(d.Decode(c.in.data(), c.in.size()) == 0, c.ok);
    // Holds for refused input too: the announced length must not be reserved before it is compared
    // with the bytes present. The extra 16 allow for the capacity a std::string has without
    // allocating.
    EXPECT_LE(d.data.capacity(), c.in.size() + 16);
  }
}

TEST(ZqpPayload, DataAckRangesBothWays) {
  EXPECT_EQ(PayloadDataAck::BuildRanges({12, 13, 14, 20}),
            (std::vector<AckRange>{{12, 3}, {20, 1}}));
  // Input order does not matter: 12 and 13 still join into one range, and the ranges come out
  // ascending.
  EXPECT_EQ(PayloadDataAck::BuildRanges({20, 12, 13}), (std::vector<AckRange>{{12, 2}, {20, 1}}));
  struct Case { const char* name; Bytes in; bool ok; std::vector<AckRange> want; };
  // delay, latest, flags, flow_ctr, cum, count, then (start, count) pairs.
  const Case cases[] = {
      {"cum 10 start 2 count 3", Hex({0, 0, 0, 0, 10, 1, 2, 3}), true, {{12, 3}}},
      {"start 0 refused", Hex({0, 0, 0, 0, 10, 1, 0, 3}), false, {}},
      {"count 0 refused", Hex({0, 0, 0, 0, 10, 1, 2, 0}), false, {}},
      {"range past 2^32 - 1",
       Hex({0, 0, 0, 0, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf0, 1, 1, 0x20}), false, {}},
      {"range ending at 2^32 - 1",
       Hex({0, 0, 0, 0, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf0, 1, 1, 0x0f}), true,
       {{0xfffffff1u, 15}}},
      {"range count beyond bytes", Hex({0, 0, 0, 0, 10, 0x7f, 0xff, 2, 3}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadDataAck a;
    EXPECT_EQ(a.Decode(c.in.data(), c.in.size()) == 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.ranges, c.want);
    }
  }
}

TEST(ZqpPayload, HugeAckClaimsCostConstantTime) {
  // Twenty-odd bytes naming 65535 x 2^32 seqs must not be expanded.
  Bytes in = Hex({0, 0, 0, 0, 0, 0x7f, 0xff});
  for (int i = 0; i < 4; ++i) {
    for (int b : {0x01, 0xbf, 0xff, 0xff, 0xff}) in.push_back(static_cast<uint8_t>(b));
  }
  auto t0 = std::chrono::steady_clock::now();
  PayloadDataAck a;
  EXPECT_NE(a.Decode(in.data(), in.size()), 0);
  // Decode may give up at the count or when the bytes run out, so up to four ranges may have been
  // stored.
  EXPECT_TRUE(a.ranges.size() <= 4);
  // Two honest ranges of 2^30 seqs each stay two entries.
  Bytes two = Hex({0, 0, 0, 0, 0, 2, 1, 0xbf, 0xff, 0xff, 0xff, 0xc0, 0, 0, 0, 0x40, 0, 0, 0,
                   0xbf, 0xff, 0xff, 0xff});
  PayloadDataAck b;
  ASSERT_EQ(b.Decode(two.data(), two.size()), 0);
  EXPECT_EQ(b.ranges.size(), 2u);
  // The count is computed from the ranges: 2 * (2^30 - 1) = 2147483646 seqs, held in two entries.
  EXPECT_EQ(b.SeqCount(), 2ull * 0x3fffffff);
  // The limit covers both decodes; building an entry for each seq would mean over two billion of
  // them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(ZqpPacket, RefusedDatagrams) {
  PayloadPing ping(1);
  uint8_t buf[64];
  Header h;
  h.sid = 1;
  size_t size = 0;
  ASSERT_TRUE(EncodePacket(&h, buf, sizeof(buf), &ping, 0, &size));
  Bytes good(buf, buf + size);
  // The datagrams are built by functions that run in the loop, so each starts from the unchanged
  // good packet.
  struct Case { const char* name; std::function<Bytes()> make; };
  const Case cases[] = {
      {"7 bytes", [&] { return Bytes(good.begin(), good.begin() + 7); }},
      {"sec beyond length", [&] {
         Bytes b = good;
         // The first byte seeds the mask and byte 1 holds sec. Xoring the second mask byte with
         // 0xff therefore stores a sec that unmasks to 255, far beyond this datagram of 9 bytes.
         b[1] = static_cast<uint8_t>(MaskWord(b[0]) >> 8) ^ 0xff;  // unmasked sec 255
         return b;
       }},
      {"sum flipped", [&] { Bytes b = good; b[0] ^= 1; return b; }},
      {"declared length beyond the datagram", [&] {
         PayloadData d;
         d.data = "abcdef";
         uint8_t big[64];
         Header hh;
         size_t n = 0;
         EncodePacket(&hh, big, sizeof(big), &d, 0, &n);
         // Of the six data bytes only the first is protected. Cutting three leaves all the bytes
         // under the checksum in place, so the refusal has to come from the length check.
         return Bytes(big, big + n - 3);  // bytes beyond sec cut off
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.make();
    // A heap copy of exactly the received size: ASan catches any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    // b.size() is 7 in the first case, less than a header, so the decoder must check the size
    // before reading fields.
    std::memcpy(exact.get(), b.data(), b.size());
    Header d;
    EXPECT_FALSE(DecodePacket(&d, exact.get(), b.size()));
  }
}

TEST(ZqpPacket, PadIsCappedByRoom) {
  PayloadPing ping(1);
  uint8_t buf[10];
  Header h;
  size_t size = 0;
  // Header and ping take 8 + 1 = 9 of the 10 bytes, so only 1 of the 3 requested padding bytes
  // fits.
  ASSERT_TRUE(EncodePacket(&h, buf, sizeof(buf), &ping, 3, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(h.pad, 1);
  uint8_t tiny[7];
  EXPECT_FALSE(EncodePacket(&h, tiny, sizeof(tiny), &ping, 0, &size));
}

}  // namespace
