/*
 * Turns a header map, taken from the CDN's answer, into the head the player gets: either one that
 * announces a byte range with a body to follow, or an empty-bodied one that ends the answer. Both
 * paths first strip the transfer headers, then set their own length, log the head and pass it to
 * the player writer.
 */
#include "quendix/src/core/proxy/guru/guru_responder.h"

#include <utility>

#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/play/player_writer.h"

namespace zq {
namespace {

using play::U;

// What the CDN's head says of its own transfer never reaches the player.
void DropTransferHeaders(HeaderMap* h) {
  h->erase("Transfer-Encoding");
  h->erase("Content-Encoding");
  h->erase("Content-Length");
  (*h)["Connection"] = "close";
  (*h)["Server"] = "Quendix";
}

}  // namespace

// Edits the caller's map in place, so the new headers stay in it even when false reports that no
// player is there to take them.
bool GuruResponder::WriteRangeHead(HeaderMap* headers, bool has_range, uint64_t start,
                                   uint64_t end, uint64_t size) const {
  const int status = has_range ? kStatusPartial : kStatusOk;
  HeaderMap& h = *headers;
  DropTransferHeaders(&h);
  h["Content-Range"] = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                       std::to_string(size);
  // Both ends are inclusive: start 100 and end 199 give a length of 100. The caller must keep end
  // at or above start, or the unsigned result wraps.
  h["Content-Length"] = std::to_string(end - start + 1);
  if (!writer_->has_player()) return false;
  ZLOG(lm::kInfo, "%s send player header", tag_.c_str());
  LogHead(status, h, size);
  writer_->WriteHead(status, h);
  return true;
}

void GuruResponder::EndWithShortHead(int status, HeaderMap h, const std::string& url,
                                     uint64_t size) const {
  DropTransferHeaders(&h);
  // Content-Range survives only on a bad-range answer, where HTTP lets it state the file size.
  if (status != kStatusBadRange) h.erase("Content-Range");
  h["Content-Length"] = "0";
  if (status == kStatusFound) h["Location"] = url;
  // A second head can't follow one already sent, so the call then does nothing.
  if (!writer_->has_player() || writer_->head_sent()) return;
  ZLOG(lm::kDebug, "%s send player header", tag_.c_str());
  // Logged before the call below moves the map away.
  LogHead(status, h, size);
  // The writer keeps the responder until the short answer is out.
  writer_->EndWithHead(status, std::move(h), true);
}

void GuruResponder::LogHead(int status, const HeaderMap& headers, uint64_t size) const {
  if (lm::GetLevel() < lm::kInfo) return;
  ZLOG(lm::kInfo, "%s == Head: status code %u ==", tag_.c_str(), static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) {
    // Credentials show as their length, URL values (a 302's Location) masked.
    const lm::HeaderForLogKind kind = lm::HeaderKindForLog(name);
    if (kind == lm::HeaderForLogKind::kSecret) {
      ZLOG(lm::kInfo, "%s == Head: [%s, (%zu bytes)] ==", tag_.c_str(), name.c_str(), value.size());
    } else {
      ZLOG(lm::kInfo, "%s == Head: [%s, %s] ==", tag_.c_str(), name.c_str(),
           lm::HeaderForLog(name, value).c_str());
    }
  }
  ZLOG(lm::kInfo, "%s == Head: file size %llu ==", tag_.c_str(), U(size));
}

}  // namespace zq
