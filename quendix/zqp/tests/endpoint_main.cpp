// zqp_endpoint: a zqp::Context as a command-line program, for tests and
// for trying the transport by hand. One line per result on stdout.
#include <event2/event.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/session.h"
#include "quendix/zqp/session_full.h"

namespace {

// Tests read these result lines: the flood test cuts the port out of the text after "bound " and
// matches "conn-error " lines. A change of wording here or in the matching printf has to reach
// them too.
void Usage() {
  std::printf(
      "usage: zqp_endpoint [options]\n"
      "  --bind IP          local IP to bind (default \"::\", as the library binds)\n"
      "  --port N           local port (default 0)\n"
      "  --peer-id ID       peer id (default: generated)\n"
      "  --nat4 IP:PORT     detect the IPv4 NAT type against this NAT server\n"
      "  --nat6 [IP]:PORT   detect the IPv6 NAT type against this NAT server\n"
      "  --nat-to MS        NAT request interval (default 200)\n"
      "  --nat-ret N        NAT request retries (default 3)\n"
      "  --config JSON      transport settings as JSON, applied first\n"
      "  --timeout MS       give up after MS (default 10000)\n"
      "  --verbose          transport log lines on stderr\n"
      "  --dial PID         after NAT detection, connect to this peer id ...\n"
      "  --dest IP:PORT     ... through these destinations (repeatable)\n"
      "  --send TEXT        once connected, send TEXT as one datagram every 100 ms\n"
      "  --serve            accept incoming sessions and echo their datagrams\n"
      "  --exit-after N     exit 0 after N datagrams were received\n"
      "  --mode N           io mode of --dial (default 0; 2 = FullReliable)\n"
      "  --hello TEXT       FullReliable: the first message, carried in the IHello\n"
      "  --send-file PATH   FullReliable: once connected, write the file in messages\n"
      "                     of --chunk bytes (default 65536), then wait for the peer\n"
      "  --recv-file PATH   FullReliable: write each message received to PATH\n"
      "  --expect N         with --recv-file: once N bytes arrived, close in order\n"
      "                     and exit 0\n"
      "  --send-messages N  FullReliable: write N seeded messages of 1 B to 256 KiB\n"
      "  --check-messages N FullReliable: check N seeded messages, close, exit\n"
      "  --seed S           seed of the messages (default 1)\n"
      "  --max-rate B       FullReliable: option 102, the sender's rate cap in bytes/s\n"
      "  --trace-ms N       FullReliable: every N ms a trace line of the dialled sender\n"
      "Output, one line per result:\n"
      "  bound PORT PEERID\n"
      "  nat4 TYPE EXTERNAL      (nat6 likewise; EXTERNAL is \"-\" when empty)\n"
      "  connected PEERID PEERADDR\n"
      "  accepted PEERID PEERADDR\n"
      "  recv PEERADDR TEXT\n"
      "  conn-error CODE\n"
      "  sent BYTES / received BYTES MS / checked N / mismatch I\n"
      "  hello TEXT           (the first message received, with --check-messages)\n"
      "  sender snd_nxt=.. rtx=.. srtt_us=.. flow_blocks=.. cwnd_blocks=.. pacer_blocks=..\n"
      "         sndbuf_starved=.. ptos=.. recoveries=..\n"
      "  limits none=S rcvbuf=S cwnd=S pacer=S sndbuf=S socket=S\n"
      "                       seconds the sender spent held back by each limit\n"
      "  bbr DESCRIBE         the controller and accounting, after each sender line\n"
      "  trace T_MS sent_mbit=.. rate=.. bw=.. cwnd=.. pipe=.. unacked=.. limit=..\n"
      "                       (limit: what held the sender most of the interval)\n"
      "  cpu USER_S SYS_S     at exit\n"
      "  error CODE              (a failed call or a context error)\n"
      "Exit status 0 when every requested detection finished (and, with\n"
      "--exit-after, enough datagrams arrived), 1 otherwise.\n");
}

}  // namespace

// Parses the options, prepares timers and callbacks that share the locals by reference, binds, and
// then starts NAT detection or the dial. From loop.Run on, signals and timers do the work, and the
// exit status is worked out after the loop has ended. Status 2 stands for bad options, a bad
// config or a file that cannot be opened, 1 for a failed bind or an unmet goal.
int main(int argc, char** argv) {
  std::string bind_ip = "::", peer_id, nat4, nat6, config;
  long port = 0, timeout_ms = 10000, nat_to = 200, nat_ret = 3;
  bool verbose = false, serve = false;
  std::string dial, send_text;
  std::vector<std::string> dests;
  long exit_after = 0;
  // A max_rate of -1 means that the option was not given, which leaves 0 usable as a value.
  long io_mode = 0, chunk = 65536, send_messages = 0, check_messages = 0, max_rate = -1;
  long trace_ms = 0;
  unsigned long seed = 1;
  unsigned long long expect = 0;
  std::string hello, send_file, recv_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the shared index i onto the value, so the loop's own ++i then steps past it. An option
    // at the end of the line without its value ends the program with status 2.
    auto next = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--bind") {
      bind_ip = next("--bind");
    } else if (a == "--port") {
      port = std::strtol(next("--port").c_str(), nullptr, 10);
    } else if (a == "--peer-id") {
      peer_id = next("--peer-id");
    } else if (a == "--nat4") {
      nat4 = next("--nat4");
    } else if (a == "--nat6") {
      nat6 = next("--nat6");
    } else if (a == "--nat-to") {
      nat_to = std::strtol(next("--nat-to").c_str(), nullptr, 10);
    } else if (a == "--nat-ret") {
      nat_ret = std::strtol(next("--nat-ret").c_str(), nullptr, 10);
    } else if (a == "--config") {
      config = next("--config");
    } else if (a == "--timeout") {
      timeout_ms = std::strtol(next("--timeout").c_str(), nullptr, 10);
    } else if (a == "--dial") {
      dial = next("--dial");
    } else if (a == "--dest") {
      dests.push_back(next("--dest"));
    } else if (a == "--send") {
      send_text = next("--send");
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--exit-after") {
      exit_after = std::strtol(next("--exit-after").c_str(), nullptr, 10);
    } else if (a == "--mode") {
      io_mode = std::strtol(next("--mode").c_str(), nullptr, 10);
    } else if (a == "--hello") {
      hello = next("--hello");
    } else if (a == "--send-file") {
      send_file = next("--send-file");
    } else if (a == "--recv-file") {
      recv_file = next("--recv-file");
    } else if (a == "--chunk") {
      chunk = std::strtol(next("--chunk").c_str(), nullptr, 10);
    } else if (a == "--expect") {
      expect = std::strtoull(next("--expect").c_str(), nullptr, 10);
    } else if (a == "--send-messages") {
      send_messages = std::strtol(next("--send-messages").c_str(), nullptr, 10);
    } else if (a == "--check-messages") {
      check_messages = std::strtol(next("--check-messages").c_str(), nullptr, 10);
    } else if (a == "--max-rate") {
      max_rate = std::strtol(next("--max-rate").c_str(), nullptr, 10);
    } else if (a == "--trace-ms") {
      trace_ms = std::strtol(next("--trace-ms").c_str(), nullptr, 10);
    } else if (a == "--seed") {
      seed = std::strtoul(next("--seed").c_str(), nullptr, 10);
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // A piped stdout is fully buffered by default, and a parent process waiting for "bound" would
  // not see the line until the buffer filled.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zqp::Config& cfg = zqp::Config::Instance();
  if (!config.empty() && !cfg.Parse(config)) {
    std::printf("error config\n");
    return 2;
  }
  // Written after the JSON and also when the options are absent, so the NAT values in effect are
  // those of --nat-to and --nat-ret or their defaults 200 and 3, whatever the JSON says.
  cfg.SetNatTo(static_cast<uint64_t>(nat_to));
  cfg.SetNatRet(static_cast<uint64_t>(nat_ret));
  if (verbose) {
    cfg.SetLLvl(4);
    lm::SetLevel(4);
  } else {
    lm::SetLevel(0);
  }

  // The loop comes before the context and the context before the connections. Locals are destroyed
  // in reverse, so each goes before what it depends on, on early returns as well.
  zq::EventBase loop;
  zqp::Context ctx(loop.base(), peer_id);
  std::vector<std::unique_ptr<zqp::Connection>> conns;
  // Incoming connections that failed (a dead or closed peer) are dropped on
  // the next loop turn, which frees their session ids; while MaxHsBL
  // incoming connections are open, further ones wait in the context's
  // backlog, which the context bounds the same way.
  std::vector<std::unique_ptr<zqp::Connection>> graveyard;
  zq::EventTimer reaper;
  // Counts the open accepted connections only; a dialled one is in conns too but does not use up
  // the MaxHsBL limit.
  size_t incoming = 0;
  std::function<void()> accept_more;
  // NAT detections that were started and have not reported yet; the dial waits until this is 0.
  int pending = 0;
  long received = 0;
  // True when there is work beyond NAT detection. Otherwise the program leaves as soon as the last
  // detection has reported.
  bool sessions = !dial.empty() || serve || exit_after > 0;
  zq::EventTimer sender;
  // Borrowed from conns, which owns the connection, so it has to be cleared before conns is
  // emptied while timers are still running.
  zqp::Connection* dialled = nullptr;
  auto text_of = [](zqp::Connection* c) {
    zqp::ConnectionInfo info;
    c->GetInfo(info);
    return info.remote_pid + " " + (info.peer_address.empty() ? "-" : info.peer_address);
  };
  // FullReliable traffic: a file or seeded messages out, the same in.
  std::string file_bytes;
  // How much of the file Write has accepted so far; pump picks up from here after a full buffer.
  size_t file_off = 0;
  // Both are counts and also the index of the next message, so message(msg_in) is what the
  // receiver expects next.
  long msg_out = 0, msg_in = 0;
  unsigned long long bytes_in = 0;
  // rel_failed turns the exit status to 1; reported keeps the "received" line and the closing from
  // being started twice.
  bool rel_failed = false, reported = false;
  FILE* out_file = nullptr;
  auto now_ms = [] {
    // The monotonic clock keeps durations right when the wall clock is changed during a transfer.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // Set at the first message read, so the reported time leaves out the handshake; 0 means that
  // nothing has arrived yet.
  double first_ms = 0;
  // Message i depends on the seed and i alone, so the receiver rebuilds it for comparison and both
  // ends need the same --seed. With seed 1, message 2 uses a generator seeded with 7921. The order
  // of the draws is part of this agreement: a changed draw here makes the two ends disagree unless
  // both are rebuilt.
  auto message = [&](long i) {
    std::mt19937 g(static_cast<uint32_t>(seed * 7919u + static_cast<unsigned long>(i)));
    // Gives 1 to 262144 bytes; every tenth message, beginning with 0, is redrawn below as 1 to 64
    // bytes.
    size_t size = 1 + g() % 262144;
    if (i % 10 == 0) size = 1 + g() % 64;  // plenty of small ones as well
    std::string m(size, '\0');
    for (char& ch : m) ch = static_cast<char>(g());
    return m;
  };
  // Prints nothing unless the connection still has a session whose sender is the FullReliable one,
  // so callers may pass a connection in whatever state it is.
  auto print_sender = [&](zqp::Connection* c) {
    auto* impl = dynamic_cast<zqp::ConnectionImpl*>(c);
    if (!impl || !impl->session()) return;
    auto* full = dynamic_cast<zqp::SessionSndFull*>(impl->session()->sender());
    if (!full) return;
    const zqp::ReliableSender& s = full->core();
    std::printf("sender snd_nxt=%llu rtx=%llu srtt_us=%llu flow_blocks=%llu cwnd_blocks=%llu "
                "pacer_blocks=%llu sndbuf_starved=%llu ptos=%llu recoveries=%llu\n",
                static_cast<unsigned long long>(s.cc().snd_nxt),
                static_cast<unsigned long long>(s.cc().rtx),
                static_cast<unsigned long long>(impl->session()->rtt().smoothed),
                static_cast<unsigned long long>(s.blocked_by_flow()),
                static_cast<unsigned long long>(s.blocked_by_cwnd()),
                static_cast<unsigned long long>(s.blocked_by_pacer()),
                static_cast<unsigned long long>(s.starved_by_sndbuf()),
                static_cast<unsigned long long>(s.probe_timeouts()),
                static_cast<unsigned long long>(s.recoveries()));
    std::printf("limits");
    // The totals are kept in microseconds and printed as seconds.
    for (int l = 0; l < zqp::ReliableSender::kLimitCount; ++l) {
      auto kind = static_cast<zqp::ReliableSender::Limit>(l);
      std::printf(" %s=%.3f", zqp::ReliableSender::LimitName(kind),
                  static_cast<double>(s.limited_us(kind)) / 1e6);
    }
    std::printf("\n");
    std::printf("bbr %s %s\n", s.bbr().Describe().c_str(), s.cc().Describe().c_str());
  };
  zq::EventTimer tracer;
  // All received: the connections close in order and the program leaves once
  // their sessions are gone. The Close (and an ack still delayed) must leave
  // before the context does; otherwise the peer keeps probing a tail that
  // arrived, until its keepalive gives up on us.
  zq::EventTimer finisher;
  // Weak references, so watching the sessions does not keep them alive.
  std::vector<std::weak_ptr<zqp::Session>> closing;
  // Totals at the previous trace line. The limits only report running sums, so an interval is the
  // difference to these.
  uint64_t trace_prev[zqp::ReliableSender::kLimitCount] = {};
  uint64_t trace_sent = 0;
  double trace_start = 0;
  auto trace = [&] {
    auto* impl = dialled ? dynamic_cast<zqp::ConnectionImpl*>(dialled) : nullptr;
    auto* full = impl && impl->session()
                     ? dynamic_cast<zqp::SessionSndFull*>(impl->session()->sender())
                     : nullptr;
    // The tracer can still tick after the finisher has cleared dialled; there is nothing to print
    // then.
    if (!full) return;
    const zqp::ReliableSender& s = full->core();
    int top = 0;
    uint64_t top_us = 0;
    for (int l = 0; l < zqp::ReliableSender::kLimitCount; ++l) {
      uint64_t us = s.limited_us(static_cast<zqp::ReliableSender::Limit>(l));
      // Picks the limit that grew most since the last line. With earlier totals of 300 and 100 and
      // new ones of 300 and 500, the growth is 0 and 400 and the second wins. If none grew, index
      // 0 stays.
      if (us - trace_prev[l] > top_us) {
        top_us = us - trace_prev[l];
        top = l;
      }
      trace_prev[l] = us;
    }
    // New data plus retransmissions, so the rate is what was put on the wire. 1,250,000 bytes more
    // in a 100 ms interval give 1,250,000 * 8 / 1000 / 100 = 100 Mbit/s.
    uint64_t sent = uint64_t{s.cc().snd_nxt} + s.cc().rtx;
    // Time zero is the first tick that found a sender, not the start of the program.
    if (trace_start == 0) trace_start = now_ms();
    std::printf("trace %.0f sent_mbit=%.2f rate=%llu bw=%llu cwnd=%llu pipe=%u unacked=%u "
                "limit=%s\n",
                now_ms() - trace_start,
                static_cast<double>(sent - trace_sent) * 8 / 1000 / static_cast<double>(trace_ms),
                static_cast<unsigned long long>(s.pacer().rate()),
                static_cast<unsigned long long>(s.bbr().Bw()),
                static_cast<unsigned long long>(s.cc().cwnd), static_cast<unsigned>(s.cc().Pipe()),
                static_cast<unsigned>(s.cc().Unacked()),
                zqp::ReliableSender::LimitName(static_cast<zqp::ReliableSender::Limit>(top)));
    trace_sent = sent;
  };
  // Writes until everything is handed over or the connection takes no more. The position lives
  // outside the lambda, so the kWritable signal can call it again and it goes on where it stopped,
  // the file first and then the messages.
  auto pump = [&](zqp::Connection* c) {
    while (file_off < file_bytes.size()) {
      // The last chunk is whatever is left: 150000 bytes in chunks of 65536 go out as 65536, 65536
      // and 18928.
      size_t n = std::min(file_bytes.size() - file_off, static_cast<size_t>(chunk));
      int r = c->Write(file_bytes.data() + file_off, n);
      // This code means try again later and is not a failure. Nothing was taken, so the offset
      // stays and the same chunk is offered on the next call.
      if (r == -523) return;
      if (r < 0) {
        std::printf("error write %d\n", r);
        rel_failed = true;
        return;
      }
      file_off += n;
      if (file_off == file_bytes.size()) std::printf("sent %zu\n", file_off);
    }
    while (msg_out < send_messages) {
      // Built anew on a retry; the index has not moved, so the bytes are the same as before.
      std::string m = message(msg_out);
      int r = c->Write(m.data(), m.size());
      if (r == -523) return;
      if (r < 0) {
        std::printf("error write %d\n", r);
        rel_failed = true;
        return;
      }
      // Printed once Write has accepted the last message, which does not yet mean that the peer
      // has it.
      if (++msg_out == send_messages) std::printf("sent %ld\n", msg_out);
    }
  };
  auto on_reliable_read = [&](zqp::Connection* c) {
    // 307200 bytes, more than the largest seeded message of 262144, so a whole message fits into
    // one Read and its size can be compared.
    static std::vector<char> rbuf(300 * 1024);
    int n;
    // Drains all that is waiting, since more than one message may stand behind a single kReadable.
    // A length of 0 is data too; only a negative result ends the loop.
    while ((n = c->Read(rbuf.data(), rbuf.size())) >= 0) {
      if (first_ms == 0) first_ms = now_ms();
      bytes_in += static_cast<unsigned long long>(n);
      if (check_messages > 0) {
        // With --hello also given on this side, the first message is taken for the greeting ahead
        // of the numbered ones. It is printed and not checked, and clearing hello makes sure that
        // this happens once.
        if (msg_in == 0 && !hello.empty()) {
          std::printf("hello %.*s\n", n, rbuf.data());
          hello.clear();
          continue;
        }
        std::string want = message(msg_in);
        // The sizes are compared first, so memcmp runs only over bytes that were received.
        if (want.size() != static_cast<size_t>(n) || std::memcmp(want.data(), rbuf.data(), want.size())) {
          std::printf("mismatch %ld\n", msg_in);
          rel_failed = true;
          loop.ExitAfter(0);
          return;
        }
        if (++msg_in == check_messages) {
          std::printf("checked %ld\n", msg_in);
          finisher.Start(0);
        }
      }
      if (out_file) std::fwrite(rbuf.data(), 1, static_cast<size_t>(n), out_file);
      if (expect > 0 && bytes_in >= expect && !reported) {
        reported = true;
        // Flushed before the line is printed, so whoever reads "received" finds the file complete.
        if (out_file) std::fflush(out_file);
        std::printf("received %llu %.0f\n", bytes_in, now_ms() - first_ms);
        finisher.Start(0);
      }
    }
    // -522 is the usual end of the drain, with nothing left to read; other codes are reported.
    if (n != -522) std::printf("error read %d\n", n);
  };
  // A file or message option implies FullReliable even without --mode, and start_dial then asks
  // for mode 2. The accepting side needs one of these options as well to treat its connections
  // this way.
  const bool reliable = io_mode == 2 || !send_file.empty() || !recv_file.empty() ||
                        send_messages > 0 || check_messages > 0;
  if (!send_file.empty()) {
    FILE* f = std::fopen(send_file.c_str(), "rb");
    if (!f) {
      std::printf("error open %s\n", send_file.c_str());
      return 2;
    }
    char b[65536];
    // The whole file is loaded before the bind, so disk reads do not slow the transfer down.
    for (size_t n; (n = std::fread(b, 1, sizeof(b), f)) > 0;) file_bytes.append(b, n);
    std::fclose(f);
  }
  if (!recv_file.empty()) {
    out_file = std::fopen(recv_file.c_str(), "wb");
    if (!out_file) {
      std::printf("error open %s\n", recv_file.c_str());
      return 2;
    }
  }
  // Runs inside the signal handler of the connection it removes, so the object must not be
  // destroyed here. It moves to the graveyard, and the reaper frees it on the next loop turn.
  auto drop = [&](zqp::Connection* c) {
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->get() != c) continue;
      c->SetSignalHandler(nullptr);
      graveyard.push_back(std::move(*it));
      conns.erase(it);
      --incoming;
      reaper.Start(0);
      // The erase has invalidated the iterator, so the loop must not go on.
      return;
    }
  };
  // Serves dialled and accepted connections alike; comparing with dialled tells them apart where
  // it matters.
  auto on_signal = [&](zqp::Connection* c, zqp::Connection::Signal s) {
    if (s == zqp::Connection::kConnected) {
      std::printf("connected %s\n", text_of(c).c_str());
      if (!send_text.empty()) sender.Start(0, 100);
      // Set before pump runs, so the cap already holds for the first write made here.
      if (reliable && max_rate >= 0) {
        int32_t v = static_cast<int32_t>(max_rate);
        if (c->Option(zqp::Connection::kOptMaxRate, &v, sizeof(v)) < 0) std::printf("error option\n");
      }
      if (reliable && trace_ms > 0 && c == dialled) tracer.Start(0, static_cast<uint64_t>(trace_ms));
      if (reliable) pump(c);
    } else if (s == zqp::Connection::kError) {
      std::printf("conn-error %d\n", c->GetError());
      if (reliable) print_sender(c);
      if (reliable) {
        loop.ExitAfter(0);  // the peer closed or went away
      } else if (c != dialled) {
        // Only accepted connections are dropped, which keeps the incoming count right; a failed
        // dialled one stays in conns until the end.
        drop(c);
      }
    } else if (s == zqp::Connection::kWritable) {
      pump(c);
    } else if (s == zqp::Connection::kReadable && reliable) {
      on_reliable_read(c);
    } else if (s == zqp::Connection::kReadable) {
      char buf[2048];
      int n;
      while ((n = c->Read(buf, sizeof(buf) - 1)) >= 0) {
        zqp::ConnectionInfo info;
        c->GetInfo(info);
        std::printf("recv %s %.*s\n", info.peer_address.c_str(), n, buf);
        if (serve) c->Write(buf, static_cast<size_t>(n));
        if (exit_after > 0 && ++received >= exit_after) loop.ExitAfter(0);
      }
    }
  };
  // Called when the context signals a new session and again by the reaper when a place has come
  // free. Sessions above the limit stay in the context's backlog until then: with MaxHsBL 8, a
  // ninth is taken only after one of the eight was dropped.
  accept_more = [&] {
    uint64_t limit = cfg.GetMaxHsBL();
    while (incoming < limit) {
      std::unique_ptr<zqp::Connection> c = ctx.Accept();
      if (!c) return;
      zqp::Connection* raw = c.get();
      std::printf("accepted %s\n", text_of(raw).c_str());
      // raw is captured by value because c is a local that is moved away right after; a reference
      // to it would dangle.
      c->SetSignalHandler([&, raw](zqp::Connection::Signal sig) { on_signal(raw, sig); });
      conns.push_back(std::move(c));
      ++incoming;
    }
  };
  tracer.Init(loop.base(), trace);
  // Works in two phases. The first call notes the sessions, destroys the connections and sets a 5
  // ms repeat; every call then checks the sessions and ends the loop once each is closed or gone.
  finisher.Init(loop.base(), [&] {
    if (!conns.empty()) {
      for (auto& conn : conns) {
        print_sender(conn.get());
        auto* impl = dynamic_cast<zqp::ConnectionImpl*>(conn.get());
        if (impl && impl->session()) closing.push_back(impl->session()->shared_from_this());
        // Without this, a signal raised during the close would reach on_signal, which could end
        // the loop before the Close has left.
        conn->SetSignalHandler(nullptr);
      }
      // The tracer and sender timers may still tick and use this pointer, so it is cleared before
      // its connection is destroyed.
      dialled = nullptr;
      conns.clear();  // starts each session's orderly close
      finisher.Start(5, 5);
    }
    for (const auto& w : closing) {
      std::shared_ptr<zqp::Session> s = w.lock();
      // An expired reference counts as closed; a session still on its way makes the next tick look
      // again.
      if (s && s->state() != zqp::kStateClosed) return;
    }
    finisher.Stop();
    loop.ExitAfter(0);
  });
  // drop has already lowered the incoming count, so accept_more can fill the free place from the
  // backlog in the same turn.
  reaper.Init(loop.base(), [&] {
    graveyard.clear();  // closes the sessions
    accept_more();
  });
  sender.Init(loop.base(), [&] {
    if (dialled) dialled->Write(send_text.data(), send_text.size());
  });
  auto start_dial = [&] {
    if (dial.empty()) return;
    zqp::ConnectParams p;
    p.pid = dial;
    p.destinations = dests;
    // Here reliable overrides the value of --mode.
    p.mode = static_cast<uint32_t>(reliable ? 2 : io_mode);
    p.message = hello;
    std::unique_ptr<zqp::Connection> c = ctx.Connect(p);
    if (!c) {
      std::printf("error connect\n");
      return;
    }
    dialled = c.get();
    zqp::Connection* raw = c.get();
    c->SetSignalHandler([&, raw](zqp::Connection::Signal s) { on_signal(raw, s); });
    conns.push_back(std::move(c));
  };
  // Installed before Bind and DetectNat, so no result can arrive without a handler to take it.
  ctx.SetSignalHandler([&](zqp::Context::Signal s) {
    if (s == zqp::Context::kError) {
      std::printf("error %d\n", ctx.GetError());
      return;
    }
    if (s == zqp::Context::kAccept) {
      accept_more();
      return;
    }
    if (s != zqp::Context::kNat4 && s != zqp::Context::kNat6) return;
    zqp::NatResult r = s == zqp::Context::kNat4 ? ctx.GetNat4() : ctx.GetNat6();
    std::printf("%s %d %s\n", s == zqp::Context::kNat4 ? "nat4" : "nat6", r.type,
                r.external.empty() ? "-" : r.external.c_str());
    // With both servers given, only the second result to come in starts the dial or ends the
    // program.
    if (--pending == 0) {
      if (sessions) {
        start_dial();
      } else {
        loop.ExitAfter(0);
      }
    }
  });
  int fd = ctx.Bind(bind_ip, static_cast<uint16_t>(port));
  if (fd < 0) {
    std::printf("error %d\n", fd);
    return 1;
  }
  // With --port 0 this is the port the system chose, and a parent process learns it from here.
  std::printf("bound %u %s\n", ctx.GetLocalPort(), ctx.GetPeerId().c_str());
  for (const std::string* server : {&nat4, &nat6}) {
    if (server->empty()) continue;
    // A detection that cannot start is reported and not counted in pending, since no result would
    // ever bring the count down again.
    int r = ctx.DetectNat(*server);
    if (r < 0) {
      std::printf("error %d\n", r);
      continue;
    }
    ++pending;
  }
  if (pending == 0) {
    // Nothing is running and no session is wanted: fine if no detection was asked for, a failure
    // if those asked for could not start.
    if (!sessions) return nat4.empty() && nat6.empty() ? 0 : 1;
    start_dial();
  }
  zq::EventTimer deadline;
  // Only ends the loop. The checks below decide the status, so a plain --serve run that reaches
  // its timeout still exits with 0.
  deadline.Init(loop.base(), [&] { loop.ExitAfter(0); });
  deadline.Start(static_cast<uint64_t>(timeout_ms));
  loop.Run(0);
  // Connections close before their context.
  sender.Stop();
  // The timers go first because their callbacks use dialled, conns and graveyard, which are
  // emptied next.
  tracer.Stop();
  finisher.Stop();
  reaper.Stop();
  graveyard.clear();
  if (reliable) {
    // After an orderly finish conns is already empty and the finisher has printed these lines, so
    // they do not appear twice.
    for (auto& conn : conns) print_sender(conn.get());
  }
  conns.clear();
  if (out_file) std::fclose(out_file);
  struct rusage ru;
  if (reliable && getrusage(RUSAGE_SELF, &ru) == 0) {
    std::printf("cpu %.3f %.3f\n", ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
                ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
  }
  // A reliable run is judged by its transfer alone. Messages or bytes still short of the requested
  // number, for example after the deadline, give status 1.
  if (reliable) {
    if (rel_failed) return 1;
    if (check_messages > 0 && msg_in < check_messages) return 1;
    if (expect > 0 && bytes_in < expect) return 1;
    return 0;
  }
  // A detection still pending here means that the loop ended before its result came, which also
  // makes the status 1.
  if (pending > 0) std::printf("error timeout\n");
  if (exit_after > 0 && received < exit_after) return 1;
  return pending == 0 ? 0 : 1;
}
