#ifndef QUENDIX_NETLIB_BASE_JSON_TEXT_WRITER_H_
#define QUENDIX_NETLIB_BASE_JSON_TEXT_WRITER_H_

#include <cstddef>
#include <memory>
#include <string>

namespace zq {

// Compact JSON written straight into one buffer: byte for byte the text
// cJSON_PrintUnformatted gives for an object built with the same additions in
// the same order (its string escapes, its number formats), without building
// and freeing a tree of allocations for every record or request.
// Containers are opened and closed by the caller in pairs; keys are not
// checked for duplicates (cJSON keeps duplicates too).
class JsonTextWriter {
 public:
  // Opens the top-level object.
  JsonTextWriter();
  // Its text may sit in the writer itself: neither copied nor moved.
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  // Inside an object pass a key; inside an array pass nullptr.
  // Strings are written up to their first NUL, as cJSON copies C strings.
  JsonTextWriter& String(const char* key, const char* value);
  JsonTextWriter& String(const char* key, const std::string& value) {
    return String(key, value.c_str());
  }
  // Every number is a double, as in cJSON.
  JsonTextWriter& Number(const char* key, double value);
  JsonTextWriter& BeginObject(const char* key);
  JsonTextWriter& EndObject();
  JsonTextWriter& BeginArray(const char* key);
  JsonTextWriter& EndArray();

  // Closes the top-level object and hands over the text, with at most
  // kKeptSpareBytes of unused room; the writer is then spent.
  std::string Finish();
  static constexpr size_t kKeptSpareBytes = 256;

 private:
  // Longest "%1.17g" of a double ("-2.2250738585072014e-308") is 24 bytes.
  static constexpr size_t kNumberBytes = 32;
  static constexpr size_t kMaxStagedKey = 48;
  // Comma, quoted key, colon, then a number or an opening bracket.
  static constexpr size_t kMemberBytes = 1 + kMaxStagedKey + 3 + kNumberBytes;
  // A task's records fit here; larger texts move to the heap.
  static constexpr size_t kInlineBytes = 2048;

  // cJSON's number form: "null" for NaN and infinities, otherwise "%1.15g"
  // when that reads back within one DBL_EPSILON relative, else "%1.17g"
  // (as the C locale writes them, which is what cJSON sends).
  // Writes at buf (kNumberBytes of room); returns its end.
  static char* FormatNumber(char* buf, double value);
  // cJSON's string form: quoted, with '"', '\\', \b \f \n \r \t escaped by
  // name, other bytes below 0x20 as \u00xx, everything else as it is.
  void WriteString(const char* s);
  // Writes a comma before every member but the first of its container, then
  // the key and its colon; returns where the value goes, with room for a
  // number or a bracket after it.
  char* Member(const char* key);
  // Room for n more bytes at the end of the text; returns that end.
  char* Room(size_t n) { return capacity_ - size_ >= n ? data_ + size_ : Grow(n); }
  char* Grow(size_t n);
  void Put(char c) {
    *Room(1) = c;
    ++size_;
  }
  void End(const char* end) { size_ = static_cast<size_t>(end - data_); }

  char* data_;
  size_t size_ = 0;
  size_t capacity_ = kInlineBytes;
  std::unique_ptr<char[]> heap_;
  char inline_[kInlineBytes];
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_JSON_TEXT_WRITER_H_
