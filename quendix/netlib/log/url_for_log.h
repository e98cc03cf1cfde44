// URLs as they may appear in a log line. Query values, fragments and user
// information can carry tokens, signatures and passwords, and every sink
// (files, the console's history) keeps what it is given.
#ifndef QUENDIX_NETLIB_LOG_URL_FOR_LOG_H_
#define QUENDIX_NETLIB_LOG_URL_FOR_LOG_H_

#include <string>

namespace lm {

// The URL (absolute, or a request target such as "/h/a.mp4?x=1") with every
// query value, the fragment and any user information replaced by "***".
// Scheme, host, port, path and the parameter names stay, and so do the
// numeric values of the library's own "zq" switches (zqmod=2). The origin's
// user information is found inside the local proxy's URLs too: in the first
// path segment of a URL to a loopback host, of a request target and of a
// task id ("user:pw@host/a.mp4", which is also how a bare "user@host" comes
// out masked). Text that is not a URL at all comes back unchanged unless it
// has a "?", "#" or "@".
std::string UrlForLog(const std::string& url);

// Free text (a JSON body, say) with every "http://" or "https://" URL in it
// passed through UrlForLog, also one written with JSON's escaped slashes
// ("http:\/\/h\/a?k=v") and a scheme-relative one ("//h/a?k=v" after the
// text's start, a blank, a quote, '=', '(', '<', '>', ',', '[', '{' or ';'),
// each read to its true end: a URL right after a quote
// (a JSON string) ends where that string ends, so a quote, apostrophe or
// backslash escaped inside a value does not end it, also in a JSON text
// nested in a string; one right after an apostrophe (markup) ends at the
// next apostrophe. Elsewhere the address ends at a quote, apostrophe,
// backslash, blank, '<' or '>', and the query or fragment at a blank, '<' or
// '>' only.
std::string UrlsInTextForLog(const std::string& text);

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_URL_FOR_LOG_H_
