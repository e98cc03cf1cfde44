#ifndef QUENDIX_NETLIB_BASE_SHARED_BYTES_H_
#define QUENDIX_NETLIB_BASE_SHARED_BYTES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace zq {

// Read-only bytes that keep their storage alive: a send queue holds them in
// place of a copy. Whoever hands a view out promises never to write the
// bytes again while a view holds them (it checks the storage's use count
// before reusing it), so the bytes a queue sends are the bytes it was given.
class SharedBytes {
 public:
  SharedBytes() = default;
  // data points into storage that data itself keeps alive (an aliasing
  // shared_ptr of the block it lies in).
  SharedBytes(std::shared_ptr<const char> data, size_t size)
      : data_(std::move(data)), size_(data_ ? size : 0) {}
  // Bytes that have no shared storage of their own: they move into one.
  static SharedBytes FromString(std::string bytes) {
    const size_t size = bytes.size();
    if (size == 0) return SharedBytes();
    auto holder = std::make_shared<const std::string>(std::move(bytes));
    const char* at = holder->data();
    return SharedBytes(std::shared_ptr<const char>(std::move(holder), at), size);
  }

  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reset() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::shared_ptr<const char> data_;
  size_t size_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_SHARED_BYTES_H_
