/*
 * Turns numeric error codes into a message and a code line and shows both in an alert. The
 * constructor copies the table into a map that no method changes, so returned references stay
 * valid as long as the manager does.
 */
#include "launcher/base/mv_error_code_manager.h"

#include <cstdio>

#include "launcher/base/mv_feedback_manager.h"
#include "outside/mvuires/mv_error_alert.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVErrorCodeManager);

namespace MORVA {
namespace Base {

namespace {

// The stars are plain characters of the key, one for each digit dropped by the lookup, so the
// order of the rows has no effect on which one matches. "0*" serves the codes 1 to 9, as their
// tenth is 0.
const char* const kTable[][2] = {
    {"0*", "初始化MORVA失败"},
    {"101", "启动失败，请检查网络连接"},
    {"1**", "检查MORVA服务状态失败"},
    {"201", "启动失败，请检查网络连接"},
    {"2**", "启动游戏失败"},
    {"301", "启动失败，请检查网络连接"},
    {"3**", "启动游戏失败"},
    {"1010*", "测速失败，建议更换网络后重试"},
    {"1020*", "测速失败，建议更换网络后重试"},
    {"20001", "启动失败，请检查网络连接"},
    {"200**", "登录MORVA失败"},
    {"20003-21008", "抱歉，你尚未获得云游戏体验资格"},
    {"20003-31212", "当前账号无测试权限"},
    {"20003-22001", "登录态失效，请重新登录"},
    {"20003-22003", "登录态失效，请重新登录"},
    {"20101", "启动失败，请检查网络连接"},
    {"201**", "拉取游戏列表失败"},
    {"20201", "启动失败，请检查网络连接"},
    {"202**", "启动游戏失败"},
    {"20203", "客户端当前版本过旧，请前往官网下载最新版本"},
    {"20401", "启动失败，请检查网络连接"},
    {"204**", "启动游戏失败"},
    {"20403-22022", "上局游戏正在云存档中，请稍后再启动"},
    {"20403-23003", "登录态失效，请重新登录"},
    {"20403-23004", "登录态失效，请重新登录"},
    {"300**", "启动游戏失败"},
    {"30***", "游戏发生异常，已退出"},
    {"30106", "网络发生异常，已退出游戏"},
    {"30107", "网络发生异常，已退出游戏"},
    {"30108", "网络发生异常，已退出游戏"},
    {"30110", "网络发生异常，已退出游戏"},
    {"30201", "游戏发生异常，已退出"},
    {"30202-20", "上局游戏正在云存档中，请稍后再启动"},
    {"30410", "长时间未操作，已退出游戏"},
    {"30503-9", "上局游戏正在云存档中，请稍后再启动"},
    {"30504", "网络发生异常，已退出游戏"},
};

}  // namespace

MVErrorCodeManager::MVErrorCodeManager() {
    // emplace keeps the first of two rows with the same key.
    for (const auto& entry : kTable) m_messages.emplace(entry[0], entry[1]);
}

const std::string& MVErrorCodeManager::queryErrorMessage(long code, long subCode) const {
    static const std::string undefined = kUndefinedError;
    // From exact to broad. 20403 with subcode 1 tries "20403-1", "20403" and "2040*" before
    // "204**" matches; 30999 gets as far as "30***".
    const std::string patterns[] = {
        subCode != 0 ? std::to_string(code) + "-" + std::to_string(subCode) : std::string(),
        std::to_string(code),
        std::to_string(code / 10) + "*",
        std::to_string(code / 100) + "**",
        std::to_string(code / 1000) + "***",
    };
    for (const std::string& pattern : patterns) {
        // The first pattern is blank when subCode is 0.
        if (pattern.empty()) continue;
        auto found = m_messages.find(pattern);
        if (found != m_messages.end()) return found->second;
    }
    return undefined;
}

std::string MVErrorCodeManager::formatErrorCode(long code, long subCode, long extra) const {
    char text[128];
    // 20001 with subcode 0 gives "错误码：20001-0"; an extra of 5 goes in front, as "错误码：5-20001-0".
    int n = extra == 0 ? std::snprintf(text, sizeof(text), "错误码：%ld-%ld", code, subCode)
                       : std::snprintf(text, sizeof(text), "错误码：%ld-%ld-%ld", extra, code, subCode);
    // snprintf returns the length the full text needs, so a result of 128 or more means it was
    // cut; an empty string is returned then, as on an error.
    return n > 0 && static_cast<size_t>(n) < sizeof(text) ? std::string(text, static_cast<size_t>(n))
                                                          : std::string();
}

int MVErrorCodeManager::showErrorCodeAlert(long code, long subCode, long extra, void* /*parent*/) const {
    return UiRes::MVErrorAlert::showErrorAlert(
        queryErrorMessage(code, subCode), formatErrorCode(code, subCode, extra),
        [] { Common::MVSingletonBase<MVFeedbackManager>::getInstance().navigateToFeedbackPage(); }, nullptr);
}

}  // namespace Base
}  // namespace MORVA
