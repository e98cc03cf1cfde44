#ifndef QUENDIX_SRC_CORE_CONFIG_HTTP_CLIENT_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_HTTP_CLIENT_CONFIG_H_

#include <string>

#include "quendix/netlib/http/http_client_config.h"

struct cJSON;

namespace zq {

class AsyncClient;

// Tunables of one kind of HTTP client of the delivery core, read from a
// "client" object. The settings and their ranges are the network library's
// (AsyncClientConfig); this adds "eh", drops that record's "ec" and "hdu",
// logs every change and refuses timeouts that would let a request hang.
// Network thread only.
class HttpClientConfig : public AsyncClientConfig {
 public:
  static constexpr char kTagSuffix[] = "[HClient]";

  explicit HttpClientConfig(std::string owner_tag);

  // Applies the short keys of a "client" object in place; a missing key or
  // one of the wrong JSON type keeps its value. A changed value is logged at
  // info level as "<tag> <long name> = <value>".
  void Parse(const cJSON* object);

  const std::string& tag() const { return tag_; }

  // Parsed and kept; no client reads it.
  bool enable_h2 = true;
};

// Copies the settings into a client before its first request ("eh" is not
// copied). client: not owned.
void ApplyHttpClientConfig(AsyncClient* client, const HttpClientConfig& config);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_HTTP_CLIENT_CONFIG_H_
