#pragma once
// The tools of the production that follow the stage: a vision mixer's title,
// a graphics server's template, a button deck's label, a streaming
// program's text source, an OSC receiver, a webhook. Each is a target that
// receives every change of the stage's on-air record; what a target speaks
// is its driver, what they share (queue, time-out, retry, status) is the
// hub's (output_hub.h).
#include "common/result.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarn {

// What the stage shows now: a speaker, or nobody after a clear.
struct OutputChange {
    bool on_air = false;
    QString uid, name, programme, stage, photo_url;
    // The speaker's photo as a local file (written privately), for targets
    // that show a file; empty when there is none.
    QString photo_file;
    QDateTime since;
    // The graphics feed's JSON of the same moment, for targets that take it whole.
    std::string feed_json = "{}";
    // Set by the hub: which change this is, and when the record changed.
    qint64 serial = 0;
    std::chrono::steady_clock::time_point at{};
};

// One entry of config.json's "outputs": its type and name, and the rest as
// written (each driver reads its own keys).
struct TargetSetup {
    QString type, name;
    int timeout_ms = 2000;  // one attempt, connecting included
    nlohmann::ordered_json options;
};

// The entry, or why it is no target ("outputs[2]: ...").
Result<TargetSetup> parse_target_setup(const nlohmann::ordered_json& entry);

// Speaks one target's protocol. Lives on the target's own thread and uses
// its event loop only: nothing here may block.
class OutputDriver : public QObject {
    Q_OBJECT
public:
    // The outcome of one send: "" when the target took the change, the
    // reason (German, for the operator) when not.
    using Done = std::function<void(const QString& error)>;

    // Sends the change, connecting first when needed; calls done once,
    // unless abort() comes first.
    virtual void send(const OutputChange& change, Done done) = 0;
    // The attempt took too long: whatever is under way is dropped, a kept
    // connection closed, so the next attempt starts afresh.
    virtual void abort() = 0;
    // Where it sends to, for the operator's row; never with a secret.
    virtual QString address() const = 0;

signals:
    // A kept connection ended while nothing was under way: what the target
    // shows may be gone with it.
    void connection_lost(const QString& error);
};

// The driver of the setup's type; the reason when its keys do not make one.
Result<std::unique_ptr<OutputDriver>> make_driver(const TargetSetup& setup);

// The types make_driver knows, with their names for the operator.
struct TargetType {
    const char* type;
    const char* label;
};
const std::vector<TargetType>& target_types();

// The keys of a type as the settings dialog offers them, in its order
// ("type" and "name" are every type's and not among them).
struct TargetField {
    enum Kind { Text, Number, Secret };
    const char* key;
    const char* label;
    Kind kind;
    bool required;
};
const std::vector<TargetField>& target_fields(const QString& type);

}  // namespace tarn
