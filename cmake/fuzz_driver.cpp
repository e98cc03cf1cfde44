// Stand-in for libFuzzer when the compiler has none: replays the seed
// corpus, then random and mutated inputs grown from those seeds and the
// dictionary's words. Seeded, so a failure can be replayed.
//   <target> [runs [seed]] [-dict=FILE] [DIR|FILE]...
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// Inputs past this are skipped: seeds are small by design.
constexpr size_t kMaxInputBytes = 1 << 20;

bool ReadWhole(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out->size() <= kMaxInputBytes;
}

void AddInputs(const std::string& path, std::vector<Bytes>* corpus) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "fuzz driver: no such input %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    Bytes b;
    if (ReadWhole(path, &b)) corpus->push_back(std::move(b));
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());  // the same order on every machine
  for (const std::string& name : names) AddInputs(name, corpus);
}

// libFuzzer's dictionary lines: name="value" with \\, \" and \xNN escapes.
void ReadDictionary(const std::string& path, std::vector<Bytes>* words) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fuzz driver: no dictionary %s\n", path.c_str());
    std::exit(2);
  }
  for (std::string line; std::getline(in, line);) {
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes word;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        ++i;
        if (line[i] == 'x' && i + 2 < close) {
          word.push_back(static_cast<uint8_t>(std::strtoul(line.substr(i + 1, 2).c_str(), nullptr, 16)));
          i += 2;
          continue;
        }
      }
      word.push_back(static_cast<uint8_t>(line[i]));
    }
    if (!word.empty()) words->push_back(std::move(word));
  }
}

// The input being run, written out when a check fails on it (abort or a
// trap), so the failure can be replayed from a file without the whole
// seeded sequence. Faults are left to the sanitizers' own handlers.
const Bytes* g_running = nullptr;
constexpr int kCheckSignals[] = {SIGABRT, SIGILL, SIGTRAP};
struct sigaction g_previous[sizeof(kCheckSignals) / sizeof(kCheckSignals[0])];

void WriteInputEscaped(const Bytes& input) {
  static const char kHex[] = "0123456789abcdef";
  char piece[4] = {'\\', 'x', 0, 0};
  for (uint8_t b : input) {
    piece[2] = kHex[b >> 4];
    piece[3] = kHex[b & 15];
    if (write(STDERR_FILENO, piece, sizeof(piece)) < 0) return;
  }
}

void OnCrash(int sig) {
  static const char kHead[] = "\nfuzz driver: a check failed on this input: ";
  if (g_running != nullptr && write(STDERR_FILENO, kHead, sizeof(kHead) - 1) > 0) {
    WriteInputEscaped(*g_running);
    if (write(STDERR_FILENO, "\n", 1) < 0) {
    }
  }
  for (size_t i = 0; i < sizeof(kCheckSignals) / sizeof(kCheckSignals[0]); ++i) {
    if (kCheckSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  raise(sig);
}

// libFuzzer's contract: 0, or -1 to keep the input out of the corpus. Any
// other value is a target reporting a failure the wrong way; stop on it
// rather than let it pass unseen.
void Run(const Bytes& input) {
  g_running = &input;
  const int rc = LLVMFuzzerTestOneInput(input.data(), input.size());
  if (rc == 0 || rc == -1) return;
  std::fprintf(stderr, "fuzz driver: the target returned %d, which only 0 and -1 may be\n", rc);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  unsigned seed = 20261213u;
  int numbers = 0;
  std::vector<Bytes> corpus;
  std::vector<Bytes> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, 6, "-dict=") == 0) {
      ReadDictionary(arg.substr(6), &words);
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && numbers < 2) {
      if (numbers++ == 0) {
        runs = std::atol(arg.c_str());
      } else {
        seed = static_cast<unsigned>(std::atol(arg.c_str()));
      }
    } else {
      AddInputs(arg, &corpus);
    }
  }
  for (size_t i = 0; i < sizeof(kCheckSignals) / sizeof(kCheckSignals[0]); ++i) {
    struct sigaction on_check = {};
    on_check.sa_handler = OnCrash;
    sigemptyset(&on_check.sa_mask);
    sigaction(kCheckSignals[i], &on_check, &g_previous[i]);
  }
  std::printf("fuzz driver: %zu seeds, %zu words, %ld runs, seed %u\n", corpus.size(), words.size(), runs, seed);
  for (const Bytes& b : corpus) Run(b);

  std::mt19937 rng(seed);
  Bytes buf;
  for (long i = 0; i < runs; ++i) {
    // Mostly grow and mutate the previous input so structured prefixes survive;
    // now and then start over from a seed or from nothing.
    if (buf.empty() || rng() % 8 == 0) {
      if (!corpus.empty() && rng() % 2 == 0) {
        buf = corpus[rng() % corpus.size()];
      } else {
        buf.assign(rng() % 64, 0);
      }
    }
    switch (rng() % 5) {
      case 0: buf.push_back(static_cast<uint8_t>(rng())); break;
      case 1: if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng()); break;
      case 2: buf.insert(buf.end(), rng() % 16, static_cast<uint8_t>(rng())); break;
      case 3:
        if (!words.empty()) {
          const Bytes& w = words[rng() % words.size()];
          buf.insert(buf.begin() + static_cast<long>(buf.empty() ? 0 : rng() % (buf.size() + 1)), w.begin(),
                     w.end());
        }
        break;
      default: if (buf.size() > 1) buf.resize(rng() % buf.size()); break;
    }
    if (buf.size() > 4096) buf.resize(64);
    Run(buf);
  }
  std::printf("fuzz driver: done\n");
  return 0;
}
