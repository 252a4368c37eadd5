#pragma once
// The run's configuration as the window, the session and the settings dialog
// share it on the GUI thread: the record, its file, and a signal for each
// saved change of settings, so that whoever follows a setting hears of it
// from here, not from whoever changed it.
#include "common/app_config.h"
#include "common/result.h"

#include <QObject>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

namespace tarn {

class Configuration : public QObject, public AppConfig {
    Q_OBJECT
public:
    explicit Configuration(AppConfig record = AppConfig(), QObject* parent = nullptr);

    // Writes the record to config.json.
    Result<void> save() const { return save_config(*this); }
    // Writes the record with these values set; only once the file holds them
    // do they enter the record, and settings_changed names their keys. A
    // failed write changes nothing.
    Result<void> save_settings(const std::vector<std::pair<std::string, Value>>& values);

signals:
    void settings_changed(const QStringList& keys);
};

}  // namespace tarn
