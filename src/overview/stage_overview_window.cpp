/*
 * Shows the rows of a StageOverview it owns as a table and forwards the operator's actions back to
 * it. The constructor builds one table row per overview row, with a photo label and
 * Start/Stop/Clear buttons, and renders each row once. It then connects the overview's
 * row_changed, log_fetched and command_answered signals. It starts the overview last, so every
 * signal finds its row already built. render rewrites one row from rows(). A one-second timer
 * refreshes only the on-air age, which grows without any new status.
 */
#include "overview/stage_overview_window.h"

#include "ui/photo_fetch.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>

namespace tarn {

namespace {

constexpr int PHOTO_TIMEOUT_MS = 10000;

// An invalid time shows a dash, and a time in the future counts as 0 s. Below 120 s the age is
// given in seconds, below 7200 s in whole minutes (150 s gives "2 min"), and above that in whole
// hours (7300 s gives "2 h").
QString age_text(const QDateTime& since) {
    if (!since.isValid()) return QString::fromUtf8("—");
    const qint64 s = std::max<qint64>(0, since.secsTo(QDateTime::currentDateTime()));
    if (s < 120) return QString("%1 s").arg(s);
    if (s < 7200) return QString("%1 min").arg(s / 60);
    return QString("%1 h").arg(s / 3600);
}

// Returns the cell's item, creating it on first use with no edit flag, so render can set text on
// any cell without checking for null.
QTableWidgetItem* item(QTableWidget* table, int row, int column) {
    QTableWidgetItem* it = table->item(row, column);
    if (!it) {
        it = new QTableWidgetItem;
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, column, it);
    }
    return it;
}

}  // namespace

StageOverviewWindow::StageOverviewWindow(std::unique_ptr<StageOverview> overview, QWidget* parent)
    : QWidget(parent), overview_(std::move(overview)) {
    setWindowTitle(QString::fromUtf8("Bühnenübersicht"));
    setObjectName("stageOverview");
    resize(1100, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    // The table and photo_shown_ are both sized from this count, and render and render_ages index
    // them by the same row numbers.
    const int count = static_cast<int>(overview_->rows().size());
    auto* hint = new QLabel(count == 0 ? QString::fromUtf8("Keine Stage-Runner eingetragen (Einstellungen, "
                                                           "Bühnenübersicht).")
                                       : QString::fromUtf8("Ein Klick auf eine Bühne zeigt ihr Log."));
    hint->setStyleSheet(QString("font-size:11px;color:%1;").arg(TARN_MUTED));
    layout->addWidget(hint);
    command_note = new QLabel(this);
    command_note->setObjectName("commandNote");
    command_note->setTextFormat(Qt::PlainText);
    command_note->setWordWrap(true);
    command_note->hide();
    layout->addWidget(command_note);

    table = new QTableWidget(count, Columns, this);
    table->setHorizontalHeaderLabels({"", QString::fromUtf8("Bühne"), QString::fromUtf8("Auf der Bühne"), "Detection",
                                      "fps", "Bildalter", QString::fromUtf8("Letzte Meldung"), ""});
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->verticalHeader()->setDefaultSectionSize(PHOTO_SIZE + 12);
    table->horizontalHeader()->setSectionResizeMode(Photo, QHeaderView::Fixed);
    table->setColumnWidth(Photo, PHOTO_SIZE + 12);
    table->horizontalHeader()->setStyleSheet(
        QString("QHeaderView::section{background:transparent;color:%1;font-size:11px;font-weight:600;border:none;"
                "padding:4px;}")
            .arg(TARN_MUTED));
    layout->addWidget(table, 1);

    log_view = new QPlainTextEdit(this);
    log_view->setReadOnly(true);
    log_view->setObjectName("stageLog");
    log_view->setMaximumBlockCount(1000);
    log_view->hide();
    layout->addWidget(log_view, 1);

    // For each row, the photo URL currently shown or being fetched, so render fetches only when
    // the URL changes.
    photo_shown_.resize(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        auto* actions = new QWidget;
        auto* buttons = new QHBoxLayout(actions);
        buttons->setContentsMargins(4, 2, 4, 2);
        buttons->setSpacing(4);
        // Each button calls one of these overview members with its row; the capture act = act
        // copies the structured binding, which a lambda cannot capture directly before C++20.
        const std::pair<const char*, void (StageOverview::*)(int)> COMMANDS[] = {
            {"Start", &StageOverview::start_detection},
            {"Stop", &StageOverview::stop_detection},
            {"Clear", &StageOverview::clear},
        };
        for (const auto& [label, act] : COMMANDS) {
            auto* button = new GradientButton(label, "secondary");
            button->setObjectName(QString("%1_%2").arg(QString(label).toLower()).arg(row));
            connect(button, &QPushButton::clicked, this, [this, row, act = act] { (overview_.get()->*act)(row); });
            buttons->addWidget(button);
        }
        table->setCellWidget(row, Actions, actions);
        // The actions column is fixed to the width the button box asks for, so the three buttons
        // are never squeezed by content resizing.
        table->horizontalHeader()->setSectionResizeMode(Actions, QHeaderView::Fixed);
        table->setColumnWidth(Actions, actions->sizeHint().width());
        auto* photo = new QLabel;
        photo->setAlignment(Qt::AlignCenter);
        table->setCellWidget(row, Photo, photo);
        render(row);
    }
    connect(overview_.get(), &StageOverview::row_changed, this, &StageOverviewWindow::render);
    // The placeholder stays until log_fetched answers for this row.
    connect(table, &QTableWidget::cellClicked, this, [this](int row, int) {
        log_view->setPlainText(QString::fromUtf8("Log wird geladen …"));
        log_view->show();
        overview_->fetch_log(row);
    });
    // An answer for a row that is no longer current is dropped: click row 0, then row 1 before row
    // 0 answers, and row 0's lines never replace row 1's placeholder.
    connect(overview_.get(), &StageOverview::log_fetched, this, [this](int row, const QStringList& lines) {
        if (table->currentRow() != row) return;
        log_view->setPlainText(lines.join('\n'));
        log_view->moveCursor(QTextCursor::End);
    });
    // Said where the operator looks: a refused command must not pass unseen.
    connect(overview_.get(), &StageOverview::command_answered, this, [this](int row, const QString& path, int status) {
        // Only 202 counts as accepted and is shown muted with the tooltip cleared. Any other
        // status, including 0 for no answer, is shown in the error colour and also kept as the
        // stage cell's tooltip. A later command's note then cannot hide it.
        const QString text = command_answer_text(stage_name(row), path, status);
        command_note->setText(text);
        command_note->setStyleSheet(
            QString("font-size:12px;font-weight:600;color:%1;").arg(status == 202 ? TARN_MUTED : ERROR));
        command_note->show();
        item(table, row, Stage)->setToolTip(status == 202 ? QString() : text);
    });
    ages_.setInterval(1000);
    connect(&ages_, &QTimer::timeout, this, &StageOverviewWindow::render_ages);
    ages_.start();
    overview_->start();
}

// The name the runner reported wins, then the configured name, then the address.
QString StageOverviewWindow::stage_name(int row) const {
    const StageRow& r = overview_->rows()[static_cast<std::size_t>(row)];
    return !r.stage_name.isEmpty() ? r.stage_name : !r.runner.name.isEmpty() ? r.runner.name : r.runner.address;
}

void StageOverviewWindow::render(int row) {
    const StageRow& r = overview_->rows()[static_cast<std::size_t>(row)];
    item(table, row, Stage)->setText(stage_name(row));
    item(table, row, Speaker)->setText(r.speaker_name.isEmpty() ? QString::fromUtf8("—") : r.speaker_name);
    // For a red row the Detection column shows why it is red instead of the phase.
    item(table, row, Phase)->setText(r.red ? r.red_reason : detection_phase_text(r.detection_phase));
    item(table, row, Fps)->setText(r.fps ? QString::number(*r.fps, 'f', 1) : QString::fromUtf8("—"));
    item(table, row, FrameAge)
        ->setText(r.frame_age_ms ? QString("%1 ms").arg(*r.frame_age_ms) : QString::fromUtf8("—"));
    item(table, row, Published)->setText(age_text(r.on_air_since));
    // Items take the background directly. The photo and button cells are widgets and get it
    // through a style sheet, which is emptied again once the row is no longer red.
    const QColor background = r.red ? QColor(ERROR).lighter(160) : QColor(Qt::transparent);
    for (int column = 0; column < Columns; ++column) {
        if (column == Photo || column == Actions) {
            if (QWidget* w = table->cellWidget(row, column))
                w->setStyleSheet(r.red ? QString("background:%1;").arg(background.name()) : QString());
        } else {
            item(table, row, column)->setBackground(background);
        }
    }
    // Stores the row's red flag on the Stage item as data, beside its text.
    item(table, row, Stage)->setData(Qt::UserRole, r.red);
    QString& shown = photo_shown_[static_cast<std::size_t>(row)];
    // Status updates that keep the same photo URL neither clear nor refetch the picture.
    if (shown == r.photo_url) return;
    shown = r.photo_url;
    auto* photo = qobject_cast<QLabel*>(table->cellWidget(row, Photo));
    if (!photo) return;
    photo->clear();
    // An empty URL leaves the label cleared.
    if (r.photo_url.isEmpty()) return;
    const QString url = r.photo_url;
    // The callback sets the picture only if this URL is still the one for the row, so a slow fetch
    // of an older photo cannot overwrite a newer one.
    fetch_photo(url, PHOTO_TIMEOUT_MS, photo, [this, photo, row, url](const QImage& picture) {
        if (photo_shown_[static_cast<std::size_t>(row)] == url) photo->setPixmap(round_photo(picture, PHOTO_SIZE));
    });
}

// Touches only the Published column, since the other cells change only with row_changed.
void StageOverviewWindow::render_ages() {
    for (int row = 0; row < table->rowCount(); ++row)
        item(table, row, Published)->setText(age_text(overview_->rows()[static_cast<std::size_t>(row)].on_air_since));
}

}  // namespace tarn
