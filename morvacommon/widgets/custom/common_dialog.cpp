/*
 * Builds a frameless dialog from an XML page stored below the program's folder. The constructor
 * finds the folder, then setupUIWithXML parses the page, parseMain sets size and background, and
 * the three parse functions after it create the widgets inside m_main. Each widget carries its
 * event name as a dynamic property, which the click and state slots read back and dispatch through
 * EventManager. A page that cannot be used leaves a text in m_loadError, and the constructor then
 * turns the dialog into an error box. m_closedByButton tells closeEvent whether a page button did
 * the closing or the back event is due.
 */
#include "morvacommon/widgets/custom/common_dialog.h"

#include <fstream>
#include <new>
#include <sstream>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gamelink/report/report_log.h"
#include "morvacommon/widgets/custom/dialog_parser.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/ui_resources.h"

namespace cg::ui::custom {

namespace {

// The class name is glued on by literal joining, so function must be a string literal. As a macro
// it reports the line of the caller.
#define DIALOG_LOG(level, function, ...) \
    ::report_log((level), __FILE__, "cg::ui::custom::CommonDialog::" function, __LINE__, __VA_ARGS__)

// The length is passed along, so a zero byte inside the text does not cut it short.
QString utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

template <class Optional>
int intOr0(const Optional& value) {
    return value ? static_cast<int>(*value) : 0;
}

// A default font with the family and pixel size the element gives.
template <class Element>
QFont fontOf(const Element& e) {
    QFont font;
    if (e.font_family()) font.setFamily(utf8(*e.font_family()));
    // Qt refuses a pixel size of 0 or less, so such a value leaves the default size in place.
    if (e.font_size() && *e.font_size() > 0) font.setPixelSize(*e.font_size());
    return font;
}

// The role depends on the widget: labels and check boxes draw their text with WindowText, push
// buttons with ButtonText. Without a colour the palette stays as it is.
template <class Element>
void applyTextColour(const Element& e, QWidget* widget, QPalette::ColorRole role) {
    if (!e.font_color()) return;
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::All, role, QBrush(QColor(utf8(*e.font_color()))));
    widget->setPalette(palette);
}

// Positions are pixels relative to m_main, and a value that is absent counts as 0. An element
// without width or height thus gets an empty rectangle and cannot be seen.
template <class Element>
void applyGeometry(const Element& e, QWidget* widget) {
    widget->setGeometry(intOr0(e.x()), intOr0(e.y()), intOr0(e.width()), intOr0(e.height()));
}

// A word other than the two named for its direction means centre. "left" with "top" gives 0x01 |
// 0x20 = 0x21.
int labelAlignment(const Label& label) {
    int horizontal = 0x84;  // both centres when halign is absent
    if (label.halign()) {
        const std::string& h = *label.halign();
        horizontal = h == "left" ? Qt::AlignLeft : h == "right" ? Qt::AlignRight : Qt::AlignHCenter;
    }
    int vertical = 0;
    if (label.valign()) {
        const std::string& v = *label.valign();
        vertical = v == "top" ? Qt::AlignTop : v == "bottom" ? Qt::AlignBottom : Qt::AlignVCenter;
    }
    return horizontal | vertical;
}

// The error code between the first '[' and the last ']' of a "code" label,
// or an empty text when there is none (no '[', no ']' after it, or nothing
// between them).
QString codeBetweenBrackets(const QString& text) {
    const int open = text.indexOf('[');
    if (open < 0) return QString();
    const int close = text.lastIndexOf(']');
    // Also covers a missing ']' (-1) and one that stands before the '['. In "code [1-23]" open is
    // 5 and close is 10, so the 4 characters "1-23" are returned; "[]" has close = open + 1 and
    // gives nothing.
    if (close <= open + 1) return QString();
    return text.mid(open + 1, close - open - 1);
}

}  // namespace

CommonDialog::CommonDialog(const std::string& path, QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {
    ensureUiResources();
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setWindowTitle(QCoreApplication::applicationName());
    setWindowIcon(QIcon(":/icon/icon.ico"));
    // The dialog deletes itself after closing, so it has to be created with new, and a caller must
    // not use its pointer once it has closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_AlwaysStackOnTop);
    m_appPath = getAppPath();
    // The same folder in two encodings: UTF-8 for the picture paths, and the local 8-bit form for
    // the narrow file name that ifstream takes. Both must be set before setupUIWithXML runs.
    m_localAppPath = utf8(m_appPath).toLocal8Bit().toStdString();
    m_path = path;
    setupUIWithXML(path);
    // setupUIWithXML returns nothing; a text in m_loadError is its only sign of failure.
    if (!m_loadError.isEmpty()) showLoadError();
}

CommonDialog::~CommonDialog() = default;

// The result ends in a slash, so page and picture paths are appended as they are. The test for
// empty comes first because back() needs at least one character.
std::string CommonDialog::getAppPath() {
    std::string path = QCoreApplication::applicationDirPath().toUtf8().toStdString();
    if (path.empty() || path.back() != '/') path += '/';
    DIALOG_LOG(REPORT_LOG_INFO, "getAppPath", "apppath %s", path.c_str());
    return path;
}

// Each failure is logged, described in m_loadError and ends the function at once, so the widget
// parsers run only on a page that has a usable size.
void CommonDialog::setupUIWithXML(const std::string& path) {
    const std::string file = m_localAppPath + path;
    std::ifstream in(file);
    if (!in) {
        DIALOG_LOG(REPORT_LOG_WARNING, "setupUIWithXML", "open xml file %s failed", file.c_str());
        m_loadError = QStringLiteral("open xml file %1 failed").arg(QString::fromLocal8Bit(file.c_str()));
        return;
    }
    std::unique_ptr<Dialog> dialog;
    try {
        std::stringstream whole;
        whole << in.rdbuf();
        dialog = parseDialog(whole, xml_schema::flags::dont_validate, xml_schema::properties());
    } catch (const xml_schema::exception& e) {
        // The exception streams its full diagnosis, more than what() would tell. It is a
        // std::exception too, so this handler has to stand before the general one.
        std::ostringstream why;
        why << e;
        DIALOG_LOG(REPORT_LOG_WARNING, "setupUIWithXML", "parse xml failed");
        m_loadError = QStringLiteral("parse xml failed: %1\n%2").arg(utf8(path), utf8(why.str()));
        return;
    } catch (const std::exception& e) {
        DIALOG_LOG(REPORT_LOG_WARNING, "setupUIWithXML", "parse xml failed");
        m_loadError = QStringLiteral("parse xml failed: %1\n%2").arg(utf8(path), QString::fromUtf8(e.what()));
        return;
    }
    if (!parseMain(*dialog)) {
        DIALOG_LOG(REPORT_LOG_WARNING, "setupUIWithXML", "parse main failed");
        m_loadError = QStringLiteral("parse main failed: %1\nwidth or height is not present").arg(utf8(path));
        return;
    }
    // parseMain has to come first, as it creates the parent of these widgets. Later children lie
    // above earlier ones, so buttons cover labels and check boxes cover both. The results are not
    // looked at: a parser that runs out of memory logs it, and the page keeps what was built so
    // far.
    parseLabels(*dialog);
    parseButtons(*dialog);
    parseCheckBoxes(*dialog);
}

QString CommonDialog::picture(const std::string& value) const {
    // One call with both arguments, so a '%' in the folder is not read as a
    // place marker.
    return QStringLiteral("%1%2").arg(utf8(m_appPath), utf8(value));
}

bool CommonDialog::parseMain(const Dialog& dialog) {
    m_main = new QWidget(this);
    m_main->setObjectName("main");
    if (!dialog.width() || !dialog.height()) {
        DIALOG_LOG(REPORT_LOG_INFO, "parseMain", "width or height is not present");
        return false;
    }
    // With a fixed size the absolute positions from the page stay right, and no layout is needed.
    setFixedSize(*dialog.width(), *dialog.height());
    m_main->setGeometry(0, 0, *dialog.width(), *dialog.height());
    if (dialog.background()) {
        // The selector names the object "main" set above. A bare QWidget rule would pass the
        // picture on to the child widgets as well.
        m_main->setStyleSheet(
            QStringLiteral("QWidget#main {border-image: url(%1);}").arg(picture(*dialog.background())));
    }
    return true;
}

bool CommonDialog::parseLabels(const Dialog& dialog) {
    try {
        for (const Label& l : dialog.Label()) {
            auto* label = new QLabel(m_main);
            // The name is how a label is found again, by setLabelText and, for "code", by the
            // feedback button and the log line on showing.
            if (l.name()) label->setObjectName(utf8(*l.name()));
            applyGeometry(l, label);
            label->setWordWrap(true);
            label->setAlignment(Qt::Alignment(labelAlignment(l)));
            if (l.image())
                label->setStyleSheet(
                    QStringLiteral("QLabel {border-image: url(%1);}").arg(picture(*l.image())));
            label->setFont(fontOf(l));
            applyTextColour(l, label, QPalette::WindowText);
            if (l.text()) label->setText(utf8(*l.text()));
        }
    } catch (const std::bad_alloc&) {
        // Widgets made before the failure already belong to m_main, so they are neither lost nor
        // leaked.
        DIALOG_LOG(REPORT_LOG_WARNING, "parseLabels", "no enough memory");
        return false;
    }
    return true;
}

bool CommonDialog::parseButtons(const Dialog& dialog) {
    try {
        for (const Button& b : dialog.Button()) {
            auto* button = new QPushButton(m_main);
            if (b.name()) button->setObjectName(utf8(*b.name()));
            button->setFlat(true);
            applyGeometry(b, button);
            button->setFont(fontOf(b));
            applyTextColour(b, button, QPalette::ButtonText);
            if (b.text()) button->setText(utf8(*b.text()));
            QString style =
                QStringLiteral(
                    "QPushButton {background: rgba(0, 0, 0, 0); padding: 0px; text-align: %1 %2}\n")
                    .arg(b.halign() ? utf8(*b.halign()) : QStringLiteral("center"),
                         b.valign() ? utf8(*b.valign()) : QStringLiteral("center"));
            // The order of these rules matters. A pressed button is normally hovered too, and of
            // two matching rules of equal weight the later one wins, so the pressed picture must
            // come last.
            if (b.image_normal())
                style +=
                    QStringLiteral("QPushButton {border-image:url(%1);}\n").arg(picture(*b.image_normal()));
            if (b.image_hover())
                style += QStringLiteral("QPushButton:hover {border-image:url(%1);}\n")
                             .arg(picture(*b.image_hover()));
            if (b.image_pressed())
                style += QStringLiteral("QPushButton:pressed {border-image:url(%1);}\n")
                             .arg(picture(*b.image_pressed()));
            button->setStyleSheet(style);
            // Set only when the page gives one. A button without the property reads back an empty
            // event, which onButtonClicked takes as a plain close button.
            if (b.event()) button->setProperty("event", utf8(*b.event()));
            if (b.param()) button->setProperty("param", utf8(*b.param()));
            connect(button, &QPushButton::clicked, this, &CommonDialog::onButtonClicked);
        }
    } catch (const std::bad_alloc&) {
        DIALOG_LOG(REPORT_LOG_WARNING, "parseButtons", "no enough memory");
        return false;
    }
    return true;
}

bool CommonDialog::parseCheckBoxes(const Dialog& dialog) {
    try {
        for (const CheckBox& c : dialog.CheckBox()) {
            auto* box = new QCheckBox(m_main);
            if (c.name()) box->setObjectName(utf8(*c.name()));
            applyGeometry(c, box);
            box->setFont(fontOf(c));
            applyTextColour(c, box, QPalette::WindowText);
            if (c.text()) box->setText(utf8(*c.text()));
            // A square indicator as tall as the box.
            const int side = intOr0(c.height());
            QString style =
                QStringLiteral("QCheckBox::indicator {width: %1px; height: %2px;}\n").arg(side).arg(side);
            // One row for each optional picture with its style rule; %1 takes the picture's path.
            // Within the checked and the unchecked group, pressed follows hover for the same
            // reason as with the buttons.
            const struct {
                const CheckBox::image_unchecked_normal_optional& value;
                const char* rule;
            } pictures[] = {
                {c.image_unchecked_normal(), "QCheckBox::indicator:unchecked {border-image: url(%1);}\n"},
                {c.image_unchecked_hover(),
                 "QCheckBox::indicator:unchecked:hover {border-image: url(%1);}\n"},
                {c.image_unchecked_pressed(),
                 "QCheckBox::indicator:unchecked:pressed {border-image: url(%1);}\n"},
                {c.image_checked_normal(), "QCheckBox::indicator:checked {border-image: url(%1);}\n"},
                {c.image_checked_hover(), "QCheckBox::indicator:checked:hover {border-image: url(%1);}\n"},
                {c.image_checked_pressed(),
                 "QCheckBox::indicator:checked:pressed {border-image: url(%1);}\n"},
            };
            for (const auto& p : pictures) {
                if (p.value) style += QString::fromLatin1(p.rule).arg(picture(*p.value));
            }
            box->setStyleSheet(style);
            // Without an event the box dispatches nothing (no property).
            if (c.event()) box->setProperty("event", utf8(*c.event()));
            connect(box, &QCheckBox::stateChanged, this, &CommonDialog::onCheckBoxStateChange);
        }
    } catch (const std::bad_alloc&) {
        DIALOG_LOG(REPORT_LOG_WARNING, "parseCheckBoxes", "no enough memory");
        return false;
    }
    return true;
}

void CommonDialog::showLoadError() {
    // A framed, opaque box that a user can see and close, in place of an
    // empty see-through window that only a system close could end.
    delete m_main;
    // The page's widgets went with it, so the pointer must not be used any more. From here on
    // setLabelText finds none of the page's labels.
    m_main = nullptr;
    setAttribute(Qt::WA_TranslucentBackground, false);
    // Turning translucency on also sets this attribute, but turning it off does not clear it, so
    // it is cleared by hand to get an opaque background.
    setAttribute(Qt::WA_NoSystemBackground, false);
    setAutoFillBackground(true);
    setWindowFlags(windowFlags() & ~Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(m_loadError, this);
    message->setObjectName("load_error");
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName("load_error_ok");
    ok->setDefault(true);
    // Connected straight to close and not to onButtonClicked, so m_closedByButton stays false and
    // closeEvent still sends the back event if one is set.
    connect(ok, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(ok, 0, Qt::AlignRight);
    // The wrapped message needs a width to break its lines against; adjustSize then fits the
    // height to the text.
    setMinimumWidth(360);
    adjustSize();
}

// The search goes down through m_main. A name that matches no label is ignored without a message.
void CommonDialog::setLabelText(const std::string& name, const std::string& text) {
    if (auto* label = findChild<QLabel*>(utf8(name))) label->setText(utf8(text));
}

// One slot serves all page buttons, and sender() tells which was clicked. It is null when the slot
// is called directly, in which case nothing happens.
void CommonDialog::onButtonClicked() {
    QObject* button = sender();
    if (!button) return;
    const QString event = button->property("event").toString();
    QString param = button->property("param").toString();
    if (event.isEmpty()) {
        m_closedByButton = true;
        close();
        return;
    }
    bool staysOpen = false;
    // These events leave the dialog open behind whatever they start. Their parameter is
    // percent-decoded first, so "a%20b" is dispatched as "a b".
    if (event == "app_url" || event == "app_guide") {
        param = QUrl::fromPercentEncoding(param.toUtf8());
        staysOpen = true;
    } else if (event == "app_feedback") {
        // The code on display takes the place of the button's own parameter: a label "code [1-23]"
        // sends "1-23". Without such a label, or with nothing between the brackets, the parameter
        // from the page is kept.
        if (auto* code = findChild<QLabel*>("code")) {
            const QString between = codeBetweenBrackets(code->text());
            if (!between.isEmpty()) param = between;
        }
        staysOpen = true;
    }
    if (!staysOpen) {
        // Must be set before close(), because closeEvent runs inside that call and would otherwise
        // send the back event as well.
        m_closedByButton = true;
        close();
    }
    // Dispatched after closing, so a listener finds the dialog already gone from the screen. That
    // works because event and param are local copies and Qt puts off the deletion until control is
    // back in the event loop.
    EventManager::instance()->dispatch(event.toUtf8().toStdString(), param.toUtf8().toStdString());
}

void CommonDialog::onCheckBoxStateChange(int state) {
    QObject* box = sender();
    if (!box) return;
    const QString event = box->property("event").toString();
    if (event.isEmpty()) return;
    // Qt reports 0 for unchecked and 2 for checked; the listener gets a bool, where a button sends
    // text.
    EventManager::instance()->dispatch(event.toUtf8().toStdString(), state != 0);
}

// QDialog's own handler, which would call reject(), is not run. A close event counts as accepted
// unless it is ignored, so the dialog closes in either case.
void CommonDialog::closeEvent(QCloseEvent*) {
    if (!m_closedByButton && !m_backEvent.empty())
        EventManager::instance()->dispatch(m_backEvent, m_backEventParam);
}

void CommonDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Looked up at each showing, so the log has the code as last set through setLabelText and not
    // the one from the page.
    const auto* code = findChild<QLabel*>("code");
    DIALOG_LOG(REPORT_LOG_INFO, "showEvent", "page %s shown, code \"%s\"", m_path.c_str(),
               code ? code->text().toUtf8().constData() : "");
}

// Remembers where on the screen the drag began. Buttons and check boxes take their own presses, so
// a drag starts on the background or on a label.
void CommonDialog::mousePressEvent(QMouseEvent* event) {
    QDialog::mousePressEvent(event);
    m_dragX = event->globalX();
    m_dragY = event->globalY();
}

void CommonDialog::mouseMoveEvent(QMouseEvent* event) {
    QDialog::mouseMoveEvent(event);
    // (0, 0) stands for "no drag", so a press at exactly that screen point does not start one
    // either.
    if (m_dragX == 0 && m_dragY == 0) return;
    // Moves by the step since the last event. With the dialog at x = 100 and the pointer going
    // from 500 to 510, the new x is 100 + 510 - 500 = 110. The pointer position is then stored,
    // since keeping the old one would add the same step again.
    move(x() + event->globalX() - m_dragX, y() + event->globalY() - m_dragY);
    m_dragX = event->globalX();
    m_dragY = event->globalY();
}

void CommonDialog::mouseReleaseEvent(QMouseEvent* event) {
    QDialog::mouseReleaseEvent(event);
    // Back to the "no drag" mark, so later motion leaves the dialog where it is until the next
    // press.
    m_dragX = 0;
    m_dragY = 0;
}

}  // namespace cg::ui::custom
