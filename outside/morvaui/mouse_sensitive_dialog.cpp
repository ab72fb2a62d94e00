/*
 * Holds one speed factor, shown by a slider and a label, and can apply a factor to the X server's
 * pointer. The slider's connection changes just m_factor and the label; the server's setting
 * changes when onSliderValueChanged is called. The first such call saves the old setting, which
 * restoreMouseSensitive or the destructor puts back.
 */
#include "outside/morvaui/mouse_sensitive_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>
#include <QX11Info>

#include <X11/Xlib.h>

namespace {

unsigned clampFactor(unsigned f) {
    if (f == 0) return MouseSensitiveDialog::kDefaultFactor;
    if (f < MouseSensitiveDialog::kMinFactor) return MouseSensitiveDialog::kMinFactor;
    return f > MouseSensitiveDialog::kMaxFactor ? MouseSensitiveDialog::kMaxFactor : f;
}

// Null when Qt does not run on X11; the pointer functions then do nothing.
Display* display() { return QX11Info::isPlatformX11() ? QX11Info::display() : nullptr; }

}  // namespace

MouseSensitiveDialog::MouseSensitiveDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Mouse speed"));
    auto* layout = new QVBoxLayout(this);
    m_value = new QLabel(this);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName("mouse_sensitive_slider");
    m_slider->setRange(kMinFactor, kMaxFactor);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(m_value);
    layout->addWidget(m_slider);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        m_factor = clampFactor(static_cast<unsigned>(v));
        m_value->setText(tr("Speed %1").arg(m_factor));
    });
    setSensitiveFactor(kDefaultFactor);
}

MouseSensitiveDialog::~MouseSensitiveDialog() { restoreMouseSensitive(); }

void MouseSensitiveDialog::setSensitiveFactor(unsigned factor) {
    m_factor = clampFactor(factor);
    m_slider->setValue(static_cast<int>(m_factor));
    // setValue signals only a real change, so the label is also set here for a factor the slider
    // already shows.
    m_value->setText(tr("Speed %1").arg(m_factor));
}

int MouseSensitiveDialog::doModal() {
    // Slider moves change m_factor at once, so cancelling needs the value from before the run.
    const unsigned before = m_factor;
    if (exec() == QDialog::Accepted) return 1;
    setSensitiveFactor(before);
    return 0;
}

void MouseSensitiveDialog::onSliderValueChanged(int factor) {
    Display* d = display();
    if (!d) return;
    // Saving on later calls would record the dialog's own setting as the one to restore.
    if (!m_saved) {
        XGetPointerControl(d, &m_savedNumerator, &m_savedDenominator, &m_savedThreshold);
        m_saved = true;
    }
    // A factor of 15 gives 15/10, one and a half times the speed. The False flag makes the server
    // ignore the threshold argument.
    XChangePointerControl(d, True, False, static_cast<int>(clampFactor(static_cast<unsigned>(factor))), 10,
                          0);
    // Xlib buffers requests; the flush sends this one now.
    XFlush(d);
}

void MouseSensitiveDialog::restoreMouseSensitive() {
    Display* d = display();
    if (!m_saved || !d) return;
    // The server rejects a zero denominator, hence the fallback to 1.
    XChangePointerControl(d, True, True, m_savedNumerator, m_savedDenominator > 0 ? m_savedDenominator : 1,
                          m_savedThreshold);
    XFlush(d);
    // A second restore now does nothing, and the next change saves the setting afresh.
    m_saved = false;
}
