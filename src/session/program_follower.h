#pragma once
// How a run follows its stage's programme: which item is loaded (with its
// speakers and face engine), which item the stage runs when that is another
// one, whether a load runs, and the last failure. It asks the service at an
// interval which item runs and loads what the stage runs; the operator's
// "Sprecher laden" is a wish like a poll's.
#include "common/job.h"
#include "common/log_level.h"
#include "common/records.h"
#include "data/bubble_client.h"
#include "data/speaker_loader.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Where the stage's programme stands, as the window shows it.
enum class ProgramPhase {
    None,          // nothing loaded for this stage yet
    Loading,       // a load the operator started runs
    Changing,      // the stage changed its programme item; its load runs
    Loaded,        // the loaded item runs on the stage
    NoProgram,     // the stage runs no item (or the question got no answer)
    LoadFailed,    // the operator's load failed: `reason`
    ReloadFailed,  // the load of the item the stage runs failed; tried again at each poll
};

struct ProgramState {
    ProgramPhase phase = ProgramPhase::None;
    QString reason;  // LoadFailed, ReloadFailed
};

// Why following the programme failed last.
struct ProgramFailure {
    enum class Kind {
        NoProgram,  // the stage runs no item, or the question got no answer
        Failed,     // the item's load failed: `reason`
    };
    Kind kind = Kind::NoProgram;
    QString program_id;  // the item it concerns, when known
    QString reason;
    bool operator==(const ProgramFailure& o) const {
        return kind == o.kind && program_id == o.program_id && reason == o.reason;
    }
    bool operator!=(const ProgramFailure& o) const { return !(*this == o); }
};

// The follower's state: one value.
struct Following {
    enum class Load { None, Operator, Change };
    QString loaded;                 // the loaded item; empty before the first load
    std::optional<QString> wanted;  // the item the stage runs, when it is not the loaded one
    Load load = Load::None;         // a load runs, and why
    QString loading;                // the item a Change load is for
    std::optional<ProgramFailure> failure;
};

// What one answer of the service to "which item runs?" (nothing: none, or no
// answer) asks of the follower: the answer is the loaded item → loaded;
// otherwise that item is wanted and loaded unless its load already runs (the
// operator's load asks the stage itself).
struct PollStep {
    Following next;
    bool start_load = false;       // a Change load of next.loading
    bool cancel_load = false;      // the Change load under way is not needed any more
    bool announce_change = false;  // a new item is wanted: the change is said once
};
PollStep on_poll_answer(const Following& now, const std::optional<QString>& answer);

// The phase that a state shows.
ProgramState program_state(const Following& following);

// The programme item whose speakers are loaded, with what its load made.
struct LoadedProgram {
    std::string stage_id;
    QString program_id;
    QString program_name;
    std::vector<SpeakerRecord> speakers;
    int encoded = 0;
    std::shared_ptr<FaceEngine> engine;
    std::map<std::string, cv::Mat> pictures;  // avatar pictures of the photos the load downloaded, by URL
};

// The name a programme record shows: its public name, its internal one, or
// the start of its ID.
QString program_display_name(const Json& record, const QString& program_id);

// Lives on the GUI thread; the question and the load run as jobs. Polling
// starts with the first item loaded.
class ProgramFollower : public QObject {
    Q_OBJECT
public:
    // make_loader is asked for each load, so that a load uses the settings of
    // its moment; poll_interval_ms before each wait.
    ProgramFollower(std::shared_ptr<const BubbleClient> client, std::string stage_id,
                    std::function<SpeakerLoader()> make_loader, std::function<int()> poll_interval_ms,
                    QObject* parent = nullptr);
    ~ProgramFollower() override;

    const std::string stage_id;

    // The operator's wish: load the item the stage runs now.
    void load();
    // No more questions or loads; what runs ends unheard.
    void stop();

    const Following& following() const { return following_; }
    ProgramState state() const { return program_state(following_); }
    const LoadedProgram* loaded() const { return loaded_ ? &*loaded_ : nullptr; }
    bool load_running() const { return load_job_.pending(); }
    // A question or a load runs.
    bool busy() const { return load_job_.pending() || question_.pending(); }

signals:
    void state_changed(tarn::ProgramPhase before);
    // The stage moved on to another item; its load starts.
    void changing();
    // loaded() holds a new item (or the same item loaded anew).
    void item_loaded();
    void log_msg(const QString& message, tarn::LogLevel level);

private:
    void start_load(Following::Load kind);
    void on_load(SpeakerLoad load, Following::Load kind);
    void ask();
    void answered(const std::optional<std::string>& program_id);
    void set(Following next);
    void wait();

    const std::shared_ptr<const BubbleClient> client_;
    const std::function<SpeakerLoader()> make_loader_;
    const std::function<int()> poll_interval_ms_;
    Following following_;
    std::optional<ProgramFailure> said_;  // the last failure the log told
    std::optional<LoadedProgram> loaded_;
    JobHandle load_job_;
    JobHandle question_;
    QTimer wait_;
};

}  // namespace tarn

Q_DECLARE_METATYPE(tarn::ProgramPhase)
