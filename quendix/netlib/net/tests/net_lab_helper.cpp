/*
 * Builds throwaway networks from Linux network namespaces by running ip, tc, nft and sysctl
 * through a shell, and starts programs inside them. Setup calls end in Shell() and report failure
 * by their return value, with the command and its output on stderr. The order of calls matters:
 * namespaces come first, then links, then the addresses, routes and filters that name those links.
 * Namespace names carry the process id, so the destructor removes its own and a later lab can
 * sweep those of dead processes. A LabProcess owns one spawned child and the read end of its
 * stdout pipe.
 */
#include "quendix/netlib/net/tests/net_lab_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quendix/netlib/base/tests/slow_build.h"

namespace zq_lab {
namespace {

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'. Quoted text can be quoted again, as Run() does with whole
// commands.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns the exit status, or -1 if the shell could not be started or was killed by a signal. The
// appended redirect applies to the last command of a list only; Run() passes its list as one sh
// -c, so there it covers everything.
int Shell(const std::string& command, std::string* out) {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tells apart several labs of one process, which share the process id in their names.
std::atomic<int> g_lab_counter{0};
constexpr char kLabTag[] = "zlab";

}  // namespace

// LabProcess ------------------------------------------------------------------

LabProcess::~LabProcess() { Stop(); }

LabProcess::LabProcess(LabProcess&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), pending_(std::move(o.pending_)) {
  // The source must forget the child and the pipe, or its destructor would stop the process just
  // handed over.
  o.pid_ = -1;
  o.out_fd_ = -1;
}

LabProcess& LabProcess::operator=(LabProcess&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far, which would otherwise be left running and unreaped. The
    // self-assignment check keeps this from killing the process that is to be kept.
    Stop();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    pending_ = std::move(o.pending_);
    o.pid_ = -1;
    o.out_fd_ = -1;
  }
  return *this;
}

// Lines already buffered are returned first, even after the pipe has closed. One read may bring
// several lines: "ready\nfoo" returns "ready" and keeps "foo" for the next call. Text without a
// final newline is not returned when the output ends.
bool LabProcess::ReadLine(std::string* line, int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) * zq_test::kSlowBuildScale;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[1024];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Returns the exit code, or -1 for no child, death by signal or a timeout, which also stops the
// child. After a normal exit the pipe stays open, so ReadLine can still fetch the remaining
// output.
int LabProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return -1;
}

// Gives the child about 1 s after SIGTERM (100 rounds of 10 ms), then kills it. pid_ is cleared as
// soon as the child is reaped, since the kernel may then reuse the number; that also makes a
// second call harmless.
void LabProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// NetLab ----------------------------------------------------------------------

void NetLab::SweepStale() {
  DIR* d = opendir("/run/netns");
  if (!d) return;
  // Names are collected first and deleted after closedir, so the directory does not change while
  // it is read.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, sizeof(kLabTag) - 1, kLabTag) != 0) continue;
    // strtol stops at the first non-digit: "zlab4711x0-a" gives 4711.
    long pid = std::strtol(name.c_str() + sizeof(kLabTag) - 1, nullptr, 10);
    if (pid <= 0) continue;
    // Signal 0 only probes. ESRCH means the process is gone; any other error, such as EPERM, means
    // it may be alive, so its namespaces stay.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(d);
  for (const std::string& name : stale) Shell("ip netns del " + Quote(name), nullptr);
}

NetLab::NetLab() {
  SweepStale();
  // In process 4711 the first lab gets "zlab4711x0-". SweepStale() parses this form, so the tag
  // and the process id must stay in front.
  prefix_ = std::string(kLabTag) + std::to_string(getpid()) + "x" +
            std::to_string(g_lab_counter.fetch_add(1)) + "-";
}

NetLab::~NetLab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    // Programs still inside keep nothing alive: deleting the name drops the
    // namespace once its last process is gone (LabProcess stops them).
    Shell("ip netns pids " + Quote(*it) + " | xargs -r kill -9", nullptr);
    Shell("ip netns del " + Quote(*it), nullptr);
  }
}

bool NetLab::Sh(const std::string& command) {
  std::string out;
  int r = Shell(command, &out);
  if (r != 0) std::fprintf(stderr, "net lab: `%s` failed (%d): %s\n", command.c_str(), r, out.c_str());
  return r == 0;
}

std::string NetLab::AddNamespace(const std::string& short_name) {
  std::string name = prefix_ + short_name;
  if (!Sh("ip netns add " + Quote(name))) return std::string();
  // Recorded before the loopback is brought up, so the destructor removes the namespace even if
  // that step fails.
  namespaces_.push_back(name);
  if (!Sh("ip -n " + Quote(name) + " link set lo up")) return std::string();
  return name;
}

// The peer end is created directly inside ns_b, so an interface name has to be free only in its
// own namespace. The first failing step skips the rest.
bool NetLab::Link(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
                  const std::string& if_b) {
  return Sh("ip -n " + Quote(ns_a) + " link add " + Quote(if_a) + " type veth peer name " +
            Quote(if_b) + " netns " + Quote(ns_b)) &&
         Sh("ip -n " + Quote(ns_a) + " link set " + Quote(if_a) + " up") &&
         Sh("ip -n " + Quote(ns_b) + " link set " + Quote(if_b) + " up");
}

// The ports must already exist in ns; Link() has set them up before they are attached here.
bool NetLab::Bridge(const std::string& ns, const std::string& bridge,
                    const std::vector<std::string>& ports) {
  std::string n = "ip -n " + Quote(ns);
  if (!Sh(n + " link add " + Quote(bridge) + " type bridge")) return false;
  for (const std::string& p : ports) {
    if (!Sh(n + " link set " + Quote(p) + " master " + Quote(bridge))) return false;
  }
  return Sh(n + " link set " + Quote(bridge) + " up");
}

bool NetLab::Addr(const std::string& ns, const std::string& ifname, const std::string& cidr) {
  // nodad: an IPv6 address is usable at once instead of after duplicate
  // detection.
  bool v6 = cidr.find(':') != std::string::npos;
  return Sh("ip -n " + Quote(ns) + " addr add " + Quote(cidr) + " dev " + Quote(ifname) +
            (v6 ? " nodad" : ""));
}

bool NetLab::Route(const std::string& ns, const std::string& route_spec) {
  bool v6 = route_spec.find(':') != std::string::npos;
  return Sh("ip -n " + Quote(ns) + (v6 ? " -6" : "") + " route add " + route_spec);
}

bool NetLab::Forwarding(const std::string& ns, bool on) {
  std::string v = on ? "1" : "0";
  return Run(ns, "sysctl -qw net.ipv4.ip_forward=" + v + " net.ipv6.conf.all.forwarding=" + v) == 0;
}

// Shapes only what leaves ifname; the other direction needs a call on the far end. The burst is in
// bytes: 4000 kbit is 500,000 bytes a second, 5 ms of that is 2,500, and the minimum raises it to
// 3200.
bool NetLab::RateLimit(const std::string& ns, const std::string& ifname, int kbit) {
  // A burst of at least one full packet and ~5 ms at the rate.
  int burst = std::max(kbit * 1000 / 8 / 200, 3200);
  return Sh("ip netns exec " + Quote(ns) + " tc qdisc replace dev " + Quote(ifname) +
            " root tbf rate " + std::to_string(kbit) + "kbit burst " + std::to_string(burst) +
            " latency 100ms");
}

bool NetLab::PortRateLimit(const std::string& ns, const std::string& ifname, int port, int kbit) {
  // tc filters are not available here: nftables marks the packets, and the
  // htb qdisc picks the class from the mark (skb priority 1:10).
  std::string tc = "ip netns exec " + Quote(ns) + " tc ";
  std::string p = std::to_string(port);
  // The mark 1:10 set by the nft rules must equal the classid of the limited class. Matching the
  // port as source or destination covers a server and a client behind ifname, and TCP and UDP
  // share the one rate. Everything else falls into class 99.
  return Sh(tc + "qdisc replace dev " + Quote(ifname) + " root handle 1: htb default 99") &&
         Sh(tc + "class add dev " + Quote(ifname) + " parent 1: classid 1:10 htb rate " +
            std::to_string(kbit) + "kbit") &&
         Sh(tc + "class add dev " + Quote(ifname) + " parent 1: classid 1:99 htb rate 10gbit") &&
         Run(ns, "nft add table inet labprio && nft add chain inet labprio out "
                 "'{ type filter hook postrouting priority 0; }' && "
                 "nft add rule inet labprio out oifname " + Quote(ifname) +
                 " meta l4proto '{ tcp, udp }' th sport " + p + " meta priority set 1:10 && "
                 "nft add rule inet labprio out oifname " + Quote(ifname) +
                 " meta l4proto '{ tcp, udp }' th dport " + p + " meta priority set 1:10") == 0;
}

// numgen yields 0 to 99, so "< 30" drops 30 packets of 100. The quotes around < keep the shell
// from taking it as a redirect. A second call on the same hook adds a rule instead of replacing
// the first: two at 30 drop 51 % together, since the second sees only the remaining 70 %.
bool NetLab::RandomLoss(const std::string& ns, const std::string& hook, int percent) {
  std::string chain = "loss_" + hook;
  return Run(ns, "nft add table inet lablosses && nft add chain inet lablosses " + chain +
                     " '{ type filter hook " + hook + " priority -10; }' && "
                     "nft add rule inet lablosses " + chain + " numgen random mod 100 '<' " +
                     std::to_string(percent) + " drop") == 0;
}

// The accept rule has to come before the drop: UDP passes only as part of a flow that connection
// tracking already knows. Other protocols match neither drop nor policy and still get in.
bool NetLab::StatefulInputFilter(const std::string& ns, const std::string& ifname) {
  return Run(ns, "nft add table inet labfilter && nft add chain inet labfilter input "
                 "'{ type filter hook input priority 0; }' && "
                 "nft add rule inet labfilter input iifname " + Quote(ifname) +
                 " ct state established,related accept && "
                 "nft add rule inet labfilter input iifname " + Quote(ifname) +
                 " meta l4proto udp drop") == 0;
}

bool NetLab::Nat(const std::string& ns, const NatSpec& s) {
  // Several kinds below read ext[0].
  if (s.ext.empty()) return false;
  std::string wan = Quote(s.wan_if);
  // Common tables and chains. Each kind appends its rules with &&, so the first command that fails
  // makes the whole call fail.
  std::string nft = "nft add table ip labnat && "
                    "nft add chain ip labnat pre '{ type nat hook prerouting priority -100; }' && "
                    "nft add chain ip labnat post '{ type nat hook postrouting priority 100; }' && "
                    "nft add table inet labnatf && "
                    "nft add chain inet labnatf input '{ type filter hook input priority 0; }'";
  switch (s.kind) {
    // Anything sent to the outer address goes to the inside host, whoever sends it, even before
    // the host has sent a packet.
    case NatKind::kFullCone:
      nft += " && nft add rule ip labnat pre iifname " + wan + " ip daddr " + s.ext[0] +
             " dnat to " + s.inside_host + " && nft add rule ip labnat post oifname " + wan +
             " ip saddr " + s.inside_host + " snat to " + s.ext[0];
      break;
    // A flow going out puts its destination address into the set for 10 minutes, and only sources
    // in the set are let in, from any port. The update rule must precede snat, which ends the
    // evaluation of the chain.
    case NatKind::kAddressRestricted:
      nft += " && nft add set ip labnat contacted '{ type ipv4_addr; flags dynamic,timeout; "
             "timeout 10m; }' && nft add rule ip labnat post oifname " + wan + " ip saddr " +
             s.inside_host + " update @contacted '{ ip daddr }' && "
             "nft add rule ip labnat pre iifname " + wan + " ip daddr " + s.ext[0] +
             " ip saddr @contacted dnat to " + s.inside_host +
             " && nft add rule ip labnat post oifname " + wan + " ip saddr " + s.inside_host +
             " snat to " + s.ext[0];
      break;
    // Without a prerouting rule only replies that match a tracked flow get in, thus from the exact
    // address and port contacted. Masquerade keeps the source port where it can, so different
    // destinations see the same one.
    case NatKind::kPortRestricted:
      nft += " && nft add rule ip labnat post oifname " + wan + " masquerade";
      break;
    // "random" picks a new outer port for each flow, so the port one destination sees does not
    // tell what another will see.
    case NatKind::kSymmetric:
      nft += " && nft add rule ip labnat post oifname " + wan + " masquerade random";
      break;
    case NatKind::kSymmetricPerDestIp: {
      std::string map;
      // Pairs dest[i] with ext[i] and stops at the shorter list. A destination without a pair
      // matches no map entry and leaves untranslated.
      for (size_t i = 0; i < s.dest.size() && i < s.ext.size(); ++i) {
        if (i) map += ", ";
        map += s.dest[i] + " : " + s.ext[i];
      }
      nft += " && nft add rule ip labnat post oifname " + wan + " snat to ip daddr map '{ " +
             map + " }'";
      break;
    }
    case NatKind::kSymmetricSequential: {
      std::string map;
      // Each new UDP flow takes the next entry and wraps around at the end. With first_port 4000
      // and port_count 3 the map is 0 : 4000, 1 : 4002, 2 : 4004.
      for (int i = 0; i < s.port_count; ++i) {
        if (i) map += ", ";
        map += std::to_string(i) + " : " + std::to_string(s.first_port + 2 * i);
      }
      nft += " && nft add rule ip labnat post oifname " + wan + " meta l4proto udp snat to " +
             s.ext[0] + " : numgen inc mod " + std::to_string(s.port_count) + " map '{ " + map +
             " }'";
      break;
    }
  }
  // Inbound UDP that no rule sent on to the inside host ends at the router's own input hook.
  // Dropping it there leaves no tracked flow behind and draws no ICMP port unreachable.
  if (s.drop_new_inbound_udp) {
    nft += " && nft add rule inet labnatf input iifname " + wan +
           " meta l4proto udp ct state new drop";
  }
  return Run(ns, nft) == 0 && Forwarding(ns, true);
}

// A packet is held once, on entering through one of ifaces. With both sides listed a delay of 25
// ms adds 50 ms to the round trip. A failure comes back as a stopped process. The caller must keep
// the result, since the TUN device vanishes when the relay exits.
LabProcess NetLab::DelayPath(const std::string& router_ns, const std::vector<std::string>& ifaces,
                             int delay_ms, const std::vector<std::string>& extra) {
  static const std::string kRelay = std::string(VELUNAI_BINARY_DIR) + "/bin/lab_delay_relay";
  std::vector<std::string> argv = {kRelay, "--tun", "labdly0", "--delay", std::to_string(delay_ms)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  LabProcess relay = Spawn(router_ns, argv);
  std::string line;
  // The device does not exist before "ready", and the commands below would fail without it.
  if (!relay.ReadLine(&line, 5000) || line != "ready") {
    std::fprintf(stderr, "net lab: delay relay did not start\n");
    relay.Stop();
    return relay;
  }
  // Packets from the veths take table 100 into the TUN; what the relay
  // writes back arrives on the TUN and takes the main table onwards.
  std::string cmd = "ip link set labdly0 up && sysctl -qw net.ipv4.ip_forward=1 "
                    "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.labdly0.rp_filter=0 "
                    "net.ipv4.conf.labdly0.accept_local=1 && "
                    "ip route add default dev labdly0 table 100";
  // Packets return on the TUN although their source lies behind a veth, which reverse-path
  // filtering would drop. The kernel applies the larger of the "all" and the per-interface value,
  // so both are set to 0.
  for (const std::string& i : ifaces) {
    cmd += " && sysctl -qw net.ipv4.conf." + i + ".rp_filter=0 && ip rule add iif " + Quote(i) +
           " lookup 100";
  }
  if (Run(router_ns, cmd) != 0) relay.Stop();
  return relay;
}

int NetLab::Run(const std::string& ns, const std::string& command, std::string* out) {
  std::string text;
  // The command travels as a single quoted word, so its && and pipes are handled by the shell
  // inside the namespace and not by the outer one.
  int r = Shell("ip netns exec " + Quote(ns) + " sh -c " + Quote(command), &text);
  if (out) *out = text;
  if (r != 0) {
    std::fprintf(stderr, "net lab: in %s `%s` failed (%d): %s\n", ns.c_str(), command.c_str(), r,
                 text.c_str());
  }
  return r;
}

LabProcess NetLab::Spawn(const std::string& ns, const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile; the copy that dup2
  // puts on stdout does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return LabProcess();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return LabProcess();
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers refer into the strings of `full`, which must not change from here until execvp.
    for (std::string& a : full) args.push_back(&a[0]);
    args.push_back(nullptr);
    execvp("ip", args.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, ReadLine would never see the end of the output.
  close(fds[1]);
  return LabProcess(pid, fds[0]);
}

}  // namespace zq_lab
