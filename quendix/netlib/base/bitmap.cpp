/*
 * Keeps bits in a byte vector and offers single-bit, range and whole-array operations on them.
 * Both Init methods set the byte vector and the bit count together, so an index below the count
 * always has a byte behind it. The whole-array operations go byte by byte and treat the last byte
 * apart through LastByteMask, since its low bits may lie past the end.
 */
#include "quendix/netlib/base/bitmap.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zq {
namespace {

constexpr uint8_t BitMask(size_t i) { return static_cast<uint8_t>(0x80u >> (i % 8)); }
// Adds the odd byte separately, as bits + 7 could wrap for a huge count: 11 bits give 1 + 1 = 2
// bytes.
size_t BytesFor(size_t bits) { return bits / 8 + (bits % 8 != 0); }

}  // namespace

Bitmap::Bitmap(Bitmap&& other) noexcept
    : data_(std::move(other.data_)), bits_(other.bits_) {
  other.data_.clear();
  // Moving does not reset a plain number; a stale count would let Test on the source index into
  // bytes it no longer has.
  other.bits_ = 0;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    bits_ = other.bits_;
    other.data_.clear();
    other.bits_ = 0;
  }
  return *this;
}

int Bitmap::Init(size_t bits) {
  if (bits == 0) return -1;
  data_.assign(BytesFor(bits), 0);
  bits_ = bits;
  return 0;
}

int Bitmap::InitFromBytes(const void* data, size_t size, size_t bits) {
  if (data == nullptr || size == 0 || bits == 0 || size < BytesFor(bits)) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  data_.assign(p, p + BytesFor(bits));
  bits_ = bits;
  return 0;
}

bool Bitmap::Test(size_t i) const { return i < bits_ && (data_[i / 8] & BitMask(i)) != 0; }

int Bitmap::Set(size_t i) {
  if (i >= bits_) return -1;
  data_[i / 8] |= BitMask(i);
  return 0;
}

int Bitmap::Clear(size_t i) {
  if (i >= bits_) return -1;
  data_[i / 8] &= static_cast<uint8_t>(~BitMask(i));
  return 0;
}

int Bitmap::Toggle(size_t i) {
  if (i >= bits_) return -1;
  data_[i / 8] ^= BitMask(i);
  return 0;
}

int Bitmap::SetRange(size_t from, size_t to) {
  if (!(from < to && to <= bits_)) return -1;
  // Rounds from up and to down, to the bytes wholly inside the range. For [3, 21) that is byte 1
  // alone; the loops then set bits 3 to 7 and 16 to 20. For [3, 6) no whole byte exists and the
  // bits are set singly.
  const size_t first_whole = (from + 7) / 8;
  const size_t end_whole = to / 8;
  if (first_whole < end_whole) {
    std::memset(&data_[first_whole], 0xFF, end_whole - first_whole);
    for (size_t i = from; i < first_whole * 8; ++i) data_[i / 8] |= BitMask(i);
    for (size_t i = end_whole * 8; i < to; ++i) data_[i / 8] |= BitMask(i);
  } else {
    for (size_t i = from; i < to; ++i) data_[i / 8] |= BitMask(i);
  }
  return 0;
}

uint8_t Bitmap::LastByteMask() const {
  const size_t used = bits_ % 8;
  // With 11 bits, 3 are used and the mask is 0xE0.
  return used == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - used));
}

void Bitmap::SetAll() {
  if (data_.empty()) return;
  std::fill(data_.begin(), data_.end(), 0xFF);
  data_.back() = LastByteMask();
}

void Bitmap::ClearAll() { std::fill(data_.begin(), data_.end(), 0); }

void Bitmap::FlipAll() {
  if (data_.empty()) return;
  for (uint8_t& b : data_) b = static_cast<uint8_t>(~b);
  data_.back() &= LastByteMask();
}

bool Bitmap::AllSet() const {
  if (data_.empty()) return true;
  for (size_t i = 0; i + 1 < data_.size(); ++i) {
    if (data_[i] != 0xFF) return false;
  }
  const uint8_t mask = LastByteMask();
  return (data_.back() & mask) == mask;
}

bool Bitmap::Any() const {
  if (data_.empty()) return false;
  for (size_t i = 0; i + 1 < data_.size(); ++i) {
    if (data_[i] != 0) return true;
  }
  return (data_.back() & LastByteMask()) != 0;
}

size_t Bitmap::CountSet() const {
  if (data_.empty()) return 0;
  size_t n = 0;
  for (size_t i = 0; i + 1 < data_.size(); ++i) n += __builtin_popcount(data_[i]);
  return n + __builtin_popcount(data_.back() & LastByteMask());
}

int Bitmap::FindFirst(bool value) const {
  const uint8_t skip = value ? 0x00 : 0xFF;
  for (size_t byte = 0; byte < data_.size(); ++byte) {
    if (data_[byte] == skip) continue;
    const uint8_t b = value ? data_[byte] : static_cast<uint8_t>(~data_[byte]);
    // The byte is widened to 32 bits, so 24 leading zeros are not its own: 0x20 has 26, giving bit
    // 2. The skip above ensures b is not 0, for which the builtin is undefined.
    const size_t index = byte * 8 + static_cast<size_t>(__builtin_clz(b) - 24);
    // A hit among the spare bits means no earlier bit matched, so the answer is -1 without looking
    // further.
    return index < bits_ && index <= static_cast<size_t>(INT_MAX) ? static_cast<int>(index) : -1;
  }
  return -1;
}

int Bitmap::FindFirstSet() const { return FindFirst(true); }
int Bitmap::FindFirstClear() const { return FindFirst(false); }

std::string Bitmap::ToString() const {
  std::string out(bits_, '0');
  for (size_t i = 0; i < bits_; ++i) {
    if (Test(i)) out[i] = '1';
  }
  return out;
}

}  // namespace zq
