#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zq_proxy_test {
namespace {

constexpr char kScript[] = R"(import socket, sys, os, re, threading, time
sys.stderr = open(os.devnull, 'w')  # players that hang up are expected
data = open(sys.argv[1], 'rb').read()
fault = sys.argv[2]
count_file = sys.argv[3]
lock = threading.Lock()
CUT_AT = len(data) // 2 + 12345
STALL_AFTER = 300000
MAX_STALLS = 3
state = {'count': 0, 'zero_cut': set(), 'later_done': False, 'faults': 0}
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(64)
print(s.getsockname()[1], os.getpid(), flush=True)

def faulted():
    state['faults'] += 1
    with open(count_file, 'w') as f: f.write(str(state['faults']))

def serve(c):
    f = c.makefile('rb')
    while True:
        head = b''
        while not head.endswith(b'\r\n\r\n'):
            line = f.readline()
            if not line: break
            head += line
        if not head.endswith(b'\r\n\r\n'): break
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
    c.close()

while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

}  // namespace

ScriptedOrigin::ScriptedOrigin(const std::string& file, const std::string& fault,
                               const std::string& dir) {
  const std::string script = dir + "/scripted_origin.py";
  std::ofstream(script) << kScript;
  static int serial = 0;
  count_file_ = dir + "/scripted_origin_" + fault + "_" + std::to_string(++serial) + ".count";
  std::string cmd = "python3 '" + script + "' '" + file + "' " + fault + " '" + count_file_ + "'";
  pipe_ = popen(cmd.c_str(), "r");
  char line[64] = {0};
  if (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
    sscanf(line, "%d %d", &port_, &pid_);
  }
}

ScriptedOrigin::~ScriptedOrigin() {
  if (pipe_ == nullptr) return;
  if (pid_ > 0) kill(pid_, SIGTERM);
  pclose(pipe_);
  std::remove(count_file_.c_str());
  std::remove((count_file_ + ".log").c_str());
}

std::string ScriptedOrigin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ScriptedOrigin::Ranges() const {
  std::ifstream in(count_file_ + ".log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

int ScriptedOrigin::FaultsServed() const {
  std::ifstream in(count_file_);
  int n = 0;
  in >> n;
  return n;
}

}  // namespace zq_proxy_test
