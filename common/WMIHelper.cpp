/*
 * Answers a small set of management-class queries from files under /proc, /sys and /etc, all taken
 * below a root folder that can be replaced. A CWMI must be connected to a known namespace, then
 * queried, then stepped with Next before a property can be read. Query parses the text, finds the
 * class in kClasses and lets its reader fill the instance list, so later reads see a snapshot. The
 * result functions then copy typed values out of the current instance.
 */
#include "common/WMIHelper.h"
#include "common/FileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <set>

#include "platform/text_util.h"
#include "platform/utf.h"

namespace WMIHelper {
namespace {

// The double space is harmless, because ParseSelectAll splits on runs of blanks.
constexpr wchar_t kDefaultQueryPrefix[] = L"SELECT * FROM  ";
constexpr wchar_t kNamespaceCimV2[] = L"root\\CIMV2";
constexpr wchar_t kNamespaceWmi[] = L"root\\WMI";
// Text files read for the classes are small; anything larger is not theirs.
constexpr size_t kMaxTextFileBytes = 1 << 20;
// Larger than the general limit because cpuinfo repeats a block for each logical processor.
constexpr size_t kMaxCpuinfoBytes = 4 << 20;

// Folds A to Z only, so comparisons do not depend on the locale and other letters must match
// exactly.
wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c; }

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string Under(const std::string& root, const char* path) {
  return FileUtils::PathUnderRoot(root, path);
}

bool ReadBoundedFile(const std::string& path, size_t max_bytes, std::string* out) {
  return FileUtils::ReadBoundedFile(path, max_bytes, out);
}

// A one-line sysfs value, or null when the file is missing or unreadable
// (root-only files read as null for other users).
Variant SysfsString(const std::string& root, const char* path) {
  std::string text;
  if (!ReadBoundedFile(Under(root, path), kMaxTextFileBytes, &text)) return Variant::Null();
  // Trimming removes the line end sysfs adds. A readable but blank file gives an empty string, not
  // null.
  return Variant::String(platform::WideFromUtf8(platform::Trim(text)));
}

// "Key:   value" lines of /proc/meminfo: values in KiB.
bool MeminfoKiB(const std::string& text, const char* key, uint64_t* kib) {
  size_t key_len = strlen(key);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    // The colon must follow the key directly, so a longer name that merely begins with the key is
    // not taken for it.
    if (text.compare(pos, key_len, key) == 0 && pos + key_len < eol && text[pos + key_len] == ':') {
      std::string value = text.substr(pos + key_len + 1, eol - pos - key_len - 1);
      char* end = nullptr;
      // Parsing skips the padding and stops at the unit: "MemTotal:   16384 kB" gives 16384. A
      // value without digits fails the call.
      unsigned long long v = strtoull(value.c_str(), &end, 10);
      if (end == value.c_str()) return false;
      *kib = v;
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

// os-release values: KEY=value, KEY="value" or KEY='value'.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Matching from the line start with the equals sign included keeps NAME from matching
    // PRETTY_NAME. The first matching line wins.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = platform::Trim(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char quote = v.front();
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // Inside double quotes a backslash is dropped and the next character kept, so "a\"b" gives
        // a"b. The bound stops a backslash just before the closing quote from consuming that
        // quote; it is then kept as text.
        if (quote == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return v;
  }
  // A missing key and an empty value look the same to the caller.
  return {};
}

// One block of /proc/cpuinfo: its "key : value" pairs.
using CpuBlock = std::map<std::string, std::string>;

std::vector<CpuBlock> ParseCpuinfo(const std::string& text) {
  std::vector<CpuBlock> blocks;
  CpuBlock current;
  size_t pos = 0;
  // The bound includes text.size() so that text ending in a line end gets one last empty line,
  // which closes the final block.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (platform::Trim(line).empty()) {
      // Runs of blank lines add no empty blocks. The clear is needed because a moved-from map has
      // unspecified contents.
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      if (eol == text.size()) break;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon splits the line, so a value may contain more of them. A key repeated
    // within a block keeps its last value.
    current[platform::Trim(line.substr(0, colon))] = platform::Trim(line.substr(colon + 1));
    if (eol == text.size()) break;
  }
  // Reached with a filled block when the text ends without a line end.
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// Lets callers tell an absent value (null) from one that is present but empty.
Variant StringOrNull(const std::string& s, bool present) {
  return present ? Variant::String(platform::WideFromUtf8(s)) : Variant::Null();
}

Variant IntOrNull(const CpuBlock& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end()) return Variant::Null();
  char* end = nullptr;
  // Parsing stops at the first character that is not a digit, so a clock of "2400.123" becomes
  // 2400. Text without a leading number gives null.
  long long v = strtoll(it->second.c_str(), &end, 10);
  if (end == it->second.c_str()) return Variant::Null();
  return Variant::Int(v);
}

// uint64 properties travel as decimal strings, as the management service
// hands them out.
Variant UInt64String(uint64_t v) { return Variant::String(std::to_wstring(v)); }

// Callers must make sure that off + n lies within b and that n is at most 4. The bytes 34 12 (hex)
// give 0x1234. The inner cast to uint8_t prevents sign extension of bytes from 0x80 up.
uint32_t LittleEndian(const std::string& b, size_t off, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
  return v;
}

bool RawSmbiosInstances(const std::string& root, std::vector<Instance>* out) {
  std::string table;
  if (!ReadBoundedFile(Under(root, "/sys/firmware/dmi/tables/DMI"), kMaxSmbiosTableBytes, &table)) {
    return true;  // the class exists; this machine has no instance
  }
  std::string ep;
  uint8_t major = 0, minor = 0, revision = 0;
  int64_t size = static_cast<int64_t>(table.size());
  // The entry point is optional: without a recognised one the versions stay 0 and Size is the
  // file's length, and the instance is still produced.
  if (ReadBoundedFile(Under(root, "/sys/firmware/dmi/tables/smbios_entry_point"), 64, &ep)) {
    // Each length test covers every offset read in its branch, the highest being 9 here and 0x1E
    // in the 2.x branch.
    if (ep.size() >= 0x18 && ep.compare(0, 5, "_SM3_") == 0) {
      // The 3.x table length is only an upper bound: the file is the table.
      major = static_cast<uint8_t>(ep[7]);
      minor = static_cast<uint8_t>(ep[8]);
      revision = static_cast<uint8_t>(ep[9]);
    } else if (ep.size() >= 0x1F && ep.compare(0, 4, "_SM_") == 0) {
      major = static_cast<uint8_t>(ep[6]);
      minor = static_cast<uint8_t>(ep[7]);
      revision = static_cast<uint8_t>(ep[0x1E]);
      // The 2.x entry point states the table length in 16 bits. SMBiosData still holds the whole
      // file, so Size and the data length can differ; the raw-table reader in SMbiosUtils rejects
      // such a pair.
      size = LittleEndian(ep, 0x16, 2);
    }
  }
  Instance inst;
  inst[L"InstanceName"] = Variant::String(L"SMBiosData");
  inst[L"Active"] = Variant::Int(1);
  inst[L"Used20CallingMethod"] = Variant::Byte(0);
  inst[L"SmbiosMajorVersion"] = Variant::Byte(major);
  inst[L"SmbiosMinorVersion"] = Variant::Byte(minor);
  inst[L"DmiRevision"] = Variant::Byte(revision);
  inst[L"Size"] = Variant::Int(size);
  inst[L"SMBiosData"] = Variant::Bytes(std::vector<uint8_t>(table.begin(), table.end()));
  out->push_back(std::move(inst));
  return true;
}

bool OperatingSystemInstances(const std::string& root, std::vector<Instance>* out) {
  std::string os;
  bool have_os = ReadBoundedFile(Under(root, "/etc/os-release"), kMaxTextFileBytes, &os) ||
                 ReadBoundedFile(Under(root, "/usr/lib/os-release"), kMaxTextFileBytes, &os);
  std::string caption;
  if (have_os) {
    caption = OsReleaseValue(os, "PRETTY_NAME");
    // Trimming removes the joining space when NAME or VERSION is missing.
    if (caption.empty()) caption = platform::Trim(OsReleaseValue(os, "NAME") + " " + OsReleaseValue(os, "VERSION"));
  }
  std::string meminfo;
  bool have_mem = ReadBoundedFile(Under(root, "/proc/meminfo"), kMaxTextFileBytes, &meminfo);
  uint64_t total = 0, available = 0;
  Instance inst;
  inst[L"Caption"] = StringOrNull(caption, !caption.empty());
  // Null means that no os-release file was read; a file without VERSION_ID gives an empty string.
  // The instance is added in either case.
  inst[L"Version"] = StringOrNull(OsReleaseValue(os, "VERSION_ID"), have_os);
  inst[L"TotalVisibleMemorySize"] =
      have_mem && MeminfoKiB(meminfo, "MemTotal", &total) ? UInt64String(total) : Variant::Null();
  inst[L"FreePhysicalMemory"] =
      have_mem && MeminfoKiB(meminfo, "MemAvailable", &available) ? UInt64String(available) : Variant::Null();
  out->push_back(std::move(inst));
  return true;
}

std::vector<CpuBlock> ReadCpuBlocks(const std::string& root) {
  std::string text;
  if (!ReadBoundedFile(Under(root, "/proc/cpuinfo"), kMaxCpuinfoBytes, &text)) return {};
  return ParseCpuinfo(text);
}

bool ComputerSystemInstances(const std::string& root, std::vector<Instance>* out) {
  std::string meminfo;
  uint64_t total = 0;
  bool have_mem = ReadBoundedFile(Under(root, "/proc/meminfo"), kMaxTextFileBytes, &meminfo) &&
                  MeminfoKiB(meminfo, "MemTotal", &total);
  std::vector<CpuBlock> cpus = ReadCpuBlocks(root);
  std::set<std::string> packages;
  for (const CpuBlock& b : cpus) {
    // Blocks without a "physical id" count as package 0. Eight blocks with ids 0 and 1 make 8
    // logical processors and 2 packages.
    auto it = b.find("physical id");
    packages.insert(it == b.end() ? std::string("0") : it->second);
  }
  Instance inst;
  inst[L"Manufacturer"] = SysfsString(root, "/sys/class/dmi/id/sys_vendor");
  inst[L"Model"] = SysfsString(root, "/sys/class/dmi/id/product_name");
  // meminfo counts KiB and this property is in bytes: 16384 becomes "16777216". The operating
  // system class reports its memory in KiB.
  inst[L"TotalPhysicalMemory"] = have_mem ? UInt64String(total * 1024) : Variant::Null();
  inst[L"NumberOfLogicalProcessors"] =
      cpus.empty() ? Variant::Null() : Variant::Int(static_cast<int64_t>(cpus.size()));
  inst[L"NumberOfProcessors"] =
      cpus.empty() ? Variant::Null() : Variant::Int(static_cast<int64_t>(packages.size()));
  out->push_back(std::move(inst));
  return true;
}

bool BiosInstances(const std::string& root, std::vector<Instance>* out) {
  Instance inst;
  inst[L"Manufacturer"] = SysfsString(root, "/sys/class/dmi/id/bios_vendor");
  inst[L"SMBIOSBIOSVersion"] = SysfsString(root, "/sys/class/dmi/id/bios_version");
  inst[L"ReleaseDate"] = SysfsString(root, "/sys/class/dmi/id/bios_date");
  // This file is normally readable by root only, so other users get a null serial while the
  // remaining fields are still filled.
  inst[L"SerialNumber"] = SysfsString(root, "/sys/class/dmi/id/product_serial");
  out->push_back(std::move(inst));
  return true;
}

// One instance per physical package, from its first logical processor.
bool ProcessorInstances(const std::string& root, std::vector<Instance>* out) {
  std::set<std::string> seen;
  for (const CpuBlock& b : ReadCpuBlocks(root)) {
    auto pkg = b.find("physical id");
    std::string id = pkg == b.end() ? std::string("0") : pkg->second;
    // The insertion fails for a package already seen, which skips its remaining logical
    // processors.
    if (!seen.insert(id).second) continue;
    auto name = b.find("model name");
    auto vendor = b.find("vendor_id");
    Instance inst;
    inst[L"DeviceID"] = Variant::String(L"CPU" + platform::WideFromUtf8(id));
    inst[L"Name"] = name == b.end() ? Variant::Null() : StringOrNull(name->second, true);
    inst[L"Manufacturer"] = vendor == b.end() ? Variant::Null() : StringOrNull(vendor->second, true);
    inst[L"NumberOfCores"] = IntOrNull(b, "cpu cores");
    // "siblings" counts the logical processors of this package, unlike the computer system class,
    // which counts those of the whole machine.
    inst[L"NumberOfLogicalProcessors"] = IntOrNull(b, "siblings");
    inst[L"MaxClockSpeed"] = IntOrNull(b, "cpu MHz");
    out->push_back(std::move(inst));
  }
  return true;
}

using ClassReader = bool (*)(const std::string& root, std::vector<Instance>* out);

// Ties a class to its one namespace and the function that builds its instances. A reader appends
// to out and returns true even when it finds no instance.
struct ClassEntry {
  const wchar_t* name_space;
  const wchar_t* class_name;
  ClassReader read;
};

// Supporting another class takes a reader and a row here. A namespace that is not one of the two
// constants must also be added to IsKnownNamespace, or Connect refuses it.
constexpr ClassEntry kClasses[] = {
    {kNamespaceWmi, L"MSSmBios_RawSMBiosTables", &RawSmbiosInstances},
    {kNamespaceCimV2, L"Win32_OperatingSystem", &OperatingSystemInstances},
    {kNamespaceCimV2, L"Win32_ComputerSystem", &ComputerSystemInstances},
    {kNamespaceCimV2, L"Win32_BIOS", &BiosInstances},
    {kNamespaceCimV2, L"Win32_Processor", &ProcessorInstances},
};

bool IsKnownNamespace(const std::wstring& ns) {
  return EqualsNoCase(ns, kNamespaceCimV2) || EqualsNoCase(ns, kNamespaceWmi);
}

// The class of "SELECT * FROM <class>"; false for any other shape.
bool ParseSelectAll(const std::wstring& query, std::wstring* class_name) {
  // Splits the query on blanks, tabs and line ends, so spacing is free, but the star must stand
  // alone as a word.
  std::vector<std::wstring> words;
  std::wstring word;
  for (wchar_t c : query) {
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Exactly four words are accepted: a WHERE clause or a property list is refused rather than
  // ignored, and so is a default query with no class name.
  if (words.size() != 4 || !EqualsNoCase(words[0], L"SELECT") || words[1] != L"*" ||
      !EqualsNoCase(words[2], L"FROM")) {
    return false;
  }
  *class_name = words[3];
  return true;
}

// The returned pointer refers into obj and is valid only while that instance exists unchanged. A
// null object or name counts as not found.
const Variant* FindProperty(const Instance* obj, const wchar_t* property) {
  if (!obj || !property) return nullptr;
  auto it = obj->find(property);
  return it == obj->end() ? nullptr : &it->second;
}

bool HasNoValue(const Variant& v) { return v.type == Variant::kEmpty || v.type == Variant::kNull; }

}  // namespace

// Orders names by their ASCII-lowered characters, then by length, so "Size" and "SIZE" are
// equivalent keys and "Size" sorts before "SizeX". It must fold case as EqualsNoCase does, or
// lookups and comparisons would disagree.
bool NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// An unknown class, or a known one asked for in the other namespace, returns false and leaves out
// untouched. True with an empty list means the class exists but has no instance here.
bool ReadClassInstances(const std::wstring& name_space, const std::wstring& class_name,
                        const std::string& root, std::vector<Instance>* out) {
  for (const ClassEntry& c : kClasses) {
    if (EqualsNoCase(name_space, c.name_space) && EqualsNoCase(class_name, c.class_name)) {
      out->clear();
      return c.read(root, out);
    }
  }
  return false;
}

// The class name is kept as a pointer, so the caller's string must outlive any Query that relies
// on it.
CWMI::CWMI(const wchar_t* class_name, std::string root)
    : class_name_(class_name), root_(std::move(root)) {}

CWMI::~CWMI() = default;

// Only the name is checked; nothing is opened. A refused name leaves an earlier connection as it
// was.
bool CWMI::Connect(const wchar_t* name_space) {
  if (!name_space || !IsKnownNamespace(name_space)) return false;
  name_space_ = name_space;
  connected_ = true;
  return true;
}

bool CWMI::Query(const wchar_t* query) {
  // Old results are dropped before anything can fail, so a failed query never leaves earlier
  // instances to be read. Pointers from current() are invalid from here on.
  has_query_ = false;
  instances_.clear();
  next_ = 0;
  current_ = nullptr;
  if (!connected_) return false;
  // A null query selects everything from the class given at construction.
  std::wstring text = query ? std::wstring(query)
                            : std::wstring(kDefaultQueryPrefix) + (class_name_ ? class_name_ : L"");
  std::wstring cls;
  if (!ParseSelectAll(text, &cls)) return false;
  if (!ReadClassInstances(name_space_, cls, root_, &instances_)) return false;
  has_query_ = true;
  return true;
}

bool CWMI::Next() {
  if (!has_query_) return false;
  // Cleared first so that stepping past the end leaves no current instance, and property reads
  // then return 0 instead of repeating the last one.
  current_ = nullptr;
  if (next_ >= instances_.size()) return false;
  // Points into instances_, which must not change while the pointer is in use.
  current_ = &instances_[next_++];
  return true;
}

int CWMI::WMIGetBYTEResult(const wchar_t* property, uint8_t& out) const {
  return WMIHelper::WMIGetBYTEResult(current_, property, out);
}

// Marks the query as done, so Next works without Connect or Query.
void CWMI::SetInstancesForTesting(std::vector<Instance> instances) {
  instances_ = std::move(instances);
  next_ = 0;
  current_ = nullptr;
  has_query_ = true;
}

// The result is positioned before the first instance, so callers must call Next. A class without
// instances still gives an object; null means a bad namespace, class or query shape.
std::shared_ptr<CWMI> CreateWMI(const wchar_t* class_name, const wchar_t* name_space,
                                const std::string& root) {
  auto wmi = std::make_shared<CWMI>(class_name, root);
  if (!wmi->Connect(name_space) || !wmi->Query()) return nullptr;
  return wmi;
}

// The convention shared by the four result functions: 0 for a missing property or wrong type, 1
// otherwise. A null value also returns 1 but leaves out unchanged, so callers should initialise
// out first.
int WMIGetStringResult(const Instance* obj, const wchar_t* property, std::wstring& out) {
  const Variant* v = FindProperty(obj, property);
  if (!v) return 0;
  if (HasNoValue(*v)) return 1;
  if (v->type != Variant::kString) return 0;
  out = v->str;
  return 1;
}

int WMIGetIntResult(const Instance* obj, const wchar_t* property, int& out) {
  const Variant* v = FindProperty(obj, property);
  if (!v) return 0;
  if (HasNoValue(*v)) return 1;
  // Properties sent as decimal strings, such as TotalPhysicalMemory, are not converted here and
  // return 0.
  if (v->type != Variant::kInt && v->type != Variant::kByte) return 0;
  out = static_cast<int>(v->num);
  return 1;
}

int WMIGetBYTEResult(const Instance* obj, const wchar_t* property, uint8_t& out) {
  const Variant* v = FindProperty(obj, property);
  if (!v) return 0;
  if (HasNoValue(*v)) return 1;
  if (v->type != Variant::kInt && v->type != Variant::kByte) return 0;
  // Keeps the low eight bits: a stored 300 comes out as 44.
  out = static_cast<uint8_t>(v->num);
  return 1;
}

int WMIGetByteArrayResult(const Instance* obj, const wchar_t* property, std::vector<uint8_t>& out) {
  const Variant* v = FindProperty(obj, property);
  if (!v) return 0;
  if (HasNoValue(*v)) return 1;
  if (v->type != Variant::kByteArray) return 0;
  out = v->bytes;
  return 1;
}

bool WMIQueryStringValue(const wchar_t* class_name, const wchar_t* property, std::wstring& out,
                         const wchar_t* name_space, const std::string& root) {
  std::shared_ptr<CWMI> wmi = CreateWMI(class_name, name_space, root);
  if (!wmi || !wmi->Next()) return false;
  // Reads the first instance only. True may also mean the property was null, in which case out
  // still holds what the caller put there.
  return WMIGetStringResult(wmi->current(), property, out) != 0;
}

}  // namespace WMIHelper
