/*
 * Turns the text of a levels reply into checked strings in two steps. readLevelsReply parses the
 * whole reply and hands back its "data" array as text, and readLevel later copies the three
 * strings out of one parsed element. Both report failure by returning false.
 */
#include "morvacommon/feedback/feedback_levels.h"

#include "gamelink/report/report_log.h"

#include <cstdlib>
#include <memory>

namespace feedback {
namespace {

// Releasing the root also frees the members taken from it with json_object_get, which are borrowed
// and must not be released themselves.
struct JsonDeleter {
    void operator()(json_t* json) const { json_decref(json); }
};

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

}  // namespace

bool readLevelsReply(const std::string& reply, std::string& levelsText, const char* function) {
    if (reply.empty()) return false;
    json_error_t error;
    std::unique_ptr<json_t, JsonDeleter> root(json_loadb(reply.data(), reply.size(), 0, &error));
    if (!root) {
        report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__,
                   "json_loads failed, line %d, column %d, position %d, source %s, text %s", error.line,
                   error.column, error.position, error.source, error.text);
        return false;
    }
    json_t* code = json_object_get(root.get(), "code");
    if (code == nullptr) {
        report_log(REPORT_LOG_WARNING, __FILE__, function, __LINE__, "code is not exist");
        return false;
    }
    const bool codeOk = (json_is_integer(code) && json_integer_value(code) == 0) ||
                        (json_is_string(code) && std::string(json_string_value(code)) == "0");
    json_t* data = json_object_get(root.get(), "data");
    // A missing "data" gives a null pointer, which json_is_array rejects too; levelsText then
    // keeps its old value.
    if (!json_is_array(data)) return false;
    std::unique_ptr<char, FreeDeleter> text(json_dumps(data, JSON_COMPACT | JSON_PRESERVE_ORDER));
    // Set before the code counts: {"code":1,"data":[]} stores "[]" and still returns false.
    if (text) levelsText = text.get();
    return codeOk;
}

bool readLevel(json_t* element, FeedbackLevel& level, const char* function) {
    if (element == nullptr) return false;
    struct Member {
        const char* name;
        const char* invalid;
        std::string* out;
    } members[] = {{"levelId", "levelId is not valid", &level.levelId},
                   {"levelName", "levelName is not valid", &level.levelName},
                   {"tips", "tips is not valid", &level.tips}};
    // Stops at the first bad member, so earlier ones may already be overwritten; use level only
    // after true.
    for (const Member& member : members) {
        json_t* value = json_object_get(element, member.name);
        if (!json_is_string(value)) {
            report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__, "%s", member.invalid);
            return false;
        }
        member.out->assign(json_string_value(value), json_string_length(value));
    }
    return true;
}

}  // namespace feedback
