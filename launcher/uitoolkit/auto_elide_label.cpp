/*
 * Keeps the full text apart from the displayed one and computes the elided form anew from it.
 */
#include "launcher/uitoolkit/auto_elide_label.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace UiToolkit {

AutoElideLabel::AutoElideLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags)
    : QLabel(text, parent, flags), m_fullText(text) {}

AutoElideLabel::AutoElideLabel(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {}

void AutoElideLabel::setElidableText(const QString& text) {
    m_fullText = text;
    setText(fontMetrics().elidedText(m_fullText, m_mode, width()));
}

void AutoElideLabel::resizeEvent(QResizeEvent* event) {
    // Starts from m_fullText, not text(), which may already be shortened; otherwise widening the
    // label could not bring the lost characters back.
    setText(fontMetrics().elidedText(m_fullText, m_mode, event->size().width()));
    QLabel::resizeEvent(event);
}

}  // namespace UiToolkit
