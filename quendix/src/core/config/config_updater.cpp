/*
 * Gets configuration documents from the host's default text, a local cache file and an HTTP
 * server, and applies each one section by section in the order of the section table. Start applies
 * the default first, then begins the cache read, and the end of that read arms the check timer.
 * Each tick sends at most one request; a good response is decrypted, unpacked, applied, remembered
 * in the history and handed to the cache writer, in that order. A failed request goes through the
 * retry timer, which runs the same function as the check timer. One shared result record gathers
 * the codes of reads, writes and exchanges until the report timer sends and resets it.
 */
#include "quendix/src/core/config/config_updater.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/url_helpers.h"
#include "quendix/netlib/log/file_sinker.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/cpu.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_customer.h"
#include "quendix/src/core/config/config_reader.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_writer.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/library_data_directory.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"

namespace zq {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr char kOctetStream[] = "application/octet-stream";
// The bare type is exactly 24 characters, so it just passes; a longer value with parameters after
// the type passes too.
constexpr size_t kMinOctetStreamHeaderChars = 24;  // longer than 23
constexpr size_t kMinGzipHeaderChars = 4;          // longer than 3
constexpr size_t kMaxNtypeChars = 2;
// The "log" section: what a document may ask for.
constexpr int kMaxLogBackups = 100;

// A number past the double range (1e999 reads as infinity) has no JSON text:
// a document printed again, as the host's version table is, carries null in
// its place. Such a number counts as null in every document, so one value
// gives one result whichever way its document came.
void NullNumbersPastDouble(cJSON* root) {
  // An explicit stack instead of recursion: each entry is the head of a sibling list, the inner
  // loop walks that list by next, and children are queued as further lists. Nesting depth
  // therefore costs heap, not call stack.
  std::vector<cJSON*> pending{root};
  while (!pending.empty()) {
    cJSON* item = pending.back();
    pending.pop_back();
    for (; item != nullptr; item = item->next) {
      if (cJSON_IsNumber(item) && !std::isfinite(item->valuedouble)) {
        // cJSON keeps the kind in the low byte and flags such as "string is constant" above it.
        // Only the kind may change here, or the item would be freed wrongly later.
        item->type = (item->type & ~0xFF) | cJSON_NULL;
        item->valuedouble = 0;
        item->valueint = 0;
      }
      if (item->child != nullptr) pending.push_back(item->child);
    }
  }
}

uint64_t WallNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Caps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number in the report.
int32_t ClampToInt32(uint64_t value) {
  return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX));
}

Config& TheConfig() { return LocalStaticConfig<Config>::Instance(); }

// A single name for a directory entry: no separators, not "." or "..".
bool IsBaseName(const std::string& name) {
  // The explicit length 3 keeps the NUL byte in the set of refused characters; built from the
  // literal alone, the string would end after the backslash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The directory `name` below root, created private when missing; false when
// it is anything but a real directory (a link is never followed).
bool EnsurePrivateDirectory(const std::string& root, const std::string& name, std::string* out) {
  std::string dir = ResolveCacheDirectory(std::string(), name, root);
  if (dir.empty()) return false;
  if (!CreateDirectories(root, /*recursive=*/true)) return false;
  // An existing entry is no error yet, since mkdir does not say what kind it is; the lstat below
  // decides.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link shows as a link and fails S_ISDIR even
  // when it points to a directory.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *out = std::move(dir);
  return true;
}

// A member name of the host's table matches a build tag when it is "stem*"
// and the tag contains the stem (an empty stem matches every build).
bool MatchesVersionStem(const std::string& name, const std::string& tag, std::string* stem) {
  // With the tag "2.1.7", "2.1*" matches, and so does "1.7*", because the stem may stand anywhere
  // in the tag. The name "*" leaves an empty stem. A name without the star is left to the exact
  // lookup of the caller.
  if (name.empty() || name.back() != '*') return false;
  std::string s = name.substr(0, name.size() - 1);
  if (s.size() > tag.size()) return false;
  if (!s.empty() && tag.find(s) == std::string::npos) return false;
  *stem = std::move(s);
  return true;
}

}  // namespace

ConfigUpdater::ConfigUpdater(Context* context, ConfigManager* manager, Deps deps)
    : context_(context), manager_(manager), deps_(std::move(deps)) {
  // Tests can pass their own clocks; unset ones fall back to the real ones. The steady clock ages
  // history entries within this process, while the wall clock stamps the cache file, whose time
  // must still mean something to a later process.
  if (!deps_.steady_ms) deps_.steady_ms = &GetSteadyTimeMs;
  if (!deps_.wall_ms) deps_.wall_ms = &WallNowMs;
  if (context_ != nullptr && context_->event_base_ != nullptr) {
    struct event_base* base = context_->event_base_;
    // Without an event base the timers stay uninitialised. Check and retry timers share one
    // handler, so a retry counts as a tick and passes the same tests as a periodic one.
    check_timer_.Init(base, [this] { RunGuarded(kTag, [this] { OnCheckTimer(); }); });
    retry_timer_.Init(base, [this] { RunGuarded(kTag, [this] { OnCheckTimer(); }); });
    report_timer_.Init(base, [this] { RunGuarded(kTag, [this] { ReportResult(); }); });
  }
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ConfigUpdater::~ConfigUpdater() {
  // The timers' callbacks use this object, so they are stopped before any member they reach is
  // released.
  check_timer_.Stop();
  retry_timer_.Stop();
  report_timer_.Stop();
  reader_.reset();
  writer_.reset();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
  history_.clear();
  // The logger keeps the file it writes to; only this reference goes.
  log_sink_.reset();
  cipher_.reset();
  client_.reset();
}

// May be called again: the default text and the cache read are each used up by the first call that
// reaches them, and later calls mainly make sure that the check timer runs.
void ConfigUpdater::Start(int32_t first_delay_ms) {
  bool applied_default = false;
  ConfigCustomer& customer = LocalStaticConfig<ConfigCustomer>::Instance();
  // The default is a starting point, so it is passed over once a document from any source has been
  // applied.
  if (!customer.text().empty() && no_document_yet_) {
    ZLOG(lm::kDebug, "%s read customer default config specified by '%s'.", kTag,
         ConfigCustomer::kSourceName);
    std::string text = customer.text();
    ApplyConfig(text);
    customer.Clear();
    no_document_yet_ = false;
    applied_default = true;
  }
  // When the read gets under way, the next test returns and OnLocalConfigRead arms the timer. When
  // it is skipped because caching is off or the folder is taken, control falls through and the
  // timer starts below with the caller's delay.
  if (local_read_pending_) {
    StartLocalRead();
    local_read_pending_ = false;
  }
  if (local_reading_) {
    ZLOG(lm::kWarn, "%s read local config is unfinished", kTag);
    return;
  }
  if (!check_timer_.IsActive() || applied_default) {
    // A negative delay becomes 0 before the cast; cast directly, -1 would turn into an immense
    // unsigned delay. After a default was applied the timer restarts even if active, since that
    // document may have changed the interval.
    RestartCheckTimer(static_cast<uint64_t>(std::max<int32_t>(first_delay_ms, 0)));
  }
}

void ConfigUpdater::Stop() {
  check_timer_.Stop();
  // The next tick counts as the first again, and a first tick asks the server even when there is
  // no task.
  tick_count_ = 0;
}

void ConfigUpdater::RestartCheckTimer(uint64_t first_delay_ms) {
  // Stopping first drops the pending tick, so the new schedule replaces the old one. The tick
  // count is kept: a restart does not earn another request without tasks.
  check_timer_.Stop();
  // UpdateInterval is range-checked when parsed, so the period is never 0.
  check_timer_.Start(first_delay_ms, static_cast<uint64_t>(TheConfig().UpdateInterval));
}

bool ConfigUpdater::HasProxyTask() const {
  // The injected check wins over the context. With neither there is no task, so the updater goes
  // idle after its first tick unless a retry is running.
  if (deps_.has_proxy_task) return deps_.has_proxy_task();
  return context_ != nullptr && context_->HasProxyTask();
}

std::string ConfigUpdater::CacheDirectory() const { return TheConfig().GetLocalPath(); }

std::string ConfigUpdater::log_file_path() const {
  return log_sink_ ? log_sink_->path() : std::string();
}

// ---------------------------------------------------------------------------
// The local cache file.

void ConfigUpdater::StartLocalRead() {
  const Config& config = TheConfig();
  std::string dir = CacheDirectory();
  if (dir.empty() || !config.LocalEnable || context_ == nullptr) return;
  // Another process owns the folder: its cache is not ours to read or delete.
  if (!context_->local_folders_.Claim(dir, /*create=*/false)) return;
  // The reader must outlive this call because its completion comes through the callback, so it is
  // held as a member until OnLocalConfigRead drops it.
  reader_ = std::make_unique<ConfigReader>(context_->event_base_, deps_.keys);
  ConfigCode code =
      reader_->Read(dir, static_cast<uint32_t>(config.LocalReadTimout), config.ReadOldSdkConfig,
                    [this](ConfigResult result) { OnLocalConfigRead(std::move(result)); });
  if (code == ConfigCode::kOk) {
    local_reading_ = true;
    return;
  }
  // Nothing will complete this read: Start must not keep waiting for it.
  result_.rc = static_cast<int32_t>(code);
  reader_.reset();
  if (!check_timer_.IsActive()) RestartCheckTimer(0);
}

void ConfigUpdater::OnLocalConfigRead(ConfigResult result) {
  local_reading_ = false;
  result_.rc = static_cast<int32_t>(result.code);
  if (result.code == ConfigCode::kOk) {
    // The whole record is taken, not just the document: its scid and scg go out with the next
    // request, and its time decides when the file is due for a refresh.
    local_ = std::move(result.record);
    if (ApplyConfig(local_.conf)) {
      // Set without comparing, because ApplyCfgSection sets the mode only when the document
      // changes it.
      CPU::SetCpuMode(TheConfig().CPUMode);
      ZLOG(lm::kWarn, "%s read local config success, parse success", kTag);
      if (context_ != nullptr) context_->ShuffleDnsIpCache();
    } else {
      // An unusable text is forgotten, so OnRequestFailed will not fall back to it and the next
      // good document counts as changed. The identity values stay.
      local_.conf.clear();
      ZLOG(lm::kInfo, "%s read local config success, parse fail", kTag);
    }
  }
  bool no_ip_source = context_ == nullptr || context_->ip_source_.empty();
  // Runs whether the read succeeded or not; this is what Start relied on when it returned early.
  // Without an IP source the first request is put off by a fixed delay.
  RestartCheckTimer(no_ip_source ? kNoIpSourceDelayMs : 0);
  // The reader allows its deletion inside this callback.
  reader_.reset();
}

void ConfigUpdater::WriteLocalConfig(const std::string& text) {
  const Config& config = TheConfig();
  std::string dir = CacheDirectory();
  if (!config.LocalEnable || dir.empty() || context_ == nullptr) return;
  // The folder is created here but not when reading, since a folder that does not exist has no
  // cache to read.
  std::shared_ptr<LocalFolderLock> folder = context_->local_folders_.Claim(dir, /*create=*/true);
  if (!folder) return;  // another process owns the folder and its cache
  if (writing_) {
    // One write at a time; a time of 0 makes the next document go out
    // whatever its content.
    local_.time = 0;
    ZLOG(lm::kDebug, "%s local write still running, write the next config", kTag);
    return;
  }
  // Written when the content differs or the file is old enough. With a stored time of 1000 and an
  // expiry of 5000, unchanged text is skipped at 5999 and written at 6000.
  const bool changed = text != local_.conf;
  const uint64_t now = deps_.wall_ms();
  const uint64_t expire_ms = static_cast<uint64_t>(config.LocalExpiredTime);
  // A stored time ahead of this clock (clock set back, another machine)
  // cannot be aged; the file is refreshed.
  const bool expired = now < local_.time || now - local_.time >= expire_ms;
  const uint64_t age = now >= local_.time ? now - local_.time : 0;
  if (!changed && !expired) {
    ZLOG(lm::kDebug, "%s config content not change and not timeout, don't write this time", kTag);
    return;
  }
  ZLOG(lm::kDebug, "%s config is changed %d, time interval %llu, expired time %llu", kTag,
       changed ? 1 : 0, static_cast<unsigned long long>(age),
       static_cast<unsigned long long>(expire_ms));
  // The record is updated before the outcome is known, so the writer gets the final values; both
  // failure paths clear conf and time again, which makes the next document count as changed.
  local_.conf = text;
  local_.time = now;
  // Set before the write starts. While it is true, a second write is refused and RecordResult
  // holds its report back.
  writing_ = true;
  writer_ = std::make_unique<ConfigWriter>(context_->event_base_, deps_.keys, deps_.wall_ms);
  // Into the folder the lock holds, not where the name points now.
  const std::string held_dir = folder->dir();
  // The lock moves into the writer, so the folder stays claimed while the write runs. The path had
  // to be copied out first, because folder is empty after the move.
  writer_->HoldWhileWriting(std::move(folder));
  ConfigCode code = writer_->Write(local_, held_dir, [this](ConfigCode c) { OnLocalWriteDone(c); });
  // A write refused at the start has no completion to wait for, so the state is put back here as
  // OnLocalWriteDone would do it.
  if (code != ConfigCode::kOk) {
    local_.time = 0;
    local_.conf.clear();
    writing_ = false;
    result_.wc = static_cast<int32_t>(code);
    writer_.reset();
  }
}

void ConfigUpdater::OnLocalWriteDone(ConfigCode code) {
  result_.wc = static_cast<int32_t>(code);
  writing_ = false;
  // The exchange's report waited for this moment so that it carries the write code set above.
  if (report_after_write_) {
    report_after_write_ = false;
    report_timer_.Start(0);
  }
  if (code != ConfigCode::kOk) {
    // The cause tells a full disk from a read-only folder.
    ZLOG(lm::kError, "%s write local config failed: %d, %s", kTag, static_cast<int>(code),
         writer_ ? writer_->last_error().Describe().c_str() : "");
    local_.time = 0;
    local_.conf.clear();
  } else {
    ZLOG(lm::kInfo, "%s write local config success.", kTag);
  }
  // The writer allows its deletion inside this callback.
  writer_.reset();
}

// ---------------------------------------------------------------------------
// The online exchange.

void ConfigUpdater::OnCheckTimer() {
  const bool has_task = HasProxyTask();
  const uint64_t n = tick_count_++;
  // The first tick has n equal to 0 and goes on regardless. Later ones need a task or a running
  // retry; otherwise the timer stops until Start arms it again.
  if (n > 0 && !retrying_ && !has_task) {
    ZLOG(lm::kInfo, "%s task is empty, stop check timer.", kTag);
    check_timer_.Stop();
    return;
  }
  // A non-null client marks a request in flight. The tick is dropped, not queued, as the timer
  // comes round again.
  if (client_) {
    ZLOG(lm::kWarn, "%s last request not finish yet.", kTag);
    return;
  }
  const Config& config = TheConfig();
  const std::string update_url = config.GetUpdateURL();
  if (update_url.empty()) {
    ZLOG(lm::kWarn, "%s 'ConfigURL' is empty, do not request online config.", kTag);
    return;
  }
  const std::string version = Platform::Instance().GetVersion();
  if (config.EnableHistoryConfig) {
    const uint64_t now = deps_.steady_ms();
    const uint64_t max_age = static_cast<uint64_t>(config.HistoryConfigExpiredtime);
    // Expired entries are erased on the way to the match, so the list is trimmed only as far as
    // the walk gets. The iterator returned by erase replaces the one it invalidates.
    for (auto it = history_.begin(); it != history_.end();) {
      if (now - it->time_ms > max_age) {
        it = history_.erase(it);
        continue;
      }
      if (it->version == version) {
        ZLOG(lm::kInfo, "%s have history version %s config, do not request online config, parse it",
             kTag, version.c_str());
        // A version fetched recently is applied again without a request, a cache write or a
        // report.
        std::string text = it->config;
        ApplyConfig(text);
        return;
      }
      ++it;
    }
  }
  // The version is glued straight onto the URL, so the fragment has to go first: a client does not
  // send what follows '#'. "c?v=#x" with version "2.1" becomes "c?v=2.1"; otherwise the version
  // would land in the fragment.
  const std::string url = WithoutFragment(update_url) + version;
  ZLOG(lm::kInfo, "%s request online config from '%s'", kTag, lm::UrlForLog(url).c_str());
  if (context_ == nullptr || !context_->http_context_ || !config.ClientConfig) {
    ZLOG(lm::kError, "%s client null", kTag);
    // Counts as a failed exchange although nothing was sent, so it is reported and retried like
    // the others.
    OnRequestFailed(kClientNotPrepared);
    return;
  }
  client_ = std::make_unique<AsyncClient>(context_->http_context_.get(), kTag,
                                          config.DisableHTTPLog);
  ApplyHttpClientConfig(client_.get(), *config.ClientConfig);
  ++request_count_;
  // The history entry must carry the version that was asked for, even if the platform reports
  // another one by the time the answer arrives.
  requested_version_ = version;
  body_.clear();
  body_bytes_ = 0;
  client_->OnErrorCallback = [this](int code) { OnRequestFailed(code); };
  client_->OnDoneCallback = [this] { OnRequestDone(); };
  client_->OnBodyCallback = [this](const char* data, size_t size) -> int {
    // Counted before the limit test, so the reported byte count includes the piece that broke the
    // limit, while body_ itself stays within it.
    body_bytes_ += size;
    if (body_.size() + size > kMaxDocumentBytes) {
      // Returning non-zero ends the request without a further callback.
      OnRequestFailed(kClientExtraBody);
      // OnRequestFailed has released the client, and this callback with it, so nothing captured
      // may be used from here on.
      return 1;
    }
    body_.append(data, size);
    return 0;
  };
  client_->request_timeout_ms = static_cast<uint64_t>(config.RequestTimeout);
  if (config.EnableEncrypt) client_->SetHeader("Content-Type", kOctetStream);
  if (config.EnableCompress) client_->SetHeader("Content-Compress", "gzip");
  client_->SetHeader("Connection", "close");
  // The text "null" stands for "no value yet" in both directions; HandleResponse ignores it in the
  // answer for the same reason.
  client_->SetHeader("Scid", local_.scid.empty() ? "null" : local_.scid);
  client_->SetHeader("Scg", local_.scg.empty() ? "null" : local_.scg);
  int code = client_->Get(url);
  // A request that cannot start takes the same path as one that fails later, so it is recorded and
  // retried.
  if (code != 0) OnRequestFailed(code);
}

void ConfigUpdater::OnRequestFailed(int code) {
  ZLOG(lm::kError, "%s request online config failed: %d", kTag, code);
  // Must come before the reset: the times, address and status are read from the client.
  RecordResult(MapClientError(code), code);
  // The client allows its deletion inside its callbacks.
  client_.reset();
  // The cached text serves only while no document has been applied, so a failed request cannot
  // replace newer settings with older ones.
  if (no_document_yet_ && !local_.conf.empty()) {
    std::string text = local_.conf;
    if (!ApplyConfig(text)) local_.conf.clear();
  }
  Retry();
}

void ConfigUpdater::OnRequestDone() {
  // HandleResponse may start the cache write, so it runs before RecordResult, which then sees that
  // write and delays the report. Both need the client, which is why it is released after them.
  const int32_t r = HandleResponse();
  RecordResult(r, 0);
  client_.reset();
  if (r != kResultOk) {
    ZLOG(lm::kError, "%s update online config failed: %d", kTag, r);
    Retry();
  } else {
    retry_count_ = 0;
    retrying_ = false;
  }
}

int32_t ConfigUpdater::HandleResponse() {
  ZLOG(lm::kInfo, "%s begin to parse response", kTag);
  const HttpResponse& response = client_->response();
  const HeaderMap& headers = response.headers;
  Platform& platform = Platform::Instance();

  const std::string& cip = HeaderValue(headers, "X-Zq-Cip");
  // The header is text from outside, so it counts only when it reads as an IPv4 or IPv6 address.
  if (!cip.empty() && (IsIpv4Address(cip) || IsIpv6Address(cip))) {
    platform.AddClientIp(cip);
    ZLOG(lm::kInfo, "%s get cip: %s", kTag, platform.GetClientIp().c_str());
  }
  const std::string& ntype = HeaderValue(headers, "X-Zq-Ntype");
  // Only the first character is used; a value longer than two characters is ignored altogether.
  if (!ntype.empty() && ntype.size() <= kMaxNtypeChars) {
    platform.SetServerNetworkType(ntype[0]);
    ZLOG(lm::kInfo, "%s get nt: %lld", kTag,
         static_cast<long long>(platform.server_network_type_));
  }
  // The server's identity values count whatever the status: they go back
  // with the next request.
  auto scg = headers.find("Scg");
  if (scg != headers.end() && scg->second != "null") local_.scg = scg->second;
  auto scid = headers.find("Scid");
  if (scid != headers.end() && scid->second != "null") local_.scid = scid->second;
  // An identity given by the host takes precedence. Otherwise the server's scid replaces the
  // device id, and equal values are left alone.
  if (!local_.scid.empty() && platform.device_id_source_ != Platform::kDeviceIdSourceHost &&
      platform.device_id_ != local_.scid) {
    ZLOG(lm::kInfo, "%s set system uuid from '%s' to '%s'", kTag, platform.device_id_.c_str(),
         local_.scid.c_str());
    platform.device_id_source_ = Platform::kDeviceIdSourceServer;
    platform.device_id_ = local_.scid;
    platform.server_id_ = local_.scid;
    platform.server_group_ = local_.scg;
  }
  if (response.status != 200) {
    ZLOG(lm::kWarn, "%s response code: %u", kTag, static_cast<unsigned>(response.status));
    return kResultStatus;
  }
  std::string body = std::move(body_);
  // A moved-from string has unspecified content, so it is cleared explicitly.
  body_.clear();
  // Decryption comes first because the compressed data lies inside the encrypted body. Each step
  // has its own result code, so the report shows where a response failed.
  if (!DecryptBody(&body)) return kResultDecrypt;
  if (!DecompressBody(&body)) return kResultDecompress;
  if (!ApplyConfig(body)) return kResultApply;
  if (TheConfig().EnableHistoryConfig) {
    // The decoded text is stored, so using the entry again needs neither the cipher nor the
    // unpacking.
    history_.push_back(HistoryEntry{requested_version_, deps_.steady_ms(), body});
  }
  // Comes after applying, so text that does not parse is not cached and the cache settings of the
  // new document already hold. A failing write shows in the write code and leaves this result a
  // success.
  WriteLocalConfig(body);
  return kResultOk;
}

bool ConfigUpdater::DecryptBody(std::string* body) {
  const std::string& type = HeaderValue(client_->response().headers, "Content-Type");
  // The answer's own header decides, not the setting: an encrypted answer is decrypted even if
  // encryption was not requested.
  const bool encrypted =
      type.size() >= kMinOctetStreamHeaderChars && type.find(kOctetStream) != std::string::npos;
  if (!encrypted) {
    // The encryption was asked for: a plain answer may have been swapped in
    // on the way and is not taken.
    if (TheConfig().EnableEncrypt) {
      ZLOG(lm::kError, "%s response not encrypted as requested", kTag);
      return false;
    }
    return true;
  }
  // Created on the first encrypted answer and kept, so later answers reuse the same key and IV.
  if (!cipher_) cipher_ = std::make_unique<AesCbc>(deps_.keys.aes_key, deps_.keys.aes_iv);
  std::pair<bool, std::string> plain = cipher_->Decrypt(std::move(*body));
  if (!plain.first) {
    ZLOG(lm::kError, "%s decrypt failed", kTag);
    return false;
  }
  *body = std::move(plain.second);
  return true;
}

bool ConfigUpdater::DecompressBody(std::string* body) {
  const std::string& compress = HeaderValue(client_->response().headers, "Content-Compress");
  const bool gzip =
      compress.size() >= kMinGzipHeaderChars && compress.find("gzip") != std::string::npos;
  // Compression only saves bytes: a server that skips it is taken as it
  // answers (unlike a plain answer to an encrypted request, see DecryptBody).
  if (!gzip) return true;
  // An empty body is passed on unchanged; ApplyConfig then refuses it, so it ends as a failure to
  // apply, not to decompress.
  if (body->empty()) return true;
  std::string out;
  // The limit on received bytes is given again for the output, since a small compressed body can
  // unpack to far more.
  std::pair<int, std::string> r = GzipDecompress(out, body->data(), body->size(), kMaxDocumentBytes);
  if (r.first != kGzipOk) {
    ZLOG(lm::kError, "%s decompress failed: %d %s", kTag, r.first, r.second.c_str());
    return false;
  }
  *body = std::move(out);
  return true;
}

void ConfigUpdater::Retry() {
  const Config& config = TheConfig();
  retrying_ = true;
  ++retry_count_;
  // The failure is counted before the test, so a limit of 3 means three requests in all: failures
  // 1 and 2 schedule a retry, the third gives up. A limit of 0 turns retries off.
  if (config.FailRetryCount != 0 && retry_count_ < config.FailRetryCount) {
    ZLOG(lm::kInfo, "%s RetryCount:%d < ConfigFailRetryCount:%d, retry %d ms later.", kTag,
         retry_count_, config.FailRetryCount, config.FailRetryDelay);
    retry_timer_.Start(static_cast<uint64_t>(config.FailRetryDelay));
  } else {
    ZLOG(lm::kError, "%s RetryCount:%d >= ConfigFailRetryCount:%d, totally failed.", kTag,
         retry_count_, config.FailRetryCount);
    // The next failure begins a new round, and with retrying_ false an idle updater may stop its
    // timer again.
    retry_count_ = 0;
    retrying_ = false;
  }
}

int32_t ConfigUpdater::MapClientError(int code) {
  // Several client codes share one result, such as the three timeouts; the report keeps the raw
  // code beside it, so the detail is not lost.
  switch (code) {
    case kClientOk:
      return kResultOk;
    case kClientNotPrepared:
      return kResultNoClient;
    case kClientResolveFailed:
      return kResultResolveFailed;
    case kClientResolveTimeout:
      return kResultResolveTimeout;
    case kClientConnectFailed:
    case kClientTlsVerifyFailed:  // reported as the failed connect it was before
      return kResultConnectFailed;
    case kClientConnectTimeout:
      return kResultConnectTimeout;
    case kClientRaceData:
    case kClientBadHead:
    case kClientExtraBody:
    case kClientBadChunk:
      return kResultBadResponse;
    case kClientRequestTimeout:
    case kClientPerformTimeout:
    case kClientRecvTimeout:
      return kResultTimeout;
    default:
      return kResultOtherError;
  }
}

// ---------------------------------------------------------------------------
// The "conf" record.

void ConfigUpdater::RecordResult(int32_t result, int client_error) {
  result_.r = result;
  result_.cec = client_error;
  // Without a client the fields are zeroed, so values of an earlier exchange cannot slip into this
  // record. The local read and write codes are left as they are.
  if (client_) {
    result_.qt = ClampToInt32(client_->GetTotalTime());
    result_.dt = ClampToInt32(client_->GetResolveTime());
    result_.ct = ClampToInt32(client_->GetConnectTime());
    result_.rt = ClampToInt32(client_->GetRequestTime());
    result_.addr = client_->first_conn_ip();
    result_.hc = static_cast<int32_t>(client_->response().status);
    result_.rl = ClampToInt32(body_bytes_);
  } else {
    result_.qt = result_.dt = result_.ct = result_.rt = 0;
    result_.addr.clear();
    result_.hc = 0;
    result_.rl = 0;
  }
  if (!writing_) {
    // A delay of 0 sends the report from the event loop, after the client callback that led here
    // has returned.
    report_timer_.Start(0);
  } else {
    report_after_write_ = true;
  }
}

void ConfigUpdater::ReportResult() {
  if (TheConfig().ReportPath) {
    // Built by the JSON library, so a directory name cannot break the object.
    JsonPtr info(cJSON_CreateObject(), &cJSON_Delete);
    std::string path = CacheDirectory().substr(0, kMaxInfoPathChars);
    if (info && cJSON_AddStringToObject(info.get(), "path", path.c_str()) != nullptr) {
      char* printed = cJSON_PrintUnformatted(info.get());
      if (printed != nullptr) {
        result_.info = printed;
        // The text was allocated by cJSON and must be released by it; result_.info holds its own
        // copy.
        cJSON_free(printed);
      }
    }
  }
  result_.qc = request_count_;
  if (deps_.report) deps_.report(result_);
  // The codes go back to their defaults, so a read or write is reported once. The request count
  // lives outside the record and keeps growing.
  result_ = ConfigUpdateResult();
}

// ---------------------------------------------------------------------------
// Applying documents.

bool ConfigUpdater::ApplyConfig(const std::string& text) {
  // True means that the text was a JSON object, not that every section took effect: an expired
  // document and skipped sections also return true, and callers then cache or remember the text.
  if (text.empty()) {
    ZLOG(lm::kError, "%s config is empty", kTag);
    return false;
  }
  // Documents may carry key material: the log names them by length and hash.
  JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    ZLOG(lm::kError, "%s parse %s failed.", kTag, DescribeSecret(text).c_str());
    return false;
  }
  NullNumbersPastDouble(root.get());
  no_document_yet_ = false;
  current_config_ = text;
  // The steps are fixed from the first document on.
  SealConfigSections();

  size_t count = 0;
  const ConfigSection* sections = ConfigSections(&count);
  for (size_t i = 0; i < count; ++i) {
    const ConfigSection& section = sections[i];
    if (section.kind == ConfigSection::kExpiryCheck) {
      // The test looks at the settings as they are now, after the steps placed before it in the
      // table. Those steps stay applied; the ones after it are dropped.
      if (TheConfig().IsExpired()) {
        ZLOG(lm::kError, "%s sdk ignore expired config", kTag);
        break;
      }
      continue;
    }
    if (section.kind == ConfigSection::kAction) {
      if (section.apply != nullptr) {
        // An action has no section of its own and gets the whole document, unlike the object steps
        // below.
        section.apply(this, root.get());
      } else {
        ZLOG(lm::kDebug, "%s %s: not part of this build", kTag, section.name);
      }
      continue;
    }
    cJSON* item = cJSON_GetObjectItem(root.get(), section.name);
    // A missing member and one of another type are treated alike: cJSON_IsObject is false for null
    // as well.
    if (!cJSON_IsObject(item)) continue;
    if (section.apply == nullptr) {
      ZLOG(lm::kWarn, "%s section '%s' skipped: no settings for it in this build", kTag,
           section.name);
      continue;
    }
    section.apply(this, item);
  }
  return true;
}

void ConfigUpdater::ApplyCfgSection(cJSON* cfg) {
  Config& config = TheConfig();
  if (config.context == nullptr) config.context = context_;
  // Parse overwrites this same object, so the old values must be copied first; compared
  // afterwards, they show what the document changed.
  const int32_t old_interval = config.UpdateInterval;
  const bool zte = config.ZqtpEnable;
  const int32_t cpu = config.CPUMode;
  const bool etc = config.EnableTrackerCluster;
  const bool ezqp = config.EnableZQP;
  const bool esdt = config.EnableSingleDnsThread;
  const bool esdtl = config.EnableSingleDnsThreadLog;
  const bool eupnp = config.EnableUPnP;

  config.Parse(cfg);

  if (config.CPUMode != cpu) CPU::SetCpuMode(config.CPUMode);
  if (context_ != nullptr) {
    // These start work only on a change from off to on, so a document that leaves a feature on
    // does not start it a second time. The DNS thread settings below are passed on in both
    // directions.
    if (!zte && config.ZqtpEnable) context_->AsyncInitZqtp();
    if (!etc && config.EnableTrackerCluster) context_->AsyncInitTrackerCluster();
    if (!ezqp && config.EnableZQP) context_->AsyncInitZqp();
    if (context_->dns_manager_) {
      if (esdt != config.EnableSingleDnsThread) {
        context_->dns_manager_->set_single_dns_thread(config.EnableSingleDnsThread);
      }
      if (esdtl != config.EnableSingleDnsThreadLog) {
        context_->dns_manager_->EnableSingleDnsThreadLog(config.EnableSingleDnsThreadLog);
      }
    }
    if (!eupnp && config.EnableUPnP) context_->AsyncStartNatDetect();
  }
  if (config.UpdateInterval != old_interval) {
    ZLOG(lm::kInfo, "%s 'UpdateInterval' changed from %u to %u, reset timer.", kTag,
         static_cast<unsigned>(old_interval), static_cast<unsigned>(config.UpdateInterval));
    // Restarted only on a real change, or each document would push the next tick back. The first
    // delay is a full interval, because a document has just arrived.
    RestartCheckTimer(static_cast<uint64_t>(config.UpdateInterval));
  }
}

void ConfigUpdater::ApplyLogSection(cJSON* log) {
  // Level and tag follow each document, while the log file below is opened once; after that the
  // remaining members are ignored.
  cJSON* lvl = cJSON_GetObjectItem(log, "lvl");
  // The logger clamps the level to 0..4; a value past either end takes it.
  if (cJSON_IsNumber(lvl) && lvl->valueint != lm::GetLevel()) {
    ZLOG(lm::kInfo, "%s change log level '%d' to '%d'", kTag, lm::GetLevel(), lvl->valueint);
    lm::SetLevel(lvl->valueint);
  }
  cJSON* tag = cJSON_GetObjectItem(log, "tag");
  if (cJSON_IsString(tag) && tag->valuestring != nullptr && lm::GetName() != tag->valuestring) {
    ZLOG(lm::kInfo, "%s change log tag '%s' to '%s'", kTag, lm::GetName().c_str(),
         tag->valuestring);
    lm::SetName(tag->valuestring);
  }
  if (log_file_opened_.load()) return;
  // Claimed before the attempt and given back at the end if opening fails, so a later document can
  // try again.
  log_file_opened_.store(true);
  std::string dir;
  std::string file_name;
  cJSON* dir_item = cJSON_GetObjectItem(log, "dir");
  if (cJSON_IsString(dir_item) && dir_item->valuestring != nullptr) {
    dir = dir_item->valuestring;
    ZLOG(lm::kInfo, "%s dir = %s", kTag, dir.c_str());
  }
  cJSON* fn = cJSON_GetObjectItem(log, "fn");
  if (cJSON_IsString(fn) && fn->valuestring != nullptr && fn->valuestring[0] != '\0') {
    // The clock reading sets files of separate openings apart: "app" at 52340 becomes "app.52340".
    file_name = std::string(fn->valuestring) + "." + std::to_string(deps_.steady_ms());
    ZLOG(lm::kInfo, "%s filename = %s", kTag, file_name.c_str());
  }
  cJSON* mfs = cJSON_GetObjectItem(log, "mfs");
  if (cJSON_IsNumber(mfs) && mfs->valueint >= 0) {
    log_max_file_size_ = static_cast<uint64_t>(mfs->valueint);
    ZLOG(lm::kInfo, "%s max_file_size = %d", kTag, mfs->valueint);
  }
  cJSON* mfn = cJSON_GetObjectItem(log, "mfn");
  // A value outside 0 to 100 keeps the count in force, and like the size it stays stored even if
  // opening fails.
  if (cJSON_IsNumber(mfn) && mfn->valueint >= 0 && mfn->valueint <= kMaxLogBackups) {
    log_max_file_count_ = static_cast<uint64_t>(mfn->valueint);
    ZLOG(lm::kInfo, "%s max_file_nums = %d", kTag, mfn->valueint);
  }
  if (!dir.empty() && !file_name.empty() && OpenLogFile(dir, file_name)) return;
  // Also reached when the document names no folder or file.
  log_sink_.reset();
  log_file_opened_.store(false);
  // The separators are the full-width comma and colon, in UTF-8 as the rest
  // of the log.
  ZLOG(lm::kError,
       "%s OpenLogFile failed, dir:%s, filename:%s, max_file_size:%zu\xEF\xBC\x8C"
       "max_file_nums\xEF\xBC\x9A%zu",
       kTag, dir.c_str(), file_name.c_str(), static_cast<size_t>(log_max_file_size_),
       static_cast<size_t>(log_max_file_count_));
}

bool ConfigUpdater::OpenLogFile(const std::string& dir, const std::string& file_name) {
  // A document names the log folder and file, never a path: both stay single
  // names below the host's folder (or the library's own).
  if (!IsBaseName(file_name)) return false;
  std::string root = LocalPaths::GetConfigPath();
  if (root.empty()) root = LibraryDataDirectory();
  std::string path;
  if (root.empty() || !EnsurePrivateDirectory(root, dir, &path)) return false;
  auto sink = std::make_shared<lm::FileSinker>();
  // Nothing is stored or handed over before the file is open, so log_sink_ refers to a sink that
  // opened. It shares ownership with the logger and supplies the path for log_file_path.
  if (!sink->Open(path, file_name, log_max_file_size_, log_max_file_count_)) return false;
  log_sink_ = sink;
  lm::AddSinker(std::move(sink));
  return true;
}

void ConfigUpdater::ApplyApiConfig(const std::string& text) {
  if (text.empty()) return;
  // The decoded text is a table whose member names are build tags or stems and whose values are
  // whole configuration documents.
  std::string decoded = Base64Decode(text);
  JsonPtr root(cJSON_ParseWithLength(decoded.data(), decoded.size()), &cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    ZLOG(lm::kError, "%s api config parse %s failed.", kTag, DescribeSecret(text).c_str());
    return;
  }
  const std::string tag = Platform::kBuildTag;
  ZLOG(lm::kDebug, "%s try find version: %s", kTag, tag.c_str());
  cJSON* chosen = cJSON_GetObjectItem(root.get(), tag.c_str());
  // An exact name is preferred wherever it stands in the table; one whose value is not an object
  // counts as missing.
  if (cJSON_IsObject(chosen)) {
    ZLOG(lm::kDebug, "%s found the complete version, begin parse %s", kTag, tag.c_str());
  } else {
    chosen = nullptr;
    cJSON* member = nullptr;
    cJSON_ArrayForEach(member, root.get()) {
      std::string stem;
      if (member->string == nullptr || !MatchesVersionStem(member->string, tag, &stem)) continue;
      ZLOG(lm::kDebug, "%s found the version number that was vaguely matched, begin parse %s",
           kTag, stem.c_str());
      chosen = member;
      // The first match in table order wins, not the closest: with "*" placed before "2.1*", the
      // build "2.1.7" gets the entry of "*".
      break;
    }
  }
  if (chosen == nullptr) return;
  // Printed back to text so that it passes through ApplyConfig like any other document; a chosen
  // member that is not an object is refused there.
  char* printed = cJSON_PrintUnformatted(chosen);
  if (printed == nullptr) {
    ZLOG(lm::kError, "%s failed to print json", kTag);
    return;
  }
  std::string document(printed);
  cJSON_free(printed);
  ApplyConfig(document);
}

// Has to run before the first document is applied, because ApplyConfig seals the table. The
// lambdas capture nothing, so they convert to the plain function pointers the table stores, and
// the updater arrives as an argument.
void RegisterUpdaterSections() {
  RegisterConfigSection("log",
                        [](ConfigUpdater* updater, cJSON* section) { updater->ApplyLogSection(section); });
  RegisterConfigSection("cfg",
                        [](ConfigUpdater* updater, cJSON* section) { updater->ApplyCfgSection(section); });
}

}  // namespace zq
