/*
 * Lists the six output target types with their driver factories, and the setting fields the dialog
 * offers for each. It also turns a config entry into a TargetSetup. known() is the single list
 * that both target_types() and make_driver() read, so a type added there appears in both, in the
 * same order. Options reads one entry's keys for a driver. Each accessor returns the value, the
 * fallback, or a German reason that starts with the quoted key.
 */
#include "outputs/output_target.h"

#include "outputs/drivers.h"
#include "outputs/target_options.h"

#include <map>

namespace tarn {

namespace {

using Maker = outputs::DriverResult (*)(const TargetSetup&);

// Pairs a type's key and label with the function that builds its driver.
struct Known {
    TargetType type;
    Maker make;
};

// Function-local static: the list is built on first use and shared by every later call.
const std::vector<Known>& known() {
    static const std::vector<Known> list = {
        {{"obs", "OBS Studio"}, outputs::make_obs},
        {{"vmix", "vMix"}, outputs::make_vmix},
        {{"casparcg", "CasparCG"}, outputs::make_casparcg},
        {{"companion", "Companion"}, outputs::make_companion},
        {{"osc", "OSC"}, outputs::make_osc},
        {{"webhook", "Webhook"}, outputs::make_webhook},
    };
    return list;
}

}  // namespace

const std::vector<TargetType>& target_types() {
    // Copies the types out of known() once, keeping their order.
    static const std::vector<TargetType> types = [] {
        std::vector<TargetType> out;
        for (const Known& k : known()) out.push_back(k.type);
        return out;
    }();
    return types;
}

const std::vector<TargetField>& target_fields(const QString& type) {
    using F = TargetField;
    static const std::map<QString, std::vector<TargetField>> fields = {
        {"obs",
         {{"host", "Rechner", F::Text, true},
          {"port", "Port (4455)", F::Number, false},
          {"password", "Passwort", F::Secret, false},
          {"text_source", "Textquelle für den Namen", F::Text, true},
          {"programme_source", "Textquelle für den Programmpunkt", F::Text, false},
          {"image_source", "Bildquelle für das Foto", F::Text, false}}},
        {"vmix",
         {{"host", "Rechner", F::Text, true},
          {"port", "Port (8088)", F::Number, false},
          {"input", "Input", F::Text, true},
          {"name_field", "Feld für den Namen (Name.Text)", F::Text, false},
          {"programme_field", "Feld für den Programmpunkt", F::Text, false},
          {"image_field", "Feld für das Foto", F::Text, false},
          {"user", "Benutzer", F::Text, false},
          {"password", "Passwort", F::Secret, false}}},
        {"casparcg",
         {{"host", "Rechner", F::Text, true},
          {"port", "Port (5250)", F::Number, false},
          {"channel", "Kanal (1)", F::Number, false},
          {"layer", "Layer (20)", F::Number, false},
          {"cg_layer", "CG-Layer (1)", F::Number, false},
          {"name_key", "Feld für den Namen (f0)", F::Text, false},
          {"programme_key", "Feld für den Programmpunkt (f1)", F::Text, false}}},
        {"companion",
         {{"host", "Rechner", F::Text, true},
          {"port", "Port (8000)", F::Number, false},
          {"name_variable", "Variable für den Namen", F::Text, false},
          {"uid_variable", "Variable für die UID", F::Text, false},
          {"programme_variable", "Variable für den Programmpunkt", F::Text, false}}},
        {"osc",
         {{"host", "Rechner", F::Text, true},
          {"port", "Port", F::Number, true},
          {"address", "OSC-Adresse (/tarn/speaker)", F::Text, false}}},
        {"webhook",
         {{"url", "URL", F::Text, true},
          {"secret_header", "Kopfzeile für das Geheimnis (X-Tarn-Secret)", F::Text, false},
          {"secret", "Geheimnis", F::Secret, false}}},
    };
    static const std::vector<TargetField> none;
    const auto it = fields.find(type);
    // A type with no fields here gets the shared empty list instead of a failure.
    return it == fields.end() ? none : it->second;
}

Result<TargetSetup> parse_target_setup(const nlohmann::ordered_json& entry) {
    if (!entry.is_object()) return fail("kein Objekt");
    TargetSetup setup;
    // The whole entry, "type" and "name" included, is kept as options, and each driver reads its
    // own keys from it.
    setup.options = entry;
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) return fail("\"type\" fehlt");
    // The type is lower-cased, so "OBS" matches "obs"; the name keeps its case.
    setup.type = QString::fromStdString(type->get<std::string>()).toLower();
    const auto name = entry.find("name");
    // A name that is missing, not a string, or empty fails.
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) return fail("\"name\" fehlt");
    setup.name = QString::fromStdString(name->get<std::string>());
    // The default is 2000 and the allowed range is 100 to 60000: 50 fails with the range reason,
    // and 2.5 fails as not a whole number.
    const Result<int> timeout = outputs::Options(setup).number("timeout_ms", 2000, 100, 60000);
    if (!timeout) return fail(timeout.error());
    setup.timeout_ms = *timeout;
    return setup;
}

Result<std::unique_ptr<OutputDriver>> make_driver(const TargetSetup& setup) {
    for (const Known& k : known()) {
        // The first matching type builds the driver, and that driver's own reasons come back
        // unchanged.
        if (setup.type == k.type.type) return k.make(setup);
    }
    return fail("unbekannter Typ \"" + setup.type.toStdString() + "\"");
}

namespace outputs {

// For example, key "host" and "fehlt" give "\"host\" fehlt".
Result<QString> Options::reason(const char* key, const char* what) const {
    return fail(std::string("\"") + key + "\" " + what);
}

Result<QString> Options::text(const char* key, const QString& fallback) const {
    const auto it = setup_.options.find(key);
    // An absent key and an explicit JSON null both give the fallback.
    if (it == setup_.options.end() || it->is_null()) return fallback;
    if (!it->is_string()) return reason(key, "ist kein Text");
    return QString::fromStdString(it->get<std::string>());
}

Result<QString> Options::required(const char* key) const {
    Result<QString> value = text(key);
    // Text that is only whitespace counts as missing; a "not text" reason from text() passes
    // through unchanged.
    if (value && value->trimmed().isEmpty()) return reason(key, "fehlt");
    return value;
}

Result<int> Options::number(const char* key, int fallback, int min, int max) const {
    const auto it = setup_.options.find(key);
    if (it == setup_.options.end() || it->is_null()) {
        // A fallback outside the range: the key has no default.
        if (fallback < min || fallback > max) return fail(std::string("\"") + key + "\" fehlt");
        return fallback;
    }
    // Only JSON integers pass, so 2000.0 and "2000" are both refused.
    if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" ist keine ganze Zahl");
    // The value is read as long long, so a number beyond int's range fails the range check before
    // the narrowing cast.
    const long long value = it->get<long long>();
    if (value < min || value > max) {
        return fail(std::string("\"") + key + "\" liegt nicht zwischen " + std::to_string(min) + " und " +
                    std::to_string(max));
    }
    return static_cast<int>(value);
}

Result<QString> Options::host() const {
    Result<QString> host = required("host");
    if (!host) return host;
    const QString h = host->trimmed();
    // A slash or a space inside the trimmed text means a URL or path was given rather than a host
    // name.
    if (h.contains('/') || h.contains(' ')) return reason("host", "ist kein Rechnername");
    return h;
}

}  // namespace outputs

}  // namespace tarn
