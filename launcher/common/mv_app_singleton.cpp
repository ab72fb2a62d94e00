#include "launcher/common/mv_app_singleton.h"

#include <unistd.h>

#include "platform/instance/instance_lock.h"

namespace MORVA {
namespace Common {

MVAppSingleton::MVAppSingleton() {
    std::string path = morva::platform::instanceLockPath(kMutexName);
    if (!path.empty()) m_lock = morva::platform::tryInstanceLock(path);
    if (m_lock < 0) m_lock = -1;
}

MVAppSingleton::~MVAppSingleton() {
    if (m_lock >= 0) ::close(m_lock);
    m_lock = -1;
}

}  // namespace Common
}  // namespace MORVA
