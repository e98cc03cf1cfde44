#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_SCRIPTED_ORIGIN_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_SCRIPTED_ORIGIN_HELPER_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace test {
class PythonService;
}  // namespace test
}  // namespace zq

namespace zq_proxy_test {

// The start of every scripted origin's Python script: imports (a script
// that listens over TLS imports ssl itself), and
//   heads(conn)          yields each request head of a connection until it
//                        closes;
//   cut(conn)            closes a connection with a bare FIN (over TLS,
//                        without close_notify);
//   listen(host)         a listening socket on a free port of host (IPv4 or
//                        IPv6), its port printed for StartOrigin;
//   listing(path, scheme, port)
//                        a one-segment HLS playlist (path ends ".m3u8") or
//                        DASH manifest whose segments sit beside path on
//                        this origin;
//   serve_forever(s, serve, ctx)
//                        serve(conn) on a thread per connection, over TLS
//                        with ctx; the connection is closed after it.
extern const char kOriginLoopPy[];

// Writes kOriginLoopPy + `script` below `dir` and starts it with `args`;
// it prints its port once listening (see listen()) and is stopped on
// destruction. Several origins may share a name, and start on several
// threads at once.
std::unique_ptr<zq::test::PythonService> StartOrigin(const std::string& dir, const std::string& name,
                                                     const std::string& script,
                                                     const std::vector<std::string>& args);

// A scripted HTTP origin (or edge node) on 127.0.0.1 serving `file` by
// ranges, one thread per connection, with one fault:
//   "none"    every answer is right;
//   "cut"     the first ranged answer closes after 300000 body bytes;
//   "size"    every answer after the first announces a total one larger;
//   "offset"  every answer after the first starts 1000 bytes late.
//   "slow"    every answer is held 1 s before its head.
//   "ignore"  every ranged answer is a 200 with the whole file (each counted
//             as served), as from an origin that ignores Range.
// Answers without a length, to every request (Range ignored), each counted
// as served:
//   "no-length"    200 with the whole file, ended by closing the connection;
//   "chunked"      200 with the whole file in chunks, then the last chunk;
//   "chunked-cut"  200 in chunks up to the "cut-at" byte, then the
//                  connection closes without the last chunk.
// Faults of every ranged answer, each counted as served:
//   "drip-head"  the head a byte a second, then the body;
//   "mute"       the head, then silence on the open connection;
//   "cut-at"     the body up to the file's byte size / 2 + 12345, then the
//                connection closes (nothing of the body past that byte);
//   "stall"      the head and 300000 bytes of a longer body, then silence;
//                three times, then every answer is whole.
// The "later-" faults hit the first range that starts past byte 0, once;
// the first answer from byte 0 of each path closes after 300000 body bytes,
// so every kind of task asks such a later range:
//   "later-200"     200 with the whole file;
//   "later-late"    a 206 that starts 4096 bytes late;
//   "later-half"    a right head, half the body, then the connection closes;
//   "later-longer"  a 206 announcing 4096 bytes more than asked;
//   "later-total"   a 206 with a total one larger.
// The "next-" faults are the same without the cut from byte 0, for sources
// that ask several ranges by themselves.
// make(0) .. make(n - 1), each on a thread of its own: every origin waits
// for its script to listen, and a table's origins wait together.
template <typename T>
std::vector<std::unique_ptr<T>> StartTogether(size_t n, const std::function<std::unique_ptr<T>(size_t)>& make) {
  std::vector<std::unique_ptr<T>> made(n);
  std::vector<std::thread> starters;
  for (size_t i = 0; i < n; ++i) starters.emplace_back([&made, &make, i] { made[i] = make(i); });
  for (std::thread& t : starters) t.join();
  return made;
}

class ScriptedOrigin {
 public:
  ScriptedOrigin(const std::string& file, const std::string& fault, const std::string& dir);
  ~ScriptedOrigin();
  ScriptedOrigin(const ScriptedOrigin&) = delete;
  ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;
  int port() const;
  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;
  // How many answers carried the fault (read from the script's count file).
  int FaultsServed() const;
  // The ranges asked so far, one "start-end" a line (end empty when open).
  std::string Ranges() const;

 private:
  std::unique_ptr<zq::test::PythonService> process_;
  std::string count_file_;
};

}  // namespace zq_proxy_test

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_SCRIPTED_ORIGIN_HELPER_H_
