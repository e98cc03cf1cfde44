// What documents from outside cost the network thread, in one run:
//   chunk naming: a tracker's "ur" pattern that backtracks, (.+)+#, an
//     ordinary one and one with a match every few bytes, on request paths of
//     16 to 4,096 bytes; microseconds per call and per path byte (a flat
//     per-byte figure means linear time).
//   playlist: a 1 MiB playlist whose one line is "../" repeated against an
//     ordinary playlist of the same size, both parsed and rewritten.
//   manifest: a 4 MiB manifest of four 1 MiB relative templates (dot
//     segments included) against an ordinary manifest of the same size, both
//     parsed with the DASH session's template rewrite.
//   chunk-name formats that copy the path: many $', $& or $` (the longest
//     format taken, and formats of 10,000 and 100,000 forms, refused when
//     the rule arrives) and forms that add nothing, against an ordinary rule
//     and against the same patterns with the format "-", on paths of 64 and
//     4,096 bytes with a '/' every 64 bytes; CPU time per call and per path
//     byte, the ratio to the ordinary rule, the name's size and the growth
//     of the peak resident size over each row (flat: no name grows past its
//     bound).
//   refusal rules: the worst "frs" rules (nested counted repeats, nested
//     stars, one-letter alternatives, a rule at the program bound, a list at
//     its bound) against an ordinary rule, on URLs of 64 and 4,096 bytes;
//     microseconds per URL byte, the ratio to the ordinary rule, and the peak
//     resident memory of each row.
// Prints the median of several runs and the ratio; never a pass/fail time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/median_ms.h"
#include "quendix/src/core/base/dash_template_url.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/mpd_parser.h"
#include "quendix/src/core/config/forbid_rules.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace {

std::string Path(size_t bytes) {
  std::string path = "/live/seg_000123.ts?k=";
  while (path.size() < bytes) path += "abcdefgh";
  path.resize(bytes);
  return path;
}

void ChunkNames() {
  zq::TrackerManager manager(nullptr);
  // A backtracking pattern, an ordinary one, and one whose every match
  // scans to the end of the path (refused past the bound on matches).
  const char* const rules[][2] = {
      {"(.+)+#", "x"}, {R"(^.*/(seg_[0-9]+)\.ts.*$)", "$1"}, {"[a-h].*#|[a-h]", "-"}};
  for (const auto& rule : rules) {
    manager.UpdateChunkRegex(rule[0], rule[1]);
    std::printf("chunk naming with %s:\n", rule[0]);
    for (size_t n = 16; n <= zq::TrackerManager::kMaxChunkUrlBytes; n *= 2) {
      const std::string path = Path(n);
      constexpr int kCalls = 200;
      size_t sink = 0;
      const double ms = MedianMs(7, [&] {
        for (int i = 0; i < kCalls; ++i) sink += manager.GetChunkName(path).size();
      });
      const double us = ms * 1000 / kCalls;
      std::printf("  %5zu bytes: %8.2f us per call, %6.4f us per byte%s\n", n, us, us / static_cast<double>(n),
                  sink == 0 ? " (refused: no name)" : "");
    }
  }
}

void ChunkNameFormats() {
  auto peak_rss_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  // Path(bytes) with a '/' every 64 bytes from the 128th on, so a rule on
  // "/" matches once per 64 bytes: 64 times at the URL bound, the most a
  // path may be matched.
  auto slashed_path = [](size_t bytes) {
    std::string path = Path(bytes);
    for (size_t i = 128; i < path.size(); i += 64) path[i] = '/';
    return path;
  };
  // The median CPU time of this thread over runs calls of fn, in
  // microseconds: on a shared machine wall time mostly measures the others.
  auto median_cpu_us = [](int runs, const std::function<void()>& fn) {
    auto now_us = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    };
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
      const double t0 = now_us();
      fn();
      us.push_back(now_us() - t0);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
  };
  auto repeat = [](const std::string& form, size_t bytes) {
    std::string s;
    while (s.size() + form.size() <= bytes) s += form;
    return s;
  };
  constexpr size_t kFmt = zq::TrackerManager::kMaxChunkFormatBytes;
  struct Rule {
    const char* label;
    std::string match, fmt;
  } rules[] = {
      {"ordinary $1", R"(^.*/(seg_[0-9]+)\.ts.*$)", "$1"},
      {"256 x $' per '/'", "/", repeat("$'", kFmt)},
      {"256 x $& of the path", "^.*$", repeat("$&", kFmt)},
      {"256 x $` at the end", "$", repeat("$`", kFmt)},
      {"256 x $` per '/'", "/", repeat("$`", kFmt)},
      {"- per '/'", "/", "-"},
      {"- per byte", "[^/]", "-"},
      {"256 x empty $` per byte", "[^/]", repeat("$`", kFmt)},
      {"16 x empty $` per byte", "[^/]", repeat("$`", 32)},
      {"10,000 x $' per '/'", "/", repeat("$'", 20000)},
      {"100,000 x $& of the path", "^.*$", repeat("$&", 200000)},
  };
  std::printf("chunk-name formats (CPU us per call, per path byte, ratio to the ordinary rule):\n");
  for (size_t n : {size_t{64}, zq::TrackerManager::kMaxChunkUrlBytes}) {
    const std::string path = slashed_path(n);
    double ordinary_us = 0;
    for (const Rule& rule : rules) {
      zq::TrackerManager manager(nullptr);
      manager.UpdateChunkRegex(rule.match, rule.fmt);
      const long rss_before = peak_rss_kib();
      constexpr int kCalls = 200;
      size_t name_bytes = 0;
      const double us = median_cpu_us(7, [&] {
        for (int i = 0; i < kCalls; ++i) name_bytes = manager.GetChunkName(path).size();
      }) / kCalls;
      if (ordinary_us == 0) ordinary_us = us;
      std::printf("  %5zu bytes %-26s %8.2f us %7.4f us/byte ratio %6.2f name %5zu bytes%s, peak +%ld KiB\n",
                  n, rule.label, us, us / static_cast<double>(n), us / ordinary_us, name_bytes,
                  name_bytes == 0 ? " (refused)" : "", peak_rss_kib() - rss_before);
    }
  }
}

// The process's peak resident set, reset so that each row shows its own.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Microseconds per URL byte for one rule list on one URL.
double RuleUsPerByte(const zq::ForbidRules& rules, const std::string& url) {
  const int calls = url.size() < 1024 ? 2000 : 50;
  size_t sink = 0;
  const double ms = MedianMs(7, [&] {
    for (int i = 0; i < calls; ++i) sink += static_cast<size_t>(rules.Check(url).kind);
  });
  if (sink == static_cast<size_t>(-1)) std::printf("-");
  return ms * 1000 / calls / static_cast<double>(url.size());
}

void ForbidRuleRows() {
  // The rules meet URLs of one letter, where a backtracking matcher tries
  // every way to split them.
  auto url = [](size_t bytes) { return "http://" + std::string(bytes - 7, 'a'); };
  const size_t sizes[] = {64, 4096};
  const std::set<std::string> ordinary = {R"(https?://[^/]*\.example\.com/.*\.m3u8(\?.*)?)"};
  std::string at_bound = "(.*a){1}x";
  for (int n = 2;; ++n) {
    const std::string next = "(.*a){" + std::to_string(n) + "}x";
    if (!zq::ForbidRules({}, {next}).BrokenRules().empty()) break;
    at_bound = next;
  }
  std::string nested_at_bound = "http://(a{0,1}){0,1}b";
  for (int n = 2;; ++n) {
    const std::string k = std::to_string(n);
    const std::string next = "http://(a{0," + k + "}){0," + k + "}b";
    if (!zq::ForbidRules({}, {next}).BrokenRules().empty()) break;
    nested_at_bound = next;
  }
  std::set<std::string> list;
  for (int i = 0; list.size() < 4000; ++i) list.insert("http://(a|aa)*b" + std::to_string(i));
  struct Row {
    std::string name;
    std::set<std::string> rules;
  };
  const Row rows[] = {
      {"ordinary", ordinary},
      {"http://(a{0,100}){0,100}b", {"http://(a{0,100}){0,100}b"}},
      {"http://(a{0,20}){0,20}b", {"http://(a{0,20}){0,20}b"}},
      {"http://((a{0,6}){0,6}){0,6}b", {"http://((a{0,6}){0,6}){0,6}b"}},
      {"http://(a*)*b", {"http://(a*)*b"}},
      {"http://(a|aa)*b", {"http://(a|aa)*b"}},
      {".*.*.*.*.*.*=.*.*.*.*.*.*x", {".*.*.*.*.*.*=.*.*.*.*.*.*x"}},
      {nested_at_bound + " (at the bound)", {nested_at_bound}},
      {at_bound + " (at the bound)", {at_bound}},
      {"4,000 rules (a list past its bounds)", list},
  };
  double base[2] = {0, 0};
  std::printf("refusal rules, us per URL byte (ratio to the ordinary rule), peak RSS:\n");
  for (const Row& row : rows) {
    ResetPeakRss();
    const zq::ForbidRules rules({}, row.rules);
    const size_t refused = rules.BrokenRules().size();
    std::printf("  %-40s", row.name.c_str());
    if (refused == row.rules.size()) {
      std::printf(" refused: %s\n", rules.BrokenRules()[0].error.c_str());
      continue;
    }
    for (size_t i = 0; i < 2; ++i) {
      const double us = RuleUsPerByte(rules, url(sizes[i]));
      if (row.name == "ordinary") base[i] = us;
      std::printf("  %4zu B: %.4f (%5.1fx)", sizes[i], us, us / base[i]);
    }
    std::printf("  peak %ld KiB", PeakRssKiB());
    if (refused != 0) std::printf("  (%zu of %zu refused)", refused, row.rules.size());
    std::printf("\n");
  }
}

using Rewrite = std::function<std::string(zq::hls::M3U8Type, const std::string&)>;

double PlaylistMs(const std::string& text) {
  size_t sink = 0;
  const double ms = MedianMs(5, [&] {
    zq::M3u8Parser p;
    p.Parse("http://cdn.example/v/a/b/c/index.m3u8", text,
            [](zq::hls::M3U8Type, const std::string& uri) { return uri; });
    sink += p.rewrite_file_.size();
  });
  if (sink == 0) std::printf("  (playlist refused)\n");
  return ms;
}

void Playlists() {
  constexpr size_t kBytes = 1 << 20;
  std::string ordinary = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; ordinary.size() < kBytes; ++i) {
    ordinary += "#EXTINF:2.000,\nsegments/quality_720p/segment_" + std::to_string(i) + ".ts\n";
  }
  std::string dots = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000,\n";
  while (dots.size() + 3 < kBytes - 8) dots += "../";
  dots += "s.ts\n";
  const double plain = PlaylistMs(ordinary);
  const double climb = PlaylistMs(dots);
  std::printf("playlist %zu bytes ordinary %.2f ms; %zu bytes of one ../ line %.2f ms; ratio %.2f\n",
              ordinary.size(), plain, dots.size(), climb, climb / plain);
}

double ManifestMs(const std::string& text) {
  zq::DashTemplateRewrite how;
  how.port = 20017;
  how.keys = "zqmod=9&zqtt=13&zqdid=1";
  how.manifest_url = "http://cdn.example/v/a/b/c/manifest.mpd";
  how.asked_url = "http://origin.example/v/manifest.mpd";  // redirected: every template resolves
  size_t sink = 0;
  const double ms = MedianMs(5, [&] {
    zq::MPDParser p;
    p.mpd_text_ = text;
    std::string out;
    p.Parse(
        [&how](const std::string& v, std::string& r) {
          return zq::RewriteDashTemplate(how, v, &r) != zq::DashTemplateForm::kRefused;
        },
        out);
    sink += out.size();
  });
  if (sink == 0) std::printf("  (manifest refused)\n");
  return ms;
}

void Manifests() {
  constexpr size_t kBytes = (4u << 20) - 4096;
  const std::string head =
      "<?xml version=\"1.0\"?>\n<MPD mediaPresentationDuration=\"PT7200S\"><Period>";
  const std::string tail = "</Period></MPD>";
  auto set = [](int id, const std::string& media, const std::string& timeline) {
    return "<AdaptationSet mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
           "media=\"" + media + "\" startNumber=\"1\"><SegmentTimeline>" + timeline +
           "</SegmentTimeline></SegmentTemplate><Representation id=\"v" + std::to_string(id) +
           "\"/></AdaptationSet>";
  };
  std::string ordinary = head;
  std::string timeline;
  while (timeline.size() < kBytes / 4) timeline += "<S t=\"0\" d=\"2000\" r=\"3\"/>\n";
  for (int i = 0; i < 4; ++i) ordinary += set(i, "$RepresentationID$/seg-$Number$.m4s", timeline);
  ordinary += tail;
  std::string long_templates = head;
  for (int i = 0; i < 4; ++i) {
    std::string media;
    while (media.size() < kBytes / 4) media += "x/../d" + std::to_string(i) + "/./";
    long_templates += set(i, media + "$RepresentationID$/seg-$Number$.m4s", "<S t=\"0\" d=\"2000\"/>");
  }
  long_templates += tail;
  const double plain = ManifestMs(ordinary);
  const double longer = ManifestMs(long_templates);
  std::printf("manifest %zu bytes ordinary %.2f ms; %zu bytes of long templates %.2f ms; ratio %.2f\n",
              ordinary.size(), plain, long_templates.size(), longer, longer / plain);
}

}  // namespace

int main() {
  ChunkNames();
  ChunkNameFormats();
  Playlists();
  Manifests();
  ForbidRuleRows();
  return 0;
}
