/*
 * Runs a small Python server that answers redirect requests and logs which credentials each one
 * carried, and builds the table of redirect chains with the log each should leave. The constructor
 * writes a certificate and the script to a scratch directory, starts Python through a pipe and
 * learns the ports and process id from the line it prints. Tests check ok(), send requests to URLs
 * built from those ports and read the result back from the log file. The log grows with each
 * request, so it has to be cleared between chains that are compared separately.
 */
#include "quendix/netlib/http/tests/hop_server_helper.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq_test {
namespace {

// The sockets already listen when the port line is printed, so a client may connect as soon as
// that line is read. The target /r/301/b/f.bin splits into five parts and is answered 301 with
// listener b's base plus /f.bin. The log line is written before the answer is sent, so a client
// that has its answer also finds its line.
constexpr char kHopScript[] = R"(import os, socket, ssl, sys, threading
sys.stderr = open(os.devnull, 'w')
cert, key, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
def listen(host):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0)); s.listen(64); return s
socks = {'a': listen('127.0.0.1'), 'b': listen('127.0.0.1'), 'c': listen('127.0.0.2'), 't': listen('127.0.0.1')}
base = {n: '%s://%s:%d' % ('https' if n == 't' else 'http', s.getsockname()[0], s.getsockname()[1])
        for n, s in socks.items()}
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); tls.load_cert_chain(cert, key)
print(' '.join(str(socks[n].getsockname()[1]) for n in 'abct'), os.getpid(), flush=True)

def serve(name, c):
    try:
        if name == 't': c = tls.wrap_socket(c, server_side=True)
        f = c.makefile('rb')
        while True:
            head = b''
            while not head.endswith(b'\r\n\r\n'):
                line = f.readline()
                if not line: return
                head += line
            lines = head.decode('latin-1').split('\r\n')
            method, target = lines[0].split(' ')[:2]
            names = {l.split(':', 1)[0].strip().lower() for l in lines[1:] if ':' in l}
            seen = ','.join(h for h in ('authorization', 'cookie', 'proxy-authorization') if h in names)
            with lock:
                with open(log_file, 'a') as log: log.write('%s %s %s\n' % (name, target, seen or '-'))
            parts = target.split('/')
            if len(parts) >= 5 and parts[1] == 'r':
                status, to, rest = parts[2], parts[3], '/'.join(parts[4:])
                loc = '/' + rest if to == 'same' else base[to] + '/' + rest
                c.sendall(b'HTTP/1.1 %s Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n' % (status.encode(), loc.encode()))
                continue
            ranged = any(l.lower().startswith('range:') for l in lines[1:])
            body = b'' if method == 'HEAD' else b'0123456789'
            if ranged:
                c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n' + body)
            else:
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n' + body)
    except Exception:
        pass
    finally:
        c.close()

def accept(name, s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(name, c), daemon=True).start()
for n, s in socks.items():
    threading.Thread(target=accept, args=(n, s), daemon=True).start()
threading.Event().wait()
)";

}  // namespace

HopServer::HopServer() : dir_(std::make_unique<ScratchDir>("zqhops")) {
  ca_ = std::make_unique<TestCa>(dir_->path());
  if (!ca_->ok() || !ca_->IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}) ||
      !dir_->Write("hops.py", kHopScript)) {
    return;
  }
  log_ = dir_->File("hops.log");
  // With exec the shell is replaced by Python, so pclose waits for the server itself. The
  // arguments follow the order of sys.argv in the script.
  const std::string command = "exec python3 '" + dir_->File("hops.py") + "' '" +
                              ca_->cert_file("origin") + "' '" + ca_->key_file("origin") + "' '" +
                              log_ + "'";
  pipe_ = popen(command.c_str(), "r");
  if (pipe_ == nullptr) return;
  char line[128] = {0};
  // Blocks until the script prints its line or exits. Ports arrive in the order a, b, c, t, which
  // Url() relies on.
  if (fgets(line, sizeof(line), pipe_) == nullptr ||
      sscanf(line, "%d %d %d %d %d", &ports_[0], &ports_[1], &ports_[2], &ports_[3], &pid_) != 5) {
    // Zero makes ok() false and keeps the destructor from signalling a process or unsetting a
    // variable that was not set on this path.
    pid_ = 0;
    return;
  }
  // OpenSSL's default verify paths read it when a TLS context is made.
  setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
}

HopServer::~HopServer() {
  // The signal has to come before pclose, which waits for a script that otherwise runs forever.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    unsetenv("SSL_CERT_FILE");
  }
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string HopServer::Url(char listener, const std::string& path) const {
  // The position in "abct" is the index into ports_: 't' gives 3. The letter must be one of these
  // four, as the index is used unchecked.
  const int index = static_cast<int>(std::string("abct").find(listener));
  return std::string(listener == 't' ? "https" : "http") + "://" +
         (listener == 'c' ? "127.0.0.2" : "127.0.0.1") + ":" + std::to_string(ports_[index]) + path;
}

std::string HopServer::Hops() const {
  std::ifstream in(log_);
  std::stringstream out;
  // A log that does not exist, as after ClearHops(), reads as an empty string.
  out << in.rdbuf();
  return out.str();
}

void HopServer::ClearHops() const { std::remove(log_.c_str()); }

std::vector<HopCase> CredentialHopCases() {
  const std::string all = kAllCredentials;
  std::vector<HopCase> cases;
  for (const std::string s : {"301", "302", "307", "308"}) {
    const std::string r = "/r/" + s + "/";
    cases.push_back({s + " same origin", 'a', r + "same" + r + "a/f.bin",
                     "a " + r + "same" + r + "a/f.bin " + all + "\na " + r + "a/f.bin " + all +
                         "\na /f.bin " + all + "\n"});
    cases.push_back({s + " another port", 'a', r + "b/f.bin",
                     "a " + r + "b/f.bin " + all + "\nb /f.bin -\n"});
    cases.push_back({s + " another host", 'a', r + "c/f.bin",
                     "a " + r + "c/f.bin " + all + "\nc /f.bin -\n"});
    // Credentials dropped at c stay dropped: the hop back to a logs "-", although a is where the
    // chain began.
    cases.push_back({s + " another host and back", 'a', r + "c" + r + "a/f.bin",
                     "a " + r + "c" + r + "a/f.bin " + all + "\nc " + r + "a/f.bin -\na /f.bin -\n"});
    cases.push_back({s + " https to http", 't', r + "a/f.bin",
                     "t " + r + "a/f.bin " + all + "\na /f.bin -\n"});
    cases.push_back({s + " https within its origin", 't', r + "t/f.bin",
                     "t " + r + "t/f.bin " + all + "\nt /f.bin " + all + "\n"});
  }
  return cases;
}

std::string LastHop(const HopCase& c, bool with_credentials) {
  // Cuts the final newline so that rfind finds the start of the last line; want must therefore end
  // in one. From "a /r/301/b/f.bin ...\nb /f.bin -\n" this leaves "b /f.bin ", to which the chosen
  // credentials are added.
  const std::string want = c.want.substr(0, c.want.size() - 1);
  const std::string last = want.substr(want.rfind('\n') + 1);
  return last.substr(0, last.rfind(' ') + 1) + (with_credentials ? kAllCredentials : "-") + "\n";
}

}  // namespace zq_test
