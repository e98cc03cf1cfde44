// Process-wide singletons of the common library.
#ifndef COMMON_COMMONDEF_H_
#define COMMON_COMMONDEF_H_

#include <atomic>
#include <mutex>

namespace CommonDef {

// Created on first GetInstance under a recursive lock (the pointer is tested
// before and after taking it) and never destroyed, so it outlives every caller,
// atexit handlers included.
template <typename T>
class CSingleBase {
 public:
  static T* GetInstance() {
    T* p = instance_.load(std::memory_order_acquire);
    if (p) return p;
    static std::recursive_mutex mu;
    std::lock_guard<std::recursive_mutex> lock(mu);
    p = instance_.load(std::memory_order_relaxed);
    if (!p) {
      p = new T();
      instance_.store(p, std::memory_order_release);
    }
    return p;
  }

 protected:
  CSingleBase() = default;

 private:
  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace CommonDef

#endif  // COMMON_COMMONDEF_H_
