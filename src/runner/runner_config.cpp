/*
 * Turns the runner's JSON configuration text into a RunnerConfig and rejects it with a readable
 * message at the first problem. Required settings are checked first (data-service URL, event,
 * stage), then the camera, which check_stream_source must allow, then the optional control block.
 * For an enabled control block, address_kind and the TLS and token rules decide whether the
 * configuration is accepted. same_secret compares tokens for the control server.
 */
#include "runner/runner_config.h"

#include "common/settings.h"
#include "session/local_callers.h"

#include <QFile>

#include <arpa/inet.h>

namespace tarn {

namespace {

enum class AddressKind { Invalid, Loopback, Other };

AddressKind address_kind(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127 ? AddressKind::Loopback : AddressKind::Other;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) ? AddressKind::Loopback : AddressKind::Other;
    }
    return AddressKind::Invalid;
}

using Json = AppConfig::Value;

// An absent or null member reads as an empty string. A non-string fails with "where.key" in the
// message, e.g. "control.token".
Result<std::string> text_member(const Json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string(where) + "." + key + " muss ein Text sein.");
    return it->get<std::string>();
}

// Empty entries are refused. Origins are normalised by origin_key, and hosts are lowercased, so
// "Stage.Local" is stored as "stage.local".
Result<std::vector<std::string>> text_list(const Json& object, const char* key, bool origins) {
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return out;
    if (!it->is_array()) return fail(std::string("control.") + key + " muss eine Liste von Texten sein.");
    for (const Json& entry : *it) {
        if (!entry.is_string() || entry.get<std::string>().empty()) {
            return fail(std::string("control.") + key + " muss eine Liste von Texten sein.");
        }
        std::string text = entry.get<std::string>();
        out.push_back(origins ? origin_key(text) : QString::fromStdString(text).toLower().toStdString());
    }
    return out;
}

Result<ControlConfig> parse_control(const Json& record) {
    ControlConfig control;
    const auto it = record.find("control");
    // No control block, or null, leaves every control default in place.
    if (it == record.end() || it->is_null()) return control;
    if (!it->is_object()) return fail("control muss ein Objekt sein.");
    const Json& c = *it;
    if (const auto port = c.find("port"); port != c.end()) {
        // Range-checked as long long before get<int>, so 70000 is refused instead of being
        // narrowed.
        if (!port->is_number_integer() || port->get<long long>() < 0 || port->get<long long>() > 65535) {
            return fail("control.port muss eine Zahl von 0 bis 65535 sein.");
        }
        control.port = port->get<int>();
    }
    auto address = text_member(c, "address", "control");
    auto token = text_member(c, "token", "control");
    auto cert = text_member(c, "tls_cert", "control");
    auto key = text_member(c, "tls_key", "control");
    // The four results are checked in the order address, token, cert, key, and the first error is
    // returned.
    for (const auto* r : {&address, &token, &cert, &key})
        if (!*r) return fail(r->error());
    // An empty address keeps the default address of ControlConfig.
    if (!address->empty()) control.address = *address;
    control.token = *token;
    control.tls_cert = *cert;
    control.tls_key = *key;
    auto hosts = text_list(c, "hosts", false);
    if (!hosts) return fail(hosts.error());
    auto origins = text_list(c, "origins", true);
    if (!origins) return fail(origins.error());
    control.hosts = std::move(*hosts);
    control.origins = std::move(*origins);

    // A control block that is not enabled skips the address, TLS and token checks below.
    if (!control.enabled()) return control;
    if (address_kind(control.address) == AddressKind::Invalid) {
        return fail("control.address muss eine IP-Adresse sein: " + control.address);
    }
    // Either both TLS files are given or neither is; a single one is an error.
    if (control.tls_cert.empty() != control.tls_key.empty()) {
        return fail("control.tls_cert und control.tls_key gehören zusammen.");
    }
    // Beyond this machine a token would cross the network in the clear, and
    // anyone on the venue's network could steer the stage without one.
    if (!control.loopback() && (control.token.empty() || !control.tls())) {
        return fail("Steuerung auf " + control.address +
                    " braucht control.token, control.tls_cert und control.tls_key (nur 127.0.0.1 geht ohne).");
    }
    return control;
}

}  // namespace

bool ControlConfig::loopback() const { return address_kind(address) == AddressKind::Loopback; }

Result<RunnerConfig> parse_runner_config(const std::string& text) {
    auto record = parse_config_text(text);
    if (!record) return fail("Konfiguration ist kein JSON-Objekt: " + record.error());
    RunnerConfig config;
    config.record = std::move(*record);
    const AppConfig& r = config.record;
    const std::string url = setting(r, settings::proxy_url);
    // A URL that still contains the marker text from the sample configuration counts as missing.
    if (url.empty() || url.find("DEINE-API-ID") != std::string::npos) {
        return fail("Keine Datenservice-Adresse in der Konfiguration (proxy_url).");
    }
    if (setting(r, settings::event_id).empty()) return fail("Kein Event in der Konfiguration (event_id).");
    if (setting(r, settings::stage_id).empty()) return fail("Keine Bühne in der Konfiguration (stage_id).");

    const Json camera = r.get("camera");
    if (!camera.is_object()) return fail("Keine Kamera in der Konfiguration (camera.url).");
    auto camera_url = text_member(camera, "url", "camera");
    auto camera_name = text_member(camera, "name", "camera");
    if (!camera_url) return fail(camera_url.error());
    if (!camera_name) return fail(camera_name.error());
    if (camera_url->empty()) return fail("Keine Kamera in der Konfiguration (camera.url).");
    config.camera.url = *camera_url;
    config.camera.name = *camera_name;
    if (const auto listen = camera.find("listen"); listen != camera.end()) {
        if (!listen->is_boolean()) return fail("camera.listen muss true oder false sein.");
        config.camera.listen = listen->get<bool>();
    }
    const StreamSourceCheck check = check_stream_source(config.camera.url, config.camera.listen);
    // The message shows the source through shown_source, not the raw URL.
    if (!check.allowed) return fail("Kamera abgelehnt: " + shown_source(config.camera.url) + ": " + check.reason);

    // Parsed last, so an error in a setting or the camera is reported before any error in control.
    auto control = parse_control(r.values());
    if (!control) return fail(control.error());
    config.control = std::move(*control);
    return config;
}

Result<RunnerConfig> read_runner_config(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail("Konfiguration nicht lesbar: " + path.toStdString() + " (" + file.errorString().toStdString() +
                    ")");
    }
    const QByteArray bytes = file.readAll();
    auto config = parse_runner_config(bytes.toStdString());
    // The file path is put before the parse error so the message names the file.
    if (!config) return fail(path.toStdString() + ": " + config.error());
    return config;
}

// Examines every byte of a, with no early exit at the first difference. A length mismatch starts
// diff at 1, and bytes past the end of b count as 0: for "abc" against "ab", diff stays nonzero
// and the result is false.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) { diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0)); }
    return diff == 0;
}

}  // namespace tarn
