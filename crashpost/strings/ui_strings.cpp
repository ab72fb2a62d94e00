/*
 * Holds the tool's interface texts by key. The constructor fills the map from the built-in table,
 * lays the STRINGTABLE section of an INI file over it and then sets the server address back to its
 * built-in value. instance() does this once for the file beside the executable; Lookup only reads
 * the map. Placeholders such as $AppCallName$ stay in the texts for the caller to fill.
 */
#include "crashpost/strings/ui_strings.h"

#include "crashpost/base/tool_logger.h"
#include "crashpost/strings/ini_file.h"

#include <unistd.h>

#include <climits>

namespace crashpost {

// The null key ends the table and both loops in the constructor, so new entries go before it.
const UiStringDefault kUiStringDefaults[] = {
    {"PX_APP_TITLE", 100, "错误报告"},
    {"PX_INVALIDCMDLINE", 101, "参数不对"},
    {"PX_DETAIL_SHOW", 102, "<<错误信息(&D)"},
    {"PX_DETAIL_HIDE", 103, ">>错误信息(&D)"},
    {"PX_FAIL_EXIT", 104, "CrashPost-失败"},
    {"PX_SERVER_URL", 105, "https://crashpost.norvane.com/cgi-bin/crashpost "},
    {"PX_SEND_FAIL", 106, "发送错误报告失败。"},
    {"PX_TIP1", 107, "$AppCallName$遇到错误，给您带来不便，我们深表歉意。"},
    {"PX_HELP", 108, "我愿意协助$AppCallName$解决此问题(&A)"},
    {"PX_CONTACT1", 109, "请输入电话号码/email等"},
    {"PX_SEND", 110, "发送错误报告(&S)"},
    {"PX_RESTART", 111, "重启程序(&R)"},
    {"PX_ASSIST", 112, "我愿意协助$AppCallName$解决此问题(&A)"},
    {"PX_ZKACOUNT", 113, "ZK帐号："},
    {"PX_CONTACT2", 114, "联系方式："},
    {"PX_REASON", 115, "这个问题是如何出现的？"},
    {"PX_OK", 116, "确定(&O)"},
    {"PX_ERROR_INFO", 117, "错误信息"},
    {"PX_HASH1", 118, "错误号："},
    {"PX_UPDATE_FOR_BUG", 119, "检测到当前问题已经在最新版$AppCallName$中修复，是否立刻升级到最版本？"},
    {"PX_CTDOWNLOAD_FOR_BUG", 120,
     "为更好的为您提供服务，建议您下载安装$AppCallName$错误检测工具，帮助您修复$AppCallName$功能。\r\n\r\n"
     "是否现在下载$AppCallName$错误检测工具？"},
    {"PX_TIP2", 121,
     "我们已经产生了相关错误报告（报告中不包含您的任何隐私信息），希望您发送此报告给我们以帮助改善$"
     "AppCallName$"
     "的质量。"},
    {"PX_INPUTACCOUNT", 122, "请输入您的ZK帐号"},
    {"PX_YES", 123, "是(&Y)"},
    {"PX_NO", 124, "否(&N)"},
    {"PX_DMPING", 125, "$AppCallName$遇到问题退出，正在为您生成错误报告，请稍候..."},
    {"PX_HASH2", 126, "$CrashSignature$"},
    {"PX_ERROR_MODULE", 128, "错误模块："},
    {"PX_MODULE_PATH", 129, "模块路径："},
    {"PX_MODULE_PRODUCT", 130, "模块产品："},
    {"PX_MODULE_COMPANY", 131, "模块公司："},
    {"PX_UPDATE_TITLE", 140, "立即修复"},
    {nullptr, 0, nullptr},
};

namespace {

constexpr char kServerUrlKey[] = "PX_SERVER_URL";

// Counts the bytes that do not continue a UTF-8 character: "是A" has four bytes and counts as 2.
size_t characters(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

// The order matters: defaults first, so that the file can replace them, and the server address
// last, so that it cannot. A file that is missing or refused leaves the defaults.
UiStrings::UiStrings(const std::string& iniPath) {
    for (const UiStringDefault* d = kUiStringDefaults; d->key != nullptr; ++d) m_texts[d->key] = d->text;
    IniFile ini;
    std::string why;
    if (!iniPath.empty() && ini.load(iniPath, &why)) {
        // The section as the profile functions would hand it over: lines
        // with a terminator each, and a final one, in a bounded buffer.
        size_t used = 1;
        for (const std::string& line : ini.sectionLines("STRINGTABLE")) {
            const std::string trimmed = trimBlanks(line);
            used += characters(trimmed) + 1;
            // Reading ends here altogether: a shorter line further down is not taken either,
            // though it might fit.
            if (used > kStringTableSectionChars) {
                Log("crashpost", "crashpost.ini: STRINGTABLE longer than %zu characters; the rest is ignored",
                    kStringTableSectionChars);
                break;
            }
            size_t equals = trimmed.find('=');
            // Such a line sets nothing but has used up its share of the buffer.
            if (equals == std::string::npos) continue;
            // Blanks beside the "=" become part of the key or the text. When a key comes twice,
            // the later line wins.
            m_texts[trimmed.substr(0, equals)] = trimmed.substr(equals + 1);
        }
    }
    for (const UiStringDefault* d = kUiStringDefaults; d->key != nullptr; ++d)
        if (std::string(d->key) == kServerUrlKey) m_texts[kServerUrlKey] = d->text;
}

// Built at the first call and kept, so a change to the file shows only after the tool starts
// again.
const UiStrings& UiStrings::instance() {
    static const UiStrings strings(defaultStringTablePath());
    return strings;
}

std::string UiStrings::Lookup(const std::string& key) const {
    auto it = m_texts.find(key);
    return it != m_texts.end() ? it->second : std::string();
}

std::string defaultStringTablePath() {
    char path[PATH_MAX];
    // readlink writes no terminator, so its result is used as the length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    std::string exe(path, static_cast<size_t>(n));
    // Keeps everything up to the last "/": "/opt/tool/crashpost" gives "/opt/tool/crashpost.ini".
    return exe.substr(0, exe.rfind('/') + 1) + "crashpost.ini";
}

}  // namespace crashpost
