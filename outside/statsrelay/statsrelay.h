#pragma once

// Our stand-in for the outside system event reporter StatsRelay.
//
// The reporter keeps a header of key-value strings that every report
// carries, and takes events (CfVaultRpt_Report) and error reports
// (CfVaultErrRpt). This stand-in delivers nothing over a network: it keeps
// every call, in the order the calls were made, as one line of a local spool
// file, so tests and users can read what was reported and how the reporter
// was driven.
//
// Spool: one JSON object per line, appended and written through with one
// write per call. Every line has "seq" (1, 2, ... in this process), "call"
// (the function's name), the arguments by name and "result". Report lines
// also carry "header": the header as it stood at that call. Texts are stored
// as JSON strings (bytes that are not UTF-8 become U+FFFD), so a quote or a
// line break in a value never breaks a line.
//
// Spool file: $MORVA_STATSRELAY_SPOOL when set, else
// "$XDG_STATE_HOME/norvane/morva/statsrelay.spool" ($XDG_STATE_HOME defaults
// to "~/.local/state"). It is opened on the first call (missing folders are
// created, mode 0700; the file 0600, as reports carry user ids) and kept open.
// When it cannot be opened the call still takes effect and the line is lost.
//
// State: the reporter is not initialised at load; CfVaultRpt_Initialize
// starts it, CfVaultRpt_Finalize ends it and a later Initialize starts it
// again. The header and the settings (reporter, head version, interval,
// cache count) live for the process and are kept across Finalize. The
// settings are recorded only: the stand-in has no batching to apply them to.
//
// Results: 0 on success; -1 for a report while not initialised, a null event
// or format, or a null header key. A refused call is spooled all the same,
// with its result.
//
// Threads: any thread. One lock serialises the calls, so the spool order is
// the order in which the calls took effect.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define STATSRELAY_API __attribute__((visibility("default")))

namespace CfVaultRptNameSpace {

// Types of a field's value; the text form of each is given at valueText.
enum CfVaultRptFieldType : int32_t {
    kFieldInt8 = 0,
    kFieldUInt8 = 1,
    kFieldInt16 = 2,
    kFieldUInt16 = 3,
    kFieldInt32 = 4,
    kFieldUInt32 = 5,
    kFieldInt64 = 6,
    kFieldUInt64 = 7,
    kFieldText = 8,
    kFieldUnset = 9,
};

// One named value of an event. A field without a name is named "nokey" and
// stays unset; names are cut to 19 characters.
class STATSRELAY_API CfVaultRptField {
public:
    static constexpr size_t kNameSize = 20;  // 19 characters and the zero

    CfVaultRptField();
    ~CfVaultRptField();
    CfVaultRptField(const CfVaultRptField&) = delete;
    CfVaultRptField& operator=(const CfVaultRptField&) = delete;

    // Each replaces the field's name and value. A null name leaves "nokey"
    // and no value; a null text leaves the name and no value.
    void setInt32(const char* name, int32_t value);
    void setUInt32(const char* name, uint32_t value);
    void setUInt64(const char* name, uint64_t value);
    void setText(const char* name, const char* text);

    int32_t type() const { return m_type; }
    const char* name() const { return m_name; }
    // "%hhd", "%hhu", "%hd", "%hu", "%d", "%u", "%lld", "%llu" of the value
    // for the integer types, the text itself, "" when unset.
    std::string valueText() const;

private:
    void reset(const char* name);

    int32_t m_type = kFieldUnset;
    char m_name[kNameSize] = {};
    union {
        int64_t i;
        uint64_t u;
        char* text;  // owned copy, freed with the field
    } m_value{};
};

// An event for CfVaultRpt_Report. The adders append a field in order and
// share its ownership with the event.
class STATSRELAY_API CfVaultRptEvent {
public:
    // Ids -1 and the wall-clock seconds of now.
    CfVaultRptEvent();

    void addInt32(const char* name, int32_t value);
    void addUInt32(const char* name, uint32_t value);
    void addUInt64(const char* name, uint64_t value);
    void addText(const char* name, const char* text);

    int32_t eventId = -1;
    int32_t secondId = -1;
    int32_t thirdId = -1;
    std::vector<std::shared_ptr<CfVaultRptField>> fields;
    int64_t time = 0;  // seconds
    int64_t reserved = 0;
};

}  // namespace CfVaultRptNameSpace

extern "C" {

// Settings of the reporter (null reporter counts as "").
STATSRELAY_API int CfVaultRpt_SetReporter(const char* reporter);
STATSRELAY_API int CfVaultRpt_SetHeadVer(int version);
STATSRELAY_API int CfVaultRpt_SetInterval(int intervalMs);
STATSRELAY_API int CfVaultRpt_SetMaxCacheCnt(int count);

STATSRELAY_API int CfVaultRpt_Initialize();
STATSRELAY_API int CfVaultRpt_Finalize();

// Inserts or replaces a header pair (a null value counts as "").
STATSRELAY_API int CfVaultRpt_AddHeadKV_STRING(const char* key, const char* value);

// One event; the caller keeps ownership.
STATSRELAY_API int CfVaultRpt_Report(const CfVaultRptNameSpace::CfVaultRptEvent* event);

// One error report: time in seconds, the reporting module, its sub-module,
// code and sub-code, and a printf-formatted message (kept whole).
STATSRELAY_API int CfVaultErrRpt(int64_t timeS, int module, int subModule, int code, int subCode,
                                 const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // extern "C"

namespace statsrelay {

// The spool file as chosen at load (see above).
STATSRELAY_API std::string defaultSpoolPath();
// Closes the current spool file; later calls append to path ("" returns to
// the default).
STATSRELAY_API void setSpoolPath(const std::string& path);
STATSRELAY_API std::string spoolPath();

}  // namespace statsrelay
