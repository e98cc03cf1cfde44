#pragma once

#include <memory>
#include <utility>

namespace zq {

// Tells whether the object that handed it out still exists. Taken before a
// callback that may destroy its caller, checked after it:
//   WeakRef self = weak_.Ref();
//   cb();
//   if (!self) return;
// Cheap to copy; false when default-constructed. Network thread only.
class WeakRef {
 public:
  WeakRef() = default;
  explicit operator bool() const { return flag_ && *flag_; }

 private:
  friend class WeakOwner;
  explicit WeakRef(std::shared_ptr<const bool> flag) : flag_(std::move(flag)) {}

  std::shared_ptr<const bool> flag_;
};

// Hands out WeakRefs to its owner, which turn false when this dies. Declare
// it as the owner's last member, so it dies first and a callback run while
// the other members are torn down already sees the owner gone.
class WeakOwner {
 public:
  WeakOwner() = default;
  ~WeakOwner() { *flag_ = false; }
  WeakOwner(const WeakOwner&) = delete;
  WeakOwner& operator=(const WeakOwner&) = delete;

  WeakRef Ref() const { return WeakRef(flag_); }

 private:
  std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

}  // namespace zq
