#pragma once
// The targets of config.json's "outputs", each on a thread of its own with a
// queue of one (the latest change wins), a time-out per attempt, retries
// with growing pauses while its change is the newest, and a status for the
// operator. A slow or gone target delays no other and nothing of the stage:
// publish() only stores the change and wakes the targets.
#include "common/log_level.h"
#include "outputs/output_target.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace tarn {

enum class TargetState {
    Idle,     // nothing sent yet
    Ok,       // the last attempt was taken
    Failing,  // the last attempt failed, or the entry is no target
};

struct TargetStatus {
    TargetState state = TargetState::Idle;
    QDateTime last_success;
    QString last_error;
    QDateTime last_error_at;
    qint64 delivered_serial = 0;  // the newest change the target took
};

// One row of the operator's "Ausgänge".
struct TargetRow {
    QString type, name, address;
    TargetStatus status;
};

struct TargetTiming {
    int retry_first_ms = 500;  // the first pause after a failure
    int retry_max_ms = 10000;  // the pause doubles up to this
};

class TargetRunner;
class TargetWorker;

// Lives on the GUI thread.
class OutputHub : public QObject {
    Q_OBJECT
public:
    explicit OutputHub(TargetTiming timing = {}, QObject* parent = nullptr);
    ~OutputHub() override;

    // The targets of the list (config.json's "outputs"); the running ones are
    // ended and new ones started only when the list changed. Entries that
    // make no target are rows that say why. The new targets get the last
    // change at once.
    void configure(const nlohmann::ordered_json& list);
    // Every target gets it; what a target has not sent yet is replaced.
    void publish(OutputChange change);

    const std::vector<TargetRow>& rows() const { return rows_; }
    // A target shows the speaker's photo from a local file (OBS's image source).
    bool wants_photo_files() const { return wants_photo_files_; }
    // Ends every target's thread (its connections close with it).
    void stop();

signals:
    void rows_changed();
    void log_msg(const QString& message, tarn::LogLevel level);

private:
    struct Report {
        qint64 serial = 0;
        QString error;  // "" when taken
        bool lost = false;
        QDateTime at;
    };
    void on_report(std::size_t index, const Report& report);
    QString row_label(const TargetRow& row) const;

    const TargetTiming timing_;
    nlohmann::ordered_json list_;
    bool configured_ = false;
    bool wants_photo_files_ = false;
    std::vector<TargetRow> rows_;
    std::vector<std::unique_ptr<TargetRunner>> runners_;  // by row; null for an entry that is no target
    std::optional<OutputChange> last_;
    qint64 serial_ = 0;
    int generation_ = 0;  // reports of targets configured away are not heard

    friend class TargetWorker;
};

QString target_state_text(TargetState state);

}  // namespace tarn
