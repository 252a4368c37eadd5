#include "ui/speaker_avatar_row.h"

#include "ui/photo_fetch.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QRegularExpression>
#include <QTimer>

namespace tarn {

QString SpeakerAvatarRow::initials(const QString& name) {
    QString out;
    for (const QString& word : name.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) out += word.at(0).toUpper();
    return out.left(2);
}

SpeakerAvatarRow::SpeakerAvatarRow(const QString& uid_, const QString& name_, const QString& photo_url, QWidget* parent)
    : QWidget(parent), uid(uid_), name(name_), photo_url_(photo_url) {
    setObjectName("speakerRow");
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(10);
    avatar_ = new QLabel(initials(name), this);
    avatar_->setTextFormat(Qt::PlainText);
    avatar_->setFixedSize(44, 44);
    avatar_->setAlignment(Qt::AlignCenter);
    set_classes(avatar_, "row-avatar");
    name_label_ = new QLabel(name, this);
    name_label_->setTextFormat(Qt::PlainText);  // a name from the service, never markup
    name_label_->setWordWrap(true);
    name_label_->setMinimumWidth(0);
    set_classes(name_label_, "row-name");
    badge_ = new DetectionBadge(this);
    badge_->setFixedSize(20, 20);
    layout->addWidget(avatar_);
    layout->addWidget(name_label_, 1);
    layout->addWidget(badge_);
    apply_look();
    if (!photo_url_.isEmpty()) {
        // From the event loop, so construction never waits for the network.
        QTimer::singleShot(0, this, [this] {
            fetch_photo(photo_url_, PHOTO_TIMEOUT_MS, this, [this](const QImage& image) { apply_photo(image); });
        });
    }
}

void SpeakerAvatarRow::set_detected(std::optional<bool> d) { badge_->set_detected(d); }

void SpeakerAvatarRow::set_active(bool a) {
    if (a == active_) return;
    active_ = a;
    apply_look();
}

void SpeakerAvatarRow::apply_photo(const QImage& rgb) {
    avatar_->setPixmap(round_photo(rgb, 44));
    avatar_->setText(QString());
    has_photo_ = true;
    emit photo_applied();
}

void SpeakerAvatarRow::apply_look() {
    const QString state = active_ ? "active" : "";
    set_state(this, state);
    set_state(name_label_, state);
    set_state(avatar_, state);
}

}  // namespace tarn
