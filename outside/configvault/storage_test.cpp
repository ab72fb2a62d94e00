/*
 * Checks the settings storage through its public calls: a test writes text to a temporary file,
 * hands the path to StorageFactory::load and reads the result through instance(). The storage is
 * one object for the whole process and keeps what was loaded last, so each test calls load before
 * it reads. Two tests walk the kKeys table and read every key the way a client would, once without
 * usable settings and once against kFullFile. The third covers texts that do not convert.
 */
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using cg::sys::config::IStorage;
using cg::sys::config::StorageFactory;
namespace keys = cg::sys::config::keys;

// Owns one temporary settings file, written by the constructor and removed by the destructor.
// path() points into m_path, so it is valid only while the object lives.
class SettingsFile {
public:
    explicit SettingsFile(const std::string& content) {
        // mkstemp replaces the six X in place with a unique ending, so the name has to be a
        // writable array and is copied to m_path only afterwards.
        char name[] = "/tmp/configvault_testXXXXXX";
        int fd = mkstemp(name);
        m_path = name;
        ::close(fd);
        std::ofstream(m_path, std::ios::binary) << content;
    }
    ~SettingsFile() { std::remove(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

// Every key the client core reads, with the value a reader gets when the
// storage lacks it and the value written in the full file below.
struct KeyCase {
    const char* key;
    enum Kind { kBool, kInt, kInt64 } kind;
    // Booleans are held as 0 or 1 here, so one column type serves all three kinds.
    int64_t fallback;
    int64_t inFile;
};

// The last column has to agree with kFullFile: a key added here without a line there makes
// ReadersGetTheFileValues fail.
const KeyCase kKeys[] = {
    {keys::kGameConnectCgsDirectly, KeyCase::kBool, keys::kGameConnectCgsDirectlyDefault, 1},
    {keys::kGameRateControlOff, KeyCase::kBool, keys::kGameRateControlOffDefault, 1},
    {keys::kGameEncryptOff, KeyCase::kBool, keys::kGameEncryptOffDefault, 1},
    {keys::kGameAutoTuningTestDecodeTime, KeyCase::kInt, keys::kGameAutoTuningTestDecodeTimeDefault, 12},
    {keys::kGameNetTestDownload, KeyCase::kInt64, keys::kGameNetTestDefault, 50000000000},
    {keys::kGameNetTestUpload, KeyCase::kInt64, keys::kGameNetTestDefault, 2000000},
    {keys::kGameNetTestLatency, KeyCase::kInt64, keys::kGameNetTestDefault, 35},
    {keys::kGameBandwidthRatio, KeyCase::kInt, keys::kGameBandwidthRatioDefault, 7},
    {keys::kQosAnalyzeCycle, KeyCase::kInt, keys::kQosAnalyzeCycleDefault, 500},
    {keys::kQosRptCycle, KeyCase::kInt, keys::kQosRptCycleDefault, 10000},
    {keys::kDebugEnable, KeyCase::kBool, keys::kDebugEnableDefault, 0},
    {keys::kDebugAuto, KeyCase::kBool, keys::kDebugAutoDefault, 1},
    {keys::kDebugStopDecode, KeyCase::kInt, keys::kDebugStopDecodeDefault, 1},
    {keys::kGameVsync, KeyCase::kBool, keys::kGameVsyncDefault, 1},
    {keys::kLogDebugView, KeyCase::kBool, keys::kLogDebugViewDefault, 1},
};

// There is no height line, which the end of ReadersGetTheFileValues relies on. net_test_download
// does not fit 32 bits and so has to be read with getInt64.
const char kFullFile[] =
    "[game]\n"
    "connect_cgs_directly = true\n"
    "ratecontrol_off=on\n"
    "encrypt_off = YES\n"
    "auto_tuning_test_decode_time = 12\n"
    "net_test_download = 50000000000\n"
    "net_test_upload = 2000000\n"
    "net_test_latency = 35\n"
    "bandwidth_ratio = 7\n"
    "vsync = 1\n"
    "width = 1920\n"
    "[QoS]\n"
    "AnalyzeCycle = 500\n"
    "RptCycle = 10000\n"
    "[debug]\n"
    "enable = false\n"
    "auto = true\n"
    "stop_decode = 1\n"
    "[log]\n"
    "debugview = true\n";

// Reads a key as its reader does: preset the default, call the getter.
int64_t readAsReader(IStorage* storage, const KeyCase& c) {
    // The getters' results are ignored: on false the preset value is still in place, and that is
    // the answer.
    switch (c.kind) {
        case KeyCase::kBool: {
            bool value = c.fallback != 0;
            storage->getBool(c.key, &value);
            return value ? 1 : 0;
        }
        case KeyCase::kInt: {
            int value = static_cast<int>(c.fallback);
            storage->getInt(c.key, &value);
            return value;
        }
        case KeyCase::kInt64: {
            int64_t value = c.fallback;
            storage->getInt64(c.key, &value);
            return value;
        }
    }
    // Reached only if kind holds none of the three enumerators.
    return -1;
}

TEST(ConfigVaultStorage, ReadersGetTheDefaultsWhenTheFileIsMissingOrMalformed) {
    // Binary bytes, a header without its bracket, keys without a section.
    SettingsFile garbage(
        std::string("\0\xff\xfe", 3) +
        "[game\nconnect_cgs_directly\n=true\n[]\nvsync=1\ndebugview = true\n[log\nencrypt_off = 1\n");
    // Neither file may leave a key of the table behind. In the second one "=true" has no name, and
    // "vsync=1" follows "[]", so it lacks the section name that the game key needs.
    const char* const files[] = {"/nonexistent/configvault.ini", garbage.path()};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        StorageFactory::load(file);
        IStorage* storage = StorageFactory::instance();
        for (const KeyCase& c : kKeys) {
            SCOPED_TRACE(c.key);
            EXPECT_FALSE(storage->hasKey(c.key));
            EXPECT_EQ(readAsReader(storage, c), c.fallback);
        }
    }
}

TEST(ConfigVaultStorage, ReadersGetTheFileValues) {
    SettingsFile file(kFullFile);
    ASSERT_TRUE(StorageFactory::load(file.path()));
    IStorage* storage = StorageFactory::instance();
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(storage->hasKey(c.key));
        EXPECT_EQ(readAsReader(storage, c), c.inFile);
    }
    int width = 0;
    EXPECT_TRUE(storage->getInt(keys::kGameWidth, &width));
    EXPECT_EQ(width, 1920);
    int height = -5;
    EXPECT_FALSE(storage->getInt(keys::kGameHeight, &height));
    EXPECT_EQ(height, -5);
}

TEST(ConfigVaultStorage, ValuesThatDoNotConvertLeaveTheOutValue) {
    SettingsFile file(
        "[t]\n"
        "word = maybe\n"
        "big = 3000000000\n"
        "neg = -42\n"
        "trail = 12abc\n"
        "empty =\n"
        "spaced =   a value with = sign  \n"
        "\n"
        "; comment = 1\n"
        "# other = 1\n");
    ASSERT_TRUE(StorageFactory::load(file.path()));
    IStorage* storage = StorageFactory::instance();

    bool flag = true;
    EXPECT_FALSE(storage->getBool("t:word", &flag));
    EXPECT_TRUE(flag);

    int small = 9;
    EXPECT_FALSE(storage->getInt("t:big", &small));  // does not fit an int
    EXPECT_EQ(small, 9);
    // 3000000000 is above the int limit of 2147483647 but well inside int64_t, so the same text
    // converts here.
    int64_t wide = 0;
    EXPECT_TRUE(storage->getInt64("t:big", &wide));
    EXPECT_EQ(wide, 3000000000LL);
    // Overwrites the 9, so the two failing reads that follow are checked against -42.
    EXPECT_TRUE(storage->getInt("t:neg", &small));
    EXPECT_EQ(small, -42);
    EXPECT_FALSE(storage->getInt("t:trail", &small));
    EXPECT_FALSE(storage->getInt("t:empty", &small));
    EXPECT_EQ(small, -42);

    std::string text = "unchanged";
    // Only the first '=' parts the name from the value; the second one stays in the text, and the
    // outer blanks go.
    EXPECT_TRUE(storage->getString("t:spaced", &text));
    EXPECT_EQ(text, "a value with = sign");
    // An empty value still counts as present: getString writes "" over the old text, while getInt
    // above refuses it.
    EXPECT_TRUE(storage->getString("t:empty", &text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(storage->hasKey("comment"));
    EXPECT_FALSE(storage->hasKey(":comment"));
    EXPECT_FALSE(storage->hasKey(nullptr));
    // The key exists, so only the null out value can be the cause of the false.
    EXPECT_FALSE(storage->getString("t:spaced", nullptr));
}

}  // namespace
