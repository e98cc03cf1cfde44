#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "quendix/netlib/log/sinker.h"

namespace lm {

// A log file that rotates into numbered backups ("%s.%zu%s") before a write
// would make it reach its maximum size.
class FileSinker : public Sinker {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 1048576;  // used when 0 is given
  static constexpr int kDefaultFlushLevel = 2;

  FileSinker();
  ~FileSinker() override;

  // Opens dir + "/" + file_name for appending (created 0644). max_bytes 0
  // means 1 MiB. Returns false and drops every later line when it fails.
  bool Open(const std::string& dir, const std::string& file_name, uint64_t max_bytes,
            uint64_t max_files);

  // Sinker
  void SetFlushLevel(int level) override;  // clamped to 0..4
  void Write(int level, const char* name, const LogTime* time, LogLine* line) override;

  // Name of rotation index i: the path itself for 0, else stem.i.ext.
  static std::string RotatedName(const std::string& path, size_t index);

  std::string path() const;

 private:
  void RotateLocked();
  bool OpenLocked();

  mutable std::mutex mutex_;
  std::string path_;           // guarded by mutex_
  FILE* file_ = nullptr;       // guarded by mutex_; owned
  uint64_t size_bytes_ = 0;    // guarded by mutex_
  uint64_t max_bytes_ = 0;     // guarded by mutex_
  uint64_t max_files_ = 0;     // guarded by mutex_
  std::atomic<int> flush_level_{kDefaultFlushLevel};
};

}  // namespace lm
