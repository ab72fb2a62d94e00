#include "signkit/user.h"

#include "signkit/opensdk/user_impl_zk_opensdk.h"
#include "signkit/user_impl_dummy.h"
#include "signkit/user_impl_test.h"

#include "gamelink/base/uuid.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace cg::client::user {

namespace {

// The factory's state for the whole process. The accounts are never
// destroyed: hosts and library threads may use them until the process ends.
std::mutex g_factoryLock;  // guards the four pointers and every creation
IUser* g_current = nullptr;
UserImplDummy* g_placeholder = nullptr;
UserImplTest* g_testAccount = nullptr;
UserImplZKOpenSDK* g_zkAccount = nullptr;

// The test account outlives every host, so its last worker would otherwise
// be left unjoined when the process ends.
void stopTestAccountAtExit() {
    UserImplTest* account = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        account = g_testAccount;
    }
    // Outside the factory's lock: a sign-in event it waits for may ask the
    // factory for an account.
    if (account != nullptr) account->stopForExit();
}

}  // namespace

IUser* UserFactory::instance(_USER_ACCOUNT_TYPE type) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    switch (type) {
        case USER_ACCOUNT_CURRENT:
            if (g_current != nullptr) return g_current;
            // The placeholder never becomes the current account.
            if (g_placeholder == nullptr) g_placeholder = new (std::nothrow) UserImplDummy;
            return g_placeholder;
        case USER_ACCOUNT_TEST:
            if (g_testAccount == nullptr) {
                g_testAccount = new (std::nothrow) UserImplTest;
                // Should it fail to register, a worker is left as before.
                if (g_testAccount != nullptr) std::atexit(stopTestAccountAtExit);
            }
            g_current = g_testAccount;  // null when it could not be made: no account is current
            return g_testAccount;
        case USER_ACCOUNT_ZK_OPENSDK:
            if (g_zkAccount == nullptr) g_zkAccount = new (std::nothrow) UserImplZKOpenSDK;
            g_current = g_zkAccount;
            return g_zkAccount;
        default:
            return nullptr;
    }
}

UserFactory& UserFactory::operator=(const UserFactory&) { return *this; }

UserFactory& UserFactory::operator=(UserFactory&&) { return *this; }

}  // namespace cg::client::user

extern "C" const char* user_process_id() {
    // Room for the 32 digits and the zero behind them, which uuid_get does
    // not write.
    static char id[33] = {};
    static std::once_flag filled;
    std::call_once(filled, [] { uuid_get(id); });
    return id;
}
