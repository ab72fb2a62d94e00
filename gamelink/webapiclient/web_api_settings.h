#pragma once

// Settings (ConfigVault keys) of the web API client.

namespace cg {
namespace client {
namespace webapi {

// string: the HTTPS origin of the client service web API ("https://" and a
// host, no path, no trailing "/"); setApiUrlBase replaces it.
constexpr const char* kWebApiBaseUrlKey = "webapi:base_url";
constexpr const char* kWebApiBaseUrlDefault = "https://api.morva.norvane.com";

}  // namespace webapi
}  // namespace client
}  // namespace cg
