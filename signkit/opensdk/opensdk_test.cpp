// The SDK's binary interface, the callback sink and the loader. The loader
// cases run a small program (opensdk_probe_test_tool.cpp) copied into
// folders of their own, since the helper exists once per process and the
// program's own folder is one of the places searched.
#include "signkit/opensdk/sink.h"

#include "outside/zkopensdk/open_sdk.h"
#include "outside/zkopensdk/sdk_data.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace cg::client::user::opensdk {
namespace {

using namespace zkopensdk;

// The slot a virtual member function occupies: the Itanium C++ ABI encodes
// a pointer to a virtual member as 1 + its byte offset in the table.
template <class F>
size_t slotOf(F member) {
    // A member pointer has two words here, the function part and an adjustment to this; with
    // another layout the first word could not be read as below.
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "Itanium member pointer");
    uintptr_t words[2];
    // Copying the bytes avoids reading the member pointer through a pointer of an unrelated type.
    std::memcpy(words, &member, sizeof(words));
    // With 8-byte pointers, slot 3 lies at byte 24 and is stored as 25, and (25 - 1) / 8 gives 3
    // again.
    return (words[0] - 1) / sizeof(void*);
}

// Calls into the SDK go by table position, not by name. A method added, removed or moved in an
// interface shifts those after it, and a call would then land in a different function without any
// compile error.
TEST(OpenSdkInterfaceTest, EverySlotTheAccountCallsSitsWhereTheSdkPutsIt) {
    struct Slot {
        const char* name;
        size_t actual;
        size_t expected;
    };
    // IUnknown takes slots 0 to 2, which is why the first method of an interface derived directly
    // from it, such as IOpenSDK::Initialize, is expected at 3.
    const Slot slots[] = {
        {"IUnknown::QueryInterface", slotOf(&IUnknown::QueryInterface), 0},
        {"IUnknown::Release", slotOf(&IUnknown::Release), 2},
        {"IClassFactory::CreateInstance", slotOf(&IClassFactory::CreateInstance), 3},
        {"IConnectionPointContainer::FindConnectionPoint",
         slotOf(&IConnectionPointContainer::FindConnectionPoint), 4},
        {"IConnectionPoint::Advise", slotOf(&IConnectionPoint::Advise), 5},
        {"IConnectionPoint::Unadvise", slotOf(&IConnectionPoint::Unadvise), 6},
        {"IOpenSDK::Initialize", slotOf(&IOpenSDK::Initialize), 3},
        {"IOpenSDK::Uninitialize", slotOf(&IOpenSDK::Uninitialize), 4},
        {"IOpenSDK::Close", slotOf(&IOpenSDK::Close), 5},
        {"IOpenSDK::GenerateSerialNumber", slotOf(&IOpenSDK::GenerateSerialNumber), 6},
        {"IOpenSDK::LoginByQRCode", slotOf(&IOpenSDK::LoginByQRCode), 7},
        {"IOpenSDK::GetAutoLoginList", slotOf(&IOpenSDK::GetAutoLoginList), 8},
        {"IOpenSDK::LoginByAutoLoginUser", slotOf(&IOpenSDK::LoginByAutoLoginUser), 9},
        {"IOpenSDK::GetLocalLoginList", slotOf(&IOpenSDK::GetLocalLoginList), 12},
        {"IOpenSDK::LoginByLocalLoginUser", slotOf(&IOpenSDK::LoginByLocalLoginUser), 13},
        {"IOpenSDK::GetUserInfo", slotOf(&IOpenSDK::GetUserInfo), 15},
        {"IOpenSDK::Logout", slotOf(&IOpenSDK::Logout), 18},
        {"IOpenSDK::NewData", slotOf(&IOpenSDK::NewData), 19},
        {"IOpenSDKData::GetInt", slotOf(&IOpenSDKData::GetInt), 13},
        {"IOpenSDKData::GetString", slotOf(&IOpenSDKData::GetString), 14},
        {"IOpenSDKData::GetBuffer", slotOf(&IOpenSDKData::GetBuffer), 15},
        {"IOpenSDKData::SetBool", slotOf(&IOpenSDKData::SetBool), 29},
        {"IOpenSDKData::SetUInt", slotOf(&IOpenSDKData::SetUInt), 34},
        {"IOpenSDKData::SetInt", slotOf(&IOpenSDKData::SetInt), 35},
        {"IOpenSDKData::SetString", slotOf(&IOpenSDKData::SetString), 36},
        {"IOpenSDKData::GetArray", slotOf(&IOpenSDKData::GetArray), 48},
        {"IOpenSDKArray::GetCount", slotOf(&IOpenSDKArray::GetCount), 22},
        {"IOpenSDKArray::GetAt", slotOf(&IOpenSDKArray::GetAt), 62},
        {"IOpenSDKBuffer::GetContent", slotOf(&IOpenSDKBuffer::GetContent), 12},
        {"IOpenSDKBuffer::GetSize", slotOf(&IOpenSDKBuffer::GetSize), 13},
        {"IOpenSDKCallback::OnOpenSDKCallback", slotOf(&IOpenSDKCallback::OnOpenSDKCallback), 3},
    };
    for (const Slot& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

// ---- The sink

class CountingListener : public _IOpenSDKCallback {
public:
    void OnOpenSDKCallback(long type, IOpenSDKData*) override {
        ++calls;
        lastType = type;
        // Runs inside the notification, so a test can call back into the sink at that moment.
        if (onCall) onCall();
    }
    int calls = 0;
    long lastType = 0;
    std::function<void()> onCall;
};

// A connected sink, as the SDK holds it.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sink = CSink::create();
        ASSERT_NE(m_sink, nullptr);
        // Stands in for the reference the SDK would hold, and TearDown gives it back.
        m_sink->AddRef();  // the connection's reference
    }
    void TearDown() override { m_sink->Release(); }

    // The data pointer is null in these tests; CountingListener does not touch it.
    void notify(long type) { EXPECT_EQ(m_sink->OnOpenSDKCallback(type, nullptr), S_OK); }

    CSink* m_sink = nullptr;
};

// The second add of the same listener comes after another one, so a check against only the latest
// entry would not pass. One removal has to undo both adds: after the second notification the
// counts are 1 and 2.
TEST_F(SinkTest, AListenerAddedTwiceHearsOnceAndAfterRemovalNothing) {
    CountingListener twice, other;
    m_sink->addListener(&twice);
    m_sink->addListener(&other);
    m_sink->addListener(&twice);
    notify(3);
    EXPECT_EQ(twice.calls, 1);
    EXPECT_EQ(other.calls, 1);

    m_sink->removeListener(&twice);
    notify(4);
    EXPECT_EQ(twice.calls, 1);
    EXPECT_EQ(other.calls, 2);
    EXPECT_EQ(other.lastType, 4);
}

// The leaving listener is added first, so its removal happens while the other is still waiting for
// its turn; a sink walking its live list could skip that one. Two notifications then give counts
// of 1 and 2.
TEST_F(SinkTest, AListenerRemovingItselfDuringItsCallDoesNotDeadlockAndTheOthersStillHear) {
    CountingListener leaving, staying;
    leaving.onCall = [&] { m_sink->removeListener(&leaving); };
    m_sink->addListener(&leaving);
    m_sink->addListener(&staying);
    notify(2);  // would hang here if listeners ran under the sink's mutex
    notify(2);
    EXPECT_EQ(leaving.calls, 1);
    EXPECT_EQ(staying.calls, 2);
}

TEST_F(SinkTest, AnswersOnlyItsOwnInterfaces) {
    void* object = nullptr;
    EXPECT_EQ(m_sink->QueryInterface(IID_IOpenSDKCallback, &object), S_OK);
    ASSERT_NE(object, nullptr);
    // A successful query hands out a reference, which must be given back or the sink would outlive
    // TearDown.
    static_cast<IUnknown*>(object)->Release();
    // object still holds the pointer from the first query, so finding null afterwards proves that
    // a refusal clears it.
    EXPECT_EQ(m_sink->QueryInterface(IID_IOpenSDK, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

// ---- The loader

struct ProbeRun {
    std::string output;
    bool loadedDecoy = false;
    // Collects the lines that begin with prefix. For "LOG 2 x\nGetOpenSDK=1\n" and "LOG", the
    // first line ends at 7 and is kept, the next starts at 8 and is not, and start then reaches
    // 21, the size, which ends the loop.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            // A last line without a newline still counts, up to the end of the output.
            if (end == std::string::npos) end = output.size();
            const std::string line = output.substr(start, end - start);
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
            start = end + 1;
        }
        return out;
    }
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both folders come before the program's own in the search. A library installed there
        // would be opened first, and the expected log lines would not appear, so the tests are
        // skipped.
        for (const char* folder : {"/usr/lib/", "/usr/local/lib/"}) {
            struct stat info;
            if (::stat((std::string(folder) + "ZKOpenSDK.so").c_str(), &info) == 0)
                GTEST_SKIP() << "an SDK library is installed in " << folder;
        }
        m_tree.mkdir("program");
        m_tree.mkdir("decoy");
        // This has to be a real copy: /proc/self/exe resolves a symbolic link, and the search
        // would then look beside the link's target.
        copy(PROBE_PATH, m_tree.path("program/opensdk_probe"));
        copy(DECOY_PATH, m_tree.path("decoy/ZKOpenSDK.so"));
    }

    static void copy(const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }

    // Runs the program with the decoy on LD_LIBRARY_PATH and in the current
    // folder.
    ProbeRun run(const std::string& preload = std::string()) {
        // The decoy creates this file when it is loaded, so its presence afterwards is the
        // evidence. It lies in the test's own tree, where no earlier run of another test can have
        // left it.
        const std::string mark = m_tree.path("decoy-loaded");
        // The current folder and the variables are set in the child shell only, leaving the test
        // process as it was. 2>&1 also brings error output into the text shown when a check fails.
        const std::string command = "cd '" + m_tree.path("decoy") + "' && LD_LIBRARY_PATH='" +
                                    m_tree.path("decoy") + "' ZK_DECOY_MARK='" + mark + "' '" +
                                    m_tree.path("program/opensdk_probe") + "' " +
                                    (preload.empty() ? "" : "'" + preload + "'") + " 2>&1";
        ProbeRun result;
        FILE* pipe = ::popen(command.c_str(), "r");
        // The empty output returned here makes the callers' checks for a GetOpenSDK line fail, so
        // a program that never ran does not pass.
        if (pipe == nullptr) return result;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
        ::pclose(pipe);
        struct stat info;
        result.loadedDecoy = ::stat(mark.c_str(), &info) == 0;
        return result;
    }

    morva::platform::testing::TempTree m_tree;
};

// The program opens SDK_PATH by its full path first, and the helper must then find that library by
// its base name. Each failed attempt in a folder writes a log line, so having none shows that the
// folders were not tried.
TEST_F(LoaderTest, ALibraryAlreadyLoadedIsUsedWithoutSearchingAnyFolder) {
    const ProbeRun run = this->run(SDK_PATH);
    EXPECT_TRUE(run.lines("LOG").empty()) << run.output;
    EXPECT_TRUE(run.has("GetOpenSDK=1")) << run.output;
    EXPECT_TRUE(run.has("after release: null")) << run.output;
    EXPECT_FALSE(run.loadedDecoy);
}

// The program's folder is third in the order, so exactly two misses are logged before the copy
// opens, both at the information level, printed as 2.
TEST_F(LoaderTest, TheCopyBesideTheProgramIsLoadedAfterTwoSystemFoldersFail) {
    copy(SDK_PATH, m_tree.path("program/ZKOpenSDK.so"));
    const ProbeRun run = this->run();
    const std::vector<std::string> logged = run.lines("LOG");
    ASSERT_EQ(logged.size(), 2u) << run.output;
    // rfind with position 0 tests only whether the line starts with this text; the reason after it
    // comes from the dynamic loader and may differ between systems.
    EXPECT_EQ(logged[0].rfind("LOG 2 dlopen: /usr/lib/ZKOpenSDK.so failed", 0), 0u) << logged[0];
    EXPECT_EQ(logged[1].rfind("LOG 2 dlopen: /usr/local/lib/ZKOpenSDK.so failed", 0), 0u) << logged[1];
    EXPECT_TRUE(run.has("GetOpenSDK=1")) << run.output;
    EXPECT_FALSE(run.loadedDecoy);
}

// The decoy has the right file name and is in reach of both the current folder and
// LD_LIBRARY_PATH, so a bare name given to dlopen would find it.
TEST_F(LoaderTest, NowhereToBeFoundFailsWithEHandleAndNeverTakesTheDecoyOnTheSearchPath) {
    const ProbeRun run = this->run();
    const std::vector<std::string> logged = run.lines("LOG");
    // Stops the test before the indexing below if lines are missing. More than four are allowed,
    // as the later steps log their own failures.
    ASSERT_GE(logged.size(), 4u) << run.output;
    EXPECT_EQ(logged[0].rfind("LOG 2 dlopen: /usr/lib/ZKOpenSDK.so failed", 0), 0u) << logged[0];
    EXPECT_EQ(logged[1].rfind("LOG 2 dlopen: /usr/local/lib/ZKOpenSDK.so failed", 0), 0u) << logged[1];
    // The program's folder is the last one tried, so its miss is logged as an error, printed as 8.
    EXPECT_EQ(logged[2].rfind("LOG 8 dlopen: " + m_tree.path("program/ZKOpenSDK.so") + " failed", 0), 0u)
        << logged[2];
    // The helper logs the result it got from CreateObjectFromDllFile, which is E_HANDLE when no
    // library could be opened.
    EXPECT_TRUE(run.has("LOG 8 CreateObjectFromDllFile failed. hr = 0x80070006")) << run.output;
    EXPECT_TRUE(run.has("GetOpenSDK=0")) << run.output;
    EXPECT_FALSE(run.loadedDecoy) << "the library on LD_LIBRARY_PATH or in the current folder was loaded";
}

}  // namespace
}  // namespace cg::client::user::opensdk
