// Runs what the base services' tests must see in a process of their own
// (the managers are process-wide and read their files once):
//   user <op>...       user data operations, each printing one line:
//                        get           userId|profile|keep|link|token|session|openId
//                        token=<v>     sets the launch token
//                        session=<v>   sets the session key
//                        user=<v>      sets the user id
//                        reveal=<file> prints "name=value" for every text in
//                                      the file (each run of Base64
//                                      characters) that decrypts under a
//                                      protected name with the user's key
//   logs-folder        asks for the logs folder with a Qt application whose
//                      first modal window is accepted; prints "returned"
//                      when the call came back.
// The launcher logger writes to <first argument after the command>/logs
// when "--log=<folder>" comes first.

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/base/protected_value.h"
#include "launcher/common/mv_logger.h"

namespace {

using MORVA::Base::MVDirectoryManager;
using MORVA::Base::MVUserDataManager;

MVUserDataManager& user() { return MORVA::Common::MVSingletonBase<MVUserDataManager>::getInstance(); }

void printUser() {
    MVUserDataManager& u = user();
    std::printf("%s|%s|%d|%d|%s|%s|%s\n", u.userId().c_str(), u.userProfile().dump().c_str(),
                u.keepRunningInSysTray(), u.showCreateLinkAlert(), u.morvaToken().c_str(),
                u.sessionKey().c_str(), u.openId().c_str());
}

bool isBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Tries every run of Base64 characters in `file` as a stored credential.
void reveal(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < bytes.size();) {
        if (!isBase64(bytes[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < bytes.size() && isBase64(bytes[end])) ++end;
        const std::string text = bytes.substr(i, end - i);
        for (const char* name : {"sesssionKey", "morvaToken"}) {
            std::string value;
            if (MORVA::Base::ProtectedValue::unprotect(name, text, MVDirectoryManager::userKeyFilePath(),
                                                       value) &&
                !value.empty())
                std::printf("%s=%s\n", name, value.c_str());
        }
        i = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > first && std::strncmp(argv[first], "--log=", 6) == 0) {
        MORVA::Common::InitializeLogger(argv[first] + 6);
        ++first;
    }
    if (argc <= first) return 2;
    const std::string command = argv[first];
    if (command == "user") {
        for (int i = first + 1; i < argc; ++i) {
            std::string op = argv[i];
            if (op == "get") {
                printUser();
            } else if (op.rfind("token=", 0) == 0) {
                user().morvaToken(op.substr(6));
            } else if (op.rfind("session=", 0) == 0) {
                user().sessionKey(op.substr(8));
            } else if (op.rfind("user=", 0) == 0) {
                user().userId(op.substr(5));
            } else if (op.rfind("reveal=", 0) == 0) {
                reveal(op.substr(7));
            } else {
                return 2;
            }
        }
        std::fflush(stdout);
        return 0;
    }
    if (command == "logs-folder") {
        QApplication app(argc, argv);
        QTimer accept;
        QObject::connect(&accept, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                auto text = [modal](const char* name) {
                    QLabel* label = modal->findChild<QLabel*>(name);
                    return label != nullptr ? label->text().toStdString() : std::string();
                };
                std::printf("box: %s|%s\n", text("titlelbl").c_str(), text("messagelbl").c_str());
                std::fflush(stdout);
                QMetaObject::invokeMethod(modal, "accept");
            }
        });
        accept.start(20);
        MVDirectoryManager::appLogsFolderPath();
        std::printf("returned\n");
        return 0;
    }
    return 2;
}
