// zqp_endpoint: a zqp::Context as a command-line program, for tests and
// for trying the transport by hand. One line per result on stdout.
#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"

namespace {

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
      "Output, one line per result:\n"
      "  bound PORT PEERID\n"
      "  nat4 TYPE EXTERNAL      (nat6 likewise; EXTERNAL is \"-\" when empty)\n"
      "  connected PEERID PEERADDR\n"
      "  accepted PEERID PEERADDR\n"
      "  recv PEERADDR TEXT\n"
      "  conn-error CODE\n"
      "  error CODE              (a failed call or a context error)\n"
      "Exit status 0 when every requested detection finished (and, with\n"
      "--exit-after, enough datagrams arrived), 1 otherwise.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_ip = "::", peer_id, nat4, nat6, config;
  long port = 0, timeout_ms = 10000, nat_to = 200, nat_ret = 3;
  bool verbose = false, serve = false;
  std::string dial, send_text;
  std::vector<std::string> dests;
  long exit_after = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zqp::Config& cfg = zqp::Config::Instance();
  if (!config.empty() && !cfg.Parse(config)) {
    std::printf("error config\n");
    return 2;
  }
  cfg.SetNatTo(static_cast<uint64_t>(nat_to));
  cfg.SetNatRet(static_cast<uint64_t>(nat_ret));
  if (verbose) {
    cfg.SetLLvl(4);
    lm::SetLevel(4);
  } else {
    lm::SetLevel(0);
  }

  zq::EventBase loop;
  zqp::Context ctx(loop.base(), peer_id);
  std::vector<std::unique_ptr<zqp::Connection>> conns;
  int pending = 0;
  long received = 0;
  bool sessions = !dial.empty() || serve || exit_after > 0;
  zq::EventTimer sender;
  zqp::Connection* dialled = nullptr;
  auto text_of = [](zqp::Connection* c) {
    zqp::ConnectionInfo info;
    c->GetInfo(info);
    return info.remote_pid + " " + (info.peer_address.empty() ? "-" : info.peer_address);
  };
  auto on_signal = [&](zqp::Connection* c, zqp::Connection::Signal s) {
    if (s == zqp::Connection::kConnected) {
      std::printf("connected %s\n", text_of(c).c_str());
      if (!send_text.empty()) sender.Start(0, 100);
    } else if (s == zqp::Connection::kError) {
      std::printf("conn-error %d\n", c->GetError());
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
  sender.Init(loop.base(), [&] {
    if (dialled) dialled->Write(send_text.data(), send_text.size());
  });
  auto start_dial = [&] {
    if (dial.empty()) return;
    zqp::ConnectParams p;
    p.pid = dial;
    p.destinations = dests;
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
  ctx.SetSignalHandler([&](zqp::Context::Signal s) {
    if (s == zqp::Context::kError) {
      std::printf("error %d\n", ctx.GetError());
      return;
    }
    if (s == zqp::Context::kAccept) {
      while (std::unique_ptr<zqp::Connection> c = ctx.Accept()) {
        zqp::Connection* raw = c.get();
        std::printf("accepted %s\n", text_of(raw).c_str());
        c->SetSignalHandler([&, raw](zqp::Connection::Signal sig) { on_signal(raw, sig); });
        conns.push_back(std::move(c));
      }
      return;
    }
    if (s != zqp::Context::kNat4 && s != zqp::Context::kNat6) return;
    zqp::NatResult r = s == zqp::Context::kNat4 ? ctx.GetNat4() : ctx.GetNat6();
    std::printf("%s %d %s\n", s == zqp::Context::kNat4 ? "nat4" : "nat6", r.type,
                r.external.empty() ? "-" : r.external.c_str());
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
  std::printf("bound %u %s\n", ctx.GetLocalPort(), ctx.GetPeerId().c_str());
  for (const std::string* server : {&nat4, &nat6}) {
    if (server->empty()) continue;
    int r = ctx.DetectNat(*server);
    if (r < 0) {
      std::printf("error %d\n", r);
      continue;
    }
    ++pending;
  }
  if (pending == 0) {
    if (!sessions) return nat4.empty() && nat6.empty() ? 0 : 1;
    start_dial();
  }
  zq::EventTimer deadline;
  deadline.Init(loop.base(), [&] { loop.ExitAfter(0); });
  deadline.Start(static_cast<uint64_t>(timeout_ms));
  loop.Run(0);
  // Connections close before their context.
  sender.Stop();
  conns.clear();
  if (pending > 0) std::printf("error timeout\n");
  if (exit_after > 0 && received < exit_after) return 1;
  return pending == 0 ? 0 : 1;
}
