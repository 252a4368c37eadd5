#include "ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>

namespace tarn {

const QString& QSS() {
    static const QString qss = QString(R"(
* { font-family: 'Manrope', 'SF Pro Display', 'Segoe UI', sans-serif; color: %1; }
QMainWindow { background: transparent; }
QWidget#root { background: transparent; }
QWidget { background: transparent; }
QDialog { background: white; border-radius: 16px; }
QScrollArea { border: none; background: transparent; }
QScrollBar:vertical { background: rgba(0,0,0,0.04); width: 5px; border-radius: 3px; }
QScrollBar::handle:vertical { background: rgba(59,133,245,0.25); border-radius: 3px; min-height: 20px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QComboBox { background: rgba(255,255,255,0.9); border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
            padding: 8px 32px 8px 14px; color: %1; font-size: 13px; min-height: 36px; font-weight: 500; }
QComboBox:focus { border-color: %2; }
QComboBox::drop-down { border: none; width: 28px; subcontrol-origin: padding; subcontrol-position: right center; }
QComboBox::down-arrow { width: 12px; height: 12px; }
QComboBox#headerCombo { background: rgba(255,255,255,0.55); border: none; padding: 0px 28px 0px 10px;
                        min-height: 30px; max-height: 30px; border-radius: 8px; font-size: 11px; }
QComboBox#headerCombo:hover { background: rgba(255,255,255,0.80); }
QComboBox#headerCombo:focus { background: rgba(255,255,255,0.90); }
QComboBox QAbstractItemView { background: white; border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
                              selection-background-color: rgba(59,133,245,0.08); color: %1; }
QComboBox QAbstractItemView::item { padding: 8px 14px; }
QLineEdit { background: rgba(255,255,255,0.9); border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px;
            padding: 10px 14px; color: %1; font-size: 13px; min-height: 38px; font-weight: 500; }
QLineEdit:focus { border-color: %2; background: white; }
QToolTip { background: white; border: 1px solid rgba(59,133,245,0.15); color: %1; padding: 6px 10px;
           border-radius: 8px; font-size: 12px; }
)")
                                 .arg(TARN_DARK, TARN_BLUE);
    return qss;
}

GradientBackground::GradientBackground(QWidget* parent) : QWidget(parent) {}

void GradientBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0.0, QColor(235, 240, 255));
    g.setColorAt(0.35, QColor(245, 235, 255));
    g.setColorAt(0.65, QColor(220, 245, 255));
    g.setColorAt(1.0, QColor(215, 255, 245));
    p.fillRect(rect(), g);
}

QWidget* make_card(int radius, double alpha, QWidget* parent) {
    auto* card = new QWidget(parent);
    card->setObjectName("card");
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QString("QWidget#card { background: rgba(255,255,255,%1); border-radius: %2px; "
                                "border: 1.5px solid rgba(255,255,255,0.9); }")
                            .arg(alpha)
                            .arg(radius));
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
    setMinimumHeight(42);
    _apply();
}

void GradientButton::_apply() { setStyleSheet(style_for(variant)); }

QString GradientButton::style_for(const QString& variant) {
    if (variant == "danger") {
        return QString("QPushButton { background: %1; color: white; border: none; border-radius: 10px; "
                       "padding: 10px 22px; font-size: 13px; font-weight: 700; }"
                       "QPushButton:hover { background: #FF5555; }")
            .arg(ERROR);
    }
    if (variant == "secondary") {
        return QString("QPushButton { background: rgba(59,133,245,0.08); color: %1; "
                       "border: 1.5px solid rgba(59,133,245,0.2); border-radius: 10px; padding: 10px 22px; "
                       "font-size: 13px; font-weight: 600; }"
                       "QPushButton:hover { background: rgba(59,133,245,0.14); border-color: %1; }"
                       "QPushButton:disabled { color: %2; border-color: rgba(0,0,0,0.1); }")
            .arg(TARN_BLUE, TARN_MUTED);
    }
    if (variant == "ghost") {
        return QString("QPushButton { background: transparent; color: %1; border: none; border-radius: 8px; "
                       "padding: 8px 14px; font-size: 12px; font-weight: 500; }"
                       "QPushButton:hover { background: rgba(59,133,245,0.06); color: %2; }")
            .arg(TARN_MUTED, TARN_BLUE);
    }
    if (variant == "warning") {
        return QString("QPushButton { background: #F59E0B; color: white; border: none; border-radius: 10px; "
                       "padding: 10px 22px; font-size: 13px; font-weight: 700; }"
                       "QPushButton:hover { background: #FBBF24; }"
                       "QPushButton:pressed { background: #D97706; }"
                       "QPushButton:disabled { background: rgba(0,0,0,0.08); color: %1; }")
            .arg(TARN_MUTED);
    }
    if (variant == "icon") {
        return QString("QPushButton { background: rgba(255,255,255,0.55); border: none; border-radius: 8px; "
                       "padding: 4px; font-size: 16px; color: %1; }"
                       "QPushButton:hover { background: rgba(255,255,255,0.85); color: %2; }"
                       "QPushButton:pressed { background: rgba(255,255,255,0.95); }")
            .arg(TARN_BODY, TARN_BLUE);
    }
    return QString("QPushButton { background: %1; color: white; border: none; border-radius: 10px; "
                   "padding: 10px 22px; font-size: 13px; font-weight: 700; letter-spacing: 0.2px; }"
                   "QPushButton:hover { background: #5B9DF7; }"
                   "QPushButton:pressed { background: #2B75E5; }"
                   "QPushButton:disabled { background: rgba(0,0,0,0.08); color: %2; }")
        .arg(TARN_BLUE, TARN_MUTED);
}

}  // namespace tarn
