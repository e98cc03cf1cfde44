#ifndef QUENDIX_SRC_CORE_TESTS_THREAD_CENSUS_H_
#define QUENDIX_SRC_CORE_TESTS_THREAD_CENSUS_H_

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace zq {
namespace test {

// This process's threads: id -> name.
inline std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> threads;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
    threads[entry->d_name] = comm;
  }
  closedir(dir);
  return threads;
}

inline std::string ThreadNames() {
  std::string names;
  for (const auto& [tid, name] : Threads()) names += name + " ";
  return names;
}

// How many threads this process lists once they are down to `want`, or
// after `ms`: a thread just joined can still be listed for a moment (see
// below), while one left unjoined stays listed.
inline size_t SettledThreadCount(size_t want, int ms = 1000) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t n = Threads().size();
  while (n > want && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = Threads().size();
  }
  return n;
}

// Threads that last, with a name only those of that name. The library's
// short worker threads (disk reads, lookups) are left out: they are named
// "ZQThread-..." and start with their creator's name, which they drop at
// once, so a thread counts only if it kept one name over two looks. A lone
// thread of the asked name takes the second look too: a thread just joined
// can still be listed for a moment, as the kernel wakes the joiner before it
// has taken the thread out of the list.
// A worker may not run for a while on a loaded machine and keeps its
// creator's name until it does, so the threads are looked at again until at
// most one holds the asked name, or, with no name asked, until no two share
// one (or two seconds passed): a leaked network thread keeps its name for
// good and is still counted.
inline int CountLastingThreads(const std::string& name = "") {
  std::map<std::string, std::string> first = Threads();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::map<std::string, int> holders;
    for (const auto& [tid, comm] : first) ++holders[comm];
    bool shared = false;
    if (!name.empty()) {
      if (holders[name] == 0) return 0;
      shared = holders[name] > 1;
    } else {
      for (const auto& [comm, n] : holders) shared = shared || n > 1;
    }
    if (!shared || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = Threads();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::map<std::string, std::string> second = Threads();
  int count = 0;
  for (const auto& [tid, comm] : second) {
    auto seen = first.find(tid);
    if (seen == first.end() || seen->second != comm) continue;
    if (comm.rfind("ZQThread-", 0) == 0) continue;
    if (name.empty() || comm == name) ++count;
  }
  return count;
}

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TESTS_THREAD_CENSUS_H_
