#ifndef QUENDIX_NETLIB_HTTP_URL_H_
#define QUENDIX_NETLIB_HTTP_URL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// An absolute URL split into the parts the delivery components use. Fragment
// and user information are not kept.
struct Url {
  std::string schema;  // lower-cased
  std::string host;
  uint16_t port = 0;   // explicit, else 80 (http, ws) or 443 (https, wss)
  std::string path;    // "/" at least after a successful parse
  std::string query;   // text after "?", without it

  // False (and the record untouched) when data is null or the URL parser
  // rejects the text. A schema without a default port and without an explicit
  // port leaves `port` as it was.
  bool Parse(const char* data, size_t size);
  bool Parse(const std::string& text) { return Parse(text.data(), text.size()); }
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_URL_H_
