// lab_delay_relay: holds every packet that the routing sends into a TUN
// device for D ms, then writes it back, so it continues on its way. Run in
// a router namespace whose policy routing sends both directions through the
// TUN (NetLab::DelayPath sets that up). Optional seeded reordering and
// duplication. Prints "ready" once the device exists; stops on SIGTERM.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

// The handler does nothing but store this flag. A signal also interrupts poll(), which is not
// restarted after a handler, so the main loop tests the flag without sitting out the wait.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Held {
  int64_t release_us;
  uint64_t order;
  std::vector<uint8_t> bytes;
  // Inverted for std::greater, so the queue's top is the packet due first. Equal times fall back
  // to the arrival number, which keeps packets of the same microsecond in order.
  bool operator>(const Held& o) const {
    return release_us != o.release_us ? release_us > o.release_us : order > o.order;
  }
};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Usage() {
  std::printf(
      "usage: lab_delay_relay --tun NAME --delay MS [--reorder PCT] [--dup PCT] [--seed N]\n"
      "  Holds each packet routed into TUN device NAME for MS milliseconds.\n"
      "  --reorder PCT  hold PCT %% of packets for up to another MS ms (seeded)\n"
      "  --dup PCT      send PCT %% of packets twice (seeded)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun_name;
  long delay_ms = -1, reorder = 0, dup = 0;
  unsigned long seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help") {
      Usage();
      return 0;
    } else if (a == "--tun") {
      tun_name = next();
    } else if (a == "--delay") {
      delay_ms = std::strtol(next(), nullptr, 10);
    } else if (a == "--reorder") {
      reorder = std::strtol(next(), nullptr, 10);
    } else if (a == "--dup") {
      dup = std::strtol(next(), nullptr, 10);
    } else if (a == "--seed") {
      seed = std::strtoul(next(), nullptr, 10);
    } else {
      Usage();
      return 2;
    }
  }
  // IFNAMSIZ counts the closing NUL, so a name has at most 15 characters. A delay of 0 is
  // accepted; the initial -1 means --delay was not given.
  if (tun_name.empty() || tun_name.size() >= IFNAMSIZ || delay_ms < 0) {
    Usage();
    return 2;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  // With IFF_NO_PI a read yields the bare IP packet with no header in front, so the same bytes can
  // be written back.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, tun_name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  // The read loop below drains the device until EAGAIN; a blocking read would hold up packets that
  // fall due.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  // NetLab::DelayPath waits for this line. The flush is needed because stdout into a pipe is
  // buffered.
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937 rng(static_cast<unsigned>(seed));
  std::uniform_int_distribution<int> pct(0, 99);
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  uint64_t order = 0;
  const int64_t delay_us = delay_ms * 1000;
  std::vector<uint8_t> buf(65536);
  while (!g_stop) {
    int64_t now = NowUs();
    while (!held.empty() && held.top().release_us <= now) {
      const Held& h = held.top();
      if (write(fd, h.bytes.data(), h.bytes.size()) < 0 && errno != EAGAIN) break;
      held.pop();
    }
    int timeout_ms = 100;
    if (!held.empty()) {
      int64_t wait_us = held.top().release_us - NowUs();
      // Rounds up: 24,001 us gives 25 ms. Rounding down would turn the last fraction of a
      // millisecond into zero waits and spin.
      timeout_ms = wait_us <= 0 ? 0 : static_cast<int>((wait_us + 999) / 1000);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) continue;
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      int64_t release = NowUs() + delay_us;
      // pct yields 0 to 99, so 30 picks 30 values of 100. At a 25 ms delay a picked packet leaves
      // 25 to 50 ms after its read, and later ones can overtake it.
      if (reorder > 0 && pct(rng) < reorder) {
        release += std::uniform_int_distribution<int64_t>(0, delay_us)(rng);
      }
      held.push(Held{release, order++, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      // The copy has the same release time and the next order number, so it leaves right behind
      // the first.
      if (dup > 0 && pct(rng) < dup) {
        held.push(Held{release, order++, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
  close(fd);
  return 0;
}
