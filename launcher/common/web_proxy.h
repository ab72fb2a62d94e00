#pragma once

// The proxy a web request of the launcher suite goes through. The engine asks
// AutoWebProxy once per request; the answer comes from, in this order, a
// user-specified setting (the launcher has none, so it is always empty), and
// the system's setting: the variables http_proxy (http URLs) and https_proxy
// (https URLs), unless no_proxy names the host. Without either, requests go
// out with the HTTP library's default setting (direct).
//
// The decision is cached per destination, keyed by the URL's scheme followed
// by its host (as the URI parser normalises them: lower case, no port), for
// the life of the process: a variable changed later is seen only after a
// restart. An empty decision (no proxy) is cached too.
//
// A second form of AutoWebProxy takes the caller's own script address and
// proxy server in place of discovery, and caches nothing. Auto-discovery
// (WPAD) and auto-configuration scripts (PAC) are not evaluated here: a
// script address gives no proxy.
//
// Threads: any thread may call every function. The cache has one lock, held
// only to look up and to store; discovery runs outside it, so two threads may
// discover one destination at once and the later store wins.

#include <cpprest/details/web_utilities.h>
#include <cpprest/uri.h>

#include <string>
#include <vector>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

// The cached or newly discovered proxy for `url`; `refresh` discovers again
// and replaces the cached entry. A URL that is not a valid URI gives the
// default setting and caches nothing. A chosen proxy text that is not a valid
// URI throws web::uri_exception.
MVCOMMON_API web::web_proxy AutoWebProxy(const std::string& url, bool refresh);
// The proxy of GetProxySettings for `url`, without the cache: the default
// setting when none is found or the URL is not a valid URI. A chosen proxy
// text that is not a valid URI throws web::uri_exception.
MVCOMMON_API web::web_proxy AutoWebProxy(const std::string& url, const std::string& pacUrl,
                                         const std::string& proxyServer);

namespace WebProxy {

using ProxyList = std::vector<std::string>;

// The first non-empty list of the user setting and the system setting.
MVCOMMON_API ProxyList DetectProxy(const std::string& url);
// Always empty: the launcher has no proxy setting of its own.
MVCOMMON_API ProxyList GetProxyServerFromUserSpecifiedSetting(const std::string& url);
// A caller's own setting: a non-empty `pacUrl` is asked through
// FindProxyForUrlByPAC; else a non-empty `proxyServer` is the only entry;
// else an empty list (logged).
MVCOMMON_API ProxyList GetProxySettings(const std::string& url, const std::string& pacUrl,
                                        const std::string& proxyServer);
// Auto-configuration scripts are not evaluated on this platform: always an
// empty list, logged as a script that gave no answer would be.
MVCOMMON_API ProxyList FindProxyForUrlByPAC(const std::string& url, const std::string& pacUrl);
// From the environment (see above); empty for an empty or unparsable URL, a
// scheme other than http and https, or a host that no_proxy names.
MVCOMMON_API ProxyList GetProxyServerFromSysetmSetting(const std::string& url);

// A proxy text as a list: split at every ";", every space removed, empty
// pieces dropped ("p1:8080; p2:8080" gives p1:8080 and p2:8080).
MVCOMMON_API ProxyList SplitProxyList(const std::string& text);
// The proxy text to use: the first non-empty entry, unchanged when it begins
// with "http://", "https:/" or "//" (any case), else "//" + entry (a
// network-path reference, no scheme added); "" when there is none.
MVCOMMON_API std::string SelectProxyEntry(const ProxyList& list);
// Whether a no_proxy list (comma separated host names; a leading "." or none
// matches the name and its sub-domains; "*" matches every host; ports are
// ignored) names `host`. Case-insensitive.
MVCOMMON_API bool HostBypassesProxy(const std::string& noProxy, const std::string& host);

}  // namespace WebProxy
}  // namespace Common
}  // namespace MORVA
