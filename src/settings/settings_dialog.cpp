#include "settings/settings_dialog.h"

#include "common/console.h"
#include "outputs/output_edit_dialog.h"
#include "overview/runner_edit_dialog.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QScreen>
#include <QScrollBar>

#include <cmath>

namespace tarn {

namespace {

using Value = AppConfig::Value;

// The window manager's title bar and border, about.
constexpr int WINDOW_FRAME_PX = 48;
// Below this the settings would be a slit.
constexpr int MIN_SCROLL_PX = 240;

// Edits an entry of a list in its form; nothing when the form is cancelled.
template <class Form>
EntryList::Edit edit_in(QWidget* parent) {
    return [parent](const Value& entry) -> std::optional<Value> {
        Form form(entry, parent);
        if (form.exec() != QDialog::Accepted) return std::nullopt;
        return form.entry();
    };
}

QLabel* styled(const QString& text, const QString& classes, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    set_classes(label, classes);
    // A note is as wide as the settings, never wider.
    label->setWordWrap(classes == "note");
    return label;
}

}  // namespace

int LevelSelector::nearest_index(const std::vector<Level>& levels, const Value& current) {
    const int middle = static_cast<int>(levels.size()) / 2;
    if (!current.is_number()) return middle;
    const double value = current.get<double>();
    int best = middle;
    double best_distance = INFINITY;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double distance = std::fabs(levels[i].second.get<double>() - value);
        // Strictly smaller: among equal distances the leftmost stays.
        if (distance < best_distance) {
            best_distance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

LevelSelector::LevelSelector(const QString& caption, std::vector<Level> levels, const Value& current, QWidget* parent)
    : QWidget(parent), levels_(std::move(levels)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(styled(caption, "level-caption", this));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        auto* button = new QPushButton(levels_[i].first, this);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        set_classes(button, "level");
        connect(button, &QPushButton::clicked, this, [this, i] { _select(static_cast<int>(i)); });
        row->addWidget(button);
        buttons_.append(button);
    }
    layout->addLayout(row);
    selected_ = nearest_index(levels_, current);
    _refresh();
}

Value LevelSelector::value() const { return levels_.at(static_cast<std::size_t>(selected_)).second; }

void LevelSelector::_select(int index) {
    selected_ = index;
    _refresh();
}

void LevelSelector::_refresh() {
    for (int i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setChecked(i == selected_);
        set_state(buttons_[i], i == selected_ ? "selected" : "");
    }
}

const std::vector<LevelSetting>& level_settings() {
    static const std::vector<LevelSetting> levels{
        {"Erkennungsgenauigkeit",
         &settings::confidence_threshold,
         {{"Sehr niedrig", 0.35}, {"Niedrig", 0.45}, {"Mittel", 0.55}, {"Hoch", 0.65}, {"Sehr hoch", 0.75}}},
        {"Cooldown (Sekunden)",
         &settings::cooldown_seconds,
         {{"0.5s", 0.5}, {"1s", 1.0}, {"2s", 2.0}, {"3s", 3.0}, {"5s", 5.0}}},
        {"Programm-Polling",
         &settings::program_poll_interval_ms,
         {{"5s", 5000}, {"10s", 10000}, {"20s", 20000}, {"30s", 30000}, {"60s", 60000}}},
        // Most sensitive (smallest threshold) at the left.
        {"Empfindlichkeit Mundbewegung",
         &settings::lip_threshold,
         {{"Sehr hoch", 10.0}, {"Hoch", 17.0}, {"Mittel", 25.0}, {"Niedrig", 35.0}, {"Sehr niedrig", 50.0}},
         true},
    };
    return levels;
}

SettingsDialog::SettingsDialog(Configuration& config_, QWidget* parent) : QDialog(parent), config(config_) {
    _build();
    fit_to_screen();
}

void SettingsDialog::fit_to_screen() {
    // A laptop's screen may be lower than every setting: then the settings
    // scroll, and the error and the buttons below them stay in view.
    const int body = scroll_->widget()->sizeHint().height();
    const int footer = footer_->sizeHint().height();
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    const int room = where ? where->availableGeometry().height() - WINDOW_FRAME_PX : body + footer;
    scroll_->setMinimumHeight(std::max(MIN_SCROLL_PX, std::min(body, room - footer)));
    // The settings never scroll sideways: room for them and a scroll bar.
    scroll_->setMinimumWidth(scroll_->widget()->sizeHint().width() +
                             (body > scroll_->minimumHeight() ? scroll_->verticalScrollBar()->sizeHint().width() : 0));
    adjustSize();
}

void SettingsDialog::_sec(const QString& text, QVBoxLayout* layout) {
    layout->addWidget(styled(text, "section-caption", this));
}

void SettingsDialog::_build() {
    setWindowTitle("Einstellungen");
    setMinimumWidth(520);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    setStyleSheet(QSS());
    set_classes(this, "rounded");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("settingsScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget#settingsBody { background: transparent; }");
    auto* body = new QWidget(scroll_);
    body->setObjectName("settingsBody");
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(32, 32, 32, 8);
    layout->setSpacing(14);

    layout->addWidget(styled("Einstellungen", "dialog-title", this));
    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    set_classes(divider, "divider");
    layout->addWidget(divider);

    _sec("EVENT", layout);
    auto* card = new QWidget(this);
    card->setObjectName("eventCard");
    card->setAttribute(Qt::WA_StyledBackground, true);
    auto* card_row = new QHBoxLayout(card);
    card_row->setContentsMargins(12, 12, 12, 12);
    card_row->setSpacing(10);
    std::string event_name = setting(config, settings::event_name);
    std::string stage_name = setting(config, settings::stage_name);
    if (event_name.empty()) event_name = "Kein Event ausgewählt";
    if (stage_name.empty()) stage_name = "Keine Bühne";
    event_label_ = new QLabel(
        QString::fromStdString(event_name) + QString::fromUtf8("  ·  ") + QString::fromStdString(stage_name), card);
    event_label_->setTextFormat(Qt::PlainText);
    set_classes(event_label_, "event-name");
    // A long name is cut, never widens the dialog.
    event_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    event_label_->setMinimumWidth(0);
    change_button_ = new GradientButton("Wechseln", "secondary", card);
    change_button_->setAutoDefault(false);
    change_button_->setFixedHeight(32);
    change_button_->setMinimumWidth(90);
    card_row->addWidget(event_label_, 1);
    card_row->addWidget(change_button_);
    layout->addWidget(card);
    connect(change_button_, &QPushButton::clicked, this, [this] { _change_event(); });

    const auto& levels = level_settings();
    auto add_selector = [&](const LevelSetting& level) {
        const std::string key = setting_key(level.setting);
        // What is stored, not the bound that reading it gives: the nearest
        // level is preselected.
        const Value current = config.contains(key) ? config.get(key) : setting_fallback(level.setting);
        auto* selector = new LevelSelector(level.caption, level.levels, current, this);
        selectors_.append(selector);
        rows_.emplace_back(key, selector);
        layout->addWidget(selector);
    };
    _sec("ERKENNUNG", layout);
    for (const auto& level : levels)
        if (!level.lip_mode) add_selector(level);

    _sec("MODUS", layout);
    auto* lip_row = new QHBoxLayout();
    lip_row->addWidget(styled("Mundbewegungserkennung (Spracherkennung)", "option", this), 1);
    lip_check_ = new QCheckBox(this);
    lip_check_->setCursor(Qt::PointingHandCursor);
    set_classes(lip_check_, "tick");
    lip_check_->setChecked(setting(config, settings::lip_detection));
    lip_row->addWidget(lip_check_);
    layout->addLayout(lip_row);
    layout->addWidget(styled("Aktiviert nur dann den Speaker wenn Mundbewegung erkannt wird.", "note", this));
    for (const auto& level : levels)
        if (level.lip_mode) add_selector(level);

    _sec(QString::fromUtf8("AUSGÄNGE"), layout);
    outputs_ = new EntryList("outputsList", setting(config, settings::outputs), output_entry_summary,
                             edit_in<OutputEditDialog>(this), this);
    layout->addWidget(outputs_);
    layout->addWidget(styled(QString::fromUtf8("OBS, vMix, CasparCG, Companion, OSC und Webhooks erhalten jeden "
                                               "Wechsel des Speakers. Ohne Eintrag wird nichts gesendet."),
                             "note", this));

    _sec(QString::fromUtf8("BÜHNENÜBERSICHT"), layout);
    runners_ = new EntryList("runnersList", setting(config, settings::stage_runners), runner_entry_summary,
                             edit_in<RunnerEditDialog>(this), this);
    layout->addWidget(runners_);
    layout->addWidget(
        styled(QString::fromUtf8("Die Stage-Runner, die die Bühnenübersicht überwacht und steuert."), "note", this));

    scroll_->setWidget(body);
    outer->addWidget(scroll_, 1);

    footer_ = new QWidget(this);
    auto* footer = new QVBoxLayout(footer_);
    footer->setContentsMargins(32, 8, 32, 32);
    footer->setSpacing(14);
    outer->addWidget(footer_);
    error_label_ = new QLabel(this);
    error_label_->setTextFormat(Qt::PlainText);
    error_label_->setWordWrap(true);
    set_classes(error_label_, "form-error");
    error_label_->hide();
    footer->addWidget(error_label_);

    auto* buttons = new QHBoxLayout();
    cancel_button_ = new GradientButton("Abbrechen", "ghost", this);
    cancel_button_->setAutoDefault(false);
    save_button_ = new GradientButton("Speichern", "primary", this);
    save_button_->setAutoDefault(false);
    buttons->addWidget(cancel_button_);
    buttons->addStretch(1);
    buttons->addWidget(save_button_);
    footer->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button_, &QPushButton::clicked, this, [this] { _save(); });
}

void SettingsDialog::_change_event() {
    if (!isSignalConnected(QMetaMethod::fromSignal(&SettingsDialog::change_event_requested))) return;
    accept();
    emit change_event_requested();
}

AppConfig::Value SettingsDialog::row_value(const std::string& key) const {
    for (const auto& [row_key, selector] : rows_)
        if (row_key == key) return selector->value();
    return {};
}

void SettingsDialog::_save() {
    // In the dialog's order, the mode's switch before its own rows.
    std::vector<std::pair<std::string, Value>> values;
    for (const auto& level : level_settings())
        if (!level.lip_mode) values.emplace_back(setting_key(level.setting), row_value(setting_key(level.setting)));
    values.emplace_back(settings::lip_detection.key, lip_check_->isChecked());
    for (const auto& level : level_settings())
        if (level.lip_mode) values.emplace_back(setting_key(level.setting), row_value(setting_key(level.setting)));
    // A list is written only when it changed: an untouched one keeps its
    // stored form.
    const std::pair<const ListSetting*, const EntryList*> lists[] = {{&settings::outputs, outputs_},
                                                                     {&settings::stage_runners, runners_}};
    for (const auto& [list, editor] : lists)
        if (editor->entries() != setting(config, *list)) values.emplace_back(list->key, editor->entries());
    // A failed write leaves the record as it was.
    if (const Result<void> saved = config.save_settings(values); !saved) {
        console_line("  Settings not saved: " + saved.error());
        error_label_->setText(QString::fromUtf8("Einstellungen konnten nicht gespeichert werden: ") +
                              QString::fromStdString(saved.error()));
        error_label_->show();
        // Room for the message at once, not only after the next layout pass.
        const int shown = height();
        fit_to_screen();
        QLayout* box = layout();
        const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
        resize(width(), std::max(shown, needed));
        return;
    }
    emit saved(config);
    accept();
}

}  // namespace tarn
