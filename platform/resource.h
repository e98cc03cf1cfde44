// Bytes embedded into the program at build time (cmake/resources.cmake), found by name.
#ifndef PLATFORM_RESOURCE_H_
#define PLATFORM_RESOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Points into the program image; valid for the life of the process.
struct ResourceView {
  const uint8_t* data;
  size_t size;
};

// False when no resource of that name was embedded into this program.
bool FindResource(std::string_view name, ResourceView* out);

// Lower-case hex SHA-256 of the embedded file as computed when it was embedded;
// false when the resource is unknown.
bool FindResourceSha256(std::string_view name, std::string* hex_out);

// Called by the generated sources at static initialisation; a later entry of
// the same name replaces the earlier one. Tests may register their own.
void RegisterResource(std::string_view name, const uint8_t* data, size_t size,
                      std::string_view sha256_hex);

}  // namespace platform

#endif  // PLATFORM_RESOURCE_H_
