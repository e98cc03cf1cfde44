/*
 * Runs small Python servers as child processes, so that proxy tests can talk to an origin that
 * misbehaves on cue. StartOrigin joins a shared prelude with a test's own script, writes the
 * result to disk and launches it. ScriptedOrigin does this with a built-in script that serves one
 * file by ranges and injects the fault named by its argument. The script reports back through two
 * files, a count of faulted answers and a log of requested ranges, which the C++ side reads on
 * demand while the child is still running.
 */
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "quendix/src/core/tests/python_service.h"

namespace zq_proxy_test {

// Binding to port 0 lets the system pick a free port, and the PORT line is printed only after
// listen(), so whoever has read it can connect. It is flushed because Python buffers output that
// does not go to a terminal. heads() reads up to the blank line and no further, so it expects
// requests without a body. The TLS handshake happens in the connection's thread, where a slow
// client cannot hold up accept(). In listing(), a path "/x/y/a.m3u8" yields the segment
// "/x/y/s0.ts".
const char kOriginLoopPy[] = R"(import os, re, socket, sys, threading, time

def heads(conn):
    f = conn.makefile('rb')
    while True:
        head = b''
        while not head.endswith(b'\r\n\r\n'):
            line = f.readline()
            if not line: return
            head += line
        yield head

def cut(conn):
    raw = socket.fromfd(conn.fileno(), socket.AF_INET, socket.SOCK_STREAM)
    raw.shutdown(socket.SHUT_RDWR)
    raw.close()

def listen(host='127.0.0.1'):
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0)); s.listen(256)
    print('PORT %d' % s.getsockname()[1], flush=True)
    return s

def listing(path, scheme, port):
    base = "%s://127.0.0.1:%d%s" % (scheme, port, path.rsplit("/", 1)[0])
    if path.endswith(".m3u8"):
        return ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                "#EXTINF:1.0,\n%s/s0.ts\n#EXT-X-ENDLIST\n" % base).encode()
    return ('<MPD mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="video/mp4">'
            '<SegmentTemplate initialization="%s/$RepresentationID$/init.mp4" '
            'media="%s/$RepresentationID$/seg-$Number$.m4s" startNumber="1" duration="1000"/>'
            '<Representation id="video1"/></AdaptationSet></Period></MPD>' % (base, base)).encode()

def serve_forever(s, serve, ctx=None):
    def run(conn):
        try:
            if ctx is not None:
                conn = ctx.wrap_socket(conn, server_side=True)
            serve(conn)
        except OSError:  # ssl.SSLError among them
            pass
        finally:
            conn.close()
    while True:
        c, _ = s.accept()
        threading.Thread(target=run, args=(c,), daemon=True).start()
)";

std::unique_ptr<zq::test::PythonService> StartOrigin(const std::string& dir, const std::string& name,
                                                     const std::string& script,
                                                     const std::vector<std::string>& args) {
  // A script of its own: origins may start on several threads at once.
  static std::atomic<int> serial{0};
  // The number keeps both the script and its output file apart for origins sharing a name:
  // "origin" gives "origin_1.py" and "origin_1.out", then "origin_2.py" and so on.
  const std::string path = dir + "/" + name + "_" + std::to_string(++serial);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python is started on it.
  std::ofstream(path + ".py") << kOriginLoopPy << script;
  // -S: the scripts need nothing beyond the standard library, and a table
  // starts dozens of them at once.
  std::vector<std::string> argv = {"python3", "-S", path + ".py"};
  // These follow the script path, so the script sees the first of them as sys.argv[1].
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<zq::test::PythonService>(path + ".out", argv);
}

namespace {

// One lock guards the state shared by the connection threads. faulted() must be called with it
// held and must not take it, since a threading.Lock cannot be taken twice. 'count' numbers ranged
// requests only, so "cut" hits the first of those. For "later-half", a request from byte 0 is cut
// after 300000 bytes; the next one, say from 300000, sets later_done and gets half its body, and
// later ones are whole. CUT_AT for a file of 1000000 bytes is 512345. "longer" pads with zeros
// past the file's end so that the body still matches its Content-Length.
constexpr char kScript[] = R"(
sys.stderr = open(os.devnull, 'w')  # players that hang up are expected
data = open(sys.argv[1], 'rb').read()
fault = sys.argv[2]
count_file = sys.argv[3]
lock = threading.Lock()
CUT_AT = len(data) // 2 + 12345
STALL_AFTER = 300000
MAX_STALLS = 3
state = {'count': 0, 'zero_cut': set(), 'later_done': False, 'faults': 0}

def faulted():
    state['faults'] += 1
    # Replaced whole: a test reading the count while a late request of its
    # row is faulted must never see the file empty.
    with open(count_file + '.tmp', 'w') as f: f.write(str(state['faults']))
    os.replace(count_file + '.tmp', count_file)

def serve(c):
    for head in heads(c):
        if fault == 'slow': time.sleep(1)
        if fault in ('no-length', 'chunked', 'chunked-cut'):
            with lock: faulted()
            if fault == 'no-length':
                c.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n' + data)
                c.shutdown(socket.SHUT_RDWR); break
            c.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
            end = CUT_AT if fault == 'chunked-cut' else len(data)
            for i in range(0, end, 65536):
                part = data[i:min(i + 65536, end)]
                c.sendall(b'%x\r\n' % len(part) + part + b'\r\n')
            if fault == 'chunked-cut': c.shutdown(socket.SHUT_RDWR); break
            c.sendall(b'0\r\n\r\n'); continue
        n = len(data)
        m = re.search(rb'[Rr]ange: bytes=(\d+)-(\d*)', head)
        if m is None:
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + data)
            continue
        a = int(m.group(1)); b = int(m.group(2)) if m.group(2) else n - 1
        b = min(b, n - 1)
        with lock:
            with open(count_file + '.log', 'a') as log: log.write('%d-%s\n' % (a, m.group(2).decode()))
            state['count'] += 1
            count = state['count']
            cut_zero = later = False
            if fault.startswith(('later-', 'next-')):
                path = head.split(b' ', 2)[1].split(b'?', 1)[0]
                if a == 0 and path not in state['zero_cut'] and fault.startswith('later-'):
                    state['zero_cut'].add(path)
                    cut_zero = True
                elif a > 0 and not state['later_done']:
                    state['later_done'] = later = True
                    faulted()
        if fault == 'ignore':
            with lock: faulted()
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + data)
            continue
        total = n
        kind = fault.split('-', 1)[1] if later else ''
        if fault == 'size' and count > 1: total += 1
        if fault == 'offset' and count > 1: a = min(a + 1000, b)
        if kind == '200':
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + data)
            continue
        if kind == 'late': a = min(a + 4096, b)
        if kind == 'total': total += 1
        body = data[a:b + 1]
        if kind == 'longer':
            b += 4096
            body = data[a:b + 1]
            body += b'\0' * (b - a + 1 - len(body))
        head206 = b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n' % (a, b, total, len(body))
        if fault == 'drip-head':
            with lock: faulted()
            for i in range(len(head206)):
                c.sendall(head206[i:i + 1]); time.sleep(1)
            c.sendall(body); continue
        c.sendall(head206)
        stall = False
        if fault == 'stall' and len(body) > STALL_AFTER:
            with lock:
                stall = state['faults'] < MAX_STALLS
                if stall: faulted()
        if fault in ('mute', 'cut-at'):
            with lock: faulted()
        if fault == 'cut-at':
            if a < CUT_AT: c.sendall(data[a:min(b + 1, CUT_AT)])
            c.shutdown(socket.SHUT_RDWR); break
        if fault in ('mute', 'stall'):
            if fault == 'stall':
                if not stall: c.sendall(body); continue
                c.sendall(body[:STALL_AFTER])
            while c.recv(4096): pass
            break
        if (fault == 'cut' and count == 1) or cut_zero:
            c.sendall(body[:300000]); c.shutdown(socket.SHUT_RDWR); break
        if kind == 'half':
            c.sendall(body[:len(body) // 2]); c.shutdown(socket.SHUT_RDWR); break
        c.sendall(body)

serve_forever(listen(), serve)
)";

}  // namespace

ScriptedOrigin::ScriptedOrigin(const std::string& file, const std::string& fault,
                               const std::string& dir) {
  static std::atomic<int> serial{0};
  // The serial number keeps origins with the same fault and directory from sharing a count file,
  // which would mix up their results.
  count_file_ = dir + "/scripted_origin_" + fault + "_" + std::to_string(++serial) + ".count";
  // The order must match the script, which reads the file, the fault and the count file from
  // sys.argv[1] to sys.argv[3].
  process_ = StartOrigin(dir, "scripted_origin", kScript, {file, fault, count_file_});
}

ScriptedOrigin::~ScriptedOrigin() {
  // The script has to stop before its files are removed, or a late request could create them
  // again. Without this line the process would outlive the destructor's body, as members are
  // destroyed after it.
  process_.reset();
  // A file may be missing, for instance when no fault was served; std::remove then just reports
  // failure, which is ignored.
  std::remove(count_file_.c_str());
  std::remove((count_file_ + ".tmp").c_str());
  std::remove((count_file_ + ".log").c_str());
}

int ScriptedOrigin::port() const { return process_->port(); }

std::string ScriptedOrigin::Url(const std::string& path) const {
  // The path is appended as it is, so it must begin with a slash.
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// The log gets a line for each ranged request as it was asked, before the end is clamped to the
// file: "bytes=500-" appears as "500-". Requests without a Range header are not logged, nor are
// those under "no-length", "chunked" and "chunked-cut", which are answered before the range is
// parsed. The result is empty while there is no log.
std::string ScriptedOrigin::Ranges() const {
  std::ifstream in(count_file_ + ".log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Only faults that pass through faulted() are counted. "cut", "size", "offset" and "slow" do not,
// so they give 0 here however often they struck, and the opening cut of the "later-" faults is not
// counted either.
int ScriptedOrigin::FaultsServed() const {
  std::ifstream in(count_file_);
  // The count file does not exist until the first fault. The read then fails and leaves n alone,
  // so this initial value is the answer.
  int n = 0;
  in >> n;
  return n;
}

}  // namespace zq_proxy_test
