// The page's messages to the native bridge are peer bytes: the page (or a
// frame in it) may send any text over the web channel's transport. Each
// line of the input is one message, read as the engine's transport reads it
// (a JSON object, Qt's parser) and handed to a real QWebChannel that
// publishes the bridge under its page name. A call may reach the native
// side only with the page's nonce, while the top frame is the front end,
// with a method name of 1..kMaxMethodChars and at most kMaxArguments
// arguments; its arguments are then read as the controller reads them.
//
// Input: byte 0 bit 0 says whether the top frame shows the front end; the
// rest is the messages, one per line.

#include "launcher/mainui/mv_native_bridge.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include <cstdint>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIDGE_FUZZER_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRIDGE_FUZZER_LSAN 1
#endif
#if defined(BRIDGE_FUZZER_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using MORVA::UI::MVNativeBridge;

constexpr char kNonce[] = "fuzz-nonce";
// As the page's script finds the object.
constexpr char kObjectName[] = "MVNativeClient";
constexpr int kMaxMessages = 64;

// The engine's side of the channel: what the page sends arrives here; the
// channel's answers are dropped.
class PageTransport : public QWebChannelAbstractTransport {
public:
    void sendMessage(const QJsonObject&) override {}
    void receive(const QByteArray& text) {
        QJsonParseError error{};
#if defined(BRIDGE_FUZZER_LSAN)
        // Qt 5.15's parser does not free the array or object value of a key
        // that repeats ({"a":[1],"a":2}). The engine parses the page's text
        // in the page's renderer process, not in the launcher's; here it runs
        // in ours, so what this one parse allocates is not counted as leaked.
        __lsan_disable();
#endif
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
#if defined(BRIDGE_FUZZER_LSAN)
        __lsan_enable();
#endif
        if (error.error != QJsonParseError::NoError || !document.isObject()) return;
        emit messageReceived(document.object(), this);
    }
};

void readAsTheControllerDoes(const QVariantList& arguments) {
    volatile size_t sink = 0;
    for (const QVariant& argument : arguments) {
        sink += static_cast<size_t>(argument.toString().toUtf8().size());
        sink += static_cast<size_t>(argument.toInt());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "bridge_messages_fuzzer";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    if (size == 0) return 0;

    const bool frontEnd = (data[0] & 1) != 0;
    MVNativeBridge bridge(
        QString::fromLatin1(kNonce), [frontEnd] { return frontEnd; }, nullptr);
    QObject::connect(
        &bridge, &MVNativeBridge::invoked, [frontEnd](const QString& method, const QVariantList& arguments) {
            if (!frontEnd || method.isEmpty() || method.size() > MVNativeBridge::kMaxMethodChars ||
                arguments.size() > MVNativeBridge::kMaxArguments)
                std::abort();
            readAsTheControllerDoes(arguments);
        });
    QWebChannel channel;
    channel.registerObject(QString::fromLatin1(kObjectName), &bridge);
    PageTransport transport;
    channel.connectTo(&transport);

    const QByteArray messages(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    int count = 0;
    for (const QByteArray& line : messages.split('\n')) {
        if (++count > kMaxMessages) break;
        transport.receive(line);
    }
    // The host's events to the page go out through the same channel.
    emit bridge.nativeEvent(QStringLiteral("UserSignOut"), QVariantMap());
    QCoreApplication::processEvents();
    channel.disconnectFrom(&transport);
    return 0;
}
