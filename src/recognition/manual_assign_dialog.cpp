/*
 * Builds the speaker-choice dialog: one clickable card per speaker, three to a row in a scrolling
 * grid, with Cancel and an Assign button that stays disabled until a card is picked. Each card
 * shows initials and swaps them for a round photo, taken from the photo cache at once or fetched
 * from the event loop after construction. A card's selected signal reaches _select, which keeps at
 * most one card highlighted and copies its uid and name into assigned_uid and assigned_name;
 * _assign then accepts the dialog.
 */
#include "recognition/manual_assign_dialog.h"

#include "ui/photo_fetch.h"
#include "ui/speaker_avatar_row.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace tarn {

SpeakerAssignCard::SpeakerAssignCard(const QString& uid_, const QString& name_, const QString& photo_url,
                                     QWidget* parent)
    : QFrame(parent), uid(uid_), name(name_) {
    // Three cards with 8 px spacing take 526 px, inside the dialog's 590 px minimum width less its
    // 48 px of margins.
    setFixedSize(170, 80);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    // Initials fill the avatar until a photo's pixmap replaces them.
    avatar_ = new QLabel(SpeakerAvatarRow::initials(name), this);
    avatar_->setTextFormat(Qt::PlainText);
    avatar_->setFixedSize(AVATAR_SIZE, AVATAR_SIZE);
    avatar_->setAlignment(Qt::AlignCenter);
    set_classes(avatar_, "assign-avatar");
    name_label_ = new QLabel(name, this);
    name_label_->setTextFormat(Qt::PlainText);  // a name from the service, never markup
    name_label_->setWordWrap(true);
    set_classes(name_label_, "assign-name");
    layout->addWidget(avatar_);
    layout->addWidget(name_label_, 1);
    // The initial state goes through the same call that selection uses later.
    set_selected(false);
    // Without a URL the card keeps its initials.
    if (photo_url.isEmpty()) return;
    // A photo the rows fetched already shows at once.
    if (auto image = cached_photo(photo_url)) {
        apply_photo(*image);
        return;
    }
    // From the event loop, so building the dialog never waits for the network.
    QTimer::singleShot(0, this, [this, photo_url] {
        // A fetched photo goes through apply_photo like a cached one, so has_photo and
        // photo_applied behave the same either way.
        fetch_photo(photo_url, PHOTO_TIMEOUT_MS, this, [this](const QImage& image) { apply_photo(image); });
    });
}

void SpeakerAssignCard::set_selected(bool selected) {
    selected_ = selected;
    set_state(this, selected ? "selected" : "");
}

void SpeakerAssignCard::mousePressEvent(QMouseEvent* event) {
    // Only the left button selects; the base class still receives every press.
    if (event->button() == Qt::LeftButton) emit selected();
    QFrame::mousePressEvent(event);
}

void SpeakerAssignCard::apply_photo(const QImage& rgb) {
    avatar_->setPixmap(round_photo(rgb, AVATAR_SIZE));
    has_photo_ = true;
    emit photo_applied();
}

ManualAssignDialog::ManualAssignDialog(std::vector<SpeakerRecord> speakers_,
                                       const std::optional<FaceClickInfo>& clicked_info, QWidget* parent)
    : QDialog(parent), speakers(std::move(speakers_)), clicked_uid(clicked_info ? clicked_info->uid : QString()) {
    setWindowTitle(QString::fromUtf8("tarn · Manuell zuordnen"));
    setMinimumWidth(590);
    setStyleSheet(QSS());
    set_classes(this, "tinted");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(14);

    // A non-empty clicked_uid means a recognised face is being reassigned; otherwise the person
    // was not recognised.
    title_ = new QLabel(clicked_uid.isEmpty() ? "Nicht erkannte Person zuordnen" : "Person neu zuordnen", this);
    set_classes(title_, "dialog-title");
    layout->addWidget(title_);
    hint_ = new QLabel(QString::fromUtf8("Wähle den Speaker, der aktuell auf der Bühne steht. Er wird sofort als "
                                         "aktiver Speaker der Bühne gesetzt, und die Zuordnung gilt für diesen "
                                         "Programmpunkt."),
                       this);
    hint_->setWordWrap(true);
    set_classes(hint_, "dialog-hint");
    layout->addWidget(hint_);

    auto* grid_widget = new QWidget;
    grid_widget->setObjectName("assignGrid");
    grid_ = new QGridLayout(grid_widget);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(8);
    for (const auto& s : speakers) {
        auto* card = new SpeakerAssignCard(QString::fromStdString(text_field(s, "uid")),
                                           QString::fromStdString(text_field(s, "name")),
                                           QString::fromStdString(text_field(s, "photo_url")), grid_widget);
        const int i = static_cast<int>(cards_.size());
        // Cards fill rows of three: the fifth card (i = 4) goes to row 1, column 1.
        grid_->addWidget(card, i / 3, i % 3);
        // The card is captured so _select knows which one was pressed.
        connect(card, &SpeakerAssignCard::selected, this, [this, card] { _select(card); });
        cards_.push_back(card);
    }
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(grid_widget);
    scroll_->setMinimumHeight(120);
    // The grid's height is held between 120 and 400 px; a taller grid scrolls.
    scroll_->setMaximumHeight(400);
    layout->addWidget(scroll_);

    auto* buttons = new QHBoxLayout;
    cancel_button_ = new GradientButton("Abbrechen", "ghost", this);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    assign_button_ = new GradientButton(QString::fromUtf8("Zuordnen \u2192"), "primary", this);
    // Enabled only by _select, so the button cannot accept with no speaker chosen.
    assign_button_->setEnabled(false);
    connect(assign_button_, &QPushButton::clicked, this, &ManualAssignDialog::_assign);
    buttons->addWidget(cancel_button_);
    buttons->addStretch(1);
    buttons->addWidget(assign_button_);
    layout->addLayout(buttons);
}

void ManualAssignDialog::_select(SpeakerAssignCard* card) {
    // Only a different previous card is cleared; pressing the selected card again just re-sets it.
    if (selected_card_ && selected_card_ != card) selected_card_->set_selected(false);
    card->set_selected(true);
    selected_card_ = card;
    assigned_uid = card->uid;
    assigned_name = card->name;
    assign_button_->setEnabled(true);
}

void ManualAssignDialog::_assign() {
    // A direct call with nothing selected leaves the dialog open and assigned_uid unchanged.
    if (!selected_card_) return;
    accept();
}

}  // namespace tarn
