/*
 * Gives tests a blocking HTTP client for loopback, a way to run a function on an event loop, and
 * proxy tasks that record their calls instead of fetching media. Request builds the text, SendRaw
 * exchanges it over a socket and ParseReply splits the answer. RegisterRecordingTasks installs a
 * maker for each task kind in a ProxyManager; the tasks it makes write to one Journal, whose mutex
 * lets the test read from another thread. Tasks and makers hold a plain pointer to the Journal, so
 * it must outlive them.
 */
#include "quendix/src/core/proxy/tests/proxy_test_helper.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/src/core/proxy/proxy_manager.h"

namespace zq {
namespace test {
namespace {

// Returns a default reply if the text does not start with HTTP/1.1 or its header block is
// incomplete. Names are lower-cased, so look headers up that way; for a repeated header the last
// value stays. The body is kept as received, without undoing any chunked coding.
HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return reply;
  reply.status = atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n") + 2;
  // Without headers the loop is skipped: in "HTTP/1.1 200 OK" plus a blank line, head_end is 15
  // and line is already 17. Otherwise the last header's line end is head_end itself, so the search
  // for it succeeds.
  while (line < head_end) {
    size_t eol = raw.find("\r\n", line);
    std::string h = raw.substr(line, eol - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      reply.headers[name] = h.substr(v);
    }
    line = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace

// Port 0 lets the system pick a free one, and `bound` then tells which. `ok` is false if the port
// could not be taken.
PortHolder::PortHolder(uint16_t port) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { close(fd); }

// Reads until the server closes the connection or the time is up, then parses whatever has come.
// It does not look at Content-Length, so a connection that is kept open costs the full timeout. A
// failed connect or short send yields the default reply.
HttpReply SendRaw(int port, const std::string& bytes, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 50 ms, so the deadline is checked again even when no data comes.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return ParseReply(raw);
}

HttpReply Request(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& host) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (host != "-") {
    text += "Host: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
  }
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return SendRaw(port, text);
}

// Runs `fn` on the loop and blocks until it has finished, for up to 5 seconds. The loop must be
// running on another thread: called from the loop's own thread, this would wait for a callback
// that cannot start.
void RunOn(struct event_base* base, std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  };
  // On the heap because the callback may still run after the wait below has given up; the callback
  // deletes it.
  auto* call = new Call{std::move(fn), {}};
  // Taken before the event is scheduled, since the callback may have deleted `call` by the time
  // event_base_once returns.
  std::future<void> done = call->done.get_future();
  timeval zero = {0, 0};
  int r = event_base_once(
      base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* p) {
        auto* c = static_cast<Call*>(p);
        c->fn();
        c->done.set_value();
        delete c;
      },
      call, &zero);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

void Journal::AddStart(StartCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  starts_.push_back(std::move(call));
}

void Journal::AddEvent(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can go through it while tasks keep adding.
std::vector<StartCall> Journal::starts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

std::vector<std::string> Journal::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// With nothing recorded yet, this gives a default StartCall.
StartCall Journal::last_start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_.empty() ? StartCall() : starts_.back();
}

size_t Journal::start_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_.size();
}

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  starts_.clear();
  events_.clear();
}

RecordingTask::RecordingTask(const TaskArgs& args, Journal* journal, int serial)
    : ProxyTask(args.kind, args.task_id, args.session_id),
      playlist_task_id_(args.task_id),
      args_(args),
      journal_(journal),
      serial_(serial) {}

// Adds the serial, so an event of the third task made reads "Reset#3".
void RecordingTask::Note(const std::string& what) {
  journal_->AddEvent(what + "#" + std::to_string(serial_));
}

// Records the request first and answers it afterwards, so the call is in the journal before a
// client can see the reply.
void RecordingTask::Start(TaskRequest&& request, const MediaInfo& media) {
  StartCall call;
  call.kind = kind();
  call.serial = serial_;
  call.args = args_;
  call.method = request.request.method;
  call.target = request.request.target;
  call.path_key = request.request.path_key;
  call.query = request.request.query;
  call.headers = request.request.headers;
  call.has_range = request.request.has_range;
  call.range_start = request.request.range_start;
  call.range_end = request.request.range_end;
  call.had_responder = request.responder != nullptr;
  call.part = request.part;
  call.mode = request.mode;
  call.preload = request.preload;
  call.reused = request.reused;
  call.media = media;
  journal_->AddStart(std::move(call));
  // A request may come without a responder, in which case it is recorded and not answered. The
  // body names the kind and serial, which lets a client tell which task served it.
  if (request.responder != nullptr) {
    std::string body = std::string(TaskKindName(kind())) + " #" + std::to_string(serial_);
    HeaderMap headers;
    // The length is taken before the body is moved into Write.
    headers["Content-Length"] = std::to_string(body.size());
    request.responder->WriteHead(200, std::move(headers));
    request.responder->Write(std::move(body));
    request.responder->End();
  }
  // The state is set before the hook runs, so the hook sees it and may replace it.
  state_ = state_after_start_;
  if (after_start_) after_start_(this);
}

void RecordingTask::Reset() { Note("Reset"); }
void RecordingTask::SetBindIP(const std::string& ip) { Note("SetBindIP=" + ip); }
void RecordingTask::SetBufferLimit(uint64_t limit) { Note("SetBufferLimit=" + std::to_string(limit)); }
void RecordingTask::SetPlayerBuffer(uint64_t v) { Note("SetPlayerBuffer=" + std::to_string(v)); }
void RecordingTask::SetPlayerPos(uint64_t v) { Note("SetPlayerPos=" + std::to_string(v)); }
void RecordingTask::SetPlayerStuck(uint64_t v) { Note("SetPlayerStuck=" + std::to_string(v)); }
void RecordingTask::SwitchSlowDownload(bool on) { Note(std::string("SwitchSlowDownload=") + (on ? "1" : "0")); }
// Unlike the setters above, this one also stores its value.
void RecordingTask::SetMediaType(int32_t type) {
  media_type_ = type;
  Note("SetMediaType=" + std::to_string(type));
}

void RegisterRecordingTasks(ProxyManager* proxy, Journal* journal,
                            std::map<TaskKind, int32_t> state_after_start) {
  // One counter is shared by the makers of all kinds, so serials are unique across kinds and start
  // at 1. It lives as long as a maker holds it.
  auto serial = std::make_shared<int>(0);
  for (size_t i = 0; i < kTaskKindCount; ++i) {
    TaskKind kind = static_cast<TaskKind>(i);
    // Kinds missing from the map get state 0 after Start.
    int32_t after = state_after_start.count(kind) ? state_after_start[kind] : 0;
    proxy->task_factory()->Register(kind, [journal, serial, after](const TaskArgs& args) {
      auto task = std::make_unique<RecordingTask>(args, journal, ++*serial);
      task->state_after_start_ = after;
      return task;
    });
  }
}

}  // namespace test
}  // namespace zq
