/*
 * Lets the operator choose an event, by its id or from the recent-history list, and then one of
 * its stages. _load, started by the button, by Enter or by a history entry through _pick, runs a
 * job off the dialog that fetches the event and then its stages. on_loaded fills the stage list
 * and enables confirming. _confirm records the chosen ids and names in the selected_* members,
 * saves the event to the history and accepts. Closing the dialog in any way cancels the running
 * load.
 */
#include "data/event_selection_dialog.h"

#include "common/console.h"
#include "common/error_report.h"
#include "common/paths.h"
#include "ui/status_widgets.h"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace tarn {

namespace {

// Shown by _load when the dialog was given no client.
const QString NO_CONNECTION = QString::fromUtf8("Keine Verbindung zum Datendienst (Proxy URL nicht konfiguriert).");

QLabel* section_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    set_classes(label, "section");
    return label;
}

// A push button shows "&" as a mnemonic; a name must show as it is.
QString button_text(const QString& text) {
    // For example, "R&D Summit" becomes "R&&D Summit", which the button shows as "R&D Summit" with
    // no underlined letter.
    QString out = text;
    return out.replace('&', "&&");
}

}  // namespace

std::string event_display_name(const Json& event, const std::string& event_id) {
    // The known title fields are tried in this order, and the first non-empty text wins.
    for (const char* key : {"Event_Title", "Name", "name", "title", "Title", "event_name", "Event name"}) {
        std::string text = text_field(event, key);
        if (!text.empty()) return text;
    }
    // No known field held a name, so the field names are logged. The replace handler lets a key
    // with invalid UTF-8 be printed instead of making dump throw.
    Json keys = Json::array();
    for (const auto& item : event.items()) keys.push_back(item.key());
    console_line("Event fields: " + keys.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Fallback: the first string field other than "_id" with more than three characters (counted
    // in UTF-16 units) that does not start with "17". For example, {"_id": "a1", "Created":
    // "1712...", "Venue": "Hall A"} gives "Hall A".
    for (const auto& item : event.items()) {
        if (item.key() == "_id" || !item.value().is_string()) continue;
        const std::string& text = item.value().get_ref<const std::string&>();
        // Texts beginning with "17" are time stamps, not names.
        if (QString::fromStdString(text).size() > 3 && text.rfind("17", 0) != 0) return text;
    }
    // The last resort is the id itself, cut by QString so no multi-byte UTF-8 character is split.
    return QString::fromStdString(event_id).left(24).toStdString();
}

QString history_label(const HistoryEntry& entry) {
    // An entry without a name shows the first 20 characters of its id.
    QString text = entry.name.empty() ? QString::fromStdString(entry.id).left(20) : QString::fromStdString(entry.name);
    // At most 42 characters are shown: a 50-character name becomes its first 39 characters plus
    // "...". The two leading spaces are part of the label.
    if (text.size() > 42) text = text.left(39) + "...";
    return "  " + text;
}

struct EventSelectionDialog::LoadResult {
    // Empty when the event was not found or the request failed; stages are fetched only when the
    // event was found.
    std::optional<Json> event;
    std::vector<Json> stages;
};

EventSelectionDialog::EventSelectionDialog(std::shared_ptr<const BubbleClient> bubble_, QWidget* parent)
    : QDialog(parent), bubble(std::move(bubble_)) {
    setWindowTitle(QString::fromUtf8("tarn · Event auswählen"));
    setStyleSheet(QSS());
    set_classes(this, "rounded");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* head = new QWidget(this);
    head->setObjectName("eventDialogHead");
    head->setAttribute(Qt::WA_StyledBackground, true);
    head->setFixedHeight(110);
    auto* head_layout = new QVBoxLayout(head);
    head_layout->setContentsMargins(32, 24, 32, 20);
    head_layout->setSpacing(6);
    auto* logo_row = new QHBoxLayout();
    logo_row->setSpacing(8);
    auto* logo = new QLabel(head);
    // If the logo cannot be rendered, the plain word "tarn" in the logo style takes its place.
    if (auto pixmap = LoadingOverlay::render_logo(QDir(resource_dir()).filePath("tarn_logo.svg"), QSize(116, 32))) {
        logo->setPixmap(*pixmap);
    } else {
        logo->setText("tarn");
        set_classes(logo, "logo");
    }
    auto* product = new QLabel(QString::fromUtf8("· Speaker Detection"), head);
    set_classes(product, "product");
    logo_row->addWidget(logo);
    logo_row->addWidget(product);
    logo_row->addStretch(1);
    head_layout->addLayout(logo_row);
    auto* title = new QLabel(QString::fromUtf8("Event auswählen"), head);
    set_classes(title, "event-dialog-title");
    head_layout->addWidget(title);
    outer->addWidget(head);

    auto* body = new QWidget(this);
    body->setObjectName("eventDialogBody");
    body->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(32, 24, 32, 28);
    layout->setSpacing(16);

    layout->addWidget(section_label("Event ID eingeben", body));
    auto* input_row = new QHBoxLayout();
    input_row->setSpacing(10);
    input_ = new QLineEdit(body);
    input_->setPlaceholderText("Bubble Event Unique ID...");
    load_button_ = new GradientButton("Laden", "primary", body);
    load_button_->setFixedWidth(90);
    // The kit's side padding would leave "Event laden" no room in 90 px.
    set_classes(load_button_, "primary narrow");
    // Enter in the id field loads; no other button reacts to it.
    load_button_->setDefault(true);
    input_row->addWidget(input_, 1);
    input_row->addWidget(load_button_);
    layout->addLayout(input_row);
    connect(load_button_, &QPushButton::clicked, this, [this] { _load(); });

    const std::vector<HistoryEntry> history = load_history();
    QScrollArea* history_scroll = nullptr;
    // Without a history, neither the section heading nor the scroll area is added, and
    // history_scroll stays null for the sizing below.
    if (!history.empty()) {
        layout->addWidget(section_label("Zuletzt verwendet", body));
        // Five entries do not fit into the dialog's usual height: it grows
        // as far as the screen allows, and the list scrolls beyond that.
        auto* scroll = new QScrollArea(body);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        scroll->setMinimumHeight(44);
        auto* entries = new QWidget(scroll);
        auto* list = new QVBoxLayout(entries);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(6);
        for (const HistoryEntry& entry : history) {
            auto* button = new QPushButton(button_text(history_label(entry)), entries);
            button->setCursor(Qt::PointingHandCursor);
            button->setFixedHeight(44);
            button->setAutoDefault(false);
            set_classes(button, "history");
            // The entry is captured by value, so the button keeps its own copy of it.
            connect(button, &QPushButton::clicked, this, [this, entry] { _pick(entry); });
            list->addWidget(button);
            history_buttons_.append(button);
        }
        scroll->setWidget(entries);
        layout->addWidget(scroll);
        history_scroll = scroll;
    }

    status_ = new QLabel(body);
    // Plain text, so an event name that looks like HTML shows as it is.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    set_classes(status_, "load-status");
    layout->addWidget(status_);

    layout->addWidget(section_label(QString::fromUtf8("Bühne"), body));
    stage_list_ = new QComboBox(body);
    // This placeholder is item 0 while stages is still empty; _confirm's bounds check rejects it.
    stage_list_->addItem("Erst Event laden...");
    stage_list_->setEnabled(false);
    layout->addWidget(stage_list_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    cancel_button_ = new GradientButton("Abbrechen", "ghost", body);
    cancel_button_->setAutoDefault(false);
    confirm_button_ = new GradientButton(QString::fromUtf8("Starten →"), "primary", body);
    confirm_button_->setAutoDefault(false);
    // Enabled only by on_loaded, and only when the loaded event has stages.
    confirm_button_->setEnabled(false);
    buttons->addWidget(cancel_button_);
    buttons->addStretch(1);
    buttons->addWidget(confirm_button_);
    layout->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_button_, &QPushButton::clicked, this, [this] { _confirm(); });

    outer->addWidget(body, 1);
    // The title bar stays on screen.
    const int room = screen() ? screen()->availableGeometry().height() - 40 : 580;
    // The height is measured after every widget is in place, including the history list.
    const int wanted = sizeHint().height();
    // The width is fixed at 500. The height is the wanted height, capped by the screen but never
    // below 580. For example, wanted 720 with room 860 gives 720; wanted 900 with room 700 gives
    // 700.
    setFixedSize(500, std::max(580, std::min(wanted, room)));
    if (history_scroll) {
        // The scroll bar appears only when the list had to be cut short.
        history_scroll->setVerticalScrollBarPolicy(wanted <= room ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    }
}

EventSelectionDialog::~EventSelectionDialog() = default;

void EventSelectionDialog::done(int result) {
    // accept, reject and Escape all pass through done, so every way of closing stops a running
    // load.
    load_job_.cancel();
    QDialog::done(result);
}

void EventSelectionDialog::set_status(const QString& text, const QString& state) {
    set_state(status_, state);
    status_->setText(text);
}

void EventSelectionDialog::_load() {
    // The id is trimmed, so a pasted line break or spaces around it do no harm; an empty field
    // does nothing.
    const std::string event_id = input_->text().trimmed().toStdString();
    if (event_id.empty()) return;
    if (!bubble) {
        set_status(NO_CONNECTION, "error");
        return;
    }
    // The button stays off until on_loaded, which runs for a result and for a failure alike.
    load_button_->setEnabled(false);
    load_button_->setText(QString::fromUtf8("Lädt..."));

    // Only the newest load may answer. The job holds the client itself, so
    // it may outlive the dialog and its owner.
    load_job_ = start_job<LoadResult>(
        this, "EventSelectionDialog load",
        [client = bubble, event_id](const JobControl& control) {
            LoadResult result;
            // A failed event question leaves result.event empty, which on_loaded reports as not
            // found.
            if (auto event = client->get_event(event_id)) result.event = std::move(event).value();
            // Stages are skipped when the event is missing or the load was cancelled in the
            // meantime.
            if (result.event && !control.cancelled()) result.stages = client->get_stages_for_event(event_id);
            return result;
        },
        [this, event_id](LoadResult result) { on_loaded(event_id, result); },
        // Anything that escapes is answered as "not found", so the dialog
        // leaves its loading state.
        [this, event_id](const QString&) { on_loaded(event_id, LoadResult()); });
}

void EventSelectionDialog::on_loaded(const std::string& event_id, const LoadResult& result) {
    if (!result.event) {
        // The earlier event and its stages stay and can still be confirmed.
        set_status("Event nicht gefunden.", "error");
    } else {
        const std::string name = event_display_name(*result.event, event_id);
        selected_event_id = event_id;
        selected_event_name = name;
        set_status(QString::fromUtf8("✓  ") + QString::fromStdString(name), "success");
        // Combo item i is built from stages[i], and _confirm relies on that order.
        stages = result.stages;
        stage_list_->clear();
        // An event without stages leaves the list and confirm disabled; nothing from the previous
        // event remains in the list.
        stage_list_->setEnabled(!stages.empty());
        for (const Json& stage : stages) stage_list_->addItem(QString::fromStdString(text_field(stage, "name")));
        confirm_button_->setEnabled(!stages.empty());
    }
    load_button_->setEnabled(true);
    load_button_->setText("Event laden");
    // Emitted for both found and not-found results, once the button is usable again.
    emit load_finished();
}

void EventSelectionDialog::_pick(const HistoryEntry& entry) {
    // The id goes through the input field, so a history pick loads exactly like a typed id.
    input_->setText(QString::fromStdString(entry.id));
    _load();
}

void EventSelectionDialog::_confirm() {
    const int index = stage_list_->currentIndex();
    // An index of -1 (empty list) or one beyond the loaded stages, such as the placeholder before
    // any load, does nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= stages.size()) return;
    const Json& stage = stages[static_cast<std::size_t>(index)];
    // A stage without an id could be neither polled nor published to.
    if (id_field(stage, "uid").empty()) {
        set_status(QString::fromUtf8("Diese Bühne hat keine ID und kann nicht gewählt werden."), "error");
        return;
    }
    // The stage id and name are stored only after the uid check has passed; selected_event_* were
    // set by on_loaded.
    selected_stage_id = id_field(stage, "uid");
    selected_stage_name = text_field(stage, "name");
    // The history only offers the event again next time: a full disk must
    // not keep the operator from choosing it.
    if (const Result<void> saved = add_to_history(selected_event_id, selected_event_name); !saved) {
        // The failure is only logged, and the dialog still accepts.
        console_line("  History not saved: " + saved.error());
    }
    accept();
}

}  // namespace tarn
