#pragma once
// What the outputs' tests share: the hub with short pauses, the changes of a
// small stage, and the log the hub writes.
#include "common/log_level.h"
#include "outputs/output_hub.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace tarn::test {

using json = nlohmann::ordered_json;

// A name that needs escaping in every protocol.
inline QString anna_name() { return QString::fromUtf8("Anna \"AB\" <Bérger> & Co\\Z"); }

inline OutputChange speaker(const QString& uid, const QString& name, const QString& programme = "Keynote") {
    OutputChange c;
    c.on_air = true;
    c.uid = uid;
    c.name = name;
    c.programme = programme;
    c.stage = QString::fromUtf8("Hauptbühne");
    c.photo_url = "http://127.0.0.1:9/photos/" + uid + ".jpg";
    c.feed_json = json{{"uid", uid.toStdString()}, {"name", name.toStdString()}}.dump();
    return c;
}

inline OutputChange nobody() { return OutputChange{}; }

// The hub with pauses short enough for a test, and its log.
struct HubFixture {
    OutputHub hub{TargetTiming{50, 200}};
    QStringList warnings, successes;

    HubFixture() {
        QObject::connect(&hub, &OutputHub::log_msg, [this](const QString& message, LogLevel level) {
            if (level == LogLevel::Warning) warnings << message;
            if (level == LogLevel::Success) successes << message;
        });
    }
    const TargetStatus& status(std::size_t i = 0) const { return hub.rows().at(i).status; }
};

}  // namespace tarn::test
