/*
 * Shows the text being composed in a line edit and passes committed text on by signal. Each
 * input-method event updates m_preeditEmpty, which then decides whether a key press stays here or
 * goes on to the parent. The width follows the composed text, while updateInputPos supplies the
 * place and the height.
 */
#include "morvacommon/widgets/custom/ime_input_ctrl.h"

#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace {
// rgba(): Qt's style sheets refuse an alpha in rgb() and would leave the
// idle box opaque white over the game picture.
const char kTransparent[] = "background-color: rgba(255, 255, 255, 0);";
const char kOpaque[] = "background-color: rgba(255, 255, 255, 255);";
}  // namespace

ImeInputCtrl::ImeInputCtrl(QWidget* parent) : QLineEdit(parent) {
    m_preeditEmpty = true;
    setFocusPolicy(Qt::StrongFocus);
    setReadOnly(true);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setFrame(false);
    setStyleSheet(kTransparent);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    // Measured with the underlined font, so that font has to be set first.
    setMinimumSize(QFontMetrics(font()).averageCharWidth(), 16);
    resize(minimumSize());
    setContextMenuPolicy(Qt::NoContextMenu);
}

void ImeInputCtrl::setInputVisible(bool on) {
    if (on) {
        setVisible(true);
        setFocus(Qt::PopupFocusReason);
    } else {
        clearFocus();
        setVisible(false);
    }
}

void ImeInputCtrl::updateInputPos(int x, int y, int width, int height) {
    if (height == 0) height = 16;
    if (width == 0) width = QFontMetrics(font()).averageCharWidth();
    if (!text().isEmpty()) width = this->width();
    setGeometry(x, y, width, height);
    QFont f = font();
    // Height 16 gives 8 points and 24 gives 16. The height must exceed 8, as Qt takes only
    // positive point sizes.
    f.setPointSize(height - 8);
    setFont(f);
}

void ImeInputCtrl::keyPressEvent(QKeyEvent* event) {
    QLineEdit::keyPressEvent(event);
    // A read-only line edit ignores most keys itself; during a composition
    // they must still stay here.
    if (m_preeditEmpty) {
        event->ignore();
    } else {
        event->accept();
    }
}

void ImeInputCtrl::inputMethodEvent(QInputMethodEvent* event) {
    const QString preedit = event->preeditString();
    m_preeditEmpty = preedit.isEmpty();
    setStyleSheet(m_preeditEmpty ? kTransparent : kOpaque);
    const QFontMetrics metrics(font());
    // Leaves one average character of room after the text; an empty composition shrinks the box to
    // just that.
    resize(metrics.horizontalAdvance(preedit) + metrics.averageCharWidth(), height());
    setText(preedit);
    end(false);
    // The box itself shows only the composition, so committed text leaves by this signal alone.
    if (!event->commitString().isEmpty()) emit commitText(event->commitString());
    QLineEdit::inputMethodEvent(event);
}
