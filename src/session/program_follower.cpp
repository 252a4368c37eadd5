#include "session/program_follower.h"

#include "common/text.h"

#include <QStringList>

namespace tarn {

QString program_display_name(const Json& record, const QString& program_id) {
    for (const char* key : {"Program_name_public", "Program name"}) {
        const QString name = QString::fromStdString(text_field(record, key));
        if (!name.isEmpty()) return name;
    }
    return program_id.left(20);
}

PollStep on_poll_answer(const Following& now, const std::optional<QString>& answer) {
    PollStep step{now};
    Following& next = step.next;
    if (!answer) {
        // A load under way says for itself what it found.
        if (now.load == Following::Load::None) next.failure = ProgramFailure{ProgramFailure::Kind::NoProgram, {}, {}};
        return step;
    }
    if (!now.loaded.isEmpty() && *answer == now.loaded) {
        next.wanted.reset();
        next.failure.reset();
        if (now.load == Following::Load::Change) {
            step.cancel_load = true;
            next.load = Following::Load::None;
            next.loading.clear();
        }
        return step;
    }
    if (now.load == Following::Load::Change && now.loading == *answer) return step;
    step.announce_change = now.wanted != answer;
    next.wanted = *answer;
    // The operator's load asks the stage itself: it loads this item.
    if (now.load == Following::Load::Operator) return step;
    next.load = Following::Load::Change;
    next.loading = *answer;
    step.start_load = true;
    return step;
}

ProgramState program_state(const Following& following) {
    switch (following.load) {
        case Following::Load::Operator: return {ProgramPhase::Loading, {}};
        case Following::Load::Change:
            // Tried again while the stage still runs the item whose load failed.
            if (following.failure && following.failure->kind == ProgramFailure::Kind::Failed &&
                following.failure->program_id == following.loading) {
                return {ProgramPhase::ReloadFailed, following.failure->reason};
            }
            return {ProgramPhase::Changing, {}};
        case Following::Load::None: break;
    }
    if (following.failure) {
        if (following.failure->kind == ProgramFailure::Kind::NoProgram) return {ProgramPhase::NoProgram, {}};
        // The stage runs an item whose load failed: it is tried again.
        if (following.wanted) return {ProgramPhase::ReloadFailed, following.failure->reason};
        return {ProgramPhase::LoadFailed, following.failure->reason};
    }
    return {following.loaded.isEmpty() ? ProgramPhase::None : ProgramPhase::Loaded, {}};
}

ProgramFollower::ProgramFollower(std::shared_ptr<const BubbleClient> client, std::string stage,
                                 std::function<SpeakerLoader()> make_loader, std::function<int()> poll_interval_ms,
                                 QObject* parent)
    : QObject(parent),
      stage_id(std::move(stage)),
      client_(std::move(client)),
      make_loader_(std::move(make_loader)),
      poll_interval_ms_(std::move(poll_interval_ms)) {
    qRegisterMetaType<ProgramPhase>();
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, &ProgramFollower::ask);
}

ProgramFollower::~ProgramFollower() = default;

void ProgramFollower::set(Following next) {
    const ProgramPhase before = state().phase;
    following_ = std::move(next);
    emit state_changed(before);
}

void ProgramFollower::load() {
    Following next = following_;
    next.load = Following::Load::Operator;
    next.loading.clear();
    set(std::move(next));
    start_load(Following::Load::Operator);
}

void ProgramFollower::stop() {
    wait_.stop();
    question_.cancel();
    load_job_.cancel();
}

void ProgramFollower::start_load(Following::Load kind) {
    const SpeakerLoader loader = make_loader_();
    // Only the load started last is heard: an older one that still runs
    // ends on its own, and its result would show an item that has been
    // replaced.
    load_job_ = start_job<SpeakerLoad>(
        this, "SpeakerLoader", [loader](const JobControl& control) { return loader.run(&control); },
        [this, kind](SpeakerLoad load) { on_load(std::move(load), kind); },
        [this, kind](const QString& error) {
            SpeakerLoad failed;
            failed.reason = error.toStdString();
            on_load(std::move(failed), kind);
        });
}

void ProgramFollower::on_load(SpeakerLoad load, Following::Load kind) {
    Following next = following_;
    next.load = Following::Load::None;
    next.loading.clear();
    const QString program_id = QString::fromStdString(load.program_id);
    if (load.outcome == SpeakerLoad::Outcome::Loaded) {
        const QString name = program_display_name(load.program, program_id);
        // The operator's corrections belong to the item: a reload of the item
        // that is loaded keeps them, another item starts without.
        if (loaded_ && loaded_->engine && load.engine) {
            if (loaded_->program_id == program_id) {
                load.engine->adopt_session_changes(loaded_->engine->session_changes());
            } else if (loaded_->engine->has_session_changes()) {
                emit log_msg(QString::fromUtf8("Manuelle Zuordnungen verworfen: neuer Programmpunkt."), LogLevel::Info);
            }
        }
        loaded_ = LoadedProgram{
            stage_id, program_id, name, std::move(load.speakers), load.encoded, load.engine, std::move(load.pictures)};
        next.loaded = program_id;
        // Whether the stage has moved on meanwhile, the next poll tells.
        next.wanted.reset();
        next.failure.reset();
        said_.reset();
        set(std::move(next));
        QStringList names;
        for (const auto& s : loaded_->speakers) names << QString::fromStdString(text_field(s, "name"));
        emit log_msg("Programm: " + name, LogLevel::Success);
        emit log_msg(QString("%1 Speaker geladen: %2").arg(loaded_->speakers.size()).arg(names.join(", ")),
                     LogLevel::Success);
        emit log_msg(QString("%1 Face-Encodings bereit").arg(loaded_->encoded), LogLevel::Info);
        emit item_loaded();
        if (!wait_.isActive() && !question_.pending()) wait();
        return;
    }
    const bool none = load.outcome == SpeakerLoad::Outcome::NoProgram;
    const QString reason = QString::fromStdString(load.reason);
    const ProgramFailure failure{none ? ProgramFailure::Kind::NoProgram : ProgramFailure::Kind::Failed, program_id,
                                 none ? QString() : reason};
    next.failure = failure;
    // The operator hears what came of each press; a load the stage's item
    // asked for says a failure once, not at every poll that retries it.
    const bool say = kind == Following::Load::Operator || said_ != failure;
    said_ = failure;
    set(std::move(next));
    if (!say) return;
    if (none) {
        emit log_msg("Kein aktives Programm.", LogLevel::Warning);
    } else {
        emit log_msg("Fehler: " + reason.left(60), LogLevel::Error);
    }
}

void ProgramFollower::wait() { wait_.start(poll_interval_ms_()); }

void ProgramFollower::ask() {
    // The client reports failed questions by its results; anything that
    // escapes is a fault of the program, reported by the job and counted as
    // an unanswered question.
    question_ = start_job<std::optional<std::string>>(
        this, "ProgramFollower",
        [client = client_, stage = stage_id](const JobControl&) {
            // No answer counts as no item, as for the load.
            return client->get_current_program_id(stage).value_or(std::nullopt);
        },
        [this](std::optional<std::string> program_id) { answered(program_id); },
        [this](const QString&) { answered(std::nullopt); });
}

void ProgramFollower::answered(const std::optional<std::string>& program_id) {
    wait();
    const PollStep step = on_poll_answer(
        following_, program_id ? std::optional<QString>(QString::fromStdString(*program_id)) : std::nullopt);
    if (step.cancel_load) load_job_.cancel();
    if (!step.next.failure) said_.reset();
    const bool changed = step.next.load != following_.load || step.next.wanted != following_.wanted ||
                         step.next.failure != following_.failure || step.next.loaded != following_.loaded;
    if (changed) set(step.next);
    if (step.announce_change) {
        emit log_msg(QString::fromUtf8("Programmwechsel erkannt \u2014 lade neues Programm..."), LogLevel::Warning);
        emit changing();
    }
    if (step.start_load) start_load(Following::Load::Change);
}

}  // namespace tarn
