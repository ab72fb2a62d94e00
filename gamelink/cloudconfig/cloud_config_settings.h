#pragma once

// Settings (ConfigVault keys) of the cloud configuration.

namespace cg {
namespace client {
namespace config {

// string: the access code sent with the pull of "game-config-global".
constexpr const char* kCloudConfigAccessCodeKey = "cloudconfig:access_code";
constexpr const char* kCloudConfigAccessCodeDefault = "Px7LqV2mTc8=";
// string: the access code sent with every game's pull (one decimal digit).
constexpr const char* kGameConfigAccessCodeKey = "cloudconfig:game_access_code";
constexpr const char* kGameConfigAccessCodeDefault = "1";

}  // namespace config
}  // namespace client
}  // namespace cg
