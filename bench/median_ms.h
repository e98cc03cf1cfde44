#ifndef BENCH_MEDIAN_MS_H_
#define BENCH_MEDIAN_MS_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// The median wall time of fn over runs calls, in milliseconds.
inline double MedianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

#endif  // BENCH_MEDIAN_MS_H_
