#pragma once
// "Bühnenübersicht": the rows of a StageOverview as a table, red where the
// rule says, with each stage's Start/Stop/Clear; a click on a row opens the
// stage's log tail.
#include "overview/stage_overview.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace tarn {

class StageOverviewWindow : public QWidget {
    Q_OBJECT
public:
    // Takes the overview and starts it.
    explicit StageOverviewWindow(std::unique_ptr<StageOverview> overview, QWidget* parent = nullptr);

    StageOverview& overview() { return *overview_; }
    QTableWidget* table = nullptr;
    // The log tail of the row clicked last; hidden until then.
    QPlainTextEdit* log_view = nullptr;
    // What became of the last command; hidden until one answered.
    QLabel* command_note = nullptr;

    enum Column { Photo, Stage, Speaker, Phase, Fps, FrameAge, Published, Actions, Columns };
    static constexpr int PHOTO_SIZE = 36;

private:
    QString stage_name(int row) const;
    void render(int row);
    void render_ages();

    std::unique_ptr<StageOverview> overview_;
    std::vector<QString> photo_shown_;
    QTimer ages_;
};

}  // namespace tarn
