#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_RESPONDER_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_RESPONDER_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/http/header_map.h"

namespace zq {

class PlayerWriter;

// The player answers of the download and mixed tasks, built from the CDN's
// head: the ranged head of a served request and the short answers (302, 416,
// an error status). Each task keeps when it answers; this keeps what the
// answers say and how they are logged.
class GuruResponder {
 public:
  // writer: not owned; the task's, which outlives this.
  GuruResponder(const std::string& tag, PlayerWriter* writer) : tag_(tag), writer_(writer) {}

  // Writes the head for bytes start..end of size; headers become the head
  // sent. False when there is no player to write to.
  bool WriteRangeHead(HeaderMap* headers, bool has_range, uint64_t start, uint64_t end,
                      uint64_t size) const;
  // Ends the request with a bodiless answer of status; a 302 goes to url.
  // Nothing is written once the player's head is out.
  void EndWithShortHead(int status, HeaderMap headers, const std::string& url,
                        uint64_t size) const;
  // The head at info level, user-identifying values by their length.
  void LogHead(int status, const HeaderMap& headers, uint64_t size) const;

 private:
  const std::string& tag_;  // the task's; outlives this
  PlayerWriter* writer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_RESPONDER_H_
