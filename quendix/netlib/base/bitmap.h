#ifndef QUENDIX_NETLIB_BASE_BITMAP_H_
#define QUENDIX_NETLIB_BASE_BITMAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// Fixed-size bit array, most significant bit first: bit i is mask
// 0x80 >> (i % 8) of byte i / 8. The spare low bits of a partial last byte are
// kept 0 by every mutator except InitFromBytes, and every query ignores them.
// Mutators return 0, or -1 on a bad argument with the bitmap unchanged.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(const Bitmap& other) = default;
  Bitmap& operator=(const Bitmap& other) = default;
  // The source is left empty: no bytes, size 0.
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  int Init(size_t bits);
  // Copies the first ceil(bits / 8) bytes of `data` as they are, spare bits
  // included; -1 when data is null, size or bits is 0, or size * 8 < bits.
  int InitFromBytes(const void* data, size_t size, size_t bits);

  bool Test(size_t i) const;
  int Set(size_t i);
  int Clear(size_t i);
  int Toggle(size_t i);
  // Sets bits [from, to); -1 unless from < to <= size.
  int SetRange(size_t from, size_t to);
  void SetAll();
  void ClearAll();
  void FlipAll();

  // True when bits 0 to size - 1 are all 1; an empty bitmap counts as all set.
  bool AllSet() const;
  bool Any() const;
  bool None() const { return !Any(); }
  size_t CountSet() const;
  // Lowest index of a 1 (0) bit, or -1 when there is none below the size.
  int FindFirstSet() const;
  int FindFirstClear() const;
  // One '1' or '0' per bit, bit 0 first.
  std::string ToString() const;

  size_t size() const { return bits_; }
  size_t bytes() const { return data_.size(); }
  const uint8_t* data() const { return data_.data(); }

 private:
  // Mask of the used bits of the last byte (0xFF when it is a whole byte).
  uint8_t LastByteMask() const;
  int FindFirst(bool value) const;

  std::vector<uint8_t> data_;
  size_t bits_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_BITMAP_H_
