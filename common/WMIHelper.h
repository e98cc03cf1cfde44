// Management queries: select all instances of one class, step through them and
// read typed properties of the current one.
//
// On Linux the classes are answered from the system's own files, read below a
// root directory ("" or "/" for the live system; tests pass a fixture tree):
//   root\WMI    MSSmBios_RawSMBiosTables  /sys/firmware/dmi/tables/{DMI,smbios_entry_point}
//   root\CIMV2  Win32_OperatingSystem     /etc/os-release, /proc/meminfo, uname
//               Win32_ComputerSystem      /sys/class/dmi/id, /proc/meminfo, /proc/cpuinfo
//               Win32_BIOS                /sys/class/dmi/id
//               Win32_Processor           /proc/cpuinfo
// Namespace and class names compare ignoring ASCII case, as property names do.
#ifndef COMMON_WMIHELPER_H_
#define COMMON_WMIHELPER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace WMIHelper {

// One property value. kEmpty and kNull read as "present but no value".
struct Variant {
  enum Type { kEmpty, kNull, kString, kInt, kByte, kByteArray };
  Type type = kEmpty;
  std::wstring str;
  int64_t num = 0;
  std::vector<uint8_t> bytes;

  static Variant Null() { return Variant{kNull, {}, 0, {}}; }
  static Variant String(std::wstring s) { return Variant{kString, std::move(s), 0, {}}; }
  static Variant Int(int64_t v) { return Variant{kInt, {}, v, {}}; }
  static Variant Byte(uint8_t v) { return Variant{kByte, {}, v, {}}; }
  static Variant Bytes(std::vector<uint8_t> b) { return Variant{kByteArray, {}, 0, std::move(b)}; }
};

struct NoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// The current instance of a query (what an IWbemClassObject is to WMI).
using Instance = std::map<std::wstring, Variant, NoCaseLess>;

// A DMI table file larger than this is not an SMBIOS table.
constexpr size_t kMaxSmbiosTableBytes = 4 << 20;

class CWMI {
 public:
  // `class_name` is borrowed: callers pass string literals. `root` is the
  // directory the system files are read below.
  explicit CWMI(const wchar_t* class_name, std::string root = "");
  virtual ~CWMI();
  CWMI(const CWMI&) = delete;
  CWMI& operator=(const CWMI&) = delete;

  // True for a namespace this machine answers ("root\CIMV2", "root\WMI").
  bool Connect(const wchar_t* name_space);
  // Without text the query is "SELECT * FROM  " + the class name. Accepts
  // "SELECT * FROM <class>" only; false before Connect or for an unknown class.
  bool Query(const wchar_t* query = nullptr);
  // Makes the next instance current; false at the end or without a query.
  bool Next();
  // The current instance, or null.
  const Instance* current() const { return current_; }
  // WMIGetBYTEResult on the current instance.
  int WMIGetBYTEResult(const wchar_t* property, uint8_t& out) const;

  // Tests: replaces what the query found with `instances`.
  void SetInstancesForTesting(std::vector<Instance> instances);

 private:
  const wchar_t* class_name_;
  std::string root_;
  std::wstring name_space_;
  bool connected_ = false;
  bool has_query_ = false;  // the enumerator
  std::vector<Instance> instances_;
  size_t next_ = 0;
  const Instance* current_ = nullptr;  // points into instances_
};

// Connects to `name_space` and runs the default query; empty on failure.
std::shared_ptr<CWMI> CreateWMI(const wchar_t* class_name, const wchar_t* name_space,
                                const std::string& root = "");

// Property readers: 0 when the property is missing or its value has another
// kind; 1 otherwise. A present but empty or null value returns 1 and leaves
// `out` as it was (callers pre-set it).
int WMIGetStringResult(const Instance* obj, const wchar_t* property, std::wstring& out);
int WMIGetIntResult(const Instance* obj, const wchar_t* property, int& out);
int WMIGetBYTEResult(const Instance* obj, const wchar_t* property, uint8_t& out);
int WMIGetByteArrayResult(const Instance* obj, const wchar_t* property, std::vector<uint8_t>& out);

// The property of the first instance of `class_name`; true only when the
// connection, the query, the first instance and the read all worked.
bool WMIQueryStringValue(const wchar_t* class_name, const wchar_t* property, std::wstring& out,
                         const wchar_t* name_space, const std::string& root = "");

// The instances of a class, read from the files below `root`; false for a
// namespace/class pair this machine does not answer.
bool ReadClassInstances(const std::wstring& name_space, const std::wstring& class_name,
                        const std::string& root, std::vector<Instance>* out);

}  // namespace WMIHelper

#endif  // COMMON_WMIHELPER_H_
