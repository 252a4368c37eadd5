#include "common/app_config.h"

#include "common/console.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/settings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace tarn {

using ojson = nlohmann::ordered_json;

const ojson DEFAULT_CONFIG = {
    {settings::proxy_url.key, settings::proxy_url.fallback},
    {settings::event_id.key, settings::event_id.fallback},
    {settings::event_name.key, settings::event_name.fallback},
    {settings::stage_id.key, settings::stage_id.fallback},
    {settings::stage_name.key, settings::stage_name.fallback},
    {settings::confidence_threshold.key, settings::confidence_threshold.fallback},
    {settings::cooldown_seconds.key, settings::cooldown_seconds.fallback},
    {settings::detection_interval_ms.key, settings::detection_interval_ms.fallback},
    {settings::program_poll_interval_ms.key, settings::program_poll_interval_ms.fallback},
};

AppConfig::AppConfig() : values_(DEFAULT_CONFIG) {}

bool AppConfig::contains(const std::string& key) const { return values_.contains(key); }

AppConfig::Value AppConfig::get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? Value() : *it;
}

void AppConfig::set(const std::string& key, Value value) { values_[key] = std::move(value); }

std::string AppConfig::get_string(const std::string& key, const std::string& fallback) const {
    auto it = values_.find(key);
    return it != values_.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double AppConfig::get_double(const std::string& key, double fallback) const {
    auto it = values_.find(key);
    return it != values_.end() && it->is_number() ? it->get<double>() : fallback;
}

long long AppConfig::get_int(const std::string& key, long long fallback) const {
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_number()) return fallback;
    if (it->is_number_float()) return static_cast<long long>(std::llround(it->get<double>()));
    return it->get<long long>();
}

bool AppConfig::get_bool(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    return it != values_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string format_json(const ojson& value) { return value.dump(2, ' ', true, ojson::error_handler_t::replace); }

namespace {

// Moves a damaged file aside under a new name so that nothing the operator had
// is lost, and says so on the console.
void keep_damaged(const QString& path, const std::string& reason, const char* consequence) {
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = path + ".damaged-" + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n) { target = path + ".damaged-" + stamp + "-" + QString::number(n); }
    const std::string name = QFileInfo(path).fileName().toStdString();
    if (QFile::rename(path, target)) {
        console_line("  " + name + " is damaged (" + reason + "); " + consequence + ", kept it as " +
                     QFileInfo(target).fileName().toStdString());
    } else {
        console_line("  " + name + " is damaged (" + reason + "); " + consequence);
    }
}

enum class Shape { Object, Array };

// The JSON value of a file's text when it has the expected shape.
Result<ojson> parse_json_text(const std::string& text, Shape shape) {
    bool too_deep = false;
    ojson value = parse_outside_json<ojson>(text, &too_deep);
    std::string why;
    if (too_deep) why = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    else if (value.is_discarded()) why = "not valid JSON";
    else if (shape == Shape::Object && !value.is_object()) why = "not a JSON object";
    else if (shape == Shape::Array && !value.is_array()) why = "not a JSON array";
    if (why.empty()) return value;
    return fail(why);
}

constexpr qint64 MAX_FILE_BYTES = 4 << 20;

// The file's text; nothing when it is missing, or when it cannot be read,
// in which case it is moved aside.
std::optional<std::string> read_file_text(const QString& path, const char* consequence) {
    if (!QFileInfo::exists(path)) return std::nullopt;
    // Both files hold a few hundred bytes; one of gigabytes (a disk error)
    // would stall the start and fill the memory before its first byte is
    // judged.
    if (QFileInfo(path).size() > MAX_FILE_BYTES) {
        keep_damaged(path, "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB", consequence);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        keep_damaged(path, "unreadable: " + file.errorString().toStdString(), consequence);
        return std::nullopt;
    }
    return file.readAll().toStdString();
}

}  // namespace

Result<AppConfig> parse_config_text(const std::string& text) {
    auto value = parse_json_text(text, Shape::Object);
    if (!value) return fail(value.error());
    AppConfig config;
    for (auto& [key, item] : value->items()) config.set(key, item);
    return config;
}

Result<std::vector<HistoryEntry>> parse_history_text(const std::string& text) {
    auto value = parse_json_text(text, Shape::Array);
    if (!value) return fail(value.error());
    std::vector<HistoryEntry> entries;
    for (const auto& item : *value) {
        // An entry without a text id cannot be offered again; skip it.
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
        const auto name = item.find("name");
        entries.push_back(
            {item["id"].get<std::string>(), name != item.end() && name->is_string() ? name->get<std::string>() : ""});
    }
    return entries;
}

AppConfig load_config() {
    const char* consequence = "using the defaults";
    const QString path = config_path();
    if (const auto text = read_file_text(path, consequence)) {
        auto config = parse_config_text(*text);
        if (config) return std::move(config).value();
        keep_damaged(path, config.error(), consequence);
    }
    return AppConfig();
}

Result<void> save_config(const AppConfig& config) {
    return write_file_atomically(config_path(), format_json(config.values()));
}

std::vector<HistoryEntry> load_history() {
    const char* consequence = "starting with an empty history";
    const QString path = history_path();
    if (const auto text = read_file_text(path, consequence)) {
        auto entries = parse_history_text(*text);
        if (entries) return std::move(entries).value();
        keep_damaged(path, entries.error(), consequence);
    }
    return {};
}

std::string format_history(const std::vector<HistoryEntry>& entries) {
    ojson array = ojson::array();
    for (std::size_t i = 0; i < entries.size() && i < HISTORY_MAX; ++i) {
        array.push_back(ojson{{"id", entries[i].id}, {"name", entries[i].name}});
    }
    return format_json(array);
}

Result<void> save_history(const std::vector<HistoryEntry>& entries) {
    return write_file_atomically(history_path(), format_history(entries));
}

Result<void> add_to_history(const std::string& event_id, const std::string& event_name) {
    std::vector<HistoryEntry> entries{{event_id, event_name}};
    for (auto& entry : load_history()) {
        if (entry.id != event_id) entries.push_back(std::move(entry));
    }
    return save_history(entries);
}

}  // namespace tarn
