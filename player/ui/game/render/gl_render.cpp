#include "player/ui/game/render/gl_render.h"

#include "gamelink/report/report_log.h"

#include <QGLShaderProgram>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLFunctions_1_1>
#include <QSurfaceFormat>

#include <cstring>
#include <new>

namespace {

constexpr int kVertexLocation = 0;
constexpr int kTextureLocation = 1;

// Triangle strip over the whole widget; t = 0 (each plane's first row) at
// the top.
const GLfloat kVertices[] = {-1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, -1.0f};
const GLfloat kTexCoords[] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};

const char kVertexShader[] =
    "attribute vec4 v; attribute vec2 t; varying vec2 textureOut; void main(void) { gl_Position = v; "
    "textureOut = t; }";

const char kFragmentPrefix[] =
    "#ifdef GL_ES\nprecision mediump int;\nprecision mediump float;\n#else\n#define highp\n#define "
    "mediump\n#define lowp\n#endif\n";

// Limited-range BT.601: the textures hold byte / 255, so Y is taken from
// 16/255 and scaled by 255/219, and U and V are centred on 128/255. Black
// (16, 128, 128) gives 0 and white (235, 128, 128) gives 1 in every channel.
const char kFragmentBody[] =
    "varying vec2 textureOut;\n"
    "uniform sampler2D u_Texture0;\n"
    "uniform sampler2D u_Texture1;\n"
    "uniform sampler2D u_Texture2;\n"
    "void main(void) {\n"
    "  vec3 yuv;\n"
    "  yuv.x = texture2D(u_Texture0, textureOut).r - 16.0 / 255.0;\n"
    "  yuv.y = texture2D(u_Texture1, textureOut).r - 128.0 / 255.0;\n"
    "  yuv.z = texture2D(u_Texture2, textureOut).r - 128.0 / 255.0;\n"
    "  gl_FragColor.r = dot(yuv, vec3(1.164384, 0.0, 1.596027));\n"
    "  gl_FragColor.g = dot(yuv, vec3(1.164384, -0.391762, -0.812968));\n"
    "  gl_FragColor.b = dot(yuv, vec3(1.164384, 2.017232, 0.0));\n"
    "  gl_FragColor.a = 1.0;\n"
    "}\n";

// Copies a plane of `rows` rows of `width` bytes: one block when the source
// rows are packed, else row by row.
void copyPlane(uint8_t* dst, const uint8_t* src, int stride, int width, int rows) {
    if (stride == width) {
        std::memcpy(dst, src, static_cast<size_t>(width) * rows);
        return;
    }
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<ptrdiff_t>(r) * stride, width);
}

GLRender::Plane makePlane(int w, int h) {
    GLRender::Plane p;
    p.rowLength = w;
    p.internalFormat = GL_LUMINANCE;
    p.format = GL_LUMINANCE;
    p.type = GL_UNSIGNED_BYTE;
    p.level = 1;
    p.textureWidth = w;
    p.textureHeight = h;
    p.uploadWidth = w;
    p.uploadHeight = h;
    return p;
}

// Rows of a plane are packed in the buffer; widths that are no multiple of
// 4 need byte alignment or every row after the first would be skewed.
int unpackAlignmentFor(int width) { return width % 4 == 0 ? 4 : 1; }

}  // namespace

GLRender::GLRender(int width, int height, const int* stride, int vsync, QWidget* parent)
    : QOpenGLWidget(parent), m_width(width), m_height(height) {
    (void)stride;
    {
        QMutexLocker lock(&m_mutex);
        m_planes.push_back(makePlane(m_width, m_height));
        m_planes.push_back(makePlane(m_width / 2, m_height / 2));
        m_planes.push_back(makePlane(m_width / 2, m_height / 2));
    }
    setStyleSheet("QWidget{background-color: rgb(0, 0, 0);}");
    // The default format (no stereo buffers: most GLX set-ups refuse them
    // and leave a black picture), double buffered, swap interval 0 whatever
    // the stream's rate: presenting never waits for the display's refresh,
    // and the driver presents the next picture once this one is swapped.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setSwapInterval(0);
    setFormat(format);
}

GLRender::~GLRender() {
    {
        QMutexLocker lock(&m_mutex);
        delete[] m_planeBuffer;
        m_planeBuffer = m_planeY = m_planeU = m_planeV = nullptr;
    }
    if (m_textures[0] != 0 && context() != nullptr) {
        makeCurrent();
        glDeleteTextures(3, m_textures);
        doneCurrent();
    }
}

bool GLRender::setFrame(uint8_t* const* planes, const int* strides) {
    if (planes == nullptr || strides == nullptr || planes[0] == nullptr || planes[1] == nullptr ||
        planes[2] == nullptr)
        return false;
    if (m_width <= 0 || m_height <= 0) return false;
    QMutexLocker lock(&m_mutex);
    if (m_planeBuffer == nullptr) {
        const size_t luma = static_cast<size_t>(m_width) * m_height;
        m_planeBuffer = new (std::nothrow) uint8_t[luma * 3 / 2];
        if (m_planeBuffer == nullptr) return false;
        m_planeY = m_planeBuffer;
        m_planeU = m_planeBuffer + luma;
        m_planeV = m_planeBuffer + luma + luma / 4;
    }
    const int cw = m_width / 2;
    const int ch = m_height / 2;
    copyPlane(m_planeY, planes[0], strides[0], m_width, m_height);
    copyPlane(m_planeU, planes[1], strides[1], cw, ch);
    copyPlane(m_planeV, planes[2], strides[2], cw, ch);
    return true;
}

void GLRender::switchPlanes() {
    {
        QMutexLocker lock(&m_mutex);
        m_planesDirty = true;
        m_planes[0].data = m_planeY;
        if (m_planes.size() > 1) {
            m_planes[1].data = m_planeU;
            m_planes[2].data = m_planeV;
        }
    }
    update();
}

void GLRender::initializeGL() {
    initializeOpenGLFunctions();
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    const GLubyte* version = glGetString(GL_VERSION);
    GAMELINK_LOG(REPORT_LOG_INFO, "GLRender::initializeGL", "opengl version:%s",
                 version ? reinterpret_cast<const char*>(version) : "");
}

void GLRender::resizeGL(int w, int h) { glViewport(0, 0, w, h); }

void GLRender::initializeShader() {
    if (m_program != nullptr) {
        m_program->release();
        delete m_program;
        m_program = nullptr;
    }
    m_linked = false;
    m_program = new (std::nothrow) QGLShaderProgram(this);
    if (m_program == nullptr) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GLRender::initializeShader", "out memory");
        return;
    }
    m_program->addShaderFromSourceCode(QGLShader::Vertex, kVertexShader);
    m_program->addShaderFromSourceCode(QGLShader::Fragment, QByteArray(kFragmentPrefix) + kFragmentBody);
    // The draw enables the arrays at these locations, so they are bound
    // before the link instead of hoping the linker picks them.
    m_program->bindAttributeLocation("v", kVertexLocation);
    m_program->bindAttributeLocation("t", kTextureLocation);
    m_linked = m_program->link();
    if (!m_linked)
        GAMELINK_LOG(REPORT_LOG_ERROR, "GLRender::initializeShader",
                     "QSGMaterialShader: Shader compilation failed: %s",
                     m_program->log().toUtf8().constData());
    for (int i = 0; i < 3; ++i) {
        const QByteArray name = QString("u_Texture%1").arg(i).toLatin1();
        m_uniformLocation[i] = m_program->uniformLocation(name.constData());
        GAMELINK_LOG(REPORT_LOG_INFO, "GLRender::initializeShader", "glGetUniformLocation(\"%s\") = %d",
                     name.constData(), m_uniformLocation[i]);
    }
    m_program->setAttributeArray(kVertexLocation, kVertices, 2);
    m_program->setAttributeArray(kTextureLocation, kTexCoords, 2);
}

void GLRender::initializeTextures() {
    if (m_textures[0] != 0) glDeleteTextures(3, m_textures);
    glGenTextures(3, m_textures);
    // The fixed-function texture mode is only there in compatibility
    // contexts; the shader does not depend on it.
    QOpenGLFunctions_1_1* legacy = context()->versionFunctions<QOpenGLFunctions_1_1>();
    for (int i = 0; i < 3; ++i) {
        const Plane& p = m_planes[i];
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignmentFor(p.textureWidth));
        if (legacy != nullptr && legacy->initializeOpenGLFunctions())
            legacy->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glTexImage2D(GL_TEXTURE_2D, 0, p.internalFormat, p.textureWidth, p.textureHeight, 0, p.format, p.type,
                     nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

bool GLRender::prepare() {
    if (context() == nullptr) return false;
    makeCurrent();
    {
        QMutexLocker lock(&m_mutex);
        if (m_needsInit || m_textures[0] == 0) {
            initializeShader();
            initializeTextures();
            m_needsInit = false;
        }
    }
    doneCurrent();
    return m_program != nullptr;
}

void GLRender::paintGL() {
    {
        // Held for the upload only: the decode thread copies the next
        // picture in while this one is drawn and presented.
        QMutexLocker lock(&m_mutex);
        if (m_planes.empty() || m_planes[0].data == nullptr) {
            glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        if (m_needsInit || m_textures[0] == 0) {
            initializeShader();
            initializeTextures();
            m_needsInit = false;
        }
        // Units 1, 2, 0 in that order; sampler i reads unit i.
        for (int k = 0; k < 3; ++k) {
            const int u = (k + 1) % 3;
            const Plane& p = m_planes[u];
            glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, m_textures[u]);
            if (m_planesDirty && p.data != nullptr) {
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                // Set per upload: the alignment is context state, not
                // texture state, and the planes differ in width.
                glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignmentFor(p.uploadWidth));
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.uploadWidth, p.uploadHeight, p.format, p.type,
                                p.data);
            }
        }
        m_planesDirty = false;
    }
    // The quad covers every pixel of the widget, so nothing is cleared
    // first: on a software rasteriser a clear is one more pass over the
    // whole picture. An unlinked program draws nothing useful; the buffer
    // is cleared to black then.
    if (m_program == nullptr || !m_linked) {
        glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    m_program->bind();
    for (int i = 0; i < 3; ++i) m_program->setUniformValue(m_uniformLocation[i], i);
    // Client-side arrays are context state that Qt's own drawing may change
    // between paints, so they are pointed at again for every draw.
    m_program->setAttributeArray(kVertexLocation, kVertices, 2);
    m_program->setAttributeArray(kTextureLocation, kTexCoords, 2);
    m_program->enableAttributeArray(kVertexLocation);
    m_program->enableAttributeArray(kTextureLocation);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    m_program->disableAttributeArray(kVertexLocation);
    m_program->disableAttributeArray(kTextureLocation);
    m_program->release();
}
