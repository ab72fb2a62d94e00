// The reference of player_start_bench: the least a Qt Widgets program does
// before its event loop runs (a QApplication and one window shown), and a
// line on stdout at the loop's first turn. It links Qt alone, nothing of
// ours, so the bench's difference is what the player adds to any Qt start.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(320, 240);
    window.show();
    QTimer::singleShot(0, [] {
        std::printf("reference event loop turned\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}
