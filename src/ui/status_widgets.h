#pragma once
// Small painted widgets that show state without words.
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace tarn {

// A coloured dot that breathes while "active".
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_status(const QString& s);
    QString status() const { return status_; }
    double phase() const { return phase_; }
    static QColor color_for(const QString& status);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();
    QString status_ = "idle";
    double phase_ = 0;
    QTimer timer_;
};

// A pale veil over the window with the logo, a turning arc and a message
// with running dots.
class LoadingOverlay : public QWidget {
    Q_OBJECT
public:
    explicit LoadingOverlay(QWidget* parent = nullptr);
    void show_loading(const QString& msg = "Please wait");
    void hide_loading();

    QString message() const { return message_; }
    QLabel* logo_label() const { return logo_; }
    QLabel* message_label() const { return text_; }
    double angle() const { return angle_; }

    // The logo as a transparent picture of the given size (the overlay's is
    // 90x24), or nothing when the file is missing or does not render.
    static std::optional<QPixmap> render_logo(const QString& svg_path, QSize size = QSize(90, 24));

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animate();
    void step_dots();

    double angle_ = 0;
    double pulse_ = 0;
    int dots_ = 0;
    QString message_ = "Please wait";
    QLabel* logo_;
    QLabel* canvas_;
    QLabel* text_;
    QTimer anim_timer_;
    QTimer dots_timer_;
};

// A round tick (recognised) or question mark (not yet) on a speaker row.
class DetectionBadge : public QWidget {
    Q_OBJECT
public:
    explicit DetectionBadge(QWidget* parent = nullptr);
    void set_detected(std::optional<bool> d);
    std::optional<bool> detected() const { return detected_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<bool> detected_;
};

}  // namespace tarn
