#pragma once

// The placeholder account that UserFactory::instance(USER_ACCOUNT_CURRENT)
// gives while no account was chosen: it signs nobody in, and its strings
// stay empty.

#include "signkit/user_impl_info.h"

namespace cg::client::user {

class UserImplDummy : public UserImplInfo {
public:
    bool reserved1() override { return false; }
    bool login(const char*) override { return false; }
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    void logout() override {}
    void cancel() override {}
    bool reserved4() override { return false; }
    int accountType() override { return USER_ACCOUNT_CURRENT; }
    const char* openId() override { return nullptr; }
};

}  // namespace cg::client::user
