// Files, resources and strings: the program's own path and version, free
// space, embedded resources, and wide/UTF-8 conversions.
//
// Paths are wide strings toward the window and converted with WStringToUtf8 at
// the system boundary. A resource is found by "<type>/<id>", for example
// "DLLS/130" or "CHANNEL/168" (see cmake/resources.cmake); the program's
// version is the resource "VERSION/1" holding "major.minor.build.revision".
#ifndef COMMON_FILEUTILS_H_
#define COMMON_FILEUTILS_H_

#include <cstdint>
#include <string>

namespace FileUtils {

struct FileVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t revision = 0;
};

// Full path of the running program; computed once.
const std::wstring& GetCurrentModuleFilePath();
// That path up to and including its last '/', or empty; computed once.
const std::wstring& GetCurrentAppFolder();
std::wstring GetCurrentAppFolderWString();
// "%d.%d.%d.%d" of the program's version, or empty.
std::wstring GetCurrentModuleVersion();
// True when `path` is this program and it carries a version (other files carry
// none on Linux).
bool GetFileVersion(const std::wstring& path, FileVersion* out);
// Parses "a.b.c.d" (each part 0..65535).
bool ParseVersionText(const std::string& text, FileVersion* out);
// `path` (absolute) below a test or chroot-like root; "" or "/" is the real root.
std::string PathUnderRoot(const std::string& root, const char* path);
// Reads a whole file of at most `max_bytes`; false when missing, unreadable
// or larger.
bool ReadBoundedFile(const std::string& path, size_t max_bytes, std::string* out);

}  // namespace FileUtils

// Free bytes available to the caller on the folder's file system; false when
// `folder` is null or not a directory.
bool GetDirFreeSpace(const wchar_t* folder, uint64_t* free_bytes);

// The bytes of resource "<type>/<id>"; empty when missing. `module` is kept
// for the callers' shape: resources always come from the program.
std::string LoadResourceData(const wchar_t* type, int id, const void* module = nullptr);
// Writes the resource to `path` (replacing a file, never following a link
// there); false for a missing or empty resource, which leaves `path` alone.
bool WriteResourceToFile(const std::wstring& path, const wchar_t* type, int id,
                         const void* module = nullptr);
// The resource read as UTF-16 code units; false when missing or 4 bytes or less.
bool LoadStringResource(const void* module, const wchar_t* type, int id, std::wstring* out);

// The names the rest of the program knows for platform's converters (one
// rule: stop at the first NUL; invalid UTF-8 becomes U+FFFD).
std::wstring Utf8ToWString(const std::string& utf8);
std::string WStringToUtf8(const std::wstring& wide);
// The "ANSI" code page on Linux is UTF-8.
std::string WStringToAnsi(const std::wstring& wide);
std::wstring Utf8ToCString(const std::string& utf8);

// A process-lifetime value: `static const std::wstring v = InitByFunction(fill);`
template <typename Fill>
std::wstring InitByFunction(Fill fill) {
  std::wstring value;
  fill(value);
  return value;
}

#endif  // COMMON_FILEUTILS_H_
