#pragma once

// Codes the network tests hand to their callbacks' error slots. Every code is
// reported with module kNetTestModule.

namespace cg {
namespace client {
namespace env {

constexpr int kNetTestModule = 3;

// The speed test could not set up its network manager ("init net helper failed").
constexpr int kNetTestErrorHelperInit = 20101;
// The speed test could not start its download phase ("start speed test failed").
constexpr int kNetTestErrorStart = 20102;
// No connect of a latency phase completed within its time-out; subCode 0.
constexpr int kNetTestErrorLatency = 20103;
// A bandwidth test received no rate sample; subCode = the last transfer error.
constexpr int kNetTestErrorNoDownload = 20109;

// The texts that go with the codes above.
constexpr const char* kNetTestTextHelperInit = "init net helper failed";
constexpr const char* kNetTestTextStart = "start speed test failed";
constexpr const char* kNetTestTextLatency = "latency measure failed";

}  // namespace env
}  // namespace client
}  // namespace cg
