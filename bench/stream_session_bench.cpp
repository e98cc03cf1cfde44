// HLS and DASH sessions through the proxy (the library's Application in
// process) against nginx read directly, ffmpeg-made fixtures of a few
// minutes, all in one run:
//   - ffmpeg -c copy -f null of the HLS playlist and the DASH manifest:
//     throughput through the proxy / direct, the median of the ratios of
//     rounds that alternate the order (goal >= 0.95);
//   - median time to first byte per segment, one curl fetching the segments
//     in order: on loopback, and with the origin behind a relay that holds
//     every answer 20 ms (goal <= 1.1x direct behind the relay);
//   - DASH first media segment TTFB with preload ("ep") on against off,
//     behind the relay, the player pausing 200 ms after the manifest
//     (goal <= 0.5).
// Prints the figures and ratios; nothing passes or fails on time.
//
// usage: stream_session_bench [seconds of media, default 180] [runs, default 3]
//                             [throughput rounds, default 15]
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Sh(const std::string& command, int* status = nullptr) {
  return zq_test::ShellOutput(command, status);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU seconds of this process: while ffmpeg runs, only the proxy's network
// thread works here.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs fn on the loop of base and waits for it.
void RunOn(event_base* base, std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = std::move(fn);
  event_base_once(
      base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) {
        Call* c = static_cast<Call*>(arg);
        c->fn();
        std::lock_guard<std::mutex> lock(c->mutex);
        c->done = true;
        c->cv.notify_all();
      },
      &call, nullptr);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
}

// A TCP relay on 127.0.0.1 in front of a port: requests pass at once, every
// piece of the answer is held delay_ms before it goes on (a path whose round
// trip is delay_ms longer). Threads per connection; stops with the process.
class DelayRelay {
 public:
  DelayRelay(int target_port, int delay_ms) : target_(target_port), delay_(delay_ms) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_fd_, 64);
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Accept(); }).detach();
  }
  int port() const { return port_; }

 private:
  static int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void Accept() {
    for (;;) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      const int server = Connect(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      std::thread([this, client, server] { Serve(client, server); }).detach();
    }
  }
  void Serve(int client, int server) {
    struct Piece {
      Clock::time_point due;
      std::string data;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Piece> queue;
    bool ended = false;
    std::thread up([&] {  // requests: straight on
      char buf[16384];
      for (;;) {
        const ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0 || !WriteAll(server, buf, static_cast<size_t>(n))) break;
      }
      shutdown(server, SHUT_WR);
    });
    std::thread down([&] {  // answers: held, then written in order
      for (;;) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        Piece p = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(p.due);
        if (!WriteAll(client, p.data.data(), p.data.size())) break;
      }
      shutdown(client, SHUT_RDWR);
    });
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(server, buf, sizeof(buf), 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(m);
      queue.push_back({Clock::now() + std::chrono::milliseconds(delay_), std::string(buf, static_cast<size_t>(n))});
      cv.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(m);
      ended = true;
      cv.notify_one();
    }
    down.join();
    shutdown(server, SHUT_RDWR);
    shutdown(client, SHUT_RDWR);
    up.join();
    close(client);
    close(server);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int target_;
  int delay_;
};

class Bench {
 public:
  Bench(int media_seconds, int runs, int rounds) : media_(media_seconds), runs_(runs), rounds_(rounds) {}

  int Run() {
    if (!MakeFixtures()) return 1;
    zq_test::NginxServer::Options options;
    options.root_dir = dir_.File("www");
    if (!nginx_.Start(options)) {
      std::fprintf(stderr, "nginx: %s\n", nginx_.error_log().c_str());
      return 1;
    }
    // The same files from an nginx that closes every connection after one
    // answer, as the proxy's session answers do: what the player's
    // reconnects cost without the proxy.
    options.keepalive_timeout_s = 0;
    if (!closing_.Start(options)) {
      std::fprintf(stderr, "nginx: %s\n", closing_.error_log().c_str());
      return 1;
    }
    relay_ = std::make_unique<DelayRelay>(nginx_.http_port(), 20);
    lm::SetSinkers({});
    LocalStaticConfig<zq::ProxyConfig>::Instance().listen_port_base = 0;
    LocalStaticConfig<zq::ProxyConfig>::Instance().listen_try_count = 1;
    if (app_.Open() != 0) return 1;
    context_ = app_.GetContext();
    port_ = context_->proxy_manager_->port();
    // The CDN alone: no tracker here, and the comparison is with nginx direct.
    RunOn(context_->event_base_, [&] {
      context_->config_manager_->GetGuruHlsConfig("", false)->drip_disable = true;
      context_->config_manager_->GetGuruDashConfig("", false)->chunk_disable = true;
    });

    Throughput();
    SegmentTtfb();
    PreloadTtfb();
    app_.Close();
    return 0;
  }

 private:
  bool MakeFixtures() {
    const std::string www = dir_.File("www");
    const std::string src = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=" +
                            std::to_string(media_) + " -f lavfi -i sine=frequency=440:duration=" +
                            std::to_string(media_) +
                            " -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac ";
    int status = 0;
    Sh("mkdir -p " + www + "/hls " + www + "/dash", &status);
    Sh(src + "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " + www + "/hls/seg%d.ts " + www +
           "/hls/index.m3u8",
       &status);
    if (status != 0) return false;
    Sh(src + "-f dash -use_template 1 -use_timeline 0 -seg_duration 1 " + www + "/dash/orig.mpd", &status);
    if (status != 0) return false;
    Sh("python3 " + std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/proxy/tests/dash_fixture.py " + www +
           "/dash orig.mpd split.mpd",
       &status);
    // Copies under names of their own for the preload runs: no session, parser
    // or preload of an earlier run serves a later one.
    for (int i = 0; i < 2 * runs_; ++i) Sh("ln -s dash " + www + "/dash" + std::to_string(i));
    return status == 0;
  }

  std::string Origin(const std::string& name, bool relayed = false) const {
    return "http://127.0.0.1:" + std::to_string(relayed ? relay_->port() : nginx_.http_port()) + "/" + name;
  }
  std::string Proxied(std::string url, int mode) {
    RunOn(context_->event_base_, [&] {
      zq::RewriteParams params;
      params.mode = mode;
      if (context_->proxy_manager_->RewriteUrl(&url, params) != 0) url.clear();
    });
    return url;
  }
  void SetPreload(bool on) {
    RunOn(context_->event_base_, [&] {
      context_->config_manager_->GetGuruDashConfig("", false)->enable_preload = on;
    });
  }

  // Seconds ffmpeg takes to read every packet of url.
  double FfmpegSeconds(const std::string& url) {
    const auto t0 = Clock::now();
    int status = 0;
    Sh("ffmpeg -nostdin -loglevel error -i '" + url + "' -map 0 -c copy -f null - 2>&1", &status);
    if (status != 0) std::fprintf(stderr, "ffmpeg failed on %s\n", url.c_str());
    return Seconds(t0);
  }

  // Rounds of direct, direct without keep-alive and through the proxy, the
  // order turning each round; the ratios are taken round by round, so a
  // drift of the machine's speed shifts both sides of a ratio alike.
  void Throughput() {
    for (const auto& [name, mode] : {std::pair<std::string, int>{"hls/index.m3u8", 3}, {"dash/split.mpd", 9}}) {
      std::vector<double> direct, closing, proxied, vs_direct, vs_closing, proxy_cpu;
      FfmpegSeconds(Origin(name));  // page cache
      const std::string closing_url = "http://127.0.0.1:" + std::to_string(closing_.http_port()) + "/" + name;
      for (int i = 0; i < rounds_; ++i) {
        double times[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
          const int which = (i + k) % 3;
          const double cpu0 = which == 2 ? ProcessCpuSeconds() : 0;
          times[which] = FfmpegSeconds(which == 0 ? Origin(name) : which == 1 ? closing_url : Proxied(Origin(name), mode));
          if (which == 2) proxy_cpu.push_back(ProcessCpuSeconds() - cpu0);
        }
        direct.push_back(times[0]);
        closing.push_back(times[1]);
        proxied.push_back(times[2]);
        vs_direct.push_back(times[0] / times[2]);
        vs_closing.push_back(times[1] / times[2]);
      }
      const auto [lo, hi] = std::minmax_element(vs_direct.begin(), vs_direct.end());
      std::printf("ffmpeg -c copy %-15s direct %.3f s (no keep-alive %.3f s), through proxy %.3f s, "
                  "throughput ratio proxy/direct %.3f (%.3f-%.3f over %d rounds; vs no keep-alive %.3f); "
                  "proxy CPU %.1f ms a run\n",
                  name.c_str(), Median(direct), Median(closing), Median(proxied), Median(vs_direct), *lo, *hi,
                  rounds_, Median(vs_closing), Median(proxy_cpu) * 1000);
    }
  }

  // Segment URLs of a rewritten (or origin) HLS playlist, in order.
  std::vector<std::string> HlsSegments(const std::string& playlist_url) {
    const std::string text = Sh("curl -s '" + playlist_url + "'");
    std::vector<std::string> out;
    const std::string base = playlist_url.substr(0, playlist_url.rfind('/', playlist_url.find('?')) + 1);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      const std::string line = text.substr(pos, eol - pos);
      if (!line.empty() && line[0] != '#') out.push_back(line.compare(0, 4, "http") == 0 ? line : base + line);
      pos = eol + 1;
    }
    return out;
  }

  // One curl fetching urls in order; the medians of TTFB and of the whole
  // transfer (s).
  static std::pair<double, double> MedianTtfb(const std::vector<std::string>& urls) {
    std::string command = "curl -s";
    for (const std::string& u : urls) {
      command += " -o /dev/null -w '%{time_starttransfer} %{time_total}\\n' '" + u + "'";
    }
    const std::string out = Sh(command);
    std::vector<double> first, total;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      double a = 0, b = 0;
      if (eol > pos && std::sscanf(out.substr(pos, eol - pos).c_str(), "%lf %lf", &a, &b) == 2) {
        first.push_back(a);
        total.push_back(b);
      }
      pos = eol + 1;
    }
    return {Median(first), Median(total)};
  }

  void SegmentTtfb() {
    SetPreload(false);  // one road for every segment
    for (const bool relayed : {false, true}) {
      std::vector<double> direct, proxied, direct_all, proxied_all;
      for (int i = 0; i < runs_; ++i) {
        const auto d = MedianTtfb(HlsSegments(Origin("hls/index.m3u8", relayed)));
        const auto p = MedianTtfb(HlsSegments(Proxied(Origin("hls/index.m3u8", relayed), 3)));
        direct.push_back(d.first);
        direct_all.push_back(d.second);
        proxied.push_back(p.first);
        proxied_all.push_back(p.second);
      }
      const double d = Median(direct), p = Median(proxied);
      std::printf("HLS median TTFB per segment (%s): direct %.2f ms, through proxy %.2f ms, ratio %.3f; "
                  "whole segment %.2f ms direct, %.2f ms through proxy\n",
                  relayed ? "20 ms relay" : "loopback", d * 1000, p * 1000, d > 0 ? p / d : 0,
                  Median(direct_all) * 1000, Median(proxied_all) * 1000);
    }
  }

  // Manifest, 200 ms pause, then the video init and first media segment;
  // the TTFB of the first media segment (s).
  double DashFirstSegment(bool preload, int copy) {
    SetPreload(preload);
    const std::string mpd_url = Proxied(Origin("dash" + std::to_string(copy) + "/split.mpd", true), 9);
    const std::string mpd = Sh("curl -s '" + mpd_url + "'");
    std::smatch m;
    if (!std::regex_search(mpd, m, std::regex("zqdid=(\\d+)"))) return 0;
    const std::string base = mpd_url.substr(0, mpd_url.rfind('/', mpd_url.find('?')) + 1);
    const std::string keys = "?zqmod=9&zqtt=13&zqdid=" + m[1].str();
    usleep(200000);
    const std::string out = Sh("curl -s -o /dev/null -w '%{time_starttransfer}\\n' '" + base + "video1/init.mp4" +
                               keys + "' -o /dev/null -w '%{time_starttransfer}\\n' '" + base +
                               "video1/seg-1.m4s" + keys + "'");
    const size_t eol = out.find('\n');
    return eol == std::string::npos ? 0 : std::atof(out.c_str() + eol + 1);
  }

  void PreloadTtfb() {
    std::vector<double> on, off;
    for (int i = 0; i < runs_; ++i) {
      on.push_back(DashFirstSegment(true, 2 * i));
      off.push_back(DashFirstSegment(false, 2 * i + 1));
    }
    const double a = Median(on), b = Median(off);
    std::printf("DASH first media segment TTFB behind the 20 ms relay, 200 ms after the manifest: "
                "preload on %.2f ms, off %.2f ms, ratio on/off %.3f\n",
                a * 1000, b * 1000, b > 0 ? a / b : 0);
  }

  int media_;
  int runs_;
  int rounds_;
  zq_test::ScratchDir dir_{"stream_session_bench"};
  zq_test::NginxServer nginx_;
  zq_test::NginxServer closing_;
  std::unique_ptr<DelayRelay> relay_;
  zq::Application app_;
  zq::Context* context_ = nullptr;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 180;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  return Bench(seconds, runs, rounds).Run();
}
