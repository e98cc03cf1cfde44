#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATER_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/config_update_result.h"

struct cJSON;

namespace lm {
class FileSinker;
}

namespace zq {

class AesCbc;
class AsyncClient;
class ConfigManager;
class ConfigReader;
class ConfigWriter;
class Context;

// Brings configuration documents in and keeps them current: the built-in
// default once per process, the local cache file once per updater, then the
// configuration server on a check timer that runs only while the proxy has
// tasks. Every document goes through ApplyConfig, which hands its sections in
// a fixed order to the settings that own them (see config_sections.h).
// Owned by the ConfigManager; network thread only.
class ConfigUpdater {
 public:
  static constexpr char kTag[] = "[Config]";

  // Results of one exchange with the server ("r" of the "conf" record).
  // Reported values: never renumbered.
  enum Result : int32_t {
    kResultOk = 0,
    kResultResolveFailed = -1,   // client error 6
    kResultResolveTimeout = -2,  // client error 7
    kResultConnectFailed = -3,   // client error 8
    kResultConnectTimeout = -4,  // client error 9
    kResultBadResponse = -5,     // client errors 19, 22, 23, 24
    kResultTimeout = -6,         // client errors 3, 4, 20
    kResultOtherError = -7,      // any other client error
    kResultStatus = -10,         // status other than 200
    kResultDecompress = -11,     // marked gzip but does not inflate
    kResultDecrypt = -12,        // not encrypted, or does not decrypt
    kResultApply = -13,          // empty or not a JSON object
    kResultNoClient = -14,       // no client could be prepared
  };
  // The client error recorded when no client could be prepared.
  static constexpr int kClientNotPrepared = 1000;
  // A document over this size is no configuration (they are tens of KiB);
  // the body and its inflated form are refused beyond it. The cache file
  // could not hold it either.
  static constexpr size_t kMaxDocumentBytes = kMaxCacheFileBytes / 2;
  // The first check after a local read waits this long while the host has
  // not named its address source yet.
  static constexpr uint64_t kNoIpSourceDelayMs = 2000;
  static constexpr uint64_t kDefaultLogMaxFileBytes = 10485760;
  static constexpr size_t kMaxInfoPathChars = 1024;

  // What the updater takes from outside. Null members take the process's
  // own: the steady and wall clocks, and Context::HasProxyTask.
  struct Deps {
    std::function<uint64_t()> steady_ms;  // history ages
    // Cache file times: the file stores wall-clock ms, and the next process
    // (maybe after a reboot) compares them with its own wall clock.
    std::function<uint64_t()> wall_ms;
    std::function<bool()> has_proxy_task;  // whether the check timer may stop
    // Where each result goes (the Context makes a "conf" record of it);
    // null: nowhere.
    std::function<void(const ConfigUpdateResult& result)> report;
    // The local-files key pair: it seals the cache file and, as the servers
    // use the same pair, the encrypted answers.
    LocalCacheSettings keys;
  };

  // context: the owner of the loop, HTTP pool and managers; may be null (the
  // updater then only applies documents). manager: the per-domain registry
  // the per-domain sections fill; may be null. Neither is owned; both
  // outlive the updater.
  ConfigUpdater(Context* context, ConfigManager* manager, Deps deps = Deps());
  // Stops the timers and drops a request, read or write in flight without
  // calling anything.
  ~ConfigUpdater();
  ConfigUpdater(const ConfigUpdater&) = delete;
  ConfigUpdater& operator=(const ConfigUpdater&) = delete;

  // Applies the built-in default (first call in the process), starts the
  // local read (first call on this updater) and arms the check timer with
  // first_delay_ms unless it runs already.
  void Start(int32_t first_delay_ms);
  // Stops the check timer; a retry or a request in flight goes on.
  void Stop();

  // Applies one document: false when it is empty or not a JSON object (then
  // nothing changes), true otherwise, also when it has expired.
  bool ApplyConfig(const std::string& text);
  // Host key 10: base64 of a JSON object mapping build versions (or stems
  // followed by '*') to documents; applies the one for this build.
  void ApplyApiConfig(const std::string& text);
  // The text of the last document ApplyConfig took; empty before.
  const std::string& GetCurrentConfig() const { return current_config_; }

  // Steps of ApplyConfig that need the updater's state ("log", "cfg");
  // called from the section table only.
  void ApplyLogSection(cJSON* log);
  void ApplyCfgSection(cJSON* cfg);

  Context* context() const { return context_; }
  ConfigManager* manager() const { return manager_; }

  // Observers for the console and tests.
  bool check_timer_active() const { return check_timer_.IsActive(); }
  bool request_in_flight() const { return client_ != nullptr; }
  int32_t retry_count() const { return retry_count_; }
  int32_t request_count() const { return request_count_; }
  size_t history_size() const { return history_.size(); }
  bool log_file_opened() const { return log_file_opened_.load(); }
  std::string log_file_path() const;
  const LocalConfigRecord& local_record() const { return local_; }

  // "r" for a client error code (0 stays 0).
  static int32_t MapClientError(int code);

 private:
  struct HistoryEntry {
    std::string version;
    uint64_t time_ms = 0;  // steady clock
    std::string config;
  };

  void StartLocalRead();
  void OnLocalConfigRead(ConfigResult result);
  void OnCheckTimer();
  // May delete the client (never this).
  void OnRequestDone();
  void OnRequestFailed(int code);
  int32_t HandleResponse();
  bool DecryptBody(std::string* body);
  bool DecompressBody(std::string* body);
  void Retry();
  void RecordResult(int32_t result, int client_error);
  void ReportResult();
  void WriteLocalConfig(const std::string& text);
  void OnLocalWriteDone(ConfigCode code);
  void RestartCheckTimer(uint64_t first_delay_ms);
  bool OpenLogFile(const std::string& dir, const std::string& file_name);
  bool HasProxyTask() const;
  std::string CacheDirectory() const;

  Context* context_;       // not owned; may be null
  ConfigManager* manager_;  // not owned; may be null
  Deps deps_;
  EventTimer check_timer_;
  EventTimer retry_timer_;
  EventTimer report_timer_;
  std::unique_ptr<AsyncClient> client_;
  std::string body_;  // the answer's body, bounded by kMaxDocumentBytes
  uint64_t body_bytes_ = 0;  // received, also past the bound
  int32_t retry_count_ = 0;
  uint64_t tick_count_ = 0;
  bool no_document_yet_ = true;
  bool local_read_pending_ = true;
  bool local_reading_ = false;
  bool retrying_ = false;
  // ver, scg, scid, time (wall ms) and conf of the cache file as read or as
  // last written.
  LocalConfigRecord local_;
  std::string current_config_;
  std::unique_ptr<ConfigReader> reader_;
  std::unique_ptr<ConfigWriter> writer_;
  std::unique_ptr<AesCbc> cipher_;
  uint64_t log_max_file_size_ = kDefaultLogMaxFileBytes;
  uint64_t log_max_file_count_ = 1;
  std::shared_ptr<lm::FileSinker> log_sink_;
  std::atomic<bool> log_file_opened_{false};
  ConfigUpdateResult result_;
  bool report_after_write_ = false;
  bool writing_ = false;
  int32_t request_count_ = 0;
  std::string requested_version_;
  std::list<HistoryEntry> history_;  // oldest first
};

// Registers the updater's own steps ("log", "cfg") in the section table.
void RegisterUpdaterSections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATER_H_
