// The proxy peer itself: a CONNECT tunnel and plain forwarding reach a
// loopback HTTP server; other hosts are refused without a connection.

#include "tests/peers/http_proxy/http_proxy_peer.h"

#include "tests/peers/http/http_peer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// libcurl calls this once per chunk of the body, so it appends. Returning anything but the full
// byte count would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GET url through the proxy; the HTTP status, or -curlcode on failure.
long get(const std::string& url, const std::string& proxy, bool tunnel, std::string* body) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // With 1, curl opens a CONNECT tunnel even for a plain http URL. With 0 it sends the proxy a
    // GET carrying the whole URL, so one helper covers both ways through the proxy.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    // Keeps curl from using signals for its timeouts, since the peers run threads in this process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Negating the curl code keeps transport failures apart from HTTP statuses: a failed connect,
    // code 7, comes back as -7.
    return code == CURLE_OK ? status : -static_cast<long>(code);
}

TEST(HttpProxyPeer, TunnelsAndForwardsToLoopbackOnly) {
    http_peer::HttpPeer server;
    ASSERT_TRUE(server.start());
    server.setReply("/hello", {200, "hi", "text/plain"});
    http_proxy_peer::HttpProxyPeer proxy;
    ASSERT_TRUE(proxy.start());
    const std::string url = server.baseUrl() + "/hello";

    std::string tunnelled, forwarded, refused;
    EXPECT_EQ(get(url, proxy.address(), true, &tunnelled), 200);
    EXPECT_EQ(tunnelled, "hi");
    EXPECT_EQ(get(url, proxy.address(), false, &forwarded), 200);
    EXPECT_EQ(forwarded, "hi");
    // Not a loopback host: refused before any connection is made.
    EXPECT_EQ(get("http://example.invalid/hello", proxy.address(), false, &refused), 403);

    // The refused request is recorded too, hence three here but two at the server. The assertion
    // guards the indexing below.
    ASSERT_EQ(proxy.requests().size(), 3u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(proxy.requests()[1].method, "GET");
    EXPECT_EQ(proxy.requests()[1].target, url);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].target, "/hello");
    // The tunnelled request reached the server with just its path, while the forwarded one kept
    // its absolute form.
    EXPECT_EQ(server.requests()[1].target, url);

    proxy.setRefuse(true);
    std::string none;
    EXPECT_EQ(get(url, proxy.address(), false, &none), 502);
}

}  // namespace
