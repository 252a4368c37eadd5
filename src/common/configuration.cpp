#include "common/configuration.h"

namespace tarn {

Configuration::Configuration(AppConfig record, QObject* parent) : QObject(parent), AppConfig(std::move(record)) {}

Result<void> Configuration::save_settings(const std::vector<std::pair<std::string, Value>>& values) {
    AppConfig updated = *this;
    for (const auto& [key, value] : values) updated.set(key, value);
    if (Result<void> saved = save_config(updated); !saved) return saved;
    QStringList keys;
    for (const auto& [key, value] : values) {
        set(key, value);
        keys << QString::fromStdString(key);
    }
    emit settings_changed(keys);
    return {};
}

}  // namespace tarn
