// What this machine's display can paint at a stream's size, measured with
// the toolkit alone: a bare QOpenGLWidget that uploads three 8-bit planes
// (Y, and U and V at half width and height) into luminance textures with
// glTexSubImage2D and draws them through a YUV shader on a full-window quad,
// linearly filtered, with swap interval 0, asked for a paint every 16 ms.
// Nothing of the player is linked: the figure is the yardstick the player's
// game window is judged against on the same machine in the same run.
//
// Each paint uploads a new picture (two prepared pictures alternate, so the
// upload is never skipped and no time goes into making pictures). The run
// counts the paints whose buffers were swapped (frameSwapped), the wall time
// from the first of them, and the process's CPU time; apart from them, how
// long the window took from its show to its first swap (mapping, context,
// shader and first draw: what a window pays once when it opens). It prints
// one line for scripts:
//   summary: paints N ms T per_s P cpu_ms C cpu_per_paint_ms X open_ms O
// A run that could not open its window or painted nothing prints FAILED and
// exits 1.
//
// The window opens on $DISPLAY; without one (or with MORVA_PLAY_XVFB=1) on a
// private Xvfb of MORVA_PLAY_SCREEN (WIDTHxHEIGHT, default 1280x720). The
// window is the picture's size, or the screen's with --fill (the picture is
// then scaled, as a game window covering the screen scales it).
//
// Usage: paint_reference [seconds [width height]] [--fill]   (default 3 s, 1280x720)

#include "platform/loader/loaded_libraries.h"
#include "tests/support/play_display.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kVertexShader[] =
    "attribute vec4 v; attribute vec2 t; varying vec2 textureOut;\n"
    "void main(void) { gl_Position = v; textureOut = t; }\n";
const char kFragmentShader[] =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\n"
    "varying vec2 textureOut;\n"
    "uniform sampler2D u_Texture0;\nuniform sampler2D u_Texture1;\nuniform sampler2D u_Texture2;\n"
    "void main(void) {\n"
    "  vec3 yuv = vec3(texture2D(u_Texture0, textureOut).r - 16.0 / 255.0,\n"
    "                  texture2D(u_Texture1, textureOut).r - 128.0 / 255.0,\n"
    "                  texture2D(u_Texture2, textureOut).r - 128.0 / 255.0);\n"
    "  gl_FragColor = vec4(dot(yuv, vec3(1.164384, 0.0, 1.596027)),\n"
    "                      dot(yuv, vec3(1.164384, -0.391762, -0.812968)),\n"
    "                      dot(yuv, vec3(1.164384, 2.017232, 0.0)), 1.0);\n"
    "}\n";
const GLfloat kVertices[] = {-1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, -1.0f};
const GLfloat kTexCoords[] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};

int64_t cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

class ReferenceWidget : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    ReferenceWidget(int width, int height) : m_width(width), m_height(height) {
        // Two pictures of moving bars, so every paint uploads new bytes.
        const size_t luma = static_cast<size_t>(width) * height;
        for (int p = 0; p < 2; ++p) {
            std::vector<uint8_t>& picture = m_pictures[p];
            picture.resize(luma * 3 / 2);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    picture[static_cast<size_t>(y) * width + x] =
                        static_cast<uint8_t>(16 + ((x + 64 * p) & 0xc0));
            std::memset(picture.data() + luma, 128, luma / 2);
        }
        QSurfaceFormat format = QSurfaceFormat::defaultFormat();
        format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
        format.setSwapInterval(0);
        setFormat(format);
    }
    ~ReferenceWidget() override {
        if (m_textures[0] != 0 && context() != nullptr) {
            makeCurrent();
            glDeleteTextures(3, m_textures);
            doneCurrent();
        }
    }

    bool linked() const { return m_linked; }

protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        m_program.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
        m_program.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
        m_program.bindAttributeLocation("v", 0);
        m_program.bindAttributeLocation("t", 1);
        m_linked = m_program.link();
        glGenTextures(3, m_textures);
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? m_width : m_width / 2;
            const int h = i == 0 ? m_height : m_height / 2;
            glBindTexture(GL_TEXTURE_2D, m_textures[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
        }
    }
    void resizeGL(int w, int h) override { glViewport(0, 0, w, h); }
    void paintGL() override {
        const std::vector<uint8_t>& picture = m_pictures[m_next];
        m_next ^= 1;
        const size_t luma = static_cast<size_t>(m_width) * m_height;
        const uint8_t* planes[3] = {picture.data(), picture.data() + luma, picture.data() + luma + luma / 4};
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? m_width : m_width / 2;
            const int h = i == 0 ? m_height : m_height / 2;
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, m_textures[i]);
            glPixelStorei(GL_UNPACK_ALIGNMENT, w % 4 == 0 ? 4 : 1);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
        }
        m_program.bind();
        for (int i = 0; i < 3; ++i)
            m_program.setUniformValue(QString("u_Texture%1").arg(i).toLatin1().constData(), i);
        m_program.setAttributeArray(0, kVertices, 2);
        m_program.setAttributeArray(1, kTexCoords, 2);
        m_program.enableAttributeArray(0);
        m_program.enableAttributeArray(1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        m_program.disableAttributeArray(0);
        m_program.disableAttributeArray(1);
        m_program.release();
    }

private:
    const int m_width;
    const int m_height;
    std::vector<uint8_t> m_pictures[2];
    int m_next = 0;
    QOpenGLShaderProgram m_program;
    bool m_linked = false;
    GLuint m_textures[3] = {0, 0, 0};
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool fill = false;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fill") == 0)
            fill = true;
        else
            numbers.push_back(std::atoi(argv[i]));
    }
    const int seconds = !numbers.empty() && numbers[0] > 0 ? numbers[0] : 3;
    const int width = numbers.size() >= 3 ? numbers[1] : 1280;
    const int height = numbers.size() >= 3 ? numbers[2] : 720;
    if (width < 64 || height < 64 || width > 3840 || height > 2160 || width % 2 || height % 2) {
        std::printf("FAILED: bad picture size %dx%d\n", width, height);
        return 1;
    }

    test_support::PlayDisplay display;
    std::string displayError;
    if (!display.open("paint_reference", displayError)) {
        std::printf("FAILED: %s\n", displayError.c_str());
        return 1;
    }
    int result = 1;
    {
        QApplication app(argc, argv);
        ReferenceWidget widget(width, height);
        widget.setWindowTitle("paint reference");
        const QSize screenSize = app.primaryScreen() ? app.primaryScreen()->size() : QSize(width, height);
        widget.resize(fill ? screenSize : QSize(width, height));
        widget.move(0, 0);

        // Counted from the first swap: the window's mapping and the
        // context's creation are not paints.
        int paints = 0;
        QElapsedTimer opening;
        int64_t openMs = 0;
        QElapsedTimer clock;
        int64_t cpuAtFirst = 0;
        QObject::connect(&widget, &QOpenGLWidget::frameSwapped, [&] {
            if (paints++ == 0) {
                openMs = opening.elapsed();
                clock.start();
                cpuAtFirst = cpuMs();
            }
        });
        QTimer tick;
        tick.setInterval(16);
        QObject::connect(&tick, &QTimer::timeout, &widget, [&widget] { widget.update(); });
        QTimer end;
        end.setSingleShot(true);
        // A window that never paints still ends the run.
        QTimer::singleShot((seconds + 10) * 1000, &app, &QApplication::quit);
        QObject::connect(&widget, &QOpenGLWidget::frameSwapped, &end, [&] {
            if (paints == 1) end.start(seconds * 1000);
        });
        QObject::connect(&end, &QTimer::timeout, &app, &QApplication::quit);
        opening.start();
        widget.show();
        tick.start();
        app.exec();
        const int64_t ms = paints > 1 ? clock.elapsed() : 0;
        const int64_t cpu = cpuMs() - cpuAtFirst;
        if (!widget.linked()) {
            std::printf("FAILED: the reference shader did not link\n");
        } else if (paints < 2 || ms <= 0) {
            std::printf("FAILED: the reference window painted %d times\n", paints);
        } else {
            // The first swap starts the clock, so it is not counted.
            const int counted = paints - 1;
            std::printf(
                "summary: paints %d ms %lld per_s %.1f cpu_ms %lld cpu_per_paint_ms %.1f open_ms %lld\n",
                counted, static_cast<long long>(ms), counted * 1000.0 / ms, static_cast<long long>(cpu),
                static_cast<double>(cpu) / counted, static_cast<long long>(openMs));
            result = 0;
        }
        // The GL driver goes with the display at the application's end
        // and leaves its drawing state to a leak check that cannot name it.
        morva::platform::keepLoadedLibrariesMapped();
    }
    return result;
}
