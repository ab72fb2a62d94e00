// A program that brings up the ZK open SDK's helper once and tells what
// happened, for the loader tests: they copy it into folders of their own
// and run it there. Every log line goes to stdout as
// "LOG <level> <message>", then "GetOpenSDK=<0|1>".
//
// Arguments: [<path of a library to load first>]
#include "signkit/opensdk/open_sdk_helper.h"

#include "gamelink/report/report_log.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

int printLine(int level, const char*, int, const char*, const char* message) {
    std::printf("LOG %d %s\n", level, message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    report_set_log_hook(&printLine);
    if (argc > 1 && ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::printf("preload failed: %s\n", ::dlerror());
        return 2;
    }
    using cg::client::user::opensdk::COpenSDKHelper;
    COpenSDKHelper* helper = COpenSDKHelper::instance();
    zkopensdk::IOpenSDK* sdk = nullptr;
    const bool got = helper != nullptr && helper->GetOpenSDK(&sdk);
    std::printf("GetOpenSDK=%d\n", got ? 1 : 0);
    if (sdk != nullptr) sdk->Release();
    COpenSDKHelper::release();
    std::printf("after release: %s\n", COpenSDKHelper::instance() == nullptr ? "null" : "helper");
    std::fflush(stdout);
    return 0;
}
