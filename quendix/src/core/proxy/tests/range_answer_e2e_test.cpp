// Every task type the proxy serves, behind an origin (or an edge node) whose
// first later range answer is faulty: curl as the player must end with the
// file byte for byte (after the task's own retry or fallback) or with an
// error it can see (an error status, or a connection closed short of its
// Content-Length); never with other bytes and success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/http/edge_node_sources.h"
#include "quendix/src/core/http/tests/edge_node_fixture_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using zq_proxy_test::AskedBytes;
using zq_proxy_test::DashManifest;
using zq_proxy_test::HlsPlaylist;
using zq_proxy_test::InitUrl;
using zq_proxy_test::Pattern;
using zq_proxy_test::Played;
using zq_proxy_test::ScriptedOrigin;
using zq_proxy_test::SegmentUrl;

// Past the first CDN range of every task type, with an odd tail.
constexpr uint64_t kFileSize = (uint64_t{3} << 20) + 4321;
// Edge-node sources ask several ranges of a file past their piece size
// (4 MiB for one node, 5 MiB for several).
constexpr uint64_t kEdgeFileSize = (uint64_t{12} << 20) + 333;
// Under a DASH session's preload cap (2 MiB by default).
constexpr uint64_t kSmallFileSize = (uint64_t{1} << 20) + 777;

class RangeAnswerE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqrange");
    file_ = new std::string(Pattern(kFileSize));
    ASSERT_TRUE(dir_->Write("f.bin", *file_));
    edge_file_ = new std::string(Pattern(kEdgeFileSize));
    ASSERT_TRUE(dir_->Write("edge.bin", *edge_file_));
    small_file_ = new std::string(Pattern(kSmallFileSize));
    ASSERT_TRUE(dir_->Write("small.bin", *small_file_));
    tracker_ = new zq_drip_test::FakeTrackerProc();
  }
  static void TearDownTestSuite() {
    delete tracker_;
    delete small_file_;
    delete edge_file_;
    delete file_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    server_ = zq_proxy_test::ProxyWithTracker(&loop_, *tracker_);
    ASSERT_TRUE(server_->listening());
    proxy_ = server_->proxy();
  }
  void TearDown() override { server_.reset(); }

  // curl reads the proxy URL of `origin` while this thread runs the loop.
  Played Play(const std::string& origin, const std::string& query) {
    return PlayTogether({ProxyUrl(origin, query)}, 40)[0];
  }

  // One curl per proxy URL, all at once, while this thread runs the loop.
  // Each is cut off by curl itself after max_s seconds.
  // ranges: curl's -r value per URL ("" or missing: none).
  std::vector<Played> PlayTogether(const std::vector<std::string>& urls, int max_s,
                                   const std::vector<std::string>& ranges = {}) {
    return zq_proxy_test::PlayTogether(&loop_, dir_->path(), urls, {max_s, ranges, {}});
  }

  std::string ProxyUrl(const std::string& origin, const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/" +
           origin.substr(std::string("http://").size()) + "?" + query;
  }

  // The lines of the task that served `path` (each line's tag up to its first
  // "]", taken from the lines that name the path), and any exception line.
  static std::string TaskLines(const std::vector<std::string>& lines, const std::string& path) {
    std::vector<std::string> tags;
    for (const std::string& line : lines) {
      const size_t open = line.find('[');
      const size_t close = line.find(']', open);
      if (line.find(path) == std::string::npos || open == std::string::npos || close == std::string::npos) {
        continue;
      }
      const std::string tag = line.substr(open, close - open + 1);
      if (tag != "[PM]" && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    std::string out;
    for (const std::string& line : lines) {
      const size_t open = line.find('[');
      bool keep = line.find("exception") != std::string::npos;
      for (const std::string& tag : tags) {
        keep = keep || (open != std::string::npos && line.compare(open, tag.size(), tag) == 0);
      }
      if (keep) out += line + "\n";
    }
    return out;
  }

  // nginx serving what is written under www (the listings).
  static void StartListingServer(zq_test::NginxServer* nginx) {
    const std::string www = dir_->File("www");
    ASSERT_TRUE(mkdir(www.c_str(), 0700) == 0 || errno == EEXIST);
    zq_test::NginxServer::Options site;
    site.root_dir = www;
    ASSERT_TRUE(nginx->Start(site)) << nginx->error_log();
  }
  // Writes an HLS playlist (hls) or a DASH manifest under www whose one
  // segment (and the manifest's init file) lives on `origin`; `listing` is
  // its name under www.
  static bool WriteListing(bool hls, const std::string& name, const ScriptedOrigin& origin,
                           std::string* listing) {
    const std::string base = origin.Url("/" + name);
    if (hls) {
      *listing = "h" + name + ".m3u8";
      return dir_->Write("www/" + *listing, HlsPlaylist(base));
    }
    *listing = "d" + name + ".mpd";
    return dir_->Write("www/" + *listing, DashManifest(base));
  }

  // An HLS playlist whose two segments are byte ranges of one file on
  // `origin`.
  static bool WriteByteRangeListing(const std::string& name, const ScriptedOrigin& origin,
                                    std::string* listing) {
    *listing = "b" + name + ".m3u8";
    const std::string file = origin.Url("/" + name + "/all.ts");
    const uint64_t half = kFileSize / 2;
    return dir_->Write("www/" + *listing,
                       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXTINF:1.0,\n#EXT-X-BYTERANGE:" + std::to_string(half) + "@0\n" + file +
                           "\n#EXTINF:1.0,\n#EXT-X-BYTERANGE:" + std::to_string(kFileSize - half) + "@" +
                           std::to_string(half) + "\n" + file + "\n#EXT-X-ENDLIST\n");
  }

  // Writes an HLS playlist (hls) or a DASH manifest under www naming an
  // initialization section and one media segment on `origin`, under `name`;
  // `url` becomes its proxy URL (a session of mode 3 or 9).
  bool WriteInitListing(bool hls, const std::string& name, const ScriptedOrigin& origin,
                        std::string* url) const {
    std::string listing;
    if (hls) {
      const std::string base = origin.Url("/" + name);
      listing = "h" + name + ".m3u8";
      if (!dir_->Write("www/" + listing,
                       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-MAP:URI=\"" + base + "/init.mp4\"\n#EXTINF:1.0,\n" + base +
                           "/s0.m4s\n#EXT-X-ENDLIST\n")) {
        return false;
      }
    } else if (!WriteListing(false, name, origin, &listing)) {
      return false;
    }
    *url = "http://127.0.0.1:" + std::to_string(listing_port_) + "/" + listing;
    RewriteParams params;
    params.mode = hls ? 3 : 9;
    return proxy_->RewriteUrl(url, params) == 0;
  }
  // The proxy URL of the initialization section (init) or of the media
  // segment a WriteInitListing listing names, from its rewritten text.
  static std::string InitListingUrl(bool hls, bool init, const std::string& listing) {
    if (!hls || !init) return init ? InitUrl(listing) : SegmentUrl(hls, listing);
    const size_t at = listing.find("URI=\"");
    if (at == std::string::npos) return "";
    return listing.substr(at + 5, listing.find('"', at + 5) - at - 5);
  }

  static zq_test::ScratchDir* dir_;
  static std::string* file_;
  static std::string* edge_file_;
  static std::string* small_file_;
  static zq_drip_test::FakeTrackerProc* tracker_;

  zq_conn_test::TestLoop loop_;
  int listing_port_ = 0;  // the nginx serving www, for WriteInitListing
  std::unique_ptr<zq_proxy_test::OriginProxy> server_;
  ProxyManager* proxy_ = nullptr;
};

zq_test::ScratchDir* RangeAnswerE2e::dir_ = nullptr;
std::string* RangeAnswerE2e::file_ = nullptr;
std::string* RangeAnswerE2e::edge_file_ = nullptr;
std::string* RangeAnswerE2e::small_file_ = nullptr;
zq_drip_test::FakeTrackerProc* RangeAnswerE2e::tracker_ = nullptr;

TEST_F(RangeAnswerE2e, FaultyLaterRangeNeverReachesThePlayerAsSuccess) {
  struct Road {
    const char* name;
    const char* query;  // the proxy keys of the request
    bool edge;          // the fault is the edge node's; the origin is right
  };
  const Road roads[] = {
      {"default (mode 2)", "zqmod=2", false},
      {"download (zqtt 4)", "zqmod=2&zqtt=4", false},
      {"mixed (zqtt 6)", "zqmod=2&zqtt=6", false},
      {"phased (zqtt 10)", "zqmod=2&zqtt=10", false},
      {"seekable (mode 1)", "zqmod=1", false},
      {"edge node, p2p mode 2", "zqmod=2&zqpt=2", true},
      {"edge node, p2p mode 4", "zqmod=2&zqpt=4", true},
  };
  // The first range past byte 0 gets the fault, once. A CDN road is made to
  // ask one by a first answer cut short ("later-"); an edge-node source asks
  // several ranges by itself ("next-").
  const char* faults[] = {"200", "late", "half", "longer", "total"};
  struct Row {
    const Road* road;
    std::string fault;
    std::string path;
  };
  std::vector<Row> rows;
  for (const Road& road : roads) {
    for (const char* kind : faults) {
      rows.push_back(Row{&road, (road.edge ? "next-" : "later-") + std::string(kind),
                         "/r" + std::to_string(rows.size() + 1) + ".bin"});
    }
  }
  auto file = [this](const Row& row) { return dir_->File(row.road->edge ? "edge.bin" : "f.bin"); };
  // Every row's origins start together; an edge-node row has a right origin
  // beside its faulty edge node.
  const std::vector<std::unique_ptr<ScriptedOrigin>> faulty = zq_proxy_test::StartTogether<ScriptedOrigin>(
      rows.size(), [&](size_t i) { return std::make_unique<ScriptedOrigin>(file(rows[i]), rows[i].fault, dir_->path()); });
  const std::vector<std::unique_ptr<ScriptedOrigin>> right = zq_proxy_test::StartTogether<ScriptedOrigin>(
      rows.size(), [&](size_t i) {
        return rows[i].road->edge ? std::make_unique<ScriptedOrigin>(file(rows[i]), "none", dir_->path()) : nullptr;
      });
  auto judge = [&](size_t i, const Played& p) {
    const Row& row = rows[i];
    const std::string& want = row.road->edge ? *edge_file_ : *file_;
    SCOPED_TRACE(std::string(row.road->name) + ", " + row.fault);
    EXPECT_GE(faulty[i]->FaultsServed(), 1) << "the road never asked a later range:\n" << faulty[i]->Ranges();
    std::string outcome;
    if ((p.status == 200 || p.status == 206) && p.curl_exit == 0) {
      outcome = "identical";
      EXPECT_TRUE(p.body == want) << "success with " << p.body.size() << " other bytes";
    } else if (p.status == 200 || p.status == 206) {
      outcome = "closed short at " + std::to_string(p.body.size()) + " (curl " + std::to_string(p.curl_exit) + ")";
      EXPECT_NE(p.curl_exit, 0);
      EXPECT_LT(p.body.size(), want.size());
      EXPECT_TRUE(p.body == want.substr(0, p.body.size())) << "other bytes before the close";
    } else {
      outcome = "status " + std::to_string(p.status);
      EXPECT_NE(p.status, 0) << "no answer at all";
    }
    printf("[ outcome ] %-24s %-14s %s\n", row.road->name, row.fault.c_str(), outcome.c_str());
  };
  std::unique_ptr<test::LogCapture> dump;
  if (getenv("RANGE_DUMP") != nullptr) dump = std::make_unique<test::LogCapture>(lm::kDebug);
  // The CDN rows at once, with no peer source: each task's bytes come from
  // its own origin.
  std::vector<size_t> cdn_rows;
  std::vector<std::string> urls;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GT(faulty[i]->port(), 0);
    if (rows[i].road->edge) {
      ASSERT_GT(right[i]->port(), 0);
      continue;
    }
    cdn_rows.push_back(i);
    urls.push_back(ProxyUrl(faulty[i]->Url(rows[i].path), rows[i].road->query));
  }
  const std::vector<Played> played = PlayTogether(urls, 40);
  for (size_t j = 0; j < cdn_rows.size(); ++j) judge(cdn_rows[j], played[j]);
  // The edge-node rows one after another: the tracker names each row's own
  // faulty node to whichever source asks.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].road->edge) continue;
    tracker_->Reset();
    nlohmann::json answers = nlohmann::json::array();
    for (int a = 0; a < 8; ++a) {
      answers.push_back(zq_edge_test::Answer(
          nlohmann::json::array({zq_edge_test::NodeEntry("node", faulty[i]->Url(rows[i].path))}), kEdgeFileSize));
    }
    tracker_->Queue(answers);
    RegisterEdgeNodeSources(*server_->context()->peer_source_factory_);
    const Played p = Play(right[i]->Url(rows[i].path), rows[i].road->query);
    server_->context()->peer_source_factory_->Clear();
    judge(i, p);
  }
  if (dump) {
    for (const std::string& line : dump->Lines()) printf("%s\n", line.c_str());
  }
}

// Every segment road of the HLS and DASH sessions, asked whole or by a
// player's Range, behind an origin that ignores Range (a 200 with the whole
// file), one whose first ranged answer starts late (another Content-Range)
// and one that cuts it: the player gets exactly the asked bytes, or an
// error it can see; from the origin that ignores Range, a session serves
// the asked bytes.
TEST_F(RangeAnswerE2e, SegmentsServeTheAskedBytesOrAnError) {
  enum class Kind { kHls, kHlsByteRange, kHlsHandedOver, kDashMedia, kDashInit, kDashPreload };
  struct Road {
    const char* name;
    Kind kind;
    const char* range;  // the player's curl -r value; "" for none
  };
  const Road roads[] = {
      {"HLS segment", Kind::kHls, ""},
      {"HLS segment, open range", Kind::kHls, "1000000-"},
      {"HLS segment, range", Kind::kHls, "1000-1999"},
      {"HLS byte-range playlist, first", Kind::kHlsByteRange, "0-1575023"},
      {"HLS byte-range playlist, second", Kind::kHlsByteRange, "1575024-3150048"},
      {"HLS segment for a download task", Kind::kHlsHandedOver, "1000000-"},
      {"DASH media", Kind::kDashMedia, ""},
      {"DASH media, open range", Kind::kDashMedia, "1000000-"},
      {"DASH media, range", Kind::kDashMedia, "1000-1999"},
      {"DASH init, range", Kind::kDashInit, "2000000-2999999"},
      {"DASH init, preloaded", Kind::kDashPreload, ""},
      {"DASH init, preloaded, range", Kind::kDashPreload, "5000-"},
  };
  const char* faults[] = {"ignore", "later-late", "later-half"};
  ASSERT_EQ(kFileSize / 2, 1575024u);  // the byte-range rows' halves
  zq_test::NginxServer nginx;
  ASSERT_NO_FATAL_FAILURE(StartListingServer(&nginx));
  int serial = 0;
  for (const char* fault : faults) {
    std::vector<std::unique_ptr<ScriptedOrigin>> origins;
    std::vector<std::string> listings;
    std::vector<std::string> wants;
    for (const Road& road : roads) {
      const bool small = road.kind == Kind::kDashPreload;
      origins.push_back(std::make_unique<ScriptedOrigin>(dir_->File(small ? "small.bin" : "f.bin"), fault,
                                                         dir_->path()));
      ASSERT_GT(origins.back()->port(), 0);
      const std::string name = "g" + std::to_string(++serial);
      std::string listing;
      const bool hls = road.kind == Kind::kHls || road.kind == Kind::kHlsHandedOver;
      if (road.kind == Kind::kHlsByteRange) {
        ASSERT_TRUE(WriteByteRangeListing(name, *origins.back(), &listing));
      } else {
        ASSERT_TRUE(WriteListing(hls, name, *origins.back(), &listing));
      }
      std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + listing;
      RewriteParams params;
      params.mode = hls || road.kind == Kind::kHlsByteRange ? 3 : 9;
      ASSERT_EQ(0, proxy_->RewriteUrl(&url, params));
      listings.push_back(url);
      // The bytes the player asked for.
      const std::string& file = small ? *small_file_ : *file_;
      wants.push_back(AskedBytes(file, road.range));
    }
    const std::vector<Played> answers = PlayTogether(listings, 30);
    std::vector<std::string> urls;
    std::vector<std::string> ranges;
    for (size_t i = 0; i < answers.size(); ++i) {
      const Road& road = roads[i];
      ASSERT_EQ(answers[i].status, 200) << road.name << ": " << answers[i].body;
      std::string url;
      switch (road.kind) {
        case Kind::kDashInit:
        case Kind::kDashPreload: url = InitUrl(answers[i].body); break;
        case Kind::kDashMedia: url = SegmentUrl(false, answers[i].body); break;
        default: url = SegmentUrl(true, answers[i].body); break;
      }
      ASSERT_FALSE(url.empty()) << road.name << ": " << answers[i].body;
      // A segment the playlist does not name goes to a download task.
      if (road.kind == Kind::kHlsHandedOver) url.replace(url.find("/s0.ts"), 6, "/s7.ts");
      urls.push_back(url);
      ranges.push_back(road.range);
    }
    const std::vector<Played> played = PlayTogether(urls, 60, ranges);
    for (size_t i = 0; i < played.size(); ++i) {
      const Played& p = played[i];
      const Road& road = roads[i];
      const std::string& want = wants[i];
      SCOPED_TRACE(std::string(road.name) + ", " + fault);
      std::string outcome;
      if (road.kind == Kind::kHlsHandedOver && p.status == 302) {
        // The download task sends the player to the origin itself.
        outcome = "sent to the origin";
      } else if ((p.status == 200 || p.status == 206) && p.curl_exit == 0) {
        outcome = "identical";
        EXPECT_TRUE(p.body == want) << "success with " << p.body.size() << " other bytes";
        EXPECT_EQ(p.status, *road.range != '\0' ? 206 : 200);
      } else if (p.status == 200 || p.status == 206) {
        outcome = "closed short at " + std::to_string(p.body.size()) + " (curl " +
                  std::to_string(p.curl_exit) + ")";
        EXPECT_LT(p.body.size(), want.size());
        EXPECT_TRUE(p.body == want.substr(0, p.body.size())) << "other bytes before the close";
      } else {
        outcome = "status " + std::to_string(p.status);
        EXPECT_NE(p.status, 0) << "no answer at all";
      }
      if (outcome != "sent to the origin") {
        EXPECT_GE(origins[i]->FaultsServed(), 1) << "the fault never hit:\n" << origins[i]->Ranges();
      }
      // A session takes the asked bytes from a whole-file answer.
      if (std::string(fault) == "ignore" && road.kind != Kind::kHlsHandedOver) {
        EXPECT_EQ(outcome, "identical");
      }
      printf("[ outcome ] %-34s %-11s %s\n", road.name, fault, outcome.c_str());
    }
  }
}

// Origins that never fail outright but stall: every task type, and the
// segment of an HLS playlist and of a DASH manifest, must end the player's
// fetch within a bound and stop asking. The rows of every fault run at
// once, each against an origin of its own; a playlist or manifest comes
// whole from nginx and names its segments on that origin.
TEST_F(RangeAnswerE2e, EveryFetchEndsWithinABoundBehindStallingOrigins) {
  enum class Kind { kTask, kHls, kDash };
  struct Road {
    const char* name;
    const char* query;  // a task's proxy keys; the sessions' come from the rewrite
    Kind kind;
    uint64_t from = 0;  // a player's open range from this byte; 0: the whole file
  };
  const Road roads[] = {
      {"default (mode 2)", "zqmod=2", Kind::kTask},
      {"download (zqtt 4)", "zqmod=2&zqtt=4", Kind::kTask},
      {"mixed (zqtt 6)", "zqmod=2&zqtt=6", Kind::kTask},
      {"phased (zqtt 10)", "zqmod=2&zqtt=10", Kind::kTask},
      {"seekable (mode 1)", "zqmod=1", Kind::kTask},
      {"HLS segment", "", Kind::kHls},
      {"DASH segment", "", Kind::kDash},
      {"HLS segment, ranged", "", Kind::kHls, 1000000},
  };
  std::vector<std::string> ranges;
  for (const Road& road : roads) ranges.push_back(road.from != 0 ? std::to_string(road.from) + "-" : "");
  struct Fault {
    const char* name;
    bool exact;      // a task must bring the file whole; else an error the player sees
    bool timed_out;  // every attempt ends on a time-out before a head
  };
  // drip-head and mute never give a body byte: each attempt ends on the
  // receive time-out (5 s by default) and only a handful are made. cut-at
  // gives no byte past its cut however often it is asked. stall costs a
  // receive time-out three times, each time after new bytes; a session may
  // spend its retries on them and answer with an error.
  const Fault faults[] = {
      {"drip-head", false, true}, {"mute", false, false}, {"cut-at", false, false},
      {"stall", true, false}};
  // At the default settings every fetch ends well within this; curl's own
  // limit is far past it, so a hang shows as a time, not as a cut-off.
  constexpr double kBoundSeconds = 60;
  constexpr int kMaxOriginRequests = 40;
  // A task row that fails an exact fault shows its task's own lines: a rare
  // failure under load is only read from their order.
  test::LogCapture log(lm::kInfo, "%H:%M:%S.%e %v", true);
  zq_test::NginxServer nginx;
  ASSERT_NO_FATAL_FAILURE(StartListingServer(&nginx));
  // Every fault's rows at once, each row against an origin of its own:
  // their waits for time-outs overlap.
  struct Row {
    const Fault* fault;
    const Road* road;
    std::string path;  // the row's file on its origin
    std::string url;   // the proxy URL of the fetch
  };
  std::vector<Row> rows;
  std::vector<std::string> row_ranges;
  for (const Fault& fault : faults) {
    for (size_t r = 0; r < std::size(roads); ++r) {
      rows.push_back(Row{&fault, &roads[r], "/b" + std::to_string(rows.size() + 1) + ".bin", ""});
      row_ranges.push_back(ranges[r]);
    }
  }
  const std::vector<std::unique_ptr<ScriptedOrigin>> origins = zq_proxy_test::StartTogether<ScriptedOrigin>(
      rows.size(),
      [&](size_t i) { return std::make_unique<ScriptedOrigin>(dir_->File("f.bin"), rows[i].fault->name, dir_->path()); });
  // The sessions' rows: their playlist or manifest through the proxy first.
  std::vector<size_t> stream_rows;
  std::vector<std::string> listings;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    ASSERT_GT(origins[i]->port(), 0);
    if (row.road->kind == Kind::kTask) {
      row.url = ProxyUrl(origins[i]->Url(row.path), row.road->query);
      continue;
    }
    std::string listing;
    ASSERT_TRUE(WriteListing(row.road->kind == Kind::kHls, std::to_string(i + 1), *origins[i], &listing));
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + listing;
    RewriteParams params;
    params.mode = row.road->kind == Kind::kHls ? 3 : 9;
    ASSERT_EQ(0, proxy_->RewriteUrl(&url, params));
    stream_rows.push_back(i);
    listings.push_back(url);
  }
  const std::vector<Played> answers = PlayTogether(listings, 30);
  for (size_t j = 0; j < stream_rows.size(); ++j) {
    Row& row = rows[stream_rows[j]];
    ASSERT_EQ(answers[j].status, 200) << row.road->name << ": " << answers[j].body;
    row.url = SegmentUrl(row.road->kind == Kind::kHls, answers[j].body);
    ASSERT_FALSE(row.url.empty()) << row.road->name << ": " << answers[j].body;
  }
  std::vector<std::string> urls;
  for (const Row& row : rows) urls.push_back(row.url);
  const std::vector<Played> played = PlayTogether(urls, 150, row_ranges);
  for (size_t i = 0; i < played.size(); ++i) {
    const Played& p = played[i];
    const Row& row = rows[i];
    const Fault& fault = *row.fault;
    const Road& road = *row.road;
    const ScriptedOrigin& origin = *origins[i];
    const std::string want = file_->substr(road.from);
    SCOPED_TRACE(std::string(road.name) + ", " + fault.name);
    const std::string ranges = origin.Ranges();
    const int requests =
        static_cast<int>(std::count(ranges.begin(), ranges.end(), '\n'));
    EXPECT_GE(origin.FaultsServed(), 1) << "the fault never hit:\n" << ranges;
    EXPECT_LT(p.seconds, kBoundSeconds) << "the fetch took " << p.seconds << " s";
    EXPECT_LE(requests, kMaxOriginRequests) << ranges;
    std::string outcome;
    if ((p.status == 200 || p.status == 206) && p.curl_exit == 0) {
      outcome = "identical";
      EXPECT_TRUE(p.body == want) << "success with " << p.body.size() << " other bytes";
    } else {
      EXPECT_FALSE(fault.exact && road.kind == Kind::kTask)
          << "status " << p.status << ", curl " << p.curl_exit << ", " << p.body.size() << " bytes, "
          << p.seconds << " s, origin requests:\n" << ranges << "task lines:\n"
          << TaskLines(log.Lines(), row.path);
      // An error the player sees: a status, a close short of the length,
      // or a close before any head (tasks that give up before the head
      // close the player's connection).
      if (p.status == 0) {
        outcome = "closed without a head";
        EXPECT_EQ(p.curl_exit, 52) << "no clear end: curl " << p.curl_exit;
        EXPECT_TRUE(p.body.empty());
      } else if (p.status == 200 || p.status == 206) {
        outcome = "closed short at " + std::to_string(p.body.size());
        EXPECT_LT(p.body.size(), want.size());
        EXPECT_TRUE(p.body == want.substr(0, p.body.size())) << "other bytes before the close";
      } else {
        outcome = "status " + std::to_string(p.status);
        // A segment the origin never began is a bad gateway, or a gateway
        // time-out when the origin did not answer in time.
        if (road.kind != Kind::kTask && fault.timed_out) {
          EXPECT_EQ(p.status, 504);
        } else if (road.kind != Kind::kTask) {
          EXPECT_TRUE(p.status == 502 || p.status == 504) << outcome;
        }
      }
    }
    printf("[ outcome ] %-20s %-10s %-28s %5.1f s, %d requests\n", road.name, fault.name,
           outcome.c_str(), p.seconds, requests);
  }
}

// Segments from an origin that sends no length (a body ended by closing
// the connection, or chunked): the player gets the file whole and its
// answer, chunked, ends with the origin's body, on HLS and DASH, init and
// media, asked whole or from byte 0. A chunked body the origin cuts reaches
// the player cut (no last chunk: curl fails), never as a shorter success;
// another range still gets a 502, as no head could say which bytes follow.
TEST_F(RangeAnswerE2e, SegmentsOfUnknownLengthEndWithTheOriginsBody) {
  struct Road {
    const char* name;
    bool hls;
    bool init;
    const char* range;  // the player's curl -r value; "" for none
  };
  const Road roads[] = {
      {"HLS init", true, true, ""},         {"HLS init, from 0", true, true, "0-"},
      {"HLS media", true, false, ""},       {"HLS media, from 0", true, false, "0-"},
      {"HLS media, later", true, false, "1000-"},
      {"DASH init", false, true, ""},       {"DASH init, from 0", false, true, "0-"},
      {"DASH media", false, false, ""},     {"DASH media, from 0", false, false, "0-"},
      {"DASH media, later", false, false, "1000-"},
  };
  const char* kinds[] = {"no-length", "chunked", "chunked-cut"};
  // The answers end within a second or two at the default settings (a cut
  // one after its retries); curl's own limit is far past this bound, so a
  // hang shows as a time.
  constexpr double kBoundSeconds = 20;
  zq_test::NginxServer nginx;
  ASSERT_NO_FATAL_FAILURE(StartListingServer(&nginx));
  listing_port_ = nginx.http_port();
  int serial = 0;
  for (const char* kind : kinds) {
    const bool cut = std::string(kind) == "chunked-cut";
    // Every answer of the origin has the kind's shape: the rows share it, each on a path of its own.
    ScriptedOrigin origin(dir_->File("f.bin"), kind, dir_->path());
    ASSERT_GT(origin.port(), 0);
    std::vector<std::string> listings;
    std::vector<std::string> ranges;
    for (const Road& road : roads) {
      std::string url;
      ASSERT_TRUE(WriteInitListing(road.hls, "u" + std::to_string(++serial), origin, &url));
      listings.push_back(url);
      ranges.push_back(road.range);
    }
    const std::vector<Played> answers = PlayTogether(listings, 30);
    std::vector<std::string> urls;
    for (size_t i = 0; i < answers.size(); ++i) {
      const Road& road = roads[i];
      ASSERT_EQ(answers[i].status, 200) << road.name << ": " << answers[i].body;
      const std::string url = InitListingUrl(road.hls, road.init, answers[i].body);
      ASSERT_FALSE(url.empty()) << road.name << ": " << answers[i].body;
      urls.push_back(url);
    }
    const std::vector<Played> played = PlayTogether(urls, 60, ranges);
    for (size_t i = 0; i < played.size(); ++i) {
      const Played& p = played[i];
      const Road& road = roads[i];
      SCOPED_TRACE(std::string(road.name) + ", " + kind);
      const bool whole = *road.range == '\0' || std::string(road.range) == "0-";
      EXPECT_LT(p.seconds, kBoundSeconds) << "the answer took " << p.seconds << " s";
      std::string outcome;
      if (!whole) {
        outcome = "status " + std::to_string(p.status);
        EXPECT_EQ(p.status, 502);
      } else if (!cut) {
        outcome = p.curl_exit == 0 && p.body == *file_ ? "identical" : "other";
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.curl_exit, 0);
        EXPECT_TRUE(p.body == *file_) << p.body.size() << " other bytes";
        EXPECT_NE(p.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << p.head;
        EXPECT_EQ(p.head.find("Content-Length"), std::string::npos) << p.head;
      } else {
        outcome = "cut at " + std::to_string(p.body.size()) + " (curl " + std::to_string(p.curl_exit) + ")";
        EXPECT_EQ(p.status, 200);
        EXPECT_NE(p.curl_exit, 0) << "a cut body passed as whole";
        EXPECT_LT(p.body.size(), file_->size());
        EXPECT_TRUE(p.body == file_->substr(0, p.body.size())) << "other bytes before the cut";
      }
      printf("[ outcome ] %-20s %-12s %-26s %5.1f s\n", road.name, kind, outcome.c_str(), p.seconds);
    }
    EXPECT_GE(origin.FaultsServed(), static_cast<int>(std::size(roads))) << "a row never reached the origin";
  }
}

// A player on a raw socket with a small receive buffer: while it does not
// read, the proxy's answer to it cannot end.
class HeldPlayer {
 public:
  // url: a proxy URL, http://127.0.0.1:<port>/...
  explicit HeldPlayer(const std::string& url) {
    const size_t host = url.find("//") + 2;
    const size_t path = url.find('/', host);
    const std::string authority = url.substr(host, path - host);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int rcvbuf = 64 << 10;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(authority.c_str() + authority.find(':') + 1)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + url.substr(path) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~HeldPlayer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Takes what has arrived without waiting; true once the proxy closed.
  bool ReadClosed() {
    char buf[65536];
    while (true) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        raw_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  const std::string& raw() const { return raw_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string raw_;
};

// The payload of a chunked body; true when its last chunk came.
bool Dechunk(const std::string& body, std::string* payload) {
  size_t at = 0;
  while (true) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return false;
    const uint64_t n = std::strtoull(body.substr(at, eol - at).c_str(), nullptr, 16);
    at = eol + 2;
    if (n == 0) return body.compare(at, 2, "\r\n") == 0;
    payload->append(body, at, static_cast<size_t>(std::min<uint64_t>(n, body.size() - at)));
    if (body.size() < at + n + 2) return false;
    at += n + 2;
  }
}

// A player that asks the next segment while it still reads one of unknown
// length (ffmpeg does): the running answer goes on and still ends with the
// origin's body, or without its last chunk when the origin cuts it.
TEST_F(RangeAnswerE2e, RunningSegmentOfUnknownLengthEndsWithTheOriginsBody) {
  const char* kinds[] = {"no-length", "chunked", "chunked-cut"};
  zq_test::NginxServer nginx;
  ASSERT_NO_FATAL_FAILURE(StartListingServer(&nginx));
  listing_port_ = nginx.http_port();
  int serial = 0;
  int handovers = 0;
  for (const char* kind : kinds) {
    const bool cut = std::string(kind) == "chunked-cut";
    // Far larger than what the proxy and the connection hold for a player
    // that does not read.
    ScriptedOrigin origin(dir_->File("edge.bin"), kind, dir_->path());
    ASSERT_GT(origin.port(), 0);
    for (bool hls : {true, false}) {
      SCOPED_TRACE(std::string(hls ? "HLS, " : "DASH, ") + kind);
      std::string listing;
      ASSERT_TRUE(WriteInitListing(hls, "n" + std::to_string(++serial), origin, &listing));
        const Played list = PlayTogether({listing}, 30)[0];
      ASSERT_EQ(list.status, 200) << list.body;
      const std::string init = InitListingUrl(hls, true, list.body);
      const std::string media = InitListingUrl(hls, false, list.body);
      ASSERT_FALSE(init.empty() || media.empty()) << list.body;
      test::LogCapture log(lm::kInfo);
      HeldPlayer running(init);
      ASSERT_TRUE(running.ok());
      ASSERT_TRUE(loop_.RunUntil(
          [&] { return running.ReadClosed() || running.raw().find("\r\n\r\n") != std::string::npos; }, 30000));
      // The running answer is held: the next request takes the HLS session,
      // which hands the running answer over; a busy DASH session leaves the
      // next request to a session of its own.
      const Played next = PlayTogether({media}, 60)[0];
      const bool handed_over = log.Find("this answer goes on") >= 0;
      if (handed_over) ++handovers;
      EXPECT_TRUE(loop_.RunUntil([&] { return running.ReadClosed(); }, 60000)) << "the running answer never ended";
      const size_t head_end = running.raw().find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      const std::string head = running.raw().substr(0, head_end + 2);
      EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      std::string got;
      const bool whole = Dechunk(running.raw().substr(head_end + 4), &got);
      if (!cut) {
        EXPECT_TRUE(whole) << "no last chunk";
        EXPECT_TRUE(got == *edge_file_) << got.size() << " other bytes";
        EXPECT_EQ(next.curl_exit, 0);
        EXPECT_TRUE(next.body == *edge_file_) << next.body.size() << " other bytes";
      } else {
        EXPECT_FALSE(whole) << "a cut body passed as whole";
        EXPECT_LT(got.size(), edge_file_->size());
        EXPECT_TRUE(got == edge_file_->substr(0, got.size())) << "other bytes before the cut";
        EXPECT_NE(next.curl_exit, 0) << "a cut body passed as whole";
        EXPECT_TRUE(next.body == edge_file_->substr(0, next.body.size())) << "other bytes before the cut";
      }
      printf("[ outcome ] %-5s %-12s running: %zu bytes%s%s, next: %zu bytes (curl %d)\n", hls ? "HLS" : "DASH",
             kind, got.size(), whole ? " whole" : " cut", handed_over ? " (handed over)" : "", next.body.size(),
             next.curl_exit);
    }
  }
  // The HLS rows hand their running answer over (one may have been
  // routed otherwise on a busy machine): that road is taken.
  EXPECT_GE(handovers, 1) << "no running answer was handed over";
}

}  // namespace
}  // namespace zq
