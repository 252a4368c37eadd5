#pragma once
// The stage's output: the one way a run changes the stage's active speaker on
// the data service. Detection's proposals, the operator's assignments and
// clears are intents, taken in the order they were made on the GUI thread
// and sent one request at a time; a newer intent replaces one that still
// waits (a request on the wire finishes), and a failed one is sent again,
// with growing pauses, while it is the newest. Its on-air record, what the
// service last accepted, is what the window, the feed and the timeline show:
// the service offers no way to read the stage back.
#include "common/job.h"
#include "common/log_level.h"
#include "data/bubble_client.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class FaceEngine;

enum class OnAirSource { Detection, Manual, Clear };

// What one intent wants the stage to show, and what made it.
struct StageIntent {
    OnAirSource source = OnAirSource::Detection;
    QString uid, name;  // empty for a clear
    double confidence = 0;
    // The programme item whose engine made it, and the speaker's photo there.
    QString program_id, program_name, photo_url;
    std::shared_ptr<FaceEngine> engine;  // confirms the speaker once accepted; none for a clear
    // When the output took it: the start of its publication's latency.
    std::chrono::steady_clock::time_point made{};

    bool is_clear() const { return source == OnAirSource::Clear; }
    bool same_target(const StageIntent& other) const { return is_clear() == other.is_clear() && uid == other.uid; }
};

// What the service last accepted from this output, and what is under way.
struct OnAirRecord {
    std::optional<StageIntent> accepted;  // nothing before the first acceptance
    QDateTime since;                      // when what is on air went on air
    QDateTime accepted_at;                // when the service last took an intent
    std::optional<StageIntent> pending;   // the newest intent not accepted yet
    QString failure;                      // why the last request failed; empty after an acceptance
    bool retrying = false;                // the pending intent failed and is sent again
    // What a request without answer asked for, when nothing taken since has
    // settled it: the stage may show that instead of what was accepted.
    std::optional<StageIntent> doubt;

    bool speaker_on_air() const { return accepted && !accepted->is_clear(); }
    bool failing() const { return !failure.isEmpty(); }
};

// The window's line under the current speaker while an intent is not taken,
// or while the stage may show what a request without answer asked for;
// empty otherwise.
QString on_air_note(const OnAirRecord& record);

struct OutputTiming {
    int retry_first_ms = 500;  // the first pause before a failed intent is sent again
    int retry_max_ms = 5000;   // the pause doubles up to this
    // How long after a request that got no answer the service may still
    // take it: what it accepted since is sent once more after that.
    int settle_ms = 10000;
};

// Lives on the GUI thread; requests run as jobs.
class StageOutput : public QObject {
    Q_OBJECT
public:
    StageOutput(std::shared_ptr<const BubbleClient> client, std::string stage_id, QString stage_name,
                OutputTiming timing = {}, QObject* parent = nullptr);
    ~StageOutput() override;

    const std::string stage_id;
    const QString stage_name;

    // The newest intent. One that asks for what the newest already asks for
    // changes nothing (detection proposes its speaker at every analysis
    // until the service took them). Ignored once closed.
    void propose(StageIntent intent);
    // Detection stopped: its intent that still waits is dropped, and the one
    // on the wire is not sent again if it fails.
    void withdraw_detection();

    const OnAirRecord& record() const { return record_; }
    // Nothing on the wire, nothing waiting or due again.
    bool idle() const { return !on_wire_ && !waiting_; }

    // Another stage was chosen: no more intents; what the operator asked for
    // and is not taken yet is still sent within bound_ms, then the log says
    // what came of it, and the output falls idle. Never waits.
    void close(int bound_ms);
    bool closed() const { return closed_; }
    // The stage is chosen again: intents are taken as before; what waits
    // is sent on without a bound.
    void reopen();
    // The window closes: as close(), but waits (up to the deadline) for what
    // the operator asked for to be sent, behind the request on the wire.
    void flush(QDeadlineTimer deadline);

signals:
    void changed();
    // After the record took it; not for an output that was closed.
    void accepted(const tarn::StageIntent& intent);
    void log_msg(const QString& message, tarn::LogLevel level);
    // Each request's end, for the run's figures: what it asked for, how the
    // service answered, and whether it only sent again what was on air.
    void answered(const tarn::StageIntent& intent, tarn::ServiceWrite::Outcome outcome, bool again);

private:
    struct Wire;
    struct Queued {
        StageIntent intent;
        bool again = false;  // what is on air, sent again after a request without answer
    };
    struct Unsettled {
        StageIntent intent;
        std::chrono::steady_clock::time_point until;
    };

    void pump();
    // What is on air is sent again once a request without answer that asked
    // for something else can no longer land.
    void arm_resend();
    void on_sent(ServiceWrite result);
    void accept(const Queued& sent);
    void refresh_record();
    void give_up();
    // The request on the wire ends on its own, unheard.
    void let_go_of_wire();
    void end_close();
    QString stage_prefix() const;

    std::shared_ptr<const BubbleClient> client_;
    const OutputTiming timing_;
    std::shared_ptr<Wire> wire_;

    OnAirRecord record_;
    std::optional<Queued> on_wire_;
    bool on_wire_withdrawn_ = false;
    std::optional<Queued> waiting_;
    QTimer resend_timer_;  // the pause before waiting_ goes out
    int pause_ms_;
    std::vector<Unsettled> unsettled_;
    std::optional<StageIntent> failure_said_;  // the intent whose failure the log told last
    JobHandle job_;

    bool closed_ = false;
    QTimer close_timer_;
};

}  // namespace tarn
