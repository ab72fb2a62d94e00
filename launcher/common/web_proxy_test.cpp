/*
 * Checks the proxy choice at two levels: the text functions by tables, and AutoWebProxy through
 * environment variables with the log as witness. Variables and cache belong to the process, so the
 * tests that set variables remove them at the end, and those that go through the cache depend on
 * which hosts were asked before. Expected proxies are compared by host and port, or by
 * is_default() when none should be chosen.
 */
#include "launcher/common/web_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "launcher/common/mv_log_test_support.h"

namespace MORVA {
namespace Common {
namespace {

using testing::LauncherLog;

// Each text passes through SplitProxyList and then SelectProxyEntry, the same path a variable's
// value takes. " ; ;p2:8080" shows that blank pieces are skipped, and socks5 that an unlisted
// scheme is treated like a bare name and gets "//" in front.
TEST(WebProxyTest, SelectProxyEntryTable) {
    struct Case {
        const char* text;  // as a WinHTTP answer or a variable gives it
        const char* proxy;
    } cases[] = {
        {"p1:8080; p2:8080", "//p1:8080"},
        {" ; ;p2:8080", "//p2:8080"},
        {"http://p:3128", "http://p:3128"},
        {"HTTPS://p:3128", "HTTPS://p:3128"},
        // Seven characters of "https://" decide.
        {"https:/p:3128", "https:/p:3128"},
        {"//p:80", "//p:80"},
        {"socks5://p:1080", "//socks5://p:1080"},
        {"", ""},
        {" ; ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WebProxy::SelectProxyEntry(WebProxy::SplitProxyList(c.text)), c.proxy);
    }
    EXPECT_EQ(WebProxy::SplitProxyList("p1:8080; p2:8080"), (WebProxy::ProxyList{"p1:8080", "p2:8080"}));
}

// The rows cover both directions of a match: a sub-domain matches its parent, with or without the
// leading dot, but a name that merely ends in the same letters does not. The entry
// "Example.COM:8080" has to lose its blank, its case and its port before it matches.
TEST(WebProxyTest, NoProxyTable) {
    struct Case {
        const char* noProxy;
        const char* host;
        bool bypasses;
    } cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {".example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"a.org, Example.COM:8080", "EXAMPLE.com", true},
        {"*", "anything", true},
        {"", "example.com", false},
        {" , ", "example.com", false},
        {"127.0.0.1,[::1]", "::1", true},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
        EXPECT_EQ(WebProxy::HostBypassesProxy(c.noProxy, c.host), c.bypasses);
    }
}

// The process-wide cache: each test, and each run of it, uses hosts of its
// own.
TEST(WebProxyTest, OneDiscoveryPerSchemeAndHost) {
    // GoogleTest can repeat a test within one process, where the cache still holds the earlier
    // run's hosts. The counter makes new ones: "share1.test" in the first run, "share2.test" in
    // the second.
    static int run = 0;
    const std::string suffix = std::to_string(++run) + ".test";
    auto url = [&](const std::string& scheme, const std::string& host, const std::string& rest) {
        return scheme + "://" + host + suffix + rest;
    };
    ::setenv("http_proxy", "p1:8080; p2:8080", 1);
    ::setenv("https_proxy", "HTTPS://secure:443", 1);
    const web::web_proxy first = AutoWebProxy(url("http", "share", ":81/a?x=1"), false);
    ASSERT_TRUE(first.is_specified());
    // The variable lists two proxies; the first is taken and the second is not kept as a fallback.
    EXPECT_EQ(first.address().host(), "p1");
    EXPECT_EQ(first.address().port(), 8080);

    // A changed setting is not seen for the same scheme and host, whatever
    // the port and path...
    ::setenv("http_proxy", "changed:1", 1);
    // The host is written in capitals and with another port, yet has to find the entry made for
    // "share"; a miss would discover "changed".
    EXPECT_EQ(AutoWebProxy(url("http", "SHARE", ":82/b"), false).address().host(), "p1");
    // ...but the other scheme has its own entry, and refresh discovers again.
    const web::web_proxy secure = AutoWebProxy(url("https", "share", "/"), false);
    EXPECT_EQ(secure.address().host(), "secure");
    EXPECT_EQ(secure.address().port(), 443);
    // Has the same key as the first call, so "changed" can come only from a new discovery.
    EXPECT_EQ(AutoWebProxy(url("http", "share", ":81/"), true).address().host(), "changed");

    // An empty decision is cached too.
    ::unsetenv("http_proxy");
    EXPECT_TRUE(AutoWebProxy(url("http", "direct", "/"), false).is_default());
    ::setenv("http_proxy", "late:1", 1);
    // The variable is set again by now, so a default result proves that the empty decision was
    // read from the cache.
    EXPECT_TRUE(AutoWebProxy(url("http", "direct", "/"), false).is_default());

    ::setenv("no_proxy", ("bypass" + suffix).c_str(), 1);
    // The bare name in no_proxy covers its sub-domain "api.bypass". The next call, for a host not
    // listed, shows that the proxy itself is active.
    EXPECT_TRUE(AutoWebProxy(url("http", "api.bypass", "/"), false).is_default());
    EXPECT_EQ(AutoWebProxy(url("http", "other", "/"), false).address().host(), "late");
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(name);
}

TEST(WebProxyTest, InvalidUrlGivesTheDefaultAndNoDiscovery) {
    LauncherLog& log = LauncherLog::instance();
    ::setenv("http_proxy", "p:1", 1);
    // With http_proxy set, a discovery would log the proxy it detected, so an unchanged log shows
    // that none took place.
    const size_t mark = log.mark();
    EXPECT_TRUE(AutoWebProxy("http://bad host/", false).is_default());
    EXPECT_TRUE(AutoWebProxy("", false).is_default());
    EXPECT_EQ(log.since(mark), "");
    ::unsetenv("http_proxy");
}

TEST(WebProxyTest, CredentialsOfAProxyStayOutOfTheLog) {
    LauncherLog& log = LauncherLog::instance();
    ::setenv("http_proxy", "http://user:secret@p:3128", 1);
    const size_t mark = log.mark();
    // Calls DetectProxy directly, because a cached answer would write no log line. The returned
    // entry keeps the credentials, which the connection needs; just the logged text is masked.
    EXPECT_EQ(WebProxy::DetectProxy("http://creds.test/"), WebProxy::ProxyList{"http://user:secret@p:3128"});
    EXPECT_EQ(log.count("Manual proxy setting was detected: http://***@p:3128", mark), 1u);
    // Searches everything logged since the mark, not only the expected line.
    EXPECT_EQ(log.since(mark).find("secret"), std::string::npos);
    ::unsetenv("http_proxy");
}

TEST(WebProxyTest, CallersOwnSettingIsUsedAsGivenAndNotCached) {
    // The variable names a proxy that no row expects, so a fall back to the environment would show
    // as the host "environment".
    LauncherLog& log = LauncherLog::instance();
    ::setenv("http_proxy", "environment:1", 1);
    struct Case {
        const char* pacUrl;
        const char* proxyServer;
        const char* host;  // "" for the default setting
        int port;
        const char* logLine;  // "" for none
    } cases[] = {
        {"", "own:3128", "own", 3128, ""},
        {"", "http://own2:81", "own2", 81, ""},
        {"", "", "", 0, "The proxy pac URL and the proxy server URL are empty."},
        // A script is not evaluated, and the server given with it is not used.
        {"http://wpad.test/proxy.pac", "own:3128", "", 0, "No proxy settings for URL:http://own.test/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pacUrl) + " / " + c.proxyServer);
        const size_t mark = log.mark();
        const web::web_proxy proxy = AutoWebProxy("http://own.test/", c.pacUrl, c.proxyServer);
        if (c.host[0] == '\0') {
            // Covers both the call with no setting at all and the one whose script address gives
            // no proxy.
            EXPECT_TRUE(proxy.is_default());
        } else {
            ASSERT_TRUE(proxy.is_specified());
            EXPECT_EQ(proxy.address().host(), c.host);
            EXPECT_EQ(proxy.address().port(), c.port);
        }
        if (c.logLine[0] != '\0') {
            EXPECT_EQ(log.count(c.logLine, mark), 1u) << log.since(mark);
        }
    }
    // The first form's cache is neither read nor filled by the second.
    EXPECT_EQ(AutoWebProxy("http://own.test/", false).address().host(), "environment");
    // The cache now holds "environment" for this host, so "later" shows that the second form does
    // not read it.
    EXPECT_EQ(AutoWebProxy("http://own.test/", "", "later:2").address().host(), "later");
    // An invalid URL gives the default even though the caller named a usable proxy.
    EXPECT_TRUE(AutoWebProxy("http://bad host/", "", "own:1").is_default());
    ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
