/*
 * Finds the proxy for a URL and returns it as the HTTP library's web_proxy. The form of
 * AutoWebProxy with a refresh flag looks in a process-wide map first; on a miss it runs
 * DetectProxy, lets SelectProxyEntry reduce the list to one text and stores that text. The form
 * with the caller's settings goes through GetProxySettings and leaves the map alone. Both end in
 * proxyFor, where an empty text stands for "no proxy chosen".
 */
#include "launcher/common/web_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_string_comparator.h"

namespace MORVA {
namespace Common {
namespace {

// A local static is built on first use, and by one thread only, so the lock is ready even for a
// call made while other globals are being initialised.
std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by cacheLock().
std::map<std::string, std::string>& cache() {
    static std::map<std::string, std::string> entries;
    return entries;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone ends here; substr with npos as its start would throw.
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An unset variable and an empty one look the same to the callers. The null check is needed
// because a std::string must not be built from a null pointer.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A proxy text for the log: credentials in "user:password@host" stay out.
std::string withoutCredentials(const std::string& text) {
    // Takes the last "@", so a password that contains one is still covered.
    const size_t at = text.rfind('@');
    if (at == std::string::npos) return text;
    const size_t scheme = text.find("://");
    const size_t start = scheme == std::string::npos || scheme > at ? 0 : scheme + 3;
    return text.substr(0, start) + "***" + text.substr(at);
}

web::web_proxy proxyFor(const std::string& text) {
    if (text.empty()) return web::web_proxy();
    return web::web_proxy(web::uri(text));
}

}  // namespace

web::web_proxy AutoWebProxy(const std::string& url, bool refresh) {
    // Checked first because the web::uri constructor throws on text that is not a URI.
    if (!web::uri::validate(url)) return web::web_proxy();
    const web::uri parsed(url);
    const std::string key = parsed.scheme() + parsed.host();

    std::string proxy;
    // Kept apart from the text, since a cached empty text is a decision too; testing proxy.empty()
    // would repeat the discovery for direct destinations.
    bool cached = false;
    if (!refresh) {
        std::lock_guard<std::mutex> lock(cacheLock());
        auto it = cache().find(key);
        if (it != cache().end()) {
            proxy = it->second;
            cached = true;
        }
    }
    if (!cached) {
        proxy = WebProxy::SelectProxyEntry(WebProxy::DetectProxy(url));
        std::lock_guard<std::mutex> lock(cacheLock());
        // Assignment overwrites an existing entry, which is what makes refresh take effect; an
        // insert would keep the old one.
        cache()[key] = proxy;
    }
    return proxyFor(proxy);
}

web::web_proxy AutoWebProxy(const std::string& url, const std::string& pacUrl,
                            const std::string& proxyServer) {
    if (!web::uri::validate(url)) return web::web_proxy();
    return proxyFor(WebProxy::SelectProxyEntry(WebProxy::GetProxySettings(url, pacUrl, proxyServer)));
}

namespace WebProxy {

ProxyList DetectProxy(const std::string& url) {
    ProxyList list = GetProxyServerFromUserSpecifiedSetting(url);
    if (list.empty()) list = GetProxyServerFromSysetmSetting(url);
    return list;
}

ProxyList GetProxyServerFromUserSpecifiedSetting(const std::string& url) {
    (void)url;
    return ProxyList();
}

ProxyList GetProxySettings(const std::string& url, const std::string& pacUrl,
                           const std::string& proxyServer) {
    // Returns whatever the script lookup gives, even an empty list, so proxyServer is no fallback
    // once pacUrl is set.
    if (!pacUrl.empty()) return FindProxyForUrlByPAC(url, pacUrl);
    // The text becomes one entry as it stands and is not split at ";", unlike the text of a
    // variable.
    if (!proxyServer.empty()) return ProxyList{proxyServer};
    MVLogger(MVLogLevel::Info).Stream() << "The proxy pac URL and the proxy server URL are empty.";
    return ProxyList();
}

ProxyList FindProxyForUrlByPAC(const std::string& url, const std::string& pacUrl) {
    (void)pacUrl;
    MVLogger(MVLogLevel::Info).Stream() << "No proxy settings for URL:" << url;
    return ProxyList();
}

ProxyList GetProxyServerFromSysetmSetting(const std::string& url) {
    if (url.empty() || !web::uri::validate(url)) return ProxyList();
    const web::uri parsed(url);
    const char* variable = nullptr;
    if (parsed.scheme() == "http") {
        variable = "http_proxy";
    } else if (parsed.scheme() == "https") {
        variable = "https_proxy";
    } else {
        return ProxyList();
    }
    const std::string text = environment(variable);
    // Tested before no_proxy, so the bypass is looked at and logged only if there is a proxy to
    // bypass.
    if (text.empty()) {
        MVLogger(MVLogLevel::Info).Stream() << "No proxy settings for URL:" << url;
        return ProxyList();
    }
    if (HostBypassesProxy(environment("no_proxy"), parsed.host())) {
        MVLogger(MVLogLevel::Info).Stream() << "Direct connection for URL:" << url << " (no_proxy)";
        return ProxyList();
    }
    MVLogger(MVLogLevel::Info).Stream() << "Manual proxy setting was detected: " << withoutCredentials(text);
    return SplitProxyList(text);
}

ProxyList SplitProxyList(const std::string& text) {
    ProxyList list;
    size_t start = 0;
    // Runs once more when start equals the size, for the empty piece after a final ";", which is
    // then dropped. The last piece sets end to the size and start to one past it, which ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
        if (!piece.empty()) list.push_back(piece);
        start = end + 1;
    }
    return list;
}

std::string SelectProxyEntry(const ProxyList& list) {
    for (const std::string& entry : list) {
        if (entry.empty()) continue;
        if (MVStringComparator::IStartsWith(entry, "http://") ||
            MVStringComparator::IStartsWith(entry, std::string("https://").substr(0, 7)) ||
            MVStringComparator::IStartsWith(entry, "//")) {
            return entry;
        }
        // Without the slashes a URI parser would take "p1" in "p1:8080" for a scheme; "//p1:8080"
        // makes it the host.
        return "//" + entry;
    }
    return std::string();
}

bool HostBypassesProxy(const std::string& noProxy, const std::string& host) {
    const std::string name = lower(host);
    if (name.empty()) return false;
    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t end = noProxy.find(',', start);
        if (end == std::string::npos) end = noProxy.size();
        std::string entry = lower(trim(noProxy.substr(start, end - start)));
        start = end + 1;
        if (entry == "*") return true;
        // A port after the name; a bracketed IPv6 address keeps its colons.
        if (!entry.empty() && entry[0] == '[') {
            // "[::1]:80" has its closing bracket at 4, so substr(1, 3) gives "::1" and the port
            // falls away.
            const size_t close = entry.find(']');
            entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            // Exactly one colon means name and port. A bare IPv6 address such as "::1" has more
            // and is left whole.
            entry = entry.substr(0, entry.find(':'));
        }
        while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        // An empty entry is a suffix of every name and would match a host that ends in a dot.
        if (entry.empty()) continue;
        if (name == entry) return true;
        // The character before the suffix must be a dot: "api.example.com" has one at index 3 and
        // matches "example.com", while "badexample.com" has "d" at index 2 and does not. The size
        // test keeps that index from wrapping below zero.
        if (name.size() > entry.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace WebProxy
}  // namespace Common
}  // namespace MORVA
