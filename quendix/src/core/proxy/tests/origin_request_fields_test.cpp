// The player's fields as the origin gets them: nothing of the player's hop
// to the proxy, and only the cookies of the origin's scheme.
#include "quendix/src/core/proxy/origin_request_fields.h"

#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

// Flattens the map to its field names in iteration order, each closed by a semicolon, so a case
// compares all that is left with one string. Values are not looked at, and an empty map gives an
// empty string.
std::string Names(const HeaderMap& headers) {
  std::string names;
  for (const auto& [name, value] : headers) names += name + ";";
  return names;
}

TEST(OriginRequestFields, HopByHopTable) {
  struct Case {
    const char* name;
    HeaderMap headers;
    std::string kept;  // names, in the map's order
  };
  // In the second case the Connection value splits at its commas into Upgrade, x-hop, an empty
  // item and X-Other. The blanks and the tab around a name don't count, so three fields go along
  // with Connection itself and X-Keep stays.
  const Case cases[] = {
      {"every hop-by-hop field",
       {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "keep-alive"},
        {"TE", "trailers"}, {"Trailer", "X"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "websocket"},
        {"Proxy-Authorization", "Basic eDp5"}, {"User-Agent", "p"}, {"Authorization", "Bearer t"}},
       "Authorization;User-Agent;"},
      {"fields Connection names, in any case and with blanks",
       {{"connection", " Upgrade ,x-hop,, X-Other\t"}, {"upgrade", "h2c"}, {"X-Hop", "1"}, {"x-other", "2"},
        {"X-Keep", "3"}},
       "X-Keep;"},
      {"Connection may name Cookie", {{"Connection", "Cookie"}, {"Cookie", "a=1"}, {"Range", "bytes=0-"}},
       "Range;"},
      {"nothing to drop", {{"Accept", "*/*"}, {"Range", "bytes=0-"}}, "Accept;Range;"},
      {"an empty Connection", {{"Connection", ""}, {"Accept", "*/*"}}, "Accept;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap headers = c.headers;
    DropHopByHopFields(&headers);
    EXPECT_EQ(Names(headers), c.kept);
  }
}

TEST(OriginRequestFields, CookieOfTheOriginsSchemeOnlyTable) {
  struct Case {
    const char* name;
    OriginScheme scheme;
    const char* cookie;  // null: none
    const char* want;    // null: none
  };
  // From the same cookie string http gets a=1 and https gets b=2: the zqssl- mark picks the scheme
  // and is taken off before the origin sees the name.
  const Case cases[] = {
      {"http", OriginScheme::kHttp, "a=1; zqssl-b=2", "a=1"},
      {"https", OriginScheme::kHttps, "a=1; zqssl-b=2", "b=2"},
      {"none of http's", OriginScheme::kHttp, "zqssl-b=2", nullptr},
      {"none of https's", OriginScheme::kHttps, "a=1", nullptr},
      {"no cookie", OriginScheme::kHttps, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TE and Accept are in every case to show that the hop-by-hop drop runs here too and that an
    // ordinary field survives it, cookie or not.
    HeaderMap headers{{"TE", "trailers"}, {"Accept", "*/*"}};
    if (c.cookie != nullptr) headers["cookie"] = c.cookie;
    PrepareOriginRequestFields(c.scheme, &headers);
    EXPECT_EQ(headers.count("TE"), 0u);
    EXPECT_EQ(HeaderValue(headers, "Accept"), "*/*");
    // With no cookie for the scheme the field must be gone, not sent empty.
    if (c.want == nullptr) {
      EXPECT_EQ(headers.count("Cookie"), 0u);
    } else {
      EXPECT_EQ(HeaderValue(headers, "Cookie"), c.want);
    }
  }
}

}  // namespace
}  // namespace zq
