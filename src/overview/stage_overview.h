#pragma once
// The supervision of the stage runners config.json lists: one row per
// runner, kept current from its event stream (GET /events), with its
// Start/Stop/Clear and its log tail. Widget-free: the window only renders
// the rows. Every request is asynchronous on the owner's thread; nothing
// here ever waits on the network.
#include "common/app_config.h"
#include "common/records.h"
#include "common/result.h"
#include "common/settings.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace tarn {

struct RunnerEntry {
    QString name;
    QString address;  // without a trailing slash
    QString token;
    QByteArray fingerprint;  // raw SHA-256; empty: the system's authorities decide
};

// One entry of the list: "address" http(s)://host:port, "token", "name",
// "fingerprint" (https only); why it is none, for the operator, otherwise.
Result<RunnerEntry> parse_runner_entry(const Json& item);
// The usable entries of the list; the others are left out.
std::vector<RunnerEntry> stage_runners(const AppConfig& config);

// A hex SHA-256 with or without colons; empty when it is none.
QByteArray parse_fingerprint(const QString& text);

struct StageRow {
    RunnerEntry runner;
    QString stage_name;  // the runner's, once it answered
    QString speaker_uid, speaker_name, photo_url;
    QDateTime on_air_since;   // invalid: nobody on air
    QString detection_phase;  // the runner's word, detection_phase_text for the operator
    bool detection_running = false;
    std::optional<double> fps;
    std::optional<qint64> frame_age_ms;
    bool camera_delivering = false;
    QString last_error;
    bool answering = false;  // a sign of life within ANSWER_WINDOW_MS
    bool has_status = false;
    bool red = false;
    QString red_reason;  // German, for the operator
};

// The red rule: a runner that does not answer or whose camera does not
// deliver. Sets red and red_reason.
void apply_red_rule(StageRow& row);

// What became of a command (a control path) sent to a stage, from the
// runner's HTTP status (0: no answer), in the operator's words.
QString command_answer_text(const QString& stage, const QString& path, int status);

// The runner's detection phase in the operator's words.
QString detection_phase_text(const QString& phase);

class StageOverview : public QObject {
    Q_OBJECT
public:
    explicit StageOverview(std::vector<RunnerEntry> runners, QObject* parent = nullptr);
    ~StageOverview() override;

    // Connects every stream; rows stay red until their runner answers.
    void start();
    const std::vector<StageRow>& rows() const { return rows_; }

    void start_detection(int row) { command(row, "/detection/start"); }
    void stop_detection(int row) { command(row, "/detection/stop"); }
    void clear(int row) { command(row, "/clear"); }
    // Asks for the runner's newest log lines; log_fetched answers.
    void fetch_log(int row);

    // Without a sign of life for this long a runner counts as not answering.
    static constexpr int ANSWER_WINDOW_MS = 3500;
    // A quiet stream is checked with one GET /status at most this often.
    static constexpr int CHECK_INTERVAL_MS = 1000;
    static constexpr int RECONNECT_MS = 2000;

signals:
    void row_changed(int row);
    // A command's answer: the HTTP status, 0 without one.
    void command_answered(int row, const QString& path, int status);
    void log_fetched(int row, const QStringList& lines);

private:
    struct Link;
    QNetworkRequest request(int row, const QString& path) const;
    QNetworkReply* watch(int row, QNetworkReply* reply);
    void connect_stream(int row);
    void on_stream_data(int row);
    void on_stream_end(int row);
    void check(int row);
    void apply_status(int row, const QByteArray& json);
    void alive(int row);
    void tick();
    void command(int row, const char* path);
    void refresh(int row);

    std::vector<StageRow> rows_;
    std::vector<std::unique_ptr<Link>> links_;
    QTimer tick_;
};

}  // namespace tarn
