/*
 * Declares the widget for one speaker row, which holds a fixed uid and name, an avatar label, a
 * name label and a DetectionBadge, plus flags for the active look and for whether a photo was
 * applied. The accessors hand out those child widgets and flags.
 */
#pragma once
#include "ui/status_widgets.h"

#include <QLabel>
#include <QWidget>

#include <optional>

namespace tarn {

// One speaker in the list: round photo (initials until it is there), name
// and detection badge.
class SpeakerAvatarRow : public QWidget {
    Q_OBJECT
public:
    SpeakerAvatarRow(const QString& uid, const QString& name, const QString& photo_url = {}, QWidget* parent = nullptr);

    // Both are const, so a row keeps the identity it was built with.
    const QString uid;
    const QString name;

    void set_detected(std::optional<bool> d);
    void set_active(bool a);
    bool is_active() const { return active_; }

    QLabel* avatar() const { return avatar_; }
    QLabel* name_label() const { return name_label_; }
    DetectionBadge* badge() const { return badge_; }
    bool has_photo() const { return has_photo_; }

    static QString initials(const QString& name);
    // Six seconds, in milliseconds.
    static constexpr int PHOTO_TIMEOUT_MS = 6000;

signals:
    void photo_applied();

private:
    void apply_look();
    void apply_photo(const QImage& rgb);

    QString photo_url_;
    bool active_ = false;
    bool has_photo_ = false;
    QLabel* avatar_;
    QLabel* name_label_;
    DetectionBadge* badge_;
};

}  // namespace tarn
