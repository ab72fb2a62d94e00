#pragma once

// A label that always shows its full text elided to its current width. The
// elide mode takes effect at the next resize or setElidableText. GUI thread
// only.

#include <QLabel>
#include <QString>

#include "launcher/uitoolkit/uitoolkit_export.h"

namespace UiToolkit {

class MVUITOOLKIT_EXPORT AutoElideLabel : public QLabel {
    Q_OBJECT
public:
    // Shows `text` unelided until the first resize.
    explicit AutoElideLabel(const QString& text, QWidget* parent = nullptr,
                            Qt::WindowFlags flags = Qt::WindowFlags());
    explicit AutoElideLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    void setElidableText(const QString& text);
    QString elidableText() const { return m_fullText; }
    void setTextElideMode(Qt::TextElideMode mode) { m_mode = mode; }
    Qt::TextElideMode textElideMode() const { return m_mode; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Qt::TextElideMode m_mode = Qt::ElideRight;
    QString m_fullText;
};

}  // namespace UiToolkit
