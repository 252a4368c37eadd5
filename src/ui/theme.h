#pragma once
// The one look of every window: palette, style sheet, background, cards and
// buttons.
#include <QPushButton>
#include <QDialog>
#include <QVBoxLayout>
#include <QString>
#include <QWidget>

#include <functional>

#if defined(_WIN32) && defined(ERROR)
#undef ERROR  // wingdi.h's macro would swallow the palette name
#endif

class QLabel;

namespace tarn {

inline const QString TARN_BLUE = "#3B85F5";
inline const QString TARN_CYAN = "#5B9DF7";
inline const QString TARN_DARK = "#111827";
inline const QString TARN_BODY = "#374151";
inline const QString TARN_MUTED = "#9CA3AF";
inline const QString TARN_BORDER = "rgba(255,255,255,0.6)";
inline const QString CARD_BG = "rgba(255,255,255,0.82)";
inline const QString CARD_BG2 = "rgba(255,255,255,0.65)";
inline const QString SUCCESS = "#22C55E";
inline const QString WARNING = "#F59E0B";
inline const QString ERROR = "#EF4444";

// The application style sheet: the look of every widget, for the main window
// and each dialog to set on itself.
const QString& QSS();

// The sheet tells widgets apart by a "class" property, names separated by
// spaces as in HTML, and by a "state" property where the look follows what a
// widget shows; each call restyles the widget at once.
void set_classes(QWidget* widget, const QString& classes);
// A label of the given classes whose text is never read as markup: names and
// errors come from outside.
QLabel* plain_label(const QString& text, const QString& classes, QWidget* parent);
void set_state(QWidget* widget, const QString& state);

// The foot of a form that edits one entry: a note, the reason the entry is
// not taken (hidden until set), "Abbrechen" and "Übernehmen", which calls
// take. Returns the reason's label.
QLabel* add_form_foot(QDialog* form, QVBoxLayout* layout, const QString& note, const std::function<void()>& take);
// Takes the form when there is no problem, says the problem in reason
// otherwise.
void accept_or_say(QDialog* form, QLabel* reason, const QString& problem);

// Paints the window background: a pale diagonal gradient, corner to corner.
class GradientBackground : public QWidget {
    Q_OBJECT
public:
    explicit GradientBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A translucent white card with a soft blue shadow; the caller adds layout
// and contents.
QWidget* make_card(int radius = 16, double alpha = 0.82, QWidget* parent = nullptr);

class GradientButton : public QPushButton {
    Q_OBJECT
public:
    explicit GradientButton(const QString& text, const QString& variant = "primary", QWidget* parent = nullptr);

    QString variant;
    // A button whose look follows what it does (start, then stop) changes
    // its variant.
    void set_variant(const QString& v);
    // Shows the variant's look again (an unknown variant looks like "primary").
    void _apply();
};

}  // namespace tarn
