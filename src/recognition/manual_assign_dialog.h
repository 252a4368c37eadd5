#pragma once
// The operator's correction of the recognition: a face that was not
// recognised, or taken for the wrong speaker, is assigned to a speaker of the
// current programme item. The dialog only asks whom; the session applies the
// choice to the faces and the engine of the moment the dialog opened.
#include "common/face_detection.h"
#include "common/records.h"
#include "ui/theme.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QString>

#include <optional>
#include <vector>

namespace tarn {

// One speaker to choose: round photo (initials until it is there) and name.
class SpeakerAssignCard : public QFrame {
    Q_OBJECT
public:
    SpeakerAssignCard(const QString& uid, const QString& name, const QString& photo_url = {},
                      QWidget* parent = nullptr);

    const QString uid;
    const QString name;

    void set_selected(bool selected);
    bool is_selected() const { return selected_; }

    QLabel* avatar() const { return avatar_; }
    QLabel* name_label() const { return name_label_; }
    bool has_photo() const { return has_photo_; }

    static constexpr int PHOTO_TIMEOUT_MS = 6000;
    static constexpr int AVATAR_SIZE = 50;

signals:
    // Pressed with the left mouse button.
    void selected();
    void photo_applied();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void apply_photo(const QImage& rgb);

    bool selected_ = false;
    bool has_photo_ = false;
    QLabel* avatar_;
    QLabel* name_label_;
};

class ManualAssignDialog : public QDialog {
    Q_OBJECT
public:
    // clicked_info is the clicked face, none when opened with the assign
    // button.
    ManualAssignDialog(std::vector<SpeakerRecord> speakers, const std::optional<FaceClickInfo>& clicked_info,
                       QWidget* parent = nullptr);

    const std::vector<SpeakerRecord> speakers;
    // The uid the clicked face showed; empty for the assign button and for
    // an unrecognised face.
    const QString clicked_uid;

    // The chosen speaker, read after the dialog was accepted.
    QString assigned_uid;
    QString assigned_name;

    void _select(SpeakerAssignCard* card);
    // Accepts with the selected speaker.
    void _assign();

    QLabel* title_label() const { return title_; }
    QLabel* hint_label() const { return hint_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QGridLayout* grid() const { return grid_; }
    const std::vector<SpeakerAssignCard*>& cards() const { return cards_; }
    GradientButton* cancel_button() const { return cancel_button_; }
    GradientButton* assign_button() const { return assign_button_; }

private:
    QLabel* title_;
    QLabel* hint_;
    QScrollArea* scroll_;
    QGridLayout* grid_;
    std::vector<SpeakerAssignCard*> cards_;
    SpeakerAssignCard* selected_card_ = nullptr;
    GradientButton* cancel_button_;
    GradientButton* assign_button_;
};

}  // namespace tarn
