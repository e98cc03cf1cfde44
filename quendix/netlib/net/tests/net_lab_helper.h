// The network lab: named network namespaces joined by veth pairs, with
// addresses, routes, rate limits, random loss, NAT rule sets and programs
// run inside them. For tests that need real links, real NATs or slow paths.
//
// Every name a lab makes carries its own prefix ("zlab<pid>x<n>-"), so labs
// of parallel tests never meet; the destructor removes every namespace the
// lab made (their links, qdiscs and nftables rules go with them) and stops
// the programs it spawned, also when a test fails halfway. A new lab first
// sweeps namespaces left behind by lab processes that no longer run.
//
// Needs root (tests run as root inside a private network namespace). Every
// call returns false (or -1) on failure and writes the failing command and
// its output to stderr.
//
//   zq_lab::NetLab lab;
//   std::string pub = lab.AddNamespace("pub"), home = lab.AddNamespace("home");
//   lab.Link(pub, "p0", home, "h0");
//   lab.Addr(pub, "p0", "192.0.2.1/24");
//   lab.Addr(home, "h0", "192.0.2.50/24");
//   lab.RateLimit(home, "h0", 20000);          // 20 Mbit/s tbf
//   lab.RandomLoss(home, "input", 5);          // 5 % of inbound dropped
//   zq_lab::LabProcess server = lab.Spawn(pub, {"/path/prog", "arg"});
//   std::string out; lab.Run(home, "ping -c1 192.0.2.1", &out);
#ifndef QUENDIX_NETLIB_NET_TESTS_NET_LAB_HELPER_H_
#define QUENDIX_NETLIB_NET_TESTS_NET_LAB_HELPER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace zq_lab {

// NAT behaviours a router namespace can take (nftables rule sets measured on
// this kernel):
enum class NatKind {
  kFullCone,            // static 1:1 dnat/snat of one inside host to ext[0]
  kAddressRestricted,   // snat to ext[0]; any port of an IP the host contacted gets in
  kPortRestricted,      // masquerade
  kSymmetric,           // masquerade random
  kSymmetricPerDestIp,  // snat to ip daddr map { dest[i] : ext[i] }
  kSymmetricSequential, // snat to ext[0] : numgen inc mod N map { 0 : p, 1 : p+2, ... }
};

struct NatSpec {
  NatKind kind = NatKind::kPortRestricted;
  std::string wan_if;                // the outside interface
  std::string inside_host;           // inside host IP (full cone, address-restricted)
  std::vector<std::string> ext;      // external IPs on wan_if (first is the main one)
  std::vector<std::string> dest;     // per-destination map keys (kSymmetricPerDestIp)
  int first_port = 20000;            // kSymmetricSequential: ports first_port + 2i
  int port_count = 8;
  // Home routers drop unsolicited inbound UDP on their input hook; without
  // it conntrack keeps the first inbound hello and remaps the answering port.
  bool drop_new_inbound_udp = true;
};

// A program running inside a namespace; stopped (SIGTERM, then SIGKILL) and
// reaped when destroyed.
class LabProcess {
 public:
  LabProcess() = default;
  explicit LabProcess(pid_t pid, int stdout_fd) : pid_(pid), out_fd_(stdout_fd) {}
  ~LabProcess();
  LabProcess(LabProcess&& o) noexcept;
  LabProcess& operator=(LabProcess&& o) noexcept;
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads one line of the program's stdout (without the newline); false on
  // timeout or end of output. The programs are this build's: a sanitizer
  // build waits kSlowBuildScale times as long.
  bool ReadLine(std::string* line, int timeout_ms);
  // Waits for the exit: the exit status, or -1 on timeout (then it is killed).
  int Wait(int timeout_ms);
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

class NetLab {
 public:
  NetLab();
  ~NetLab();  // removes everything it made
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A fresh namespace with loopback up; returns its full (prefixed) name,
  // empty on failure.
  std::string AddNamespace(const std::string& short_name);
  // A veth pair between two namespaces, both ends up.
  bool Link(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
            const std::string& if_b);
  // A bridge in `ns` with the given interfaces as ports, up.
  bool Bridge(const std::string& ns, const std::string& bridge,
              const std::vector<std::string>& ports);
  bool Addr(const std::string& ns, const std::string& ifname, const std::string& cidr);
  // `ip route add <route_spec>` inside ns, e.g. "default via 10.0.0.1".
  bool Route(const std::string& ns, const std::string& route_spec);
  bool Forwarding(const std::string& ns, bool on);
  // Egress rate limit on one interface (tbf).
  bool RateLimit(const std::string& ns, const std::string& ifname, int kbit);
  // An htb class of `kbit` shared by all traffic to or from UDP/TCP `port`
  // leaving `ifname` (several connections under one cap).
  bool PortRateLimit(const std::string& ns, const std::string& ifname, int port, int kbit);
  // Drops `percent` % of packets at the "input" or "forward" hook.
  bool RandomLoss(const std::string& ns, const std::string& hook, int percent);
  // A stateful input filter: replies to own traffic pass, new inbound UDP
  // is dropped.
  bool StatefulInputFilter(const std::string& ns, const std::string& ifname);
  bool Nat(const std::string& ns, const NatSpec& nat);

  // Sends everything that `router_ns` forwards between the given interfaces
  // through the delay relay (build/bin/lab_delay_relay) on a TUN device,
  // which holds each packet `delay_ms` (so a round trip through the router
  // gains 2 x delay_ms). `extra` passes --reorder/--dup/--seed. The relay
  // stops with the returned process.
  LabProcess DelayPath(const std::string& router_ns, const std::vector<std::string>& ifaces,
                       int delay_ms, const std::vector<std::string>& extra = {});

  // Runs a shell command inside ns; the exit status (-1 when it could not
  // run). `out` gets stdout and stderr.
  int Run(const std::string& ns, const std::string& command, std::string* out = nullptr);
  // Starts argv inside ns with stdout on a pipe (stderr inherited).
  LabProcess Spawn(const std::string& ns, const std::vector<std::string>& argv);

  const std::string& prefix() const { return prefix_; }

  // Removes lab namespaces whose creating process is gone.
  static void SweepStale();

 private:
  bool Sh(const std::string& command);

  std::string prefix_;
  std::vector<std::string> namespaces_;
};

}  // namespace zq_lab

#endif  // QUENDIX_NETLIB_NET_TESTS_NET_LAB_HELPER_H_
