// Read-only view of a skin zip held in memory (the program's embedded resource).
#ifndef PLATFORM_UI_SKIN_ARCHIVE_H_
#define PLATFORM_UI_SKIN_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class SkinArchive {
 public:
  // A skin file larger than this is refused before anything is allocated.
  static constexpr uint64_t kMaxFileBytes = 16u << 20;

  // The bytes are copied; the caller's buffer may go away.
  bool Open(const uint8_t* data, size_t size);
  bool is_open() const { return !zip_.empty(); }
  // Reads one member by its path ("img/logo.png"); false when it is missing,
  // too large, or its stored size does not match what inflates.
  bool ReadFile(const std::string& name, std::vector<uint8_t>* out) const;
  bool Contains(const std::string& name) const;
  std::vector<std::string> List() const;

 private:
  std::vector<uint8_t> zip_;
};

}  // namespace ui

#endif  // PLATFORM_UI_SKIN_ARCHIVE_H_
