#ifndef QUENDIX_SRC_CORE_CONFIG_LOCAL_STATIC_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_LOCAL_STATIC_CONFIG_H_

struct cJSON;

// Base of every process-wide settings singleton: T derives from
// LocalStaticConfig<T>. The one instance is built with its defaults on first
// use from any thread and is never destroyed: the network thread of a host
// that exits without closing the library still reads it while exit runs.
// Documents change only the values they name.
template <typename T>
struct LocalStaticConfig {
  virtual ~LocalStaticConfig() = default;
  // Applies one section object of the configuration document.
  virtual void Parse(cJSON* object) = 0;

  static T& Instance() {
    static T* instance = new T();
    return *instance;
  }
};

#endif  // QUENDIX_SRC_CORE_CONFIG_LOCAL_STATIC_CONFIG_H_
