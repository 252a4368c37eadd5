/*
 * Builds the application's style sheet and the helpers that let widgets opt into its rules. QSS
 * fills a text template once with palette colours. set_classes and set_state write the "class" and
 * "state" properties that its selectors match, then repolish the widget so the change shows at
 * once. plain_label, add_form_foot and accept_or_say build and close small edit forms. The foot's
 * accept button only calls the caller's take, and accept_or_say is the closing step that either
 * accepts the dialog or shows the problem. make_card, GradientBackground and GradientButton supply
 * the painted and styled pieces around the sheet.
 */
#include "ui/theme.h"

#include "ui/timeline_strip.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace tarn {

// Returns the same string on every call. The function-local static is built on the first call,
// once even with concurrent callers, and lives until exit, so callers may keep the reference.
const QString& QSS() {
    // An immediately invoked lambda, so the token substitution runs inside the static's
    // initialiser, exactly once.
    static const QString qss = [] {
        // The template names colours as $tokens, replaced below. Selectors written tarn--Name
        // match the namespaced class tarn::Name, since Qt style sheets spell namespaces with a
        // double dash. [class~="x"] matches when x is one of the space-separated names in the
        // class property.
        QString sheet(R"(
* { font-family: 'Manrope', 'SF Pro Display', 'Segoe UI', sans-serif; color: $dark; }
QMainWindow { background: transparent; }
QWidget#root { background: transparent; }
QWidget { background: transparent; }
QDialog { background: white; border-radius: 16px; }
QScrollArea { border: none; background: transparent; }
QScrollBar:vertical { background: rgba(0,0,0,0.04); width: 5px; border-radius: 3px; }
QScrollBar::handle:vertical { background: rgba(59,133,245,0.25); border-radius: 3px; min-height: 20px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QComboBox { background: rgba(255,255,255,0.9); border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
            padding: 8px 32px 8px 14px; color: $dark; font-size: 13px; min-height: 36px; font-weight: 500; }
QComboBox:focus { border-color: $blue; }
QComboBox::drop-down { border: none; width: 28px; subcontrol-origin: padding; subcontrol-position: right center; }
QComboBox::down-arrow { width: 12px; height: 12px; }
QComboBox QAbstractItemView { background: white; border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
                              selection-background-color: rgba(59,133,245,0.08); color: $dark; }
QComboBox QAbstractItemView::item { padding: 8px 14px; }
QLineEdit { background: rgba(255,255,255,0.9); border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
            padding: 10px 14px; color: $dark; font-size: 13px; min-height: 38px; font-weight: 500; }
QLineEdit:focus { border-color: $blue; background: white; }
QToolTip { background: white; border: 1px solid rgba(59,133,245,0.15); color: $dark; padding: 6px 10px;
           border-radius: 8px; font-size: 12px; }

tarn--GradientButton[class~="primary"] { background: $blue; color: white; border: none; border-radius: 10px;
    padding: 10px 22px; font-size: 13px; font-weight: 700; letter-spacing: 0.2px; }
tarn--GradientButton[class~="primary"]:hover { background: $cyan; }
tarn--GradientButton[class~="primary"]:pressed { background: #2B75E5; }
tarn--GradientButton[class~="primary"]:disabled { background: rgba(0,0,0,0.08); color: $muted; }
tarn--GradientButton[class~="secondary"] { background: rgba(59,133,245,0.08); color: $blue;
    border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px; padding: 10px 22px; font-size: 13px;
    font-weight: 600; }
tarn--GradientButton[class~="secondary"]:hover { background: rgba(59,133,245,0.14); border-color: $blue; }
tarn--GradientButton[class~="secondary"]:disabled { color: $muted; border-color: rgba(0,0,0,0.1); }
tarn--GradientButton[class~="ghost"] { background: transparent; color: $muted; border: none; border-radius: 8px;
    padding: 8px 14px; font-size: 12px; font-weight: 500; }
tarn--GradientButton[class~="ghost"]:hover { background: rgba(59,133,245,0.06); color: $blue; }
tarn--GradientButton[class~="warning"] { background: $warning; color: white; border: none; border-radius: 10px;
    padding: 10px 22px; font-size: 13px; font-weight: 700; }
tarn--GradientButton[class~="warning"]:hover { background: #FBBF24; }
tarn--GradientButton[class~="warning"]:pressed { background: #D97706; }
tarn--GradientButton[class~="warning"]:disabled { background: rgba(0,0,0,0.08); color: $muted; }
tarn--GradientButton[class~="danger"] { background: $error; color: white; border: none; border-radius: 10px;
    padding: 10px 22px; font-size: 13px; font-weight: 700; }
tarn--GradientButton[class~="danger"]:hover { background: #FF5555; }
tarn--GradientButton[class~="icon"] { background: rgba(255,255,255,0.55); border: none; border-radius: 8px;
    padding: 4px; font-size: 16px; color: $body; }
tarn--GradientButton[class~="icon"]:hover { background: rgba(255,255,255,0.85); color: $blue; }
tarn--GradientButton[class~="icon"]:pressed { background: rgba(255,255,255,0.95); }
/* The kit's side padding would leave a short word no room in a narrow button. */
tarn--GradientButton[class~="narrow"] { padding: 10px 2px; }

QLabel[class~="logo"] { font-size: 20px; font-weight: 800; color: $blue; background: transparent; border: none; }
QLabel[class~="product"] { font-size: 12px; font-weight: 400; color: $muted; background: transparent; border: none; }
QLabel[class~="dialog-title"] { font-size: 18px; font-weight: 800; color: $dark; }
QLabel[class~="dialog-hint"] { font-size: 13px; color: $body; }
QLabel[class~="section"] { font-size: 13px; font-weight: 700; color: $dark; }
QLabel[class~="caption"] { font-size: 10px; font-weight: 700; color: $muted; letter-spacing: 1px; }
QLabel[class~="note"] { font-size: 11px; font-weight: 400; color: $muted; }
QLabel[class~="small"] { font-size: 10px; color: $muted; }

/* The window's header: its background and line reach everything in it,
   down to a tooltip, unless a rule of that names it; without a type, these
   rules yield to any that names one. */
[class~="header"], [class~="header"] *, [class~="header"] QScrollBar:vertical {
    background: rgba(255,255,255,0.75); border-bottom: 1px solid rgba(255,255,255,0.9); }
[class~="pill"], [class~="pill"] * { background: rgba(255,255,255,0.55); border-radius: 8px; }
QLabel[class~="header-text"], QLabel[class~="header-text"] * { background: transparent; border: none; }
QLabel[class~="header-logo"] { font-size: 19px; font-weight: 800; color: $blue; }
QLabel[class~="header-event"], QLabel[class~="header-event"] * { font-size: 13px; font-weight: 700; color: $dark; }
QLabel[class~="pill-text"] { font-size: 11px; color: $muted; font-weight: 500; background: transparent; }
/* The header's background and line spelled out for its combo boxes, whose id would outrank them. */
QComboBox#headerCombo { background: rgba(255,255,255,0.75); border: none;
    border-bottom: 1px solid rgba(255,255,255,0.9); padding: 0px 28px 0px 10px; min-height: 30px; max-height: 30px;
    border-radius: 8px; font-size: 11px; }

/* The window's panels. */
[class~="programme"], [class~="programme"] * {
    background: rgba(59,133,245,0.06); border-radius: 10px; border: 1px solid rgba(59,133,245,0.12); }
QLabel[class~="programme-caption"] { font-size: 9px; font-weight: 700; color: $muted; letter-spacing: 1.2px;
    background: transparent; border: none; }
QLabel[class~="programme-name"] { font-size: 12px; font-weight: 600; color: $dark; background: transparent;
    border: none; }
QLabel[class~="count"] { font-size: 10px; color: $muted; font-weight: 500; }
QLabel[class~="card-caption"] { font-size: 9px; font-weight: 700; color: $muted; letter-spacing: 1px; }
QLabel[class~="current-speaker"] { font-size: 14px; font-weight: 800; color: $blue; }
QLabel[class~="detection-status"] { font-size: 13px; font-weight: 600; color: $body; }
QWidget#speakerRow { background: transparent; border-radius: 12px; border: 1.5px solid transparent; }
QWidget#speakerRow:hover { background: rgba(59,133,245,0.04); }
QWidget#speakerRow[state="active"] { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,
    stop:0 rgba(59,133,245,0.10), stop:1 rgba(58,184,242,0.10)); border: 1.5px solid rgba(59,133,245,0.3); }
QLabel[class~="row-name"] { font-size: 12px; color: $body; font-weight: 500; }
QLabel[class~="row-name"][state="active"] { color: $blue; font-weight: 700; }
QLabel[class~="row-avatar"] { border-radius: 22px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1,
    stop:0 rgba(59,133,245,0.12), stop:1 rgba(58,184,242,0.12)); border: 2px solid rgba(59,133,245,0.15);
    color: $blue; font-size: 11px; font-weight: 700; }
QLabel[class~="row-avatar"][state="active"] { border-color: $blue; }
tarn--CameraView { background: transparent; border-radius: 14px; }
tarn--CameraView[state="starting"] { background: rgba(255,255,255,0.6); color: $muted; font-size: 14px; }
QScrollArea[class~="timeline"] QScrollBar:horizontal { background: rgba(0,0,0,0.04); height: $timeline-bar;
    border-radius: 3px; }
QScrollArea[class~="timeline"] QScrollBar::handle:horizontal { background: rgba(59,133,245,0.25); border-radius: 3px;
    min-width: 20px; }
QScrollArea[class~="timeline"] QScrollBar::add-line:horizontal,
    QScrollArea[class~="timeline"] QScrollBar::sub-line:horizontal { width: 0; }
QLabel[class~="overlay-text"] { font-size: 13px; color: $body; font-weight: 500; }

/* The log under the picture. */
QWidget#logBar { background: rgba(255,255,255,0.75); border-radius: 12px; border: 1.5px solid rgba(255,255,255,0.9); }
QWidget#logBody { background: rgba(255,255,255,0.75); border: 1.5px solid rgba(255,255,255,0.9); border-top: none;
    border-bottom-left-radius: 12px; border-bottom-right-radius: 12px; }
QScrollArea[class~="log"] QScrollBar:vertical { background: transparent; width: 6px; }
QScrollArea[class~="log"] QScrollBar::handle:vertical { background: rgba(0,0,0,0.15); border-radius: 3px;
    min-height: 20px; }
QLabel[class~="log-text"] { font-size: 11px; color: $body; font-family: Menlo, Consolas, monospace; }
QPushButton[class~="log-button"] { font-size: 10px; font-weight: 600; padding: 4px 12px; border-radius: 6px;
    border: 1px solid rgba(0,0,0,0.1); background: rgba(255,255,255,0.8); color: $body; }
QPushButton[class~="log-button"]:hover { background: $blue; border-color: $blue; color: white; }

/* The update offer: a banner in the window, then its dialog. */
QWidget#updateBanner { background: $blue; border-radius: 8px; }
QLabel[class~="banner-text"] { font-size: 12px; font-weight: 600; color: white; background: transparent; }
QPushButton[class~="banner-install"] { font-size: 11px; font-weight: 600; color: white;
    background: rgba(255,255,255,0.2); border: 1px solid rgba(255,255,255,0.5); border-radius: 6px; padding: 4px 14px; }
QPushButton[class~="banner-install"]:hover { background: rgba(255,255,255,0.35); }
QPushButton[class~="banner-close"] { font-size: 14px; color: rgba(255,255,255,0.7); background: transparent;
    border: none; padding: 2px 6px; }
QLabel[class~="update-title"] { font-size: 18px; font-weight: 700; color: $dark; }
QLabel[class~="update-version"] { font-size: 12px; color: $muted; }
QLabel[class~="release-notes"] { font-size: 12px; color: $body; background: rgba(0,0,0,0.03); border-radius: 8px;
    padding: 12px; }
QProgressBar[class~="download"] { border: none; background: rgba(0,0,0,0.06); border-radius: 4px; height: 8px; }
QProgressBar[class~="download"]::chunk { background: $blue; border-radius: 4px; }
QPushButton[class~="update-later"] { font-size: 13px; font-weight: 600; padding: 8px 22px; border-radius: 8px;
    border: 1.5px solid rgba(0,0,0,0.12); background: white; color: $body; }
QPushButton[class~="update-later"]:hover { background: rgba(0,0,0,0.04); }
QPushButton[class~="update-later"]:disabled { color: $muted; }
QPushButton[class~="update-install"] { font-size: 13px; font-weight: 700; padding: 8px 22px; border-radius: 8px;
    border: none; background: $blue; color: white; }
QPushButton[class~="update-install"]:hover { background: $cyan; }
QPushButton[class~="update-install"]:disabled { background: rgba(59,133,245,0.4); }
QLabel[class~="update-status"] { font-size: 11px; color: $muted; }

/* The dialogs: white and round for event and settings, tinted for the
   questions asked on the way. */
QDialog[class~="rounded"], QDialog[class~="rounded"] *, QDialog[class~="tinted"], QDialog[class~="tinted"] * {
    font-family: 'Manrope', 'SF Pro Display', sans-serif; }
QDialog[class~="rounded"] { background: white; border-radius: 20px; }
QDialog[class~="tinted"] { background: #F4F7FF; }
QWidget#eventDialogHead { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #EBF0FF, stop:0.5 #F5EBFF,
    stop:1 #DCF5FF); border-radius: 0px; }
QWidget#eventDialogBody { background: white; }
QLabel[class~="event-dialog-title"] { font-size: 22px; font-weight: 800; color: $dark; letter-spacing: -0.3px; }
QPushButton[class~="history"] { background: rgba(59,133,245,0.04); color: $body;
    border: 1.5px solid rgba(59,133,245,0.10); border-radius: 10px; padding: 0 16px; font-size: 13px; font-weight: 600;
    text-align: left; }
QPushButton[class~="history"]:hover { background: rgba(59,133,245,0.09); border-color: rgba(59,133,245,0.25);
    color: $blue; }
QLabel[class~="load-status"] { font-size: 14px; font-weight: 700; color: $success; }
QLabel[class~="load-status"][state="success"], QLabel[class~="load-status"][state="error"] { font-size: 13px; }
QLabel[class~="load-status"][state="error"] { font-weight: 400; }
QWidget#eventCard { background: rgba(59,133,245,0.04); border: 1.5px solid rgba(59,133,245,0.15); border-radius: 10px; }
QFrame[class~="divider"] { background: rgba(0,0,0,0.06); border: none; }
QLabel[class~="section-caption"] { font-size: 10px; font-weight: 700; color: $muted; letter-spacing: 1.2px; }
QLabel[class~="level-caption"] { font-size: 11px; font-weight: 600; color: $body; }
QLabel[class~="option"] { font-size: 12px; font-weight: 600; color: $body; }
QLabel[class~="event-name"] { font-size: 12px; font-weight: 600; color: $dark; }
QLabel[class~="form-error"] { font-size: 12px; font-weight: 600; color: $error; }
QPushButton[class~="level"] { background: rgba(59,133,245,0.07); color: $body;
    border: 1.5px solid rgba(59,133,245,0.15); border-radius: 7px; padding: 6px 4px; font-size: 11px;
    font-weight: 600; }
QPushButton[class~="level"]:hover { background: rgba(59,133,245,0.14); color: $dark; }
QPushButton[class~="level"][state="selected"] { background: $blue; color: white; border: none; font-weight: 700; }
QPushButton[class~="level"][state="selected"]:hover { background: $cyan; }
/* The window's transparent backgrounds would leave an unticked box invisible. */
QCheckBox[class~="tick"]::indicator { width: 18px; height: 18px; border-radius: 5px;
    border: 1.5px solid rgba(59,133,245,0.35); background: white; }
QCheckBox[class~="tick"]::indicator:hover { border-color: $blue; }
QCheckBox[class~="tick"]::indicator:checked { background: $blue; border-color: $blue; }
tarn--SpeakerAssignCard { background: rgba(255,255,255,0.85); border-radius: 12px;
    border: 2px solid rgba(200,210,230,0.7); }
tarn--SpeakerAssignCard:hover { border: 2px solid rgba(59,133,245,0.5); background: rgba(59,133,245,0.05); }
tarn--SpeakerAssignCard[state="selected"] { background: rgba(59,133,245,0.10); border: 2px solid $blue; }
QLabel[class~="assign-avatar"] { border-radius: 25px; background: rgba(59,133,245,0.12);
    border: 2px solid rgba(59,133,245,0.18); color: $blue; font-size: 13px; font-weight: 700; }
QLabel[class~="assign-name"] { font-size: 12px; font-weight: 600; color: $dark; background: transparent; border: none; }
QDateTimeEdit#chapterOrigin { background: white; color: $dark; border: 1.5px solid rgba(59,133,245,0.25);
    border-radius: 8px; padding: 6px 10px; font-size: 14px; }

/* States a text shows in its colour; last, so that they win over a class's. */
QLabel[state="muted"] { color: $muted; }
QLabel[state="success"] { color: $success; }
QLabel[state="warning"] { color: $warning; }
QLabel[state="error"] { color: $error; }
)");
        // Each token maps to its palette value. The scrollbar height comes from TimelineStrip, so
        // the sheet and the strip use one number; a SCROLLBAR_HEIGHT of H is written as "Hpx".
        const std::pair<const char*, QString> tokens[] = {
            {"$dark", TARN_DARK},
            {"$body", TARN_BODY},
            {"$muted", TARN_MUTED},
            {"$blue", TARN_BLUE},
            {"$cyan", TARN_CYAN},
            {"$success", SUCCESS},
            {"$warning", WARNING},
            {"$error", ERROR},
            {"$timeline-bar", QString("%1px").arg(TimelineStrip::SCROLLBAR_HEIGHT)},
        };
        // replace swaps every occurrence of the token. No token is the start of another, and no
        // value contains a dollar sign, so the order of the table does not change the result. A
        // new token such as $blue-light would have to come before $blue, or $blue would eat its
        // start.
        for (const auto& [token, value] : tokens) sheet.replace(QLatin1String(token), value);
        return sheet;
    }();
    return qss;
}

namespace {

// Writes one dynamic property that the sheet's selectors read, and restyles the widget only when
// the value really changes.
void set_style_property(QWidget* widget, const char* name, const QString& value) {
    const QVariant old = widget->property(name);
    // An unchanged value returns early to skip the costly repolish. A property never set reads as
    // an invalid QVariant, so the first call always writes, even an empty string.
    if (old.isValid() && old.toString() == value) return;
    widget->setProperty(name, value);
    // The sheet matches its selectors when it polishes a widget; one not yet
    // polished is matched when it is.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        // Qt does not match selectors again when a dynamic property changes. Unpolish followed by
        // polish makes the style evaluate the rules with the new value; without it the old look
        // would stay until the next polish.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

}  // namespace

// Replaces the whole class list, so a class the widget should keep must be named again, e.g.
// set_classes(w, "primary narrow").
void set_classes(QWidget* widget, const QString& classes) { set_style_property(widget, "class", classes); }

// The label belongs to the given parent through Qt's parent-child ownership; with a null parent
// the caller owns it.
QLabel* plain_label(const QString& text, const QString& classes, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // PlainText stops Qt from guessing rich text, so a name such as "<b>x</b>" is shown as typed.
    label->setTextFormat(Qt::PlainText);
    set_classes(label, classes);
    return label;
}

// Appends to layout, in order, the note, the hidden reason label and a button row, all parented to
// form.
QLabel* add_form_foot(QDialog* form, QVBoxLayout* layout, const QString& note, const std::function<void()>& take) {
    QLabel* said = plain_label(note, "note", form);
    said->setWordWrap(true);
    layout->addWidget(said);
    QLabel* reason = plain_label({}, "form-error", form);
    reason->setWordWrap(true);
    // Stays hidden until accept_or_say gives it a problem, so an empty error takes no room in the
    // layout.
    reason->hide();
    layout->addWidget(reason);
    auto* buttons = new QHBoxLayout();
    auto* cancel = new GradientButton("Abbrechen", "ghost", form);
    // Neither button is auto-default, so Enter in one of the dialog's fields does not press either
    // of them.
    cancel->setAutoDefault(false);
    auto* accept = new GradientButton(QString::fromUtf8("Übernehmen"), "primary", form);
    accept->setAutoDefault(false);
    buttons->addWidget(cancel);
    // The stretch pushes cancel to the left edge and accept to the right.
    buttons->addStretch(1);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    // Cancel rejects at once; accept does not close the form by itself.
    QObject::connect(cancel, &QPushButton::clicked, form, &QDialog::reject);
    // The lambda copies take, because the parameter is only a reference that would dangle once
    // add_form_foot returns. The copy lives as long as the connection, which ends when form is
    // destroyed.
    QObject::connect(accept, &QPushButton::clicked, form, [take] { take(); });
    // This is the label that accept_or_say expects as reason.
    return reason;
}

// An empty problem accepts the dialog, so exec returns Accepted. Any other text replaces what
// reason showed and reveals it, leaving the form open for another try.
void accept_or_say(QDialog* form, QLabel* reason, const QString& problem) {
    if (problem.isEmpty()) {
        form->accept();
        return;
    }
    reason->setText(problem);
    reason->show();
}

// Takes the same path as set_classes, for the "state" property. For example, set_state(label,
// "error") picks the QLabel[state="error"] colour, while a state no rule names leaves the class's
// look.
void set_state(QWidget* widget, const QString& state) { set_style_property(widget, "state", state); }

GradientBackground::GradientBackground(QWidget* parent) : QWidget(parent) {}

void GradientBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient spans the widget's current size, top-left to bottom-right, so it stretches with
    // the window on each repaint; stops sit at 0, 0.35, 0.65 and 1.
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0.0, QColor(235, 240, 255));
    g.setColorAt(0.35, QColor(245, 235, 255));
    g.setColorAt(0.65, QColor(220, 245, 255));
    g.setColorAt(1.0, QColor(215, 255, 245));
    p.fillRect(rect(), g);
}

// Each card gets its own small sheet rather than a class. With the defaults, the sheet reads
// background: rgba(255,255,255,0.82); border-radius: 16px.
QWidget* make_card(int radius, double alpha, QWidget* parent) {
    auto* card = new QWidget(parent);
    // The object name pairs with the QWidget#card selector, so the rule does not reach the card's
    // children, which a widget's own sheet also covers, unless one of them is also named "card".
    card->setObjectName("card");
    // Without this attribute a plain QWidget paints no style-sheet background, and the card would
    // stay see-through.
    card->setAttribute(Qt::WA_StyledBackground, true);
    // Alpha and radius are the caller's: the one look the sheet cannot name.
    card->setStyleSheet(QString("QWidget#card { background: rgba(255,255,255,%1); border-radius: %2px; "
                                "border: 1.5px solid rgba(255,255,255,0.9); }")
                            .arg(alpha)
                            .arg(radius));
    // The effect is parented to the card, and setGraphicsEffect takes ownership of it. Blur 20, a
    // 4 px downward offset and blue at alpha 25 of 255, about 10%, give the soft shadow.
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(59, 133, 245, 25));
    card->setGraphicsEffect(shadow);
    return card;
}

GradientButton::GradientButton(const QString& text, const QString& variant_, QWidget* parent)
    : QPushButton(text, parent), variant(variant_) {
    setCursor(Qt::PointingHandCursor);
    // 42 px is only the floor; the sheet's padding and font may make the button taller.
    setMinimumHeight(42);
    _apply();
}

// Assigning variant directly does not restyle; this setter writes the field and restyles in one
// step.
void GradientButton::set_variant(const QString& v) {
    variant = v;
    _apply();
}

// In the constructor it runs before polish, where set_classes only stores the property. From
// set_variant it runs after polish, where it repolishes at once. A repeated variant costs nothing,
// as set_style_property returns early.
void GradientButton::_apply() {
    static const QStringList known{"primary", "secondary", "ghost", "warning", "danger", "icon"};
    // Only an exact single name from the list passes. "danger" stays, while "narrow", "Primary" or
    // "primary narrow" become "primary". The class list is replaced, which drops any extra names
    // set earlier through set_classes.
    set_classes(this, known.contains(variant) ? variant : "primary");
}

}  // namespace tarn
