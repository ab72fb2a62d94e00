// The launcher's start, from spawning MORVA (the run layout: the program,
// its main-window and update plug-ins, the packed front end) to its log line
// "main window load complete", the page served from the archive through the
// virtual origin with the bridge script in place. Beside it, in the same
// run and under the same display and engine switches, the reference: a
// fresh process with a bare QWebEngineView loading a static local page
// (this program itself, in its child mode), to the page's loadFinished.
//
// Each start gets its own home, configuration and runtime folders (so every
// launcher starts as a first run, alone on its single-instance lock); the
// two programs take turns. Prints the median, fastest and slowest of
// kStarts starts in ms and the median's ratio to the reference's. A start
// that does not reach its page prints FAILED with the reason and no figure.
//
// Runs on $DISPLAY, or on a private Xvfb when there is none. Takes about a
// minute.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/start_rows.h"
#include "platform/display/xvfb_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = bench_support::StartClock;
using bench_support::msSince;

constexpr int kStarts = 5;
constexpr int kStartLimitMs = 90000;
constexpr int kPollMs = 2;
constexpr const char* kReferenceMode = "--reference-child";
constexpr const char* kReferenceLoaded = "reference page loaded";
constexpr const char* kLoadComplete = "main window load complete";
constexpr const char* kLoadError = "main window load error";

// The reference child: a bare view, the page, its loadFinished on stdout.
int referenceChild(int argc, char** argv) {
    if (argc < 3) return 2;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    int qargc = 1;
    QApplication app(qargc, argv);
    QWebEngineView view;
    view.resize(1010, 663);
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        std::printf("%s ok=%d\n", kReferenceLoaded, ok ? 1 : 0);
        std::fflush(stdout);
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    });
    view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])));
    view.show();
    return QApplication::exec();
}

std::string makeFolder(const std::string& parent, const char* name) {
    const std::string path = parent + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
}

// One started program: its own process group (the engine's helpers go with
// it), ended by kill of that group.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdoutFd) {
        std::vector<char*> argv;
        std::vector<std::string> a = args;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        std::vector<char*> envp;
        for (std::string& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdoutFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Child() { end(); }

    bool started() const { return m_pid > 0; }
    // True once the process has ended (it is then reaped).
    bool ended() {
        if (m_pid <= 0) return true;
        if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return false;
        m_pid = -1;
        return true;
    }
    void end() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        for (int i = 0; i < 500 && !ended(); ++i) ::usleep(10000);
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

using bench_support::Start;

std::string readLogs(const std::string& folder) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

std::vector<std::string> environmentFor(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=",
                                 "XDG_DATA_HOME=", "TMPDIR="})
            replaced = replaced || entry.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + makeFolder(home, "config"));
    env.push_back("XDG_RUNTIME_DIR=" + makeFolder(home, "runtime"));
    env.push_back("XDG_CACHE_HOME=" + makeFolder(home, "cache"));
    env.push_back("XDG_DATA_HOME=" + makeFolder(home, "data"));
    env.push_back("TMPDIR=" + makeFolder(home, "tmp"));
    return env;
}

Start startLauncher(const std::string& program, const std::string& home) {
    Start result;
    const std::vector<std::string> env = environmentFor(home);
    const std::string logs = home + "/config/Norvane/MORVA/logs";
    const auto t0 = Clock::now();
    Child child({program}, env, -1);
    if (!child.started()) {
        result.why = "MORVA did not start";
        return result;
    }
    while (msSince(t0) < kStartLimitMs) {
        const std::string log = readLogs(logs);
        if (log.find(kLoadComplete) != std::string::npos) {
            result.ms = msSince(t0);
            result.ok = true;
            return result;
        }
        if (log.find(kLoadError) != std::string::npos) {
            result.why = "the page did not load (" + std::string(kLoadError) + ")";
            return result;
        }
        if (child.ended()) {
            result.why = "MORVA ended before its page loaded";
            return result;
        }
        ::usleep(kPollMs * 1000);
    }
    result.why = "no page within " + std::to_string(kStartLimitMs / 1000) + " s";
    return result;
}

Start startReference(const std::string& self, const std::string& page, const std::string& home) {
    Start result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.why = "no pipe";
        return result;
    }
    const auto t0 = Clock::now();
    Child child({self, kReferenceMode, page}, environmentFor(home), pipeFds[1]);
    ::close(pipeFds[1]);
    const std::string out =
        child.started() ? bench_support::readFirstLine(pipeFds[0], t0, kStartLimitMs) : std::string();
    const double ms = msSince(t0);
    ::close(pipeFds[0]);
    if (out.find(std::string(kReferenceLoaded) + " ok=1") != std::string::npos) {
        result.ok = true;
        result.ms = ms;
    } else {
        result.why = out.empty() ? "the reference view reported nothing" : "the reference page failed";
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kReferenceMode) == 0) return referenceChild(argc, argv);

    const std::string folder = MORVA_RUN_FOLDER;
    const std::string program = folder + "/MORVA";
    for (const std::string& needed : {program, folder + "/libMVMainUI.so", folder + "/libMVUpdateUI.so",
                                      folder + "/resources/morvafe.zip"})
        if (!fs::exists(needed)) {
            std::printf("launcher start to page loaded: FAILED: %s is missing\n", needed.c_str());
            return 1;
        }
    std::unique_ptr<morva::platform::testing::XvfbServer> xvfb;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        xvfb = std::make_unique<morva::platform::testing::XvfbServer>("1280x1024x24");
        if (!xvfb->running()) {
            std::printf("launcher start to page loaded: FAILED: Xvfb did not start\n");
            return 1;
        }
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The engine's sandbox needs a user namespace that root in a container
    // lacks; both programs run with the same switches.
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

    char pattern[] = "/tmp/launcher-start-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::printf("launcher start to page loaded: FAILED: no temporary folder\n");
        return 1;
    }
    const std::string root = pattern;
    const std::string page = root + "/page.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"><title>r</title>"
                           "<style>body{background:#181818;color:#fff}</style></head>"
                           "<body><h1>MORVA</h1><p>reference page</p></body></html>";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::printf("launcher start to page loaded: FAILED: cannot find this program\n");
        return 1;
    }
    const std::string selfPath(self, static_cast<size_t>(n));

    std::vector<Start> launcher, reference;
    for (int i = 0; i < kStarts; ++i) {
        const std::string round = makeFolder(root, std::to_string(i).c_str());
        launcher.push_back(startLauncher(program, makeFolder(round, "launcher")));
        reference.push_back(startReference(selfPath, page, makeFolder(round, "reference")));
    }
    std::error_code error;
    fs::remove_all(root, error);

    std::printf("launcher start to page loaded, %d starts each    %9s %9s %9s\n", kStarts, "median ms",
                "min ms", "max ms");
    bench_support::printStartRow("MORVA: plug-ins, archive page, bridge", 46, launcher);
    bench_support::printStartRow("reference: bare QWebEngineView, local page", 46, reference);
    if (!bench_support::allStarted(launcher) || !bench_support::allStarted(reference)) return 1;
    std::printf("MORVA / reference (medians)                    %9.2f\n",
                bench_support::medianMs(launcher) / bench_support::medianMs(reference));
    return 0;
}
