// The window's layout: header, left panel and centre column.
#include "app/tarn_speaker_app.h"

#include "common/paths.h"

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>

#include <tuple>
#include <utility>

namespace tarn {

namespace {

// Labels show names and texts from outside as they are, never as markup.
QLabel* styled_label(const QString& text, const QString& classes, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    set_classes(label, classes);
    return label;
}

// A small card of the bottom row with its caption; its column takes the rest.
std::pair<QWidget*, QVBoxLayout*> caption_card(int width, int spacing, const char* caption) {
    QWidget* card = make_card(14, 0.82);
    // The fixed width keeps the card from growing with the bottom row; the buttons and the row's
    // trailing stretch share the remaining width.
    card->setFixedWidth(width);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(spacing);
    column->addWidget(styled_label(caption, "card-caption"));
    // The caller adds its own widgets to the returned column below the caption. The card has no
    // parent until the caller puts it into a layout, which then owns it.
    return {card, column};
}

}  // namespace

// Builds the 60-pixel top bar from left to right: logo and product name, event and stage labels, a
// stretch, the camera and resolution combos, the service pill and three icon buttons. The widgets
// kept in members are filled in elsewhere, for example by show_event_labels and
// show_service_status. The returned header has no parent until the caller places it.
QWidget* TarnSpeakerApp::build_header() {
    auto* header = new QWidget;
    header->setFixedHeight(60);
    // A plain QWidget paints no style-sheet background unless this attribute is set; the same
    // applies to the pill below.
    header->setAttribute(Qt::WA_StyledBackground, true);
    set_classes(header, "header");
    auto* shadow = new QGraphicsDropShadowEffect(header);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 2);
    // An alpha of 15 out of 255 keeps the tint faint, and the offset (0, 2) puts the shadow just
    // below the bar.
    shadow->setColor(QColor(58, 88, 242, 15));
    header->setGraphicsEffect(shadow);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(16);

    auto* logo_block = new QHBoxLayout();
    logo_block->setContentsMargins(0, 0, 0, 0);
    logo_block->setSpacing(8);
    logo_label = new QLabel;
    // render_logo yields an optional pixmap. When the SVG cannot be rendered, the label shows the
    // word as text and takes the logo classes instead.
    if (auto logo = LoadingOverlay::render_logo(QDir(resource_dir()).filePath("tarn_logo.svg"))) {
        // IgnoreAspectRatio stretches the pixmap to exactly 88 by 24 pixels, whatever the
        // proportions of the SVG.
        logo_label->setPixmap(logo->scaled(88, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        logo_label->setText("tarn");
        set_classes(logo_label, "header-text header-logo");
    }
    logo_block->addWidget(logo_label);
    logo_block->addWidget(styled_label(QString::fromUtf8("\u00b7 Speaker Detection"), "product"));
    row->addLayout(logo_block);

    // Transparent and borderless like the header's other texts: the header's
    // own background would otherwise be painted again behind each label.
    header_event = styled_label(QString::fromUtf8("\u2014"), "header-text header-event");
    // A long event name is cut at 220 pixels. show_event_labels later puts the full name into the
    // tooltip, which starts out empty.
    header_event->setMaximumWidth(220);
    header_event->setToolTip("");
    header_stage = styled_label(QString::fromUtf8("\u2014"), "header-text");
    row->addWidget(header_event);
    row->addWidget(header_stage);
    // The stretch pushes everything added after it to the right edge of the bar.
    row->addStretch(1);

    camera_combo = new QComboBox;
    camera_combo->setObjectName("headerCombo");
    camera_combo->setMinimumWidth(200);
    camera_combo->setMaximumWidth(300);
    // AdjustToContents sizes the combo to its longest entry, within the 200 to 300 pixel bounds
    // set above.
    camera_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    camera_combo->setToolTip("Kamera");
    // Qt also emits currentIndexChanged when the first item goes into an empty combo, so
    // _on_cam_changed runs as soon as the list is filled, not only when the user picks an entry.
    connect(camera_combo, &QComboBox::currentIndexChanged, this, &TarnSpeakerApp::_on_cam_changed);
    res_combo = new QComboBox;
    res_combo->setObjectName("headerCombo");
    res_combo->setMinimumWidth(70);
    res_combo->setMaximumWidth(100);
    res_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    res_combo->setToolTip(QString::fromUtf8("Auflösung"));
    connect(res_combo, &QComboBox::currentIndexChanged, this, &TarnSpeakerApp::_on_res_changed);
    row->addWidget(camera_combo);
    row->addWidget(res_combo);

    // The pill pairs a status dot with the API caption; show_service_status sets the dot to active
    // or error once a client exists.
    auto* pill = new QWidget;
    pill->setAttribute(Qt::WA_StyledBackground, true);
    set_classes(pill, "pill");
    pill->setFixedHeight(30);
    auto* pill_row = new QHBoxLayout(pill);
    pill_row->setContentsMargins(10, 0, 10, 0);
    pill_row->setSpacing(5);
    bubble_dot = new StatusDot;
    bubble_lbl = styled_label("tarn API", "pill-text");
    pill_row->addWidget(bubble_dot);
    pill_row->addWidget(bubble_lbl);
    row->addWidget(pill);

    // The three icon buttons are 30 by 30 pixels, matching the 30-pixel height of the pill.
    gear_btn = new GradientButton(QString::fromUtf8("\u2699"), "icon");
    gear_btn->setFixedSize(30, 30);
    gear_btn->setToolTip("Einstellungen");
    connect(gear_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_open_settings);
    event_btn = new GradientButton(QString::fromUtf8("\u21c4"), "icon");
    event_btn->setFixedSize(30, 30);
    event_btn->setToolTip("Event wechseln");
    connect(event_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_show_event_dialog);
    overview_btn = new GradientButton(QString::fromUtf8("\u25a6"), "icon");
    overview_btn->setFixedSize(30, 30);
    overview_btn->setToolTip(QString::fromUtf8("Bühnenübersicht"));
    connect(overview_btn, &QPushButton::clicked, this, &TarnSpeakerApp::open_stage_overview);
    row->addWidget(gear_btn);
    row->addWidget(event_btn);
    row->addWidget(overview_btn);
    return header;
}

// Builds the 264-pixel left card: a programme box, the speaker heading with its count, a scrolling
// list, a status note and the load button. rebuild_speaker_rows later fills speaker_list_layout.
// This must run before build_centre, because the Ctrl+L shortcut built there uses load_btn.
QWidget* TarnSpeakerApp::build_left_panel() {
    QWidget* panel = make_card(16, 0.8);
    panel->setFixedWidth(264);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(14, 16, 14, 14);
    col->setSpacing(12);

    auto* programme = new QWidget;
    programme->setAttribute(Qt::WA_StyledBackground, true);
    set_classes(programme, "programme");
    auto* prog_col = new QVBoxLayout(programme);
    prog_col->setContentsMargins(12, 10, 12, 10);
    prog_col->setSpacing(4);
    prog_col->addWidget(styled_label("PROGRAMM", "programme-caption"));
    program_label = styled_label(QString::fromUtf8("\u2014"), "programme-name");
    program_label->setWordWrap(true);
    prog_col->addWidget(program_label);
    col->addWidget(programme);

    auto* heading = new QHBoxLayout();
    heading->addWidget(styled_label("SPEAKER", "caption"));
    heading->addStretch(1);
    speaker_count_label = styled_label("", "count");
    heading->addWidget(speaker_count_label);
    col->addLayout(heading);

    auto* scroll = new QScrollArea;
    // A resizable scroll widget follows the viewport's width, so rows never need horizontal
    // scrolling, and that bar is turned off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    speaker_list_widget = new QWidget;
    speaker_list_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    speaker_list_layout = new QVBoxLayout(speaker_list_widget);
    speaker_list_layout->setContentsMargins(0, 0, 0, 0);
    speaker_list_layout->setSpacing(2);
    // This stretch must stay the last item. rebuild_speaker_rows removes every item but the last
    // and inserts rows at count() - 1, so rows stack from the top.
    speaker_list_layout->addStretch(1);
    scroll->setWidget(speaker_list_widget);
    // A stretch factor of 1 gives the scroll area all spare height in the panel.
    col->addWidget(scroll, 1);

    speakers_status = styled_label("Warte auf Event...", "note");
    speakers_status->setWordWrap(true);
    col->addWidget(speakers_status);
    load_btn = new GradientButton("Sprecher laden", "secondary");
    load_btn->setMinimumHeight(36);
    connect(load_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_load_speakers);
    col->addWidget(load_btn);
    return panel;
}

// Builds the centre column from top to bottom: camera view, timeline, output rows, a bottom row of
// cards and buttons, and the collapsible log. It also creates the window-wide shortcuts, one of
// which uses load_btn from build_left_panel.
QWidget* TarnSpeakerApp::build_centre() {
    auto* centre = new QWidget;
    auto* col = new QVBoxLayout(centre);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    // The view lies over its card rather than inside it, and the card has no
    // shadow: every frame repaints what lies beneath the picture, and a shadow
    // effect there re-renders and re-blurs the whole card each time (half the
    // GUI thread's time at 30 frames a second).
    auto* camera_box = new QWidget;
    // Card and inset share grid cell (0, 0), so they overlap. The inset, added later, lies on top,
    // which keeps the view over the card rather than inside it.
    auto* camera_stack = new QGridLayout(camera_box);
    camera_stack->setContentsMargins(0, 0, 0, 0);
    QWidget* camera_card = make_card(16, 0.78);
    // Qt deletes a graphics effect when it is replaced, so this removes whatever effect make_card
    // set on the card.
    camera_card->setGraphicsEffect(nullptr);
    camera_stack->addWidget(camera_card, 0, 0);
    auto* camera_inset = new QVBoxLayout();
    camera_inset->setContentsMargins(12, 12, 12, 12);
    camera_view = new CameraView;
    camera_inset->addWidget(camera_view, 1);
    camera_stack->addLayout(camera_inset, 0, 0);
    // A stretch factor of 1 lets the camera area take the column's spare height; the other rows
    // keep their own heights.
    col->addWidget(camera_box, 1);
    timeline_strip = new TimelineStrip;
    timeline_strip->setToolTip(QString::fromUtf8("Zeitleiste: wer wann als Speaker gesetzt war"));
    col->addWidget(timeline_strip);
    output_rows = new OutputRowsView;
    col->addWidget(output_rows);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(10);
    // The speaker card is 220 pixels wide with 4-pixel spacing, and sc receives the labels below
    // its caption.
    auto [speaker_card, sc] = caption_card(220, 4, "AKTUELLER SPRECHER");
    current_speaker_label = styled_label(QString::fromUtf8("\u2014"), "current-speaker");
    conf_label = styled_label("", "note");
    // What the operator asked for and the service has not taken yet.
    on_air_label = styled_label("", "note");
    on_air_label->setObjectName("onAirNote");
    on_air_label->setWordWrap(true);
    set_state(on_air_label, "warning");
    // The label starts hidden and in the warning state.
    on_air_label->hide();
    sc->addWidget(current_speaker_label);
    sc->addWidget(conf_label);
    sc->addWidget(on_air_label);
    bottom->addWidget(speaker_card);

    auto [status_card, st] = caption_card(160, 6, "STATUS");
    auto* status_row = new QHBoxLayout();
    status_row->setSpacing(6);
    status_dot = new StatusDot;
    status_label = styled_label("Inaktiv", "detection-status");
    status_row->addWidget(status_dot);
    status_row->addWidget(status_label);
    status_row->addStretch(1);
    st->addLayout(status_row);
    fps_label = styled_label(QString::fromUtf8("\u2014 FPS"), "small");
    st->addWidget(fps_label);
    bottom->addWidget(status_card);

    start_btn = new GradientButton("Detection starten", "primary");
    // The button stays disabled until show_program enables it once speakers are loaded or
    // detection is running.
    start_btn->setEnabled(false);
    start_btn->setMinimumHeight(52);
    start_btn->setMinimumWidth(180);
    connect(start_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_toggle_detection);
    clear_btn = new GradientButton(QString::fromUtf8("\u2715 Clear"), "ghost");
    clear_btn->setEnabled(false);
    clear_btn->setFixedHeight(52);
    connect(clear_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_clear_speaker);
    assign_btn = new GradientButton(QString::fromUtf8("\u2295 Zuordnen"), "warning");
    assign_btn->setFixedHeight(52);
    assign_btn->setMinimumWidth(128);
    assign_btn->setEnabled(false);
    // The assign and reset buttons start hidden and disabled, so their shortcuts do nothing until
    // other code shows and enables them.
    assign_btn->hide();
    connect(assign_btn, &QPushButton::clicked, this, [this] { _open_manual_assign(std::nullopt); });
    reset_assign_btn = new GradientButton(QString::fromUtf8("\u21ba Reset"), "ghost");
    reset_assign_btn->setFixedHeight(52);
    reset_assign_btn->setMinimumWidth(100);
    reset_assign_btn->setEnabled(false);
    reset_assign_btn->hide();
    reset_assign_btn->setToolTip(QString::fromUtf8("Manuelle Zuordnungen zurücksetzen"));
    connect(reset_assign_btn, &QPushButton::clicked, this, &TarnSpeakerApp::_reset_assignments);
    // The buttons are placed left to right in this order, before the stretch that keeps them at
    // the row's left.
    for (auto* b : {start_btn, clear_btn, assign_btn, reset_assign_btn}) bottom->addWidget(b);
    // As production software has them: with a modifier, so that no stray key
    // fires one. A shortcut of the window (not the button's own, which a new
    // text would replace) clicks the button only while it is enabled and
    // visible, and never while a dialog is open.
    for (auto [button, keys, tip] :
         {std::tuple{static_cast<QAbstractButton*>(start_btn), "Ctrl+D", "Detection starten oder stoppen"},
          std::tuple{static_cast<QAbstractButton*>(clear_btn), "Ctrl+K", "Aktuellen Speaker löschen"},
          std::tuple{static_cast<QAbstractButton*>(assign_btn), "Ctrl+M",
                     "Nicht erkanntes Gesicht manuell einem Speaker zuordnen"},
          std::tuple{static_cast<QAbstractButton*>(load_btn), "Ctrl+L", "Sprecher des laufenden Programms laden"}}) {
        // Qt reads "Ctrl" in a key sequence as the Command key on macOS. NativeText below shows
        // the sequence in each platform's own notation.
        const QKeySequence sequence(keys);
        auto* shortcut = new QShortcut(sequence, this);
        // With the button as context object, the connection ends when the button is destroyed. The
        // lambda holds a copy of the pointer, because a structured binding cannot be captured
        // directly before C++20.
        connect(shortcut, &QShortcut::activated, button, [button = button] {
            if (button->isEnabled() && button->isVisible()) button->click();
        });
        // This replaces any earlier tooltip. For example, clear_btn reads "Aktuellen Speaker
        // löschen (Ctrl+K)" on Windows and Linux.
        button->setToolTip(
            QString::fromUtf8("%1 (%2)").arg(QString::fromUtf8(tip), sequence.toString(QKeySequence::NativeText)));
    }
    bottom->addStretch(1);
    col->addLayout(bottom);

    log_widget = new CollapsibleLog;
    col->addWidget(log_widget);
    return centre;
}

}  // namespace tarn
