/*
 * Plays URLs through a proxy under test with real curl and ffmpeg processes and hands back what
 * they received. OriginProxy sets up a Context and a listening proxy on the caller's loop;
 * PlayTogether then starts the curls on threads of their own while the calling thread runs that
 * loop, since the proxy can answer only while it runs. The text builders make playlists and
 * manifests for an origin to serve, and the URL pickers find the proxy's URLs in the rewritten
 * ones. FrameMd5 takes no loop, so whatever serves its URL has to run elsewhere while ffmpeg
 * reads.
 */
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/report/tests/report_test_helper.h"

namespace zq_proxy_test {
namespace {

// A file that was never written reads as an empty string and its failed removal is ignored, which
// is how a player without an answer ends up with an empty head and body. The inner block closes
// the stream before the file is removed.
std::string ReadAndRemove(const std::string& path) {
  std::string out;
  {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  return out;
}

// The non-empty lines of `text`: every reader here skips empty ones.
std::vector<std::string> Lines(const std::string& text) { return zq::Split(text, "\n", /*skip_empty=*/true); }

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again, and "&amp;amp;" loses just one level and becomes "&amp;". `what` must not be
// empty, as an empty string is found everywhere and the loop would not end.
void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
  for (size_t p = text->find(what); p != std::string::npos; p = text->find(what, p + with.size())) {
    text->replace(p, what.size(), with);
  }
}

// The value of attribute `attr` (with its =") in a rewritten manifest, its
// template filled for representation video1, segment 1.
std::string TemplateUrl(const std::string& listing, const std::string& attr) {
  const size_t at = listing.find(attr);
  if (at == std::string::npos) return "";
  const size_t from = at + attr.size();
  std::string url = listing.substr(from, listing.find('"', from) - from);
  // The value is XML text, where the & between query parameters is written &amp;; curl needs the
  // plain character.
  ReplaceAll(&url, "&amp;", "&");
  ReplaceAll(&url, "$RepresentationID$", "video1");
  ReplaceAll(&url, "$Number$", "1");
  return url;
}

}  // namespace

OriginProxy::OriginProxy(zq_conn_test::TestLoop* loop, const std::string& seeds_tracker,
                         const std::string& fcp_tracker) {
  zq::test::HoldReports();
  // One URL is enough to replace both, so the one left empty is blanked rather than kept. The
  // whole config is a process-wide object and is copied first for the destructor to put back;
  // proxies with trackers that overlap must therefore end in reverse order. This happens before
  // the Context is built, so it starts with the new URLs.
  if (!seeds_tracker.empty() || !fcp_tracker.empty()) {
    saved_tracker_ = std::make_unique<zq::TrackerConfig>(zq::TrackerConfig::Instance());
    zq::TrackerConfig::Instance().TrackerURL = seeds_tracker;
    zq::TrackerConfig::Instance().TrackerFCPURL = fcp_tracker;
  }
  context_ = std::make_unique<zq::Context>(loop->base());
  context_->peer_source_factory_->Clear();
  context_->proxy_manager_ = std::make_unique<zq::ProxyManager>(context_.get());
  proxy_ = context_->proxy_manager_.get();
  // A failed Listen is only recorded; a test has to check listening() before it plays anything.
  listening_ = proxy_->Listen();
}

OriginProxy::~OriginProxy() {
  // The manager holds a raw pointer to the Context, so it goes while the Context is still whole.
  // The trackers are restored last, when nothing built here can still read them.
  context_->proxy_manager_.reset();
  context_.reset();
  if (saved_tracker_) zq::TrackerConfig::Instance() = *saved_tracker_;
}

std::string Played::Header(const std::string& name) const {
  std::string value;
  for (const std::string& line : Lines(head)) {
    const size_t colon = line.find(':');
    // Equal lengths keep the comparison below within both strings. The status line has no colon,
    // so find gives npos and the line is skipped.
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i) {
      same = tolower(static_cast<unsigned char>(line[i])) == tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    // No break after a match: a later field of the same name overwrites the value, which makes the
    // last one win.
    value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  }
  return value;
}

std::vector<Played> PlayTogether(zq_conn_test::TestLoop* loop, const std::string& dir,
                                 const std::vector<std::string>& urls, const PlayOptions& options) {
  // A curl a player, or one for a batch of them, each on a connection of its
  // own (the batch starts at once, so none is free to reuse). Names of their
  // own for every call: a curl cut off by its time limit never writes into a
  // later call's file.
  const size_t batch = options.one_curl ? 300 : 1;  // 300: curl's largest --parallel-max
  static std::atomic<int> serial{0};
  const size_t n = urls.size();
  const std::string stem = dir + "/played" + std::to_string(++serial);
  std::vector<std::string> outs(n);
  std::vector<std::string> configs;
  for (size_t i = 0; i < n; ++i) {
    outs[i] = stem + "_" + std::to_string(i);
    // With one_curl and 301 URLs, URL 0 opens the first config and URL 300 a second, so two curls
    // run. Without it every URL opens its own.
    if (i % batch == 0) configs.push_back("parallel\nparallel-immediate\nparallel-max = 300\nsilent\n");
    std::string& config = configs.back();
    // Ends the options of the URL before, so that its range, headers and output file don't carry
    // over to this one.
    if (i % batch != 0) config += "next\n";
    // The index is printed first because parallel fetches end in any order. The doubled backslash
    // leaves \n in the config for curl itself to turn into the line's end.
    config += "url = \"" + urls[i] + "\"\noutput = \"" + outs[i] + "\"\ndump-header = \"" + outs[i] +
              ".head\"\nmax-time = " + std::to_string(options.max_s) + "\nwrite-out = \"" +
              std::to_string(i) + " %{http_code} %{time_total} %{exitcode}\\n\"\n";
    if (i < options.ranges.size() && !options.ranges[i].empty()) config += "range = " + options.ranges[i] + "\n";
    if (i < options.headers.size()) {
      for (const std::string& header : Lines(options.headers[i])) {
        if (!header.empty()) config += "header = \"" + header + "\"\n";
      }
    }
    if (!options.cookie_jar.empty()) {
      config += "cookie = \"" + options.cookie_jar + "\"\ncookie-jar = \"" + options.cookie_jar + "\"\n";
    }
  }
  std::vector<std::string> printed(configs.size());
  std::atomic<size_t> done{0};
  std::vector<std::thread> players;
  for (size_t b = 0; b < configs.size(); ++b) {
    const std::string path = stem + "_" + std::to_string(b) + ".cfg";
    // The temporary stream is closed at the end of this statement, so the config is complete
    // before the thread starts curl.
    std::ofstream(path) << configs[b];
    // b and path are copied, as the loop's own are gone or changed by the time the thread reads
    // them. Each thread writes only its own entry of printed, which is read after the join.
    players.emplace_back([&, b, path] {
      FILE* p = popen(("curl -K '" + path + "' 2>/dev/null").c_str(), "r");
      char buf[4096];
      size_t got = 0;
      while (p != nullptr && (got = fread(buf, 1, sizeof(buf), p)) > 0) printed[b].append(buf, got);
      // Waits for curl to exit, so its files are finished before done counts it. If popen failed,
      // nothing was printed and the batch's players keep curl_exit -1.
      if (p != nullptr) pclose(p);
      std::remove(path.c_str());
      ++done;
    });
  }
  // Gives curl 30 s beyond its own limit: with max_s 60 the loop runs for at most 90,000 ms. A
  // plain EXPECT, because the threads must still be joined; destroying a joinable one ends the
  // process.
  EXPECT_TRUE(loop->RunUntil([&] { return done.load() == configs.size(); }, (options.max_s + 30) * 1000))
      << "a player outlived its own time limit";
  for (std::thread& t : players) t.join();
  std::vector<Played> played(n);
  // A player whose line is missing got nothing.
  for (Played& p : played) p.curl_exit = -1;
  for (const std::string& batch : printed) {
    for (const std::string& line : Lines(batch)) {
      size_t i = 0;
      int status = 0;
      double seconds = 0;
      int exit_code = 0;
      if (sscanf(line.c_str(), "%zu %d %lf %d", &i, &status, &seconds, &exit_code) != 4 || i >= n) continue;
      played[i].status = status;
      played[i].seconds = seconds;
      played[i].curl_exit = exit_code;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    played[i].body = ReadAndRemove(outs[i]);
    played[i].head = ReadAndRemove(outs[i] + ".head");
  }
  return played;
}

// A 32-bit xorshift makes one byte a step, so the same seed gives the same bytes and a shorter
// pattern is the start of a longer one. The seed must not be 0: the state would stay 0 and every
// byte with it.
std::string Pattern(uint64_t size, uint32_t seed, bool compressible) {
  std::string out(static_cast<size_t>(size), '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = compressible && (x & 1) != 0 ? 'a' : static_cast<char>(x >> 24);
  }
  return out;
}

std::string AskedBytes(const std::string& file, const std::string& range) {
  if (range.empty()) return file;
  // stoull stops at the dash: "100-199" gives from 100 and to 199, which is 100 bytes, and "100-"
  // runs to the last byte. The range must name its first byte; an end past the file is cut by
  // substr, a start past it throws.
  const uint64_t from = std::stoull(range);
  const std::string rest = range.substr(range.find('-') + 1);
  const uint64_t to = rest.empty() ? file.size() - 1 : std::stoull(rest);
  return file.substr(from, to - from + 1);
}

std::string HlsPlaylist(const std::string& base) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:1.0,\n" + base + "/s0.ts\n#EXT-X-ENDLIST\n";
}

// Without a timescale attribute DASH counts in whole seconds, so one segment of 1000 outlasts the
// 4 s presentation and segment 1 is the only one.
std::string DashManifest(const std::string& base) {
  return "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
         "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"" + base +
         "/$RepresentationID$/init.mp4\" media=\"" + base +
         "/$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
         "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>";
}

std::string SegmentUrl(bool hls, const std::string& listing) {
  // The =" in the search text matters: a bare "media" would already match
  // mediaPresentationDuration in the MPD tag.
  if (!hls) return TemplateUrl(listing, "media=\"");
  for (const std::string& line : Lines(listing)) {
    if (!line.empty() && line[0] != '#') return line;
  }
  return "";
}

std::string InitUrl(const std::string& listing) { return TemplateUrl(listing, "initialization=\""); }

std::string FrameMd5(const std::string& url, const std::string& seek, std::string* status_lines) {
  // mkstemp creates the file under a free name; its descriptor is closed at once because the shell
  // writes there by name.
  char trace_path[] = "/tmp/frame_md5_trace_XXXXXX";
  close(mkstemp(trace_path));
  // -c copy hashes the packets as they were delivered, without decoding them. The quotes keep the
  // shell from acting on an & in the URL, so the URL itself must hold no single quote.
  const std::string out = zq_test::ShellOutput(
      "ffmpeg -nostdin " + std::string(status_lines ? "-v trace " : "-loglevel error ") +
      (seek.empty() ? "" : "-ss " + seek + " ") + "-i '" + url + "' -map 0 -c copy -f framemd5 - 2>" + trace_path);
  if (status_lines != nullptr) {
    std::ifstream in(trace_path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("header='HTTP/1.");
      // Skips the 8 characters of header=' and takes the next 12, for example "HTTP/1.1 206".
      if (at != std::string::npos) *status_lines += line.substr(at + 8, 12) + "\n";
    }
  }
  unlink(trace_path);
  std::string frames;
  for (const std::string& line : Lines(out)) {
    if (!line.empty() && line[0] != '#') frames += line + "\n";
  }
  return frames;
}

}  // namespace zq_proxy_test
