/*
 * Matches the names of running programs against a fixed table and turns the hits into a short text
 * with a score. ProcessExecutableNames reads the names from a proc tree in pid order, and
 * ScanNetBarNames hands them one by one to isNetBar, which reports both a name hit and whether it
 * counts in full. A flag held for one scan links the calls: the first weak hit counts half, the
 * next one in full. The table is indexed by letter and an entry's place goes into the text, so the
 * order of rows is part of the output.
 */
#include "crashpost/upload/net_bar.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <utility>

namespace crashpost {
namespace {

// Each combination carries the in-use bit, because isNetBar passes over an entry without it.
constexpr unsigned kUse = kNetBarInUse;
constexpr unsigned kWeak = kNetBarInUse | kNetBarWeak;
constexpr unsigned kPub = kNetBarInUse | kNetBarPublisher;

// Lookups go by the list's position in the table and do not read `letter`, which only labels the
// row.
struct Letter {
    char letter;
    std::vector<NetBarEntry> entries;
};

// Built once, on the first call, and shared read-only afterwards. There must be exactly one list
// per letter from a to z, in that order, which is why "v" keeps its place with an empty list.
// Inserting or removing an entry shifts the numbers of those after it and so changes what
// ScanNetBarNames writes; a new entry at the end of its list leaves the others' numbers alone.
const std::vector<Letter>& table() {
    static const std::vector<Letter> lists = {
        {'a', {{kUse, "adsec.exe", ""}, {kUse, "annexpro.exe", ""}, {kWeak, "ap.exe", ""}}},
        {'b',
         {{kUse, "barclient.exe", ""},
          {kUse, "barclientsafecenter.exe", ""},
          {kUse, "barclienttask.exe", ""},
          {kUse, "barclientview.exe", ""},
          {kUse, "barmonitor.exe", ""},
          {kUse, "baronline.exe", ""},
          {kUse, "barsyncclient.exe", ""},
          {kUse, "barupdate.exe", ""},
          {kUse, "bcipfilter.exe", ""},
          {kUse, "bqlclient.exe", ""}}},
        {'c',
         {{kPub, "cfgcli.exe", "智多"},
          {kUse, "cguardbar.exe", ""},
          {kUse, "client_foundation.exe", ""},
          {kPub, "clientid.exe", "网新"},
          {kUse, "clientofwatcher.exe", ""},
          {kPub, "clientpatch.exe", "顺网"},
          {kUse, "clientprobe.exe", ""},
          {kUse, "clientwbgg.exe", ""},
          {kWeak, "clisvc.exe", ""},
          {kUse, "clsmn.exe", ""},
          {kWeak, "cltctrl.exe", ""},
          {kUse, "cnetbarclient.exe", ""},
          {kUse, "crossbar.exe", ""},
          {kUse, "cvnclient.exe", ""},
          {kUse, "cvncmonitor.exe", ""}}},
        {'d',
         {{kPub, "desk.exe", "网管之家"},
          {kUse, "desksafe.exe", ""},
          {kUse, "deskside.exe", ""},
          {kUse, "dismanager.exe", ""},
          {kUse, "drvanti.exe", ""},
          {kUse, "drvdefender.exe", ""}}},
        {'e',
         {{kUse, "ebclnt.exe", ""},
          {kUse, "emsbt2clisvr.exe", ""},
          {kUse, "emsclient.exe", ""},
          {kUse, "enclient.exe", ""},
          {kUse, "enclientass.exe", ""},
          {kWeak, "entry.exe", ""},
          {kUse, "evodkey.exe", ""},
          {kUse, "extensionclient.exe", ""},
          {kUse, "eyoorun.exe", ""},
          {kUse, "eyqr.exe", ""},
          {kUse, "eyuscore.exe", ""}}},
        {'f',
         {{kUse, "fgzngu.exe", ""},
          {kUse, "formdock.exe", ""},
          {kUse, "frm_userdisk.exe", ""},
          {kUse, "frontierlauncher.exe", ""},
          {kUse, "fysysclient.exe", ""}}},
        {'g',
         {{kWeak, "gamead.exe", ""},
          {kUse, "gamebt.exe", ""},
          {kPub, "gamemenu.exe", "Netzonesoft"},
          {kUse, "gfrunner.exe", ""},
          {kUse, "gfclient.exe", ""}}},
        {'h',
         {{kUse, "hardwareinfo.exe", ""},
          {kUse, "herollq.exe", ""},
          {kUse, "hintclient.exe", ""},
          {kUse, "hintcount.exe", ""},
          {kUse, "hintdiskless.exe", ""},
          {kUse, "hintfilter02.exe", ""},
          {kUse, "hintkl.exe", ""},
          {kUse, "hintwh.exe", ""},
          {kUse, "hxdrun.exe", ""},
          {kUse, "hxdsvc.exe", ""}}},
        {'i',
         {{kUse, "i8deskclisvr.exe", ""},
          {kUse, "i8gylive.exe", ""},
          {kUse, "i8gylivecli.exe", ""},
          {kUse, "i8safe.exe", ""},
          {kUse, "icafebrige.exe", ""},
          {kPub, "ids.exe", "HS"},
          {kUse, "interceptdog.exe", ""}}},
        {'j', {{kUse, "jknbms.exe", ""}, {kUse, "jtclient.exe", ""}, {kWeak, "jw.exe", ""}}},
        {'k',
         {{kWeak, "kclient.exe", ""},
          {kUse, "khcore.exe", ""},
          {kUse, "killghost.exe", ""},
          {kPub, "kmenuex.exe", "拾三意强者"}}},
        {'l', {{kUse, "lbsclient.exe", ""}, {kUse, "lockpage.exe", ""}}},
        // mvgameloader.exe is also listed under "s", where a lookup by first
        // letter never reaches it; here it is found.
        {'m',
         {{kWeak, "mainpro.exe", ""},
          {kPub, "menu.exe", "盛天"},
          {kUse, "menucore.exe", ""},
          {kPub, "monitor.exe", "网恒"},
          {kUse, "mzdclient.exe", ""},
          {kUse, "mzdrunclient.exe", ""},
          {kUse, "mvgameloader.exe", ""}}},
        {'n',
         {{kUse, "nbclient.exe", ""},
          {kUse, "net_barclient.exe", ""},
          {kUse, "netbar.exe", ""},
          {kUse, "netbarclient.exe", ""},
          {kUse, "netbarie.exe", ""},
          {kUse, "noticeproj.exe", ""},
          {kUse, "nsdominated.exe", ""},
          {kUse, "nsdominatsd.exe", ""},
          {kUse, "ntwksvr.exe", ""},
          {kUse, "nxpauxsvc.exe", ""},
          {kUse, "nxprun.exe", ""}}},
        {'o', {{kUse, "otguarder.exe", ""}, {kPub, "online.exe", "网吧"}}},
        {'p',
         {{kUse, "partyclient.exe", ""},
          {kUse, "peyoorun.exe", ""},
          {kUse, "pgclient.exe", ""},
          {kUse, "phonewebserver.exe", ""},
          {kUse, "playplay.exe", ""},
          {kUse, "processsafe.exe", ""},
          {kUse, "pubwin.exe", ""},
          {kUse, "pubwinclient.exe", ""},
          {kUse, "pubxun.exe", ""},
          {kUse, "pxdclient.exe", ""},
          {kUse, "pxdrunclient.exe", ""},
          {kUse, "pwclientupdate.exe", ""},
          {kUse, "pwinlogo.exe", ""},
          {kUse, "pwnetbar.exe", ""}}},
        {'q', {{kUse, "qi_client.exe", ""}, {kWeak, "qzclient.exe", ""}}},
        {'r',
         {{kUse, "reclock.exe", ""},
          {kUse, "recreation.exe", ""},
          {kUse, "richadsclient.exe", ""},
          {kUse, "rsclient.exe", ""},
          {kUse, "rtdxmcln.exe", ""},
          {kPub, "runme.exe", "恒信"},
          {kUse, "rvso.exe", ""},
          {kUse, "rwyncmc.exe", ""},
          {kUse, "rzxcheck.exe", ""},
          {kUse, "rzxclient.exe", ""},
          {kUse, "rzxinstall.exe", ""},
          {kUse, "rzxmon.exe", ""},
          {kUse, "rzxnanalyser.exe", ""},
          {kUse, "rzxterminal.exe", ""},
          {kUse, "rzxsvc.exe", ""}}},
        {'s',
         {{kUse, "safecenter.exe", ""},
          {kUse, "safeclient.exe", ""},
          {kUse, "sdtray.exe", ""},
          {kPub, "sdfox.exe", "英奇"},
          {kWeak, "ssp.exe", ""},
          {kUse, "mvgameloader.exe", ""}}},
        {'t',
         {{kUse, "terminalmanager.exe", ""}, {kWeak, "terminal.exe", ""}, {kPub, "tlclient.exe", "同联"}}},
        {'u', {{kPub, "udo.exe", "希之光"}}},
        {'v', {}},
        {'w', {{kUse, "waterframe.exe", ""},   {kUse, "wgivsre.exe", ""},      {kUse, "wh_client.exe", ""},
               {kUse, "whbc.exe", ""},         {kUse, "whrclient.dat", ""},    {kUse, "whrdaemon.exe", ""},
               {kUse, "wmbbill.exe", ""},      {kUse, "wmbicon.exe", ""},      {kUse, "wmbmenu.exe", ""},
               {kUse, "wmbmenu3.exe", ""},     {kUse, "wtcasapi32.exe", ""},   {kUse, "wxcltaid.exe", ""},
               {kUse, "wxcltaidex.exe", ""},   {kUse, "wxcltim.exe", ""},      {kUse, "wxcsafe.exe", ""},
               {kUse, "wxculturecli.exe", ""}, {kUse, "wxdtcltplug.wxe", ""},  {kUse, "wxglw2cltplg.wxe", ""},
               {kUse, "wxplus_07.wxe", ""},    {kUse, "wxprolife.wxe", ""},    {kUse, "wxrzx2cltplg.wxe", ""},
               {kUse, "wxsafe.exe", ""},       {kUse, "wxsecservice.exe", ""}, {kUse, "wxsyfcli.exe", ""},
               {kUse, "wxsyncli.exe", ""},     {kUse, "wxwb.exe", ""}}},
        {'x', {{kWeak, "xclient.exe", ""}, {kUse, "xdatapoint.exe", ""}}},
        {'y', {{kUse, "yqsclient.exe", ""}, {kUse, "yileyootempmon.exe", ""}}},
        {'z', {{kUse, "zujian.exe", ""}}},
    };
    return lists;
}

// A full match; `number` set on any name match.
bool isNetBar(const std::string& name, int& number, bool& weakSeen) {
    // There are three outcomes: no name match leaves `number` as the caller set it, a partial hit
    // sets it and returns false, and a full hit sets it and returns true.
    if (name.empty()) return false;
    const char first = static_cast<char>(tolower(static_cast<unsigned char>(name[0])));
    // Names that start with a digit, a sign or a byte outside ASCII have no list, and this check
    // also keeps the index below within the table.
    if (first < 'a' || first > 'z') return false;
    const std::vector<NetBarEntry>& entries = table()[static_cast<size_t>(first - 'a')].entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        const NetBarEntry& e = entries[i];
        // The whole name must match, extension included, but case does not matter: "PubWin.exe"
        // finds "pubwin.exe".
        if ((e.flags & kNetBarInUse) == 0 || strcasecmp(e.name, name.c_str()) != 0) continue;
        // Set before the returns below, because the caller tells a partial hit from no match by
        // this number alone.
        number = static_cast<int>(i);
        if ((e.flags & kNetBarPublisher) != 0) return false;  // no version information here
        // The first weak hit only sets the flag; a second one in the same scan, even of the same
        // program, falls through to the full match. Publisher entries have returned before this
        // point, so they do not set the flag.
        if ((e.flags & kNetBarWeak) != 0 && !weakSeen) {
            weakSeen = true;
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace

// Returns a copy of the list. Only lower-case letters are accepted, whereas isNetBar lowers a
// name's first letter itself.
std::vector<NetBarEntry> NetBarEntries(char letter) {
    if (letter < 'a' || letter > 'z') return {};
    return table()[static_cast<size_t>(letter - 'a')].entries;
}

std::string ScanNetBarNames(const std::vector<std::string>& names) {
    std::string text;
    unsigned score = 0;
    // Lives for one scan, so weak hits from an earlier scan do not count towards this one.
    bool weakSeen = false;
    for (const std::string& name : names) {
        // Entry numbers start at 0, so -1 marks a name that was not in the table.
        int number = -1;
        const bool full = isNetBar(name, number, weakSeen);
        if (number < 0) continue;
        // A number of 0 or more means that the name matched an entry, so it has a first character.
        // Its case is kept: "BarMonitor.exe" alone gives "B4;20".
        text += name[0];
        text += std::to_string(number);
        // A full match settles the scan and the remaining names are not looked at. Partial hits
        // before it stay in the text and in the score, and a program that runs twice counts twice.
        // For desk.exe, ids.exe and pubwin.exe the steps are 10, 20 and 40, which gives
        // "d0i5p6;40".
        if (full) {
            score += 20;
            break;
        }
        score += 10;
    }
    // Without any hit the result is empty, with no ";0" at the end.
    if (score != 0) text += ";" + std::to_string(score);
    return text;
}

std::vector<std::string> ProcessExecutableNames(const std::string& procRoot) {
    std::vector<std::pair<unsigned long, std::string>> found;
    DIR* dir = opendir(procRoot.c_str());
    // A folder that cannot be opened gives no names, so a scan of the result is empty, just as
    // when nothing matched.
    if (dir == nullptr) return {};
    // Bounded: a process list longer than this is cut.
    constexpr size_t kMaxProcesses = 65536;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = strtoul(entry->d_name, &end, 10);
        // Only names that are a number to their last character are processes; "self" or "meminfo"
        // is passed over. Once the bound is reached, the remaining entries are read but not kept.
        if (end == entry->d_name || *end != '\0' || found.size() >= kMaxProcesses) continue;
        char target[PATH_MAX];
        const std::string link = procRoot + "/" + entry->d_name + "/exe";
        // readlink writes no terminator, so the length it returns builds the string below. It
        // fails for kernel threads, which have no executable, and for processes that this user may
        // not inspect.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        std::string path(target, static_cast<size_t>(n));
        // A replaced executable reads "<path> (deleted)".
        const std::string deleted = " (deleted)";
        // The ending must go before the name is taken from the path, because isNetBar compares
        // whole names and "pubwin.exe (deleted)" would not match.
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        // Without a slash in the path, npos + 1 wraps to 0 and the whole text is the name.
        found.emplace_back(pid, path.substr(path.rfind('/') + 1));
    }
    closedir(dir);
    // Pairs sort by pid as a number, so 9 comes before 10. The order matters to ScanNetBarNames,
    // which writes hits in sequence and stops at the first full match.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

}  // namespace crashpost
