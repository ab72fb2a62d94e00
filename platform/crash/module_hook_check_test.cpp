/*
 * Checks the maps line parser and the comparison of loaded code with its files by running them on
 * the test process itself. A walk visits the process's code segments, opens the file of each,
 * compares the two and gathers the differing runs in one record, which also carries the budget
 * from segment to segment. The tests load a small shared object, flip bytes of its code in memory
 * or replace its file on disk, and look at what a walk then reports. Patched bytes are put back
 * before a test ends, because a walk covers the whole process and not just the module under test.
 */
#include "platform/crash/module_hook_check.h"

#include "platform/crash/code_patch_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace morva::platform::crash {
namespace {

struct DifferingRun {
    uint64_t address;
    uint64_t bytes;
    bool operator==(const DifferingRun& other) const {
        return address == other.address && bytes == other.bytes;
    }
};

// Lets gtest print a run when an expectation fails; the address is in hexadecimal like the maps
// file, and the switch back to decimal is for the length.
std::ostream& operator<<(std::ostream& out, const DifferingRun& run) {
    return out << "{0x" << std::hex << run.address << ", " << std::dec << run.bytes << "}";
}

using testing::codeByte;

// ASSERT_TRUE leaves only this helper: a failed patch marks the test as failed, but the caller
// carries on.
void patchCode(uint64_t address, unsigned char value) { ASSERT_TRUE(testing::patchCode(address, value)); }

// A loaded copy of the test module, its entry's address and the range of
// its mappings.
struct LoadedModule {
    void* handle = nullptr;
    uint64_t entry = 0;
    // The range starts out inverted, so the first matching mapping sets both ends, and a module
    // without any mapping fails the `low < high` test in ok().
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;

    // A failed load leaves the defaults in place, so callers check ok() before they use the
    // addresses. The range is read once, while the maps lines still end with the plain path.
    explicit LoadedModule(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        entry = reinterpret_cast<uintptr_t>(dlsym(handle, testing::kHookTargetEntry));
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            // Matches on the end of the line, where maps puts the path. Permissions are not looked
            // at, so the range spans the data mappings as well as the code.
            if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
                continue;
            unsigned long long start = 0, end = 0;
            if (sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
            // The template argument is spelled out because sscanf needs `unsigned long long`,
            // which need not be the same type as uint64_t.
            low = std::min<uint64_t>(low, start);
            high = std::max<uint64_t>(high, end);
        }
    }
    ~LoadedModule() {
        if (handle != nullptr) dlclose(handle);
    }
    bool ok() const { return handle != nullptr && entry != 0 && low < high; }
    bool holds(uint64_t address) const { return address >= low && address < high; }
};

struct Walk {
    int pageMap = -1;
    HookCheckBudget budget{kHookCheckMaxBytes, kHookCheckMaxRuns};
    std::vector<DifferingRun> runs;  // every run found, in the order handed on
    // One entry for each segment whose file could be opened, so a path can appear more than once.
    // Strings are kept because a segment's own path is valid during the visit only.
    std::vector<std::string> compared;
    bool finished = false;  // the walk reached the end of the maps
};

// Never asks to stop, so only a spent budget can end a walk early.
bool collectRun(uint64_t address, uint64_t bytes, void* context) {
    static_cast<Walk*>(context)->runs.push_back({address, bytes});
    return true;
}

bool checkEach(const CodeSegment& segment, void* context) {
    auto* walk = static_cast<Walk*>(context);
    const int fd = openSegmentFile(segment);
    // A file that is gone or no longer the mapped one skips this segment only; the walk goes on to
    // the next.
    if (fd < 0) return true;
    walk->compared.push_back(segment.path);
    const bool goOn = checkModuleHooks(segment, fd, walk->pageMap, &walk->budget, &collectRun, walk);
    close(fd);
    return goOn;
}

// The whole process, comparing the pages that may differ (the pagemap's
// private copies), or all of them.
enum class Pages { kPrivate, kAll };

// For kAll the descriptor stays -1, which makes checkModuleHooks treat every page as one that may
// differ.
Walk walkAll(Pages pages = Pages::kPrivate) {
    Walk walk;
    if (pages == Pages::kPrivate) {
        walk.pageMap = openPageMap();
        // Without this check a missing pagemap would go unnoticed: the walk would compare every
        // page and still find the same runs.
        EXPECT_GE(walk.pageMap, 0);
    }
    EXPECT_TRUE(forEachCodeSegment(&checkEach, &walk));
    if (walk.pageMap >= 0) close(walk.pageMap);
    // forEachCodeSegment returns true whether or not a visitor stopped it, so the end of the walk
    // is told from what is left of the budget.
    walk.finished = walk.budget.bytesLeft > 0 && walk.budget.runsLeft > 0;
    return walk;
}

std::vector<DifferingRun> runsIn(const Walk& walk, const LoadedModule& module) {
    std::vector<DifferingRun> inside;
    for (const DifferingRun& r : walk.runs)
        if (module.holds(r.address)) inside.push_back(r);
    return inside;
}

TEST(ModuleHookCheck, OnlyReadableExecutableFileMappingsAreCodeSegments) {
    struct Case {
        const char* line;
        bool code;
        uint64_t start = 0, end = 0, offset = 0, inode = 0;
        const char* path = nullptr;
    };
    // The second path holds spaces and must come back whole. The refused lines fail in turn on
    // permissions, on a missing absolute path, on a line cut off before the inode, on an end below
    // the start, and on an address that needs more than 64 bits.
    const Case cases[] = {
        {"7fb2f2b49000-7fb2f2c9f000 r-xp 00026000 fe:00 332835                     "
         "/usr/lib/x86_64-linux-gnu/libc.so.6",
         true, 0x7fb2f2b49000, 0x7fb2f2c9f000, 0x26000, 332835, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
        {"00400000-00452000 r-xp 00000000 08:02 173521 /opt/my app/lib two.so", true, 0x400000, 0x452000, 0,
         173521, "/opt/my app/lib two.so"},
        {"7f0000000000-7f0000001000 r--p 00000000 fe:00 1 /usr/lib/libx.so", false},
        {"7f0000000000-7f0000001000 rwxp 00000000 fe:00 1 /usr/lib/libx.so", false},
        {"7f0000000000-7f0000001000 --xp 00000000 fe:00 1 /usr/lib/libx.so", false},
        {"7ffd5a9f4000-7ffd5a9f6000 r-xp 00000000 00:00 0                          [vdso]", false},
        {"7f0000000000-7f0000001000 r-xp 00000000 00:00 0 ", false},
        {"7f0000000000-7f0000001000 r-xp 00000000 fe:00", false},
        {"7f0000001000-7f0000000000 r-xp 00000000 fe:00 1 /usr/lib/libx.so", false},
        {"17f0000000000000000-7f0000001000 r-xp 00000000 fe:00 1 /usr/lib/libx.so", false},
        {"", false},
    };
    for (const Case& c : cases) {
        CodeSegment segment{};
        ASSERT_EQ(parseCodeSegment(c.line, &segment), c.code) << c.line;
        if (!c.code) continue;
        EXPECT_EQ(segment.start, c.start);
        EXPECT_EQ(segment.end, c.end);
        EXPECT_EQ(segment.fileOffset, c.offset);
        EXPECT_EQ(segment.inode, c.inode);
        EXPECT_STREQ(segment.path, c.path);
    }
}

TEST(ModuleHookCheck, FindsEachPatchedRunOfALoadedModuleAndNothingElse) {
    LoadedModule module(CRASH_HOOK_TARGET);
    ASSERT_TRUE(module.ok()) << dlerror();

    // Every byte of every module compared: an unpatched process has no
    // code that differs from its files.
    Walk clean = walkAll(Pages::kAll);
    // An empty list of runs proves something only if the budget did not cut the walk short and the
    // test module was among those compared.
    EXPECT_TRUE(clean.finished);
    EXPECT_NE(std::find(clean.compared.begin(), clean.compared.end(), CRASH_HOOK_TARGET),
              clean.compared.end());
    // gtest evaluates the streamed message only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(clean.runs.empty()) << "code differs from its file in an unpatched process, first at "
                                    << clean.runs.front();

    const uint64_t at = module.entry;
    // Offsets 0 and 1 touch and must merge into one run of 2 bytes; bytes 2 to 7 still agree, so
    // offset 8 must come out as a run of its own. XOR with 0xFF changes any byte, whatever its
    // value.
    const unsigned char original[3] = {codeByte(at), codeByte(at + 1), codeByte(at + 8)};
    patchCode(at, static_cast<unsigned char>(original[0] ^ 0xFF));
    patchCode(at + 1, static_cast<unsigned char>(original[1] ^ 0xFF));
    patchCode(at + 8, static_cast<unsigned char>(original[2] ^ 0xFF));
    // The private copies alone find what comparing everything finds.
    const std::vector<DifferingRun> expected = {{at, 2}, {at + 8, 1}};
    const Walk everything = walkAll(Pages::kAll);
    EXPECT_EQ(everything.runs, expected);
    const Walk privateCopies = walkAll(Pages::kPrivate);
    EXPECT_EQ(privateCopies.runs, expected);
    // The patched page, or the two the patches straddle.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The budget is shared by the whole walk, so private code pages of other modules count against
    // this limit too.
    EXPECT_LE(kHookCheckMaxBytes - privateCopies.budget.bytesLeft, 2 * page);

    // Restored bytes are the file's again, though the page stays a copy.
    patchCode(at, original[0]);
    patchCode(at + 1, original[1]);
    patchCode(at + 8, original[2]);
    EXPECT_TRUE(walkAll().runs.empty());
}

TEST(ModuleHookCheck, BudgetEndsTheCheckWhereItRunsOut) {
    LoadedModule module(CRASH_HOOK_TARGET);
    ASSERT_TRUE(module.ok()) << dlerror();
    const uint64_t at = module.entry;
    const unsigned char original[2] = {codeByte(at), codeByte(at + 8)};
    patchCode(at, static_cast<unsigned char>(original[0] ^ 0xFF));
    patchCode(at + 8, static_cast<unsigned char>(original[1] ^ 0xFF));

    // The module's code segment alone, to spend the byte budget on it.
    struct Found {
        uint64_t entry;
        CodeSegment segment;
        std::string path;
    } found{at, {}, {}};
    // Returning true moves on to the next segment, false ends the visit at the one that holds the
    // entry.
    forEachCodeSegment(
        [](const CodeSegment& s, void* context) {
            auto* f = static_cast<Found*>(context);
            if (f->entry < s.start || f->entry >= s.end) return true;
            f->segment = s;
            f->path = s.path;
            return false;
        },
        &found);
    ASSERT_FALSE(found.path.empty());
    // The visited path pointed into the maps buffer, which later reads overwrite; from here the
    // segment uses the copy, which must outlive it.
    found.segment.path = found.path.c_str();
    // Bytes compared in front of the first patch: those of its page, the
    // first private copy.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and an entry 0x130 into its page this is 304: a budget of 304 bytes
    // stops just short of the patch, and 305 takes in its first byte, so the open run is closed
    // there with length 1.
    const uint64_t before = at % page;

    struct Case {
        const char* what;
        HookCheckBudget budget;
        std::vector<DifferingRun> runs;
        bool goOn;
    };
    // With one run allowed, the first is still handed on; the count then reaches zero and the
    // check stops before the second.
    const Case cases[] = {
        {"enough for both", {kHookCheckMaxBytes, kHookCheckMaxRuns}, {{at, 1}, {at + 8, 1}}, true},
        {"one run", {kHookCheckMaxBytes, 1}, {{at, 1}}, false},
        {"bytes up to the first patch", {before + 1, kHookCheckMaxRuns}, {{at, 1}}, false},
        {"bytes short of the first patch", {before, kHookCheckMaxRuns}, {}, false},
    };
    for (const Case& c : cases) {
        Walk walk;
        walk.budget = c.budget;
        const int fd = openSegmentFile(found.segment);
        const int pageMap = openPageMap();
        ASSERT_GE(fd, 0);
        ASSERT_GE(pageMap, 0);
        EXPECT_EQ(checkModuleHooks(found.segment, fd, pageMap, &walk.budget, &collectRun, &walk), c.goOn)
            << c.what;
        close(pageMap);
        close(fd);
        EXPECT_EQ(walk.runs, c.runs) << c.what;
    }
    patchCode(at, original[0]);
    patchCode(at + 8, original[1]);
}

TEST(ModuleHookCheck, AModuleReplacedOnDiskSinceItWasLoadedIsNotCompared) {
    std::ifstream in(CRASH_HOOK_TARGET, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // An update renames a new file over the old one: every byte differs.
    std::string other(bytes.size(), '\0');
    // XOR with a nonzero value changes every byte while the size stays the same, so any comparison
    // with this file would report runs.
    for (size_t i = 0; i < bytes.size(); ++i) other[i] = static_cast<char>(bytes[i] ^ 0x5A);
    struct Case {
        const char* what;
        // A file that has the name the maps give the unlinked one (the kernel
        // appends " (deleted)"): the path the maps show opens another file.
        bool nameTaken;
    };
    const Case cases[] = {{"the loaded file unlinked", false},
                          {"another file under the name the maps show", true}};
    for (const Case& c : cases) {
        morva::platform::testing::TempTree tree;
        const std::string path = tree.path("libhook_copy.so");
        tree.write("libhook_copy.so", bytes);
        LoadedModule module(path);
        ASSERT_TRUE(module.ok()) << dlerror();
        const Walk before = walkAll(Pages::kAll);
        EXPECT_NE(std::find(before.compared.begin(), before.compared.end(), path), before.compared.end());

        tree.write("libhook_copy.so.new", other);
        // The rename gives the path a new inode while the mapping keeps the old file alive.
        // Writing into the old file instead would change the mapped pages themselves.
        ASSERT_EQ(rename(tree.path("libhook_copy.so.new").c_str(), path.c_str()), 0);
        if (c.nameTaken) tree.write("libhook_copy.so (deleted)", other);
        // All pages are compared here: an unpatched module's code has no private copies, so a
        // pagemap walk could skip it and pass without testing the inode check.
        const Walk walk = walkAll(Pages::kAll);
        EXPECT_TRUE(runsIn(walk, module).empty()) << c.what << ": first at " << runsIn(walk, module).front();
        // Searches for the path anywhere in the name, so the form with " (deleted)" appended is
        // caught as well.
        for (const std::string& compared : walk.compared)
            EXPECT_EQ(compared.find(path), std::string::npos) << c.what << ": " << compared << " compared";
    }
}

}  // namespace
}  // namespace morva::platform::crash
