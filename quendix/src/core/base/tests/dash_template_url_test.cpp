/*
 * Checks how a DASH template reference becomes text a player can request through the local proxy.
 * Table rows go through How, which fills the rewrite settings, and then RewriteDashTemplate, whose
 * result says whether the text stays relative, becomes a full proxy URL or is refused. The second
 * test leaves the proxy out: ResolveDashTemplate gives the origin's URL for a reference, and
 * IsDashTemplateReference says whether a text counts as one.
 */
#include "quendix/src/core/base/dash_template_url.h"

#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

// Passed as one ready query string with no leading separator. The expected texts show it joined
// with '?' when the value has no query of its own and with '&' when it has one.
constexpr char kKeys[] = "zqmod=9&zqtt=13&zqdid=8";

// Port and keys are the same for each row, so only the two URLs and the value decide the form.
// `manifest_url` is the base the expected addresses resolve against; `asked_url` differs from it
// when the manifest was reached through a redirect.
DashTemplateRewrite How(const std::string& manifest_url, const std::string& asked_url) {
  DashTemplateRewrite how;
  how.port = 20017;
  how.keys = kKeys;
  how.manifest_url = manifest_url;
  how.asked_url = asked_url;
  return how;
}

// Where the player's request lands: the proxy URL it reads, or the kept
// relative text resolved as the player would, against the manifest's proxy
// URL.
TEST(DashTemplateUrl, EveryFormReachesTheTemplatesFile) {
  const std::string direct = "http://127.0.0.1:8080/dash/m/d4.mpd";
  // Lies in another directory than `direct`, so pairing the two plays a redirect. A relative text
  // left alone would resolve under /rd/ instead of /dash/m/, which is why even a plain path needs
  // a full proxy URL in those rows.
  const std::string asked = "http://127.0.0.1:8080/rd/x";
  const std::string v6 = "http://[::1]:8080/dash/m/d4.mpd";
  struct Case {
    const char* name;
    std::string manifest_url;
    std::string asked_url;
    std::string value;
    DashTemplateForm form;
    std::string want;
  };
  const std::string proxy = "http://127.0.0.1:20017/";
  const Case cases[] = {
      {"plain path kept", direct, direct, "$RepresentationID$/init.mp4", DashTemplateForm::kRelative,
       "$RepresentationID$/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"own query kept", direct, direct, "seg-$Number$.m4s?tok=1", DashTemplateForm::kRelative,
       "seg-$Number$.m4s?tok=1&zqmod=9&zqtt=13&zqdid=8"},
      {"after a redirect", direct, asked, "../init.mp4", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/dash/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"plain path after a redirect", direct, asked, "$RepresentationID$/seg-$Number$.m4s",
       DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/dash/m/$RepresentationID$/seg-$Number$.m4s?zqmod=9&zqtt=13&zqdid=8"},
      {"dot segments", direct, direct, "../init.mp4", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/dash/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"dot segments stop at the root", direct, direct, "../../../../init.mp4", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"root-relative", direct, direct, "/cdn/init.mp4", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/cdn/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"scheme-relative, https", "https://h/m.mpd", "https://h/m.mpd", "//g/init.mp4",
       DashTemplateForm::kProxy, proxy + "g/init.mp4?zqmod=9&zqtt=13&zqdid=8&zqssl=1"},
      {"colon in a file name", direct, direct, "a:b/init.mp4", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/dash/m/a:b/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"IPv6 after a redirect", v6, "http://[::1]:8080/rd/x", "../init.mp4", DashTemplateForm::kProxy,
       proxy + "[::1]:8080/dash/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"IPv6 plain path", v6, v6, "init.mp4", DashTemplateForm::kRelative,
       "init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"https relative", "https://h/m.mpd", "https://h/m.mpd", "init.mp4", DashTemplateForm::kRelative,
       "init.mp4?zqmod=9&zqtt=13&zqdid=8&zqssl=1"},
      {"absolute", direct, asked, "HTTPS://cdn/v/init.mp4", DashTemplateForm::kProxy,
       proxy + "cdn/v/init.mp4?zqmod=9&zqtt=13&zqdid=8&zqssl=1"},
      // The player drops a fragment from its request: keys behind one
      // would never reach the proxy.
      {"fragment, relative", direct, direct, "seg.m4s#t=1?x", DashTemplateForm::kRelative,
       "seg.m4s?zqmod=9&zqtt=13&zqdid=8#t=1?x"},
      {"fragment, query and https", "https://h/m.mpd", "https://h/m.mpd", "seg.m4s?tok=1#f",
       DashTemplateForm::kRelative, "seg.m4s?tok=1&zqmod=9&zqtt=13&zqdid=8&zqssl=1#f"},
      {"fragment, proxy URL", direct, asked, "https://cdn/v/seg.m4s#f?g", DashTemplateForm::kProxy,
       proxy + "cdn/v/seg.m4s?zqmod=9&zqtt=13&zqdid=8&zqssl=1#f?g"},
      {"empty initialization", direct, direct, "", DashTemplateForm::kRelative,
       "?zqmod=9&zqtt=13&zqdid=8"},
      {"empty, manifest with a query", direct + "?t=1", direct + "?t=1", "", DashTemplateForm::kProxy,
       proxy + "127.0.0.1:8080/dash/m/d4.mpd?t=1&zqmod=9&zqtt=13&zqdid=8"},
      {"manifest URL without a path", "http://h?t=1", "http://h?t=1", "init.mp4", DashTemplateForm::kProxy,
       proxy + "h/init.mp4?zqmod=9&zqtt=13&zqdid=8"},
      {"other scheme", direct, direct, "ftp://cdn/init.mp4", DashTemplateForm::kRefused, ""},
      {"a directory", direct, asked, "video/", DashTemplateForm::kRefused, ""},
      {"manifest URL unusable", "not a url", "not a url", "init.mp4", DashTemplateForm::kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.form, RewriteDashTemplate(How(c.manifest_url, c.asked_url), c.value, &out));
    // Refused rows leave `want` empty, and the test pins nothing about what the call leaves in
    // `out`.
    if (c.form != DashTemplateForm::kRefused) {
      EXPECT_EQ(c.want, out);
    }
  }
}

// The base's "?t=1" does not pass into the result, "$...$" identifiers come through unescaped, and
// an absolute reference keeps its own scheme and host. An empty string means no URL could be made:
// either the reference has another scheme or the base has none.
TEST(DashTemplateUrl, OriginUrlOfATemplate) {
  const std::string after_redirect = "http://127.0.0.1:8080/dash/m/d4.mpd?t=1";
  EXPECT_EQ("http://127.0.0.1:8080/dash/init.mp4", ResolveDashTemplate(after_redirect, "../init.mp4"));
  EXPECT_EQ("http://127.0.0.1:8080/dash/m/$RepresentationID$/init.mp4",
            ResolveDashTemplate(after_redirect, "$RepresentationID$/init.mp4"));
  EXPECT_EQ("http://127.0.0.1:8080/x/init.mp4", ResolveDashTemplate(after_redirect, "/x/init.mp4"));
  EXPECT_EQ("http://[::1]:81/d/init.mp4", ResolveDashTemplate("http://[::1]:81/d/m.mpd", "init.mp4"));
  EXPECT_EQ("https://cdn/init.mp4", ResolveDashTemplate(after_redirect, "https://cdn/init.mp4"));
  EXPECT_EQ("", ResolveDashTemplate(after_redirect, "ftp://cdn/init.mp4"));
  EXPECT_EQ("", ResolveDashTemplate("/no/scheme.mpd", "init.mp4"));
  EXPECT_TRUE(IsDashTemplateReference("../init.mp4"));
  EXPECT_TRUE(IsDashTemplateReference("a:b/init.mp4"));
  EXPECT_FALSE(IsDashTemplateReference("ftp://cdn/init.mp4"));
}

}  // namespace
}  // namespace zq
