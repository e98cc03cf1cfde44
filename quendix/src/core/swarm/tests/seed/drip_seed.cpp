// drip_seed: a scripted fcp seed for the swarm tests. It serves one file's
// chunks as RaptorQ symbols over TCP, and with --zqp also over zqp sessions
// (reliable mode, one fcp frame per message), on the project's fcp codec,
// zqp transport and loop.
// Run with --help for the command line.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/net/tcp_client.h"
#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"

namespace {

// Goes to stdout for --help, and to stderr when --file, --piece-size or --ppc is not given.
const char kHelp[] =
    "usage: drip_seed --file PATH --piece-size T --ppc K [options]\n"
    "Serves PATH as RaptorQ symbols: chunk c is bytes [c*K*T, (c+1)*K*T) (the last\n"
    "chunk zero-padded for encoding); its hash is XXH32 of the unpadded bytes.\n"
    "Prints \"ZQP <n>\" (with --zqp) and then \"PORT <n>\" on stdout once listening,\n"
    "then one line per event:\n"
    "  EVENT accept | EVENT file-request | EVENT quick-request <c> <n> <p>\n"
    "  EVENT zqp-accept | EVENT zqp-hello (a message that came with the session's\n"
    "  hello, before the event of that message)\n"
    "  EVENT piece-request <c> <n> <p> | EVENT piece-check <c> | EVENT ping\n"
    "  EVENT close <code> | EVENT disconnect\n"
    "options:\n"
    "  --bind IP            listen address (default 127.0.0.1; IPv6 allowed)\n"
    "  --port N             listen port (default 0: any)\n"
    "  --cppc N             CPPC in the FileResponse (default 0)\n"
    "  --zqp 0|1            also accept zqp sessions on the bind address (default 0)\n"
    "  --zqp-port N         their UDP port (default 0: any)\n"
    "  --zqp-id ID          the zqp peer id dialers name (default seed-<index>)\n"
    "  --seed-index I       this seed's place in the swarm (default 0)\n"
    "  --seed-count N       seeds in the swarm (default 1). Symbol ids of a chunk are\n"
    "                       0..K-1 then K'..; this seed sends positions I, I+N, I+2N,\n"
    "                       so no two seeds send the same symbol\n"
    "  --behaviour B        normal (default)\n"
    "                       bad-file-size | bad-piece-size | bad-ppc | bad-cppc:\n"
    "                         that FileResponse field off by one\n"
    "                       piece-miss: answer piece requests with PieceMiss\n"
    "                       close:N: answer the first piece request with Close(N)\n"
    "                       close-hello:N: answer the FileRequest with Close(N)\n"
    "                       bad-piece-hash: first piece with a wrong PieceHash\n"
    "                       bad-chunk-hash: every piece of chunk 0 with a wrong ChunkHash\n"
    "                       wrong-data: consistent but wrong symbols (hashes of the\n"
    "                         altered data), chunk hash of the real chunk\n"
    "                       silence: answer nothing (a Close is still logged)\n"
    "                       hang: accept, never read or answer\n"
    "                       wrong-version: answer in the other fcp version\n"
    "                       wrong-type: answer the FileRequest with a PieceRequest frame\n"
    "                       short-body: answer the FileRequest with a 3-byte FileResponse\n"
    "                       stall: answer the FileRequest, never a piece request\n"
    "                       one-esi: every piece of a chunk carries the same symbol\n"
    "                       mute: answer the FileRequest, then nothing at all\n"
    "                       mute-after:N: answer the first N piece requests (over all\n"
    "                         connections), then no more piece requests\n"
    "                       pong-flood: after the FileResponse, valid Pong frames as\n"
    "                         fast as the connection takes them (TCP only)\n"
    "  --block N            write the output N bytes at a time (1: byte by byte),\n"
    "                       one block per --block-ms (default 1); TCP only\n"
    "  --rate B             pace the output to B bytes per second (10 ms steps;\n"
    "                       zqp: the sender's rate cap)\n"
    "  --prepare 1          solve every chunk's block before listening, so that a\n"
    "                       repair symbol is served as soon as a source symbol\n"
    "  --version V          answer in version V instead of the request's\n"
    "  --exit-after-ms N    stop by itself after N ms (default 300000)\n"
    "  --help               this text\n";

// The defaults double as "not given": ParseArgs rejects an empty file and a zero piece_size or
// ppc, version 0 means the version of the request, and block and rate both 0 mean that TCP output
// is sent at once. Seed holds a reference to this object, so it must outlive the event loop.
struct Options {
  std::string file;
  std::string bind = "127.0.0.1";
  int port = 0;
  uint16_t piece_size = 0;
  uint16_t ppc = 0;
  uint16_t cppc = 0;
  uint32_t seed_index = 0;
  uint32_t seed_count = 1;
  std::string behaviour = "normal";
  int behaviour_arg = 0;
  size_t block = 0;
  uint64_t block_ms = 1;
  uint64_t rate = 0;
  int version = 0;
  uint64_t exit_after_ms = 300000;
  bool zqp = false;
  bool prepare = false;
  int zqp_port = 0;
  std::string zqp_id;
};

// The format attribute makes the compiler check the arguments against fmt.
void Event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each line, because stdout is block-buffered on a pipe and a test reading it would
// otherwise not see the event when it happens.
void Event(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

// The chunks of the file and their symbols, one encoder per chunk on demand.
class Chunks {
 public:
  Chunks(std::vector<uint8_t> data, uint16_t piece_size, uint16_t ppc, bool wrong_data)
      : data_(std::move(data)), t_(piece_size), k_(ppc), wrong_data_(wrong_data) {}
  // The map owns the cores, so they are freed here and nowhere else once Core() has stored them.
  ~Chunks() {
    for (auto& e : cores_) zq::raptorq::FreeDecoderCore(e.second);
  }
  uint64_t file_size() const { return data_.size(); }
  size_t chunk_size() const { return static_cast<size_t>(t_) * k_; }
  // Rounds up so that a partial last chunk counts: with T=1000 and K=10 a 25500-byte file gives
  // (25500 + 9999) / 10000 = 3.
  uint32_t count() const {
    return static_cast<uint32_t>((data_.size() + chunk_size() - 1) / chunk_size());
  }
  // c must be below count(); past it the unsigned data_.size() - off would wrap. The hash is taken
  // from the file's bytes even when wrong_data_ is set.
  uint32_t ChunkHash(uint32_t c) const {
    size_t off = c * chunk_size();
    size_t len = std::min(chunk_size(), data_.size() - off);
    return XXH32(data_.data() + off, len, 0);
  }
  // The internal symbol id of position j of the chunk's id sequence.
  uint32_t IdAt(uint32_t j) const {
    // The ids from K to K'-1 are skipped, as RaptorQ uses them for padding symbols. With K=100 and
    // K'=101, position 99 is id 99 and position 100 is id 101. If no parameters are found, the ids
    // simply run on from K.
    const zq::raptorq::BlockParams* bp = zq::raptorq::FindBlockParams(k_);
    uint32_t kp = bp ? static_cast<uint32_t>(bp->k_prime) : k_;
    return j < k_ ? j : kp + (j - k_);
  }
  // Fills out with exactly T bytes. Source symbols are copied from the file without solving
  // anything; repair symbols, and every symbol under wrong_data_, come from the chunk's core.
  // Returns false if the block can't be solved or the symbol can't be recovered.
  bool Symbol(uint32_t c, uint32_t id, std::vector<uint8_t>* out) {
    out->assign(t_, 0);
    if (id < k_ && !wrong_data_) {
      size_t off = c * chunk_size() + static_cast<size_t>(id) * t_;
      // What lies past the end of the file stays zero from the assign above. With T=1000, K=10 and
      // 25500 bytes, symbol 5 of chunk 2 starts at 25000 and copies 500 bytes, and symbol 6 is all
      // zeros.
      if (off < data_.size()) memcpy(out->data(), data_.data() + off, std::min<size_t>(t_, data_.size() - off));
      return true;
    }
    zq::raptorq::DecoderCore* core = Core(c);
    return core != nullptr && zq::raptorq::RecoverSymbol(core, id, out->data(), t_) == 0;
  }
  // Fills the cache that Symbol() reads later, and stops at the first chunk that can't be solved.
  bool PrepareAll() {
    for (uint32_t c = 0; c < count(); ++c) {
      if (Core(c) == nullptr) return false;
    }
    return true;
  }

 private:
  // Solves the block from its source symbols; RecoverSymbol then gives any id.
  zq::raptorq::DecoderCore* Core(uint32_t c) {
    // A solved core is kept for the life of the object. A failure is not remembered, so the next
    // call for that chunk tries again.
    auto it = cores_.find(c);
    if (it != cores_.end()) return it->second;
    // Starts as zeros, which is the padding of a short last chunk.
    std::vector<uint8_t> block(chunk_size(), 0);
    size_t off = c * chunk_size();
    memcpy(block.data(), data_.data() + off, std::min(chunk_size(), data_.size() - off));
    if (wrong_data_) {
      // Alters the block before it is solved, so source and repair symbols all agree with the same
      // altered data. A receiver can then decode the chunk without trouble and finds the damage
      // only through the chunk hash.
      for (size_t i = 0; i < block.size(); i += 7) block[i] ^= 0x5a;
    }
    zq::raptorq::DecoderCore* core = zq::raptorq::CreateDecoderCore(k_, block.size());
    if (core == nullptr) return nullptr;
    std::vector<int32_t> ids(k_);
    std::vector<const uint8_t*> syms(k_);
    // The K source symbols are given under ids 0 to K-1, the same numbering that IdAt() uses.
    for (int i = 0; i < k_; ++i) {
      ids[i] = i;
      syms[i] = block.data() + static_cast<size_t>(i) * t_;
    }
    if (zq::raptorq::DecodeSymbols(core, ids.data(), syms.data(), k_) != 0) {
      // The core is not in the map yet, so the destructor would not free it.
      zq::raptorq::FreeDecoderCore(core);
      return nullptr;
    }
    cores_[c] = core;
    return core;
  }

  std::vector<uint8_t> data_;
  uint16_t t_;
  uint16_t k_;
  bool wrong_data_;
  std::map<uint32_t, zq::raptorq::DecoderCore*> cores_;
};

// A frame of any type with a raw body, for malformed answers.
struct RawMessage : zq::fcp::Message {
  // The version given here is only a start value; Conn::Send sets the real one before encoding.
  RawMessage(uint8_t type, std::string body) : Message(1, type), body(std::move(body)) {}
  size_t BodySize() const override { return body.size(); }
  bool EncodeBody(uint8_t* p, size_t room) const override {
    if (room < body.size()) return false;
    memcpy(p, body.data(), body.size());
    return true;
  }
  std::string body;
};

class Seed;

// One client connection: a TCP stream, or a zqp session whose messages each
// hold one whole frame.
class Conn {
 public:
  Conn(Seed* seed, struct event_base* base, int fd, bool ipv4);
  Conn(Seed* seed, struct event_base* base, std::unique_ptr<zqp::Connection> session);
  ~Conn() = default;
  int OnRead(const char* data, size_t size);

 private:
  void Handle(zq::fcp::Message& head);
  void Send(zq::fcp::Message& m, uint8_t version);
  // Keeps the TCP send queue topped up with valid Pong frames for good.
  void FloodPongs(uint8_t version);
  void Write(const uint8_t* p, size_t n);
  void Drain();
  void SendPieces(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t version);
  void Gone();
  void Drop();
  void OnSignal(zqp::Connection::Signal s);
  void ReadMessages(bool at_accept = false);
  void FlushMessages();

  // Not owned; main deletes each Conn before the Seed goes away.
  Seed* seed_;
  // Exactly one of client_ and session_ is set, and the methods test these pointers to tell which
  // transport they serve.
  std::unique_ptr<zq::TcpClient> client_;
  std::unique_ptr<zqp::Connection> session_;
  std::deque<std::string> messages_;  // whole frames the session had no room for
  size_t credit_ = 0;                 // bytes the rate allows now (paced sessions)
  // Set once by Gone(). The object lives on until the reaper runs, so code that may run in between
  // checks this flag first.
  bool gone_ = false;
  // TCP bytes received that don't form a whole frame yet.
  std::vector<uint8_t> in_;
  std::string out_;  // bytes waiting for the block or rate timer
  // Runs Drain(). For TCP it is armed as long as out_ holds bytes; for a session it is used only
  // with --rate.
  zq::EventTimer drip_timer_;
  // Kept per connection, so bad-piece-hash spoils the first piece of each connection.
  bool first_piece_sent_ = false;
  // True until the first quick or piece request of this connection; the close behaviour answers
  // just that one with Close.
  bool first_request_ = true;
};

// The state that all connections share. Conn objects register themselves in dead when they end,
// and the reaper timer, set up in main, deletes them from the loop, so that no Conn is destroyed
// inside one of its own callbacks.
class Seed {
 public:
  Seed(const Options& o, Chunks* chunks) : opt(o), chunks(chunks) {}
  const Options& opt;
  Chunks* chunks;
  // Position of the next symbol of each chunk in this seed's own id sequence.
  std::map<uint32_t, uint32_t> next_position;
  uint64_t piece_requests = 0;  // answered or not, over all connections
  // Owns the connections. A dead one stays in here until the reaper removes it.
  std::set<Conn*> conns;
  // Holds a connection at most once, since Gone() returns early on a second call; a duplicate
  // would be deleted twice.
  std::vector<Conn*> dead;
  zq::EventTimer reaper;
  struct event_base* base = nullptr;
};

Conn::Conn(Seed* seed, struct event_base* base, int fd, bool ipv4)
    : seed_(seed), client_(std::make_unique<zq::TcpClient>(base, ipv4)) {
  client_->on_read_ = [this](const char* d, size_t n) { return OnRead(d, n); };
  client_->on_close_ = [this](int) { Gone(); };
  // Set up before Attach, because Gone() stops this timer if attaching fails.
  drip_timer_.Init(base, [this] { Drain(); });
  // Gone() may run here, before main has put the new object into conns. That works because the
  // reaper fires only from the loop, after the insert.
  if (client_->Attach(fd, "", 0) != 0) Gone();
}

Conn::Conn(Seed* seed, struct event_base* base, std::unique_ptr<zqp::Connection> session)
    : seed_(seed), session_(std::move(session)) {
  drip_timer_.Init(base, [this] { Drain(); });
  session_->SetSignalHandler([this](zqp::Connection::Signal s) { OnSignal(s); });
  // What is readable already came with the session's hello.
  ReadMessages(true);
}

// The single end point for both transports. It logs the disconnect once, stops output and queues
// the object for deletion, but deletes nothing itself, as it may be running deep inside a callback
// of this connection.
void Conn::Gone() {
  if (gone_) return;
  gone_ = true;
  Event("EVENT disconnect");
  drip_timer_.Stop();
  // The session stays until the reaper deletes us: it may be signalling.
  if (session_) session_->SetSignalHandler(nullptr);
  seed_->dead.push_back(this);
  seed_->reaper.Start(0);
}

// Ends the connection from our side. For TCP it only closes the client, as Gone() is tied to
// on_close_; a session has no such callback, so Gone() is called directly.
void Conn::Drop() {
  if (client_) {
    client_->Close(1);
  } else {
    Gone();
  }
}

void Conn::OnSignal(zqp::Connection::Signal s) {
  if (gone_) return;
  switch (s) {
    case zqp::Connection::kReadable:
      ReadMessages();
      return;
    case zqp::Connection::kWritable:
      FlushMessages();
      return;
    case zqp::Connection::kError:
      Gone();
      return;
    default:
      return;
  }
}

void Conn::ReadMessages(bool at_accept) {
  // One largest fcp frame fits; the transport's own limit is larger.
  static std::vector<uint8_t> buf(256 * 1024);
  int n;
  // gone_ is tested again for each message, because answering the previous one may have ended the
  // session through a failed write.
  while (!gone_ && (n = session_->Read(buf.data(), buf.size())) >= 0) {
    // Printed for the first message only, and before Handle() logs the message itself, which is
    // the order the help text promises.
    if (at_accept) Event("EVENT zqp-hello");
    at_accept = false;
    zq::fcp::Message head(1, 0);
    size_t need = 0;
    const int64_t r = head.DecodeFrame(buf.data(), static_cast<size_t>(n), &need);
    // The message must be exactly one frame. An undecodable or incomplete frame, or bytes left
    // over behind it, ends the session.
    if (r <= 0 || static_cast<size_t>(r) != static_cast<size_t>(n)) {
      Event("EVENT bad-message %d", n);
      Gone();
      return;
    }
    Handle(head);
  }
  // After -522 the session stays open and waits for the next Readable signal; any other negative
  // result ends it.
  if (!gone_ && n != -522) Gone();
}

// Sends queued frames in order until the queue is empty, the credit runs out or the session is
// full. It is reached from Write(), from the rate timer and from the Writable signal, so it must
// cope with an empty queue.
void Conn::FlushMessages() {
  const bool paced = seed_->opt.rate != 0;
  while (!gone_ && !messages_.empty()) {
    const std::string& m = messages_.front();
    // A frame is never split, so it waits until the credit covers it whole. At --rate 50000 each
    // tick adds 500 bytes: a 1200-byte frame goes out on the third tick, with 1500 saved up, and
    // leaves 300.
    if (paced && credit_ < m.size()) return;  // the rate timer adds more
    const int r = session_->Write(m.data(), m.size());
    if (r == -523) return;  // Writable comes once there is room
    if (r < 0) {
      Event("EVENT write-failed %d", r);
      Gone();
      return;
    }
    // Must come before the pop, since m refers to the front element.
    if (paced) credit_ -= m.size();
    messages_.pop_front();
  }
}

int Conn::OnRead(const char* data, size_t size) {
  // TCP may deliver part of a frame or several at once, so the bytes are collected here and cut
  // into frames below.
  in_.insert(in_.end(), data, data + size);
  size_t used = 0;
  while (used < in_.size()) {
    zq::fcp::Message head(1, 0);
    size_t need = 0;
    int64_t r = head.DecodeFrame(in_.data() + used, in_.size() - used, &need);
    // The frame is incomplete; its bytes stay in in_ until more arrive.
    if (r == 0) break;
    // After a decoding error there is no known start for the next frame, so the connection can't
    // go on.
    if (r < 0) {
      Event("EVENT bad-version %d", head.version());
      Drop();
      return -1;
    }
    Handle(head);
    used += static_cast<size_t>(r);
  }
  // The handled bytes are removed once, after the loop, so that the offsets into in_ hold while
  // frames are being handled.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
  return 0;
}

// Answers one decoded frame according to the chosen behaviour. The body is decoded again for its
// type, and one that fails is dropped with no event and no answer.
void Conn::Handle(zq::fcp::Message& head) {
  const Options& o = seed_->opt;
  uint8_t v = o.version ? static_cast<uint8_t>(o.version) : head.version();
  // Applied after --version, so it flips whichever version was chosen: 1 becomes 2 and anything
  // else becomes 1.
  if (o.behaviour == "wrong-version") v = v == 1 ? 2 : 1;
  Chunks* ch = seed_->chunks;
  if (gone_) return;
  // These two checks come before the switch, so the requests they swallow print no event either.
  // Close is let through because it is only logged.
  if (o.behaviour == "silence" && head.type() != zq::fcp::kClose) return;
  if (o.behaviour == "mute" && head.type() != zq::fcp::kFileRequest && head.type() != zq::fcp::kClose) return;
  switch (head.type()) {
    case zq::fcp::kFileRequest: {
      zq::fcp::MessageFileRequest req;
      if (!req.Decode(head.body(), head.body_length())) return;
      Event("EVENT file-request");
      // This case and the two after it replace the FileResponse, so each one returns.
      if (o.behaviour == "close-hello") {
        zq::fcp::MessageClose c;
        c.ErrorCode = static_cast<uint8_t>(o.behaviour_arg);
        Send(c, v);
        return;
      }
      if (o.behaviour == "short-body") {
        // The frame itself is well formed; only the body is too short for its type, which takes
        // the client past framing and into body decoding.
        RawMessage m(zq::fcp::kFileResponse, "abc");
        Send(m, v);
        return;
      }
      if (o.behaviour == "wrong-type") {
        zq::fcp::MessagePieceRequest pr;
        Send(pr, v);
        return;
      }
      zq::fcp::MessageFileResponse resp;
      resp.ResponseId = "seed" + std::to_string(o.seed_index);
      resp.FileSize = ch->file_size() + (o.behaviour == "bad-file-size" ? 1 : 0);
      resp.PieceSize = static_cast<uint16_t>(o.piece_size + (o.behaviour == "bad-piece-size" ? 1 : 0));
      resp.PPC = static_cast<uint16_t>(o.ppc + (o.behaviour == "bad-ppc" ? 1 : 0));
      resp.CPPC = static_cast<uint16_t>(o.cppc + (o.behaviour == "bad-cppc" ? 1 : 0));
      Send(resp, v);
      // Started after the valid FileResponse, so the client is already past the handshake when the
      // Pongs come. A session has no client_ to flood.
      if (o.behaviour == "pong-flood" && client_) FloodPongs(v);
      return;
    }
    case zq::fcp::kQuickRequest: {
      zq::fcp::MessageQuickRequest q;
      if (!q.Decode(head.body(), head.body_length())) return;
      Event("EVENT quick-request %u %u %u", q.ChunkIndex, q.ChunkCount, q.PieceCount);
      SendPieces(q.ChunkIndex, q.ChunkCount, q.PieceCount, v);
      return;
    }
    case zq::fcp::kPieceRequest: {
      zq::fcp::MessagePieceRequest pr;
      if (!pr.Decode(head.body(), head.body_length())) return;
      Event("EVENT piece-request %u %u %u", pr.ChunkIndex, pr.ChunkCount, pr.PieceCount);
      // Tested after the event, so a test can see that the request arrived. Quick requests are not
      // held back by this behaviour.
      if (o.behaviour == "stall") return;
      SendPieces(pr.ChunkIndex, pr.ChunkCount, pr.PieceCount, v);
      return;
    }
    case zq::fcp::kPieceCheck: {
      zq::fcp::MessagePieceCheck pc;
      if (pc.Decode(head.body(), head.body_length())) Event("EVENT piece-check %u", pc.ChunkIndex);
      return;
    }
    case zq::fcp::kPing: {
      zq::fcp::MessagePing p;
      if (!p.Decode(head.body(), head.body_length())) return;
      Event("EVENT ping");
      zq::fcp::MessagePong pong;
      pong.Timestamp = p.Timestamp;
      Send(pong, v);
      return;
    }
    case zq::fcp::kClose: {
      zq::fcp::MessageClose c;
      if (c.Decode(head.body(), head.body_length())) Event("EVENT close %d", c.ErrorCode);
      return;
    }
    default:
      Event("EVENT unknown-type %d", head.type());
  }
}

// Sends the given number of fresh symbols for each chunk in the range, for quick and piece
// requests alike. The behaviours that suppress or replace the whole answer are settled first.
void Conn::SendPieces(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t v) {
  const Options& o = seed_->opt;
  Chunks* ch = seed_->chunks;
  bool first = first_request_;
  // Cleared before anything can return, so a request that goes unanswered also counts as the
  // first.
  first_request_ = false;
  // The counter lives in Seed and so runs over all connections; it moves only under this
  // behaviour. With mute-after:2 the first two requests see 0 and 1 and are answered, and the
  // third sees 2 and is not.
  if (o.behaviour == "mute-after" &&
      seed_->piece_requests++ >= static_cast<uint64_t>(o.behaviour_arg)) {
    return;
  }
  if (o.behaviour == "close" && first) {
    zq::fcp::MessageClose c;
    c.ErrorCode = static_cast<uint8_t>(o.behaviour_arg);
    Send(c, v);
    return;
  }
  std::vector<uint8_t> sym;
  for (uint32_t c = chunk; c < chunk + count; ++c) {
    // A chunk past the end gets one PieceMiss, however many pieces were asked for. The check also
    // keeps the index valid for ChunkHash() and Symbol().
    if (o.behaviour == "piece-miss" || c >= ch->count()) {
      zq::fcp::MessagePieceMiss miss;
      miss.ChunkIndex = c;
      miss.MissCode = 1;
      Send(miss, v);
      continue;
    }
    // Starts at 0 for a new chunk and is shared by all connections, so a second request, even from
    // another client, gets the following symbols and not the same ones again.
    uint32_t& pos = seed_->next_position[c];
    for (uint32_t p = 0; p < pieces; ++p) {
      // Seed 1 of 3 takes positions 1, 4, 7 and so on, while seeds 0 and 2 take those in between.
      // Under one-esi the position is always 0 and pos does not move.
      uint32_t id = ch->IdAt(o.behaviour == "one-esi" ? 0 : o.seed_index + o.seed_count * pos++);
      if (!ch->Symbol(c, id, &sym)) {
        Event("EVENT encode-failed %u %u", c, id);
        // Gives up on the rest of the request, including the chunks still to come.
        return;
      }
      zq::fcp::MessagePieceResponse r;
      r.ChunkIndex = c;
      r.ChunkHash = ch->ChunkHash(c) + (o.behaviour == "bad-chunk-hash" && c == 0 ? 1 : 0);
      r.PieceEsid = id;
      // Hashes the symbol as it is sent, so under wrong-data each piece passes its own check and
      // only the chunk hash disagrees.
      r.PieceHash = XXH32(sym.data(), sym.size(), 0);
      // Flipping one bit makes sure the hash differs from the right one.
      if (o.behaviour == "bad-piece-hash" && !first_piece_sent_) r.PieceHash ^= 1;
      first_piece_sent_ = true;
      // Points into sym, which the next Symbol() call overwrites, so the message has to be encoded
      // before the loop goes on.
      r.PieceData = sym.data();
      r.PieceLength = static_cast<uint16_t>(sym.size());
      Send(r, v);
    }
  }
}

void Conn::Send(zq::fcp::Message& m, uint8_t version) {
  // Set first, so that the frame size and the encoding are both for this version.
  m.set_version(version);
  std::vector<uint8_t> buf(m.GetFrameSize());
  if (!m.Encode(buf.data(), buf.size())) {
    Event("EVENT encode-failed");
    return;
  }
  Write(buf.data(), buf.size());
}

// Calls the client directly and not Write(), so --block and --rate don't slow the flood.
void Conn::FloodPongs(uint8_t version) {
  zq::fcp::MessagePong pong;
  pong.set_version(version);
  std::vector<uint8_t> frame(pong.GetFrameSize());
  if (!pong.Encode(frame.data(), frame.size())) return;
  std::string burst;
  while (burst.size() < (256u << 10)) burst.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  // Each time a burst has been sent, the next one is queued. The lambda keeps its own copy of
  // burst, because the original is moved away below, and hands out a fresh copy each time.
  client_->on_sent_ = [this, burst] {
    if (!gone_) client_->Send(std::string(burst));
  };
  client_->Send(std::move(burst));
}

// Picks one of three paths: a session queues whole frames, plain TCP sends at once, and paced TCP
// appends to out_ for Drain() to cut up without regard to frame borders.
void Conn::Write(const uint8_t* p, size_t n) {
  if (gone_) return;
  const Options& o = seed_->opt;
  if (session_) {
    // Paced sessions send whole frames as the rate allows.
    const bool idle = messages_.empty();
    messages_.emplace_back(reinterpret_cast<const char*>(p), n);
    if (o.rate == 0) {
      FlushMessages();
    } else if (idle && !drip_timer_.IsActive()) {
      drip_timer_.Start(0);
    }
    return;
  }
  if (o.block == 0 && o.rate == 0) {
    client_->Send(p, n);
    return;
  }
  bool idle = out_.empty();
  out_.append(reinterpret_cast<const char*>(p), n);
  // If out_ already held bytes, the timer is running, and starting it again would upset the pace.
  if (idle) drip_timer_.Start(0);
}

void Conn::Drain() {
  const Options& o = seed_->opt;
  if (session_) {
    // One hundredth of the rate per 10 ms tick, but at least 1 byte, so that a rate below 100
    // still makes progress.
    const size_t step = static_cast<size_t>(std::max<uint64_t>(o.rate / 100, 1));
    // The cap bounds what can pile up while the session takes nothing, and so the burst that
    // follows.
    credit_ = std::min(credit_ + step, step + 65536);
    FlushMessages();
    if (!gone_ && !messages_.empty()) drip_timer_.Start(10);
    return;
  }
  size_t n = o.block;
  uint64_t next = o.block_ms;
  // The rate takes precedence: when it is set, --block and --block-ms have no effect.
  if (o.rate != 0) {
    n = static_cast<size_t>(o.rate / 100);
    if (n == 0) n = 1;
    next = 10;
  }
  n = std::min(n, out_.size());
  if (!client_) return;
  client_->Send(out_.data(), n);
  out_.erase(0, n);
  if (!out_.empty()) drip_timer_.Start(next);
}

// Accepts a decimal number that fills the whole string. Empty text, trailing characters and
// overflow return false and leave *v alone.
bool ParseUint(const char* s, uint64_t* v) {
  char* end = nullptr;
  // strtoull sets errno only on failure, so an old value would be taken for an overflow.
  errno = 0;
  unsigned long long x = strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *v = x;
  return true;
}

// Returns 0 to go on, 1 when the help was printed and 2 on a usage error; main turns 1 into exit
// code 0 and returns 2 as it is.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      fputs(kHelp, stdout);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "drip_seed: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* val = argv[++i];
    uint64_t n = 0;
    // Tried for every value, but a failure counts only after the text options below have been
    // ruled out, so a file named 123 or abc is fine.
    bool num = ParseUint(val, &n);
    if (a == "--file") o->file = val;
    else if (a == "--zqp-id") o->zqp_id = val;
    else if (a == "--bind") o->bind = val;
    else if (a == "--behaviour") {
      std::string b = val;
      size_t colon = b.find(':');
      // "close:5" gives "close" with argument 5. Without a colon, find returns npos and substr
      // takes the whole text.
      o->behaviour = b.substr(0, colon);
      if (colon != std::string::npos) {
        uint64_t arg = 0;
        // Limited to 255 because the close behaviours send the argument as an 8-bit ErrorCode.
        if (!ParseUint(b.c_str() + colon + 1, &arg) || arg > 255) return 2;
        o->behaviour_arg = static_cast<int>(arg);
      }
    } else if (!num) {
      fprintf(stderr, "drip_seed: %s needs a number\n", a.c_str());
      return 2;
    } else if (a == "--port" && n <= 65535) o->port = static_cast<int>(n);
    else if (a == "--piece-size" && n > 0 && n <= 65535) o->piece_size = static_cast<uint16_t>(n);
    else if (a == "--ppc" && n > 0 && n <= 160) o->ppc = static_cast<uint16_t>(n);
    else if (a == "--cppc" && n <= 65535) o->cppc = static_cast<uint16_t>(n);
    else if (a == "--seed-index" && n < 1000000) o->seed_index = static_cast<uint32_t>(n);
    else if (a == "--seed-count" && n > 0 && n < 1000000) o->seed_count = static_cast<uint32_t>(n);
    else if (a == "--block" && n > 0 && n <= 65536) o->block = n;
    else if (a == "--block-ms") o->block_ms = n;
    else if (a == "--rate") o->rate = n;
    else if (a == "--version" && (n == 1 || n == 2)) o->version = static_cast<int>(n);
    else if (a == "--exit-after-ms") o->exit_after_ms = n;
    else if (a == "--zqp" && n <= 1) o->zqp = n == 1;
    else if (a == "--prepare" && n <= 1) o->prepare = n == 1;
    else if (a == "--zqp-port" && n <= 65535) o->zqp_port = static_cast<int>(n);
    else {
      // Reached by unknown options and also by known ones whose number is out of range, such as
      // --ppc 161, since the range is part of each condition above.
      fprintf(stderr, "drip_seed: bad option %s %s\n", a.c_str(), val);
      return 2;
    }
  }
  if (o->file.empty() || o->piece_size == 0 || o->ppc == 0) {
    fputs(kHelp, stderr);
    return 2;
  }
  return 0;
}

// Returns a non-blocking listening socket, or -1, and stores the port really in use in *port.
int Listen(const Options& o, int* port) {
  bool v6 = o.bind.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a fixed --port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET6, o.bind.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.bind.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof(*a);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) return -1;
  len = sizeof(ss);
  // With port 0 the kernel picks a port at bind, so it has to be asked for. len was set back to
  // the full buffer size because it is an input here too.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int rc = ParseArgs(argc, argv, &o);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  std::ifstream in(o.file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "drip_seed: cannot read %s\n", o.file.c_str());
    return 2;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> data(size > 0 ? static_cast<size_t>(size) : 0);
  // A failed read clears the data and so ends in the same error as an empty file. Chunks relies on
  // this check, as it expects at least one byte.
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) data.clear();
  if (data.empty()) {
    fprintf(stderr, "drip_seed: empty file\n");
    return 2;
  }
  Chunks chunks(std::move(data), o.piece_size, o.ppc, o.behaviour == "wrong-data");
  // Done before listening, so the time spent solving falls before the PORT line and not into a
  // client's first request.
  if (o.prepare && !chunks.PrepareAll()) {
    fprintf(stderr, "drip_seed: cannot solve the chunks\n");
    return 2;
  }
  int port = 0;
  int lfd = Listen(o, &port);
  if (lfd < 0) {
    fprintf(stderr, "drip_seed: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port, strerror(errno));
    return 1;
  }
  // Declared before the context, the timers and the accept event, so that it is destroyed after
  // all of them.
  zq::EventBase base;
  std::unique_ptr<zqp::Context> zqp_context;
  if (o.zqp) {
    zqp_context = std::make_unique<zqp::Context>(
        base.base(), o.zqp_id.empty() ? "seed-" + std::to_string(o.seed_index) : o.zqp_id);
    const int r = zqp_context->Bind(o.bind, static_cast<uint16_t>(o.zqp_port));
    if (r < 0) {
      fprintf(stderr, "drip_seed: cannot bind zqp on %s:%d: %d\n", o.bind.c_str(), o.zqp_port, r);
      return 1;
    }
  }
  Seed seed(o, &chunks);
  seed.base = base.base();
  seed.reaper.Init(base.base(), [&seed] {
    for (Conn* c : seed.dead) {
      seed.conns.erase(c);
      delete c;
    }
    seed.dead.clear();
  });
  std::vector<int> hung;
  zq::EventIO accept_io;
  accept_io.Init(base.base(), lfd, EV_READ | EV_PERSIST, [&] {
    // Takes every waiting connection. The listening socket is non-blocking, so accept4 fails once
    // none is left and the loop ends.
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Event("EVENT accept");
      if (o.behaviour == "hang") {
        // Kept open and never read, so the client sees an established connection without an
        // answer.
        hung.push_back(fd);
        continue;
      }
      int one = 1;
      // Turns off Nagle's algorithm, which could otherwise join the small writes of --block into
      // larger segments.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      seed.conns.insert(new Conn(&seed, base.base(), fd, o.bind.find(':') == std::string::npos));
    }
  });
  accept_io.Start();
  std::vector<std::unique_ptr<zqp::Connection>> hung_sessions;
  if (zqp_context) {
    zqp_context->SetSignalHandler([&](zqp::Context::Signal s) {
      if (s != zqp::Context::kAccept) return;
      while (std::unique_ptr<zqp::Connection> c = zqp_context->Accept()) {
        Event("EVENT zqp-accept");
        if (o.behaviour == "hang") {
          hung_sessions.push_back(std::move(c));
          continue;
        }
        seed.conns.insert(new Conn(&seed, base.base(), std::move(c)));
      }
    });
    Event("ZQP %u", zqp_context->GetLocalPort());
  }
  zq::EventTimer stop;
  stop.Init(base.base(), [&base] { base.Break(); });
  stop.Start(o.exit_after_ms);
  // Printed last, when both listeners, their handlers and the stop timer are set up, so a test
  // that waits for this line can connect at once.
  Event("PORT %d", port);
  base.Run(0);
  accept_io.Release();
  // This covers connections that are dead but not yet reaped, because only the reaper takes them
  // out of conns.
  for (Conn* c : seed.conns) delete c;
  hung_sessions.clear();
  // The handler refers to seed and hung_sessions, which are destroyed before the context, so it
  // must not be called from here on.
  if (zqp_context) zqp_context->SetSignalHandler(nullptr);
  for (int fd : hung) close(fd);
  close(lfd);
  return 0;
}
