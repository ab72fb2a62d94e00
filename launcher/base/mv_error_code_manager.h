#pragma once

// The error codes of the launcher's web front end as a user message and a
// code line, shown in the launcher's error alert (MVUiRes), whose feedback
// link opens the feedback page.
//
// Lookup, first match wins (integer divisions truncate toward zero):
//   "<code>-<subCode>" when subCode is not 0, "<code>", "<code/10>*",
//   "<code/100>**", "<code/1000>***", else "未定义的错误".
// Code line: "错误码：<code>-<subCode>" when extra is 0, else
// "错误码：<extra>-<code>-<subCode>".
//
// Threads: the table is read-only after construction, so lookups are safe
// from any thread; showErrorCodeAlert on the GUI thread.

#include <map>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"

namespace MORVA {
namespace Base {

class MVBASE_API MVErrorCodeManager {
public:
    static constexpr const char* kUndefinedError = "未定义的错误";

    const std::string& queryErrorMessage(long code, long subCode) const;
    std::string formatErrorCode(long code, long subCode, long extra) const;
    // `parent` is accepted and not passed on: the alert has no owner.
    int showErrorCodeAlert(long code, long subCode, long extra, void* parent) const;

private:
    friend class Common::MVSingletonBase<MVErrorCodeManager>;
    MVErrorCodeManager();
    ~MVErrorCodeManager() = default;

    std::map<std::string, std::string> m_messages;
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVErrorCodeManager);
