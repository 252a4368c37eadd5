/*
 * Watches a list of stage runners over HTTP(S). Each runner gets its own network manager, a
 * long-lived "/events" stream read as server-sent events, and a "/status" check when that stream
 * has been quiet. Every status body passes through apply_status into the row's StageRow. refresh
 * then derives "answering" from the time of the last sign of life and applies the red rule before
 * emitting row_changed. The periodic tick reopens ended streams, starts checks, and lets elapsed
 * time alone turn a row red. rows_ and links_ share their index and must stay the same length.
 * Commands and log fetches are one-off requests whose answers come back as signals.
 */
#include "overview/stage_overview.h"

#include "common/records.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tarn {

namespace {

// The transfer time-out set on checks, commands and log fetches; the stream request sets none,
// since it stays open.
constexpr int REQUEST_TIMEOUT_MS = 3000;
// The runner says a camera stops delivering after this; the overview says it
// as soon as the age it reads is above it.
constexpr qint64 MAX_FRAME_AGE_MS = 2000;
// A runner's stream or log that grows beyond this is not a runner's.
constexpr qsizetype MAX_BUFFER = 1 << 20;

// Gives empty text when that part of the status is missing or not an object, for example "on_air"
// being null after a clear.
QString text(const Json& j, const char* key) {
    return j.is_object() ? QString::fromStdString(text_field(j, key)) : QString();
}

}  // namespace

// Accepts 64 hex digits, with or without colons, in either case; anything else gives an empty
// array. Comparing the round trip through toHex rejects input that fromHex would quietly skip or
// cut, such as non-hex characters or an odd digit count.
QByteArray parse_fingerprint(const QString& text) {
    QString hex = text.trimmed();
    hex.remove(':');
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return raw.size() == 32 && raw.toHex() == hex.toLower().toLatin1() ? raw : QByteArray();
}

Result<RunnerEntry> parse_runner_entry(const Json& item) {
    if (!item.is_object()) return fail("Kein Eintrag.");
    QString address = QString::fromStdString(text_field(item, "address")).trimmed();
    while (address.endsWith('/')) address.chop(1);
    const QUrl url(address, QUrl::StrictMode);
    // The control's paths are appended to it.
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "http" && url.scheme() != "https") ||
        url.hasQuery() || url.hasFragment()) {
        return fail("Die Adresse muss http(s)://Rechner:Port sein.");
    }
    const QString pin = QString::fromStdString(text_field(item, "fingerprint")).trimmed();
    const QByteArray fingerprint = parse_fingerprint(pin);
    // A pin that does not read must not quietly become trust in every
    // authority.
    if (!pin.isEmpty() && fingerprint.isEmpty())
        return fail("Der Fingerabdruck muss ein SHA-256 in Hex sein (64 Zeichen, Doppelpunkte erlaubt).");
    if (!fingerprint.isEmpty() && url.scheme() != "https") return fail("Ein Fingerabdruck gilt nur für https.");
    // The name is trimmed, but the token is kept exactly as written.
    return RunnerEntry{QString::fromStdString(text_field(item, "name")).trimmed(), address,
                       QString::fromStdString(text_field(item, "token")), fingerprint};
}

// Entries that don't parse are left out here without a word; runner_entry_summary is where their
// reasons are shown.
std::vector<RunnerEntry> stage_runners(const AppConfig& config) {
    std::vector<RunnerEntry> out;
    for (const auto& item : setting(config, settings::stage_runners)) {
        if (Result<RunnerEntry> entry = parse_runner_entry(item)) out.push_back(std::move(*entry));
    }
    return out;
}

// The rule starts from red. Not answering takes precedence over the camera. The camera fails when
// it reports not delivering or reports a frame age above 2000 ms, for example 2500; a missing
// frame age alone does not turn the row red.
void apply_red_rule(StageRow& row) {
    row.red = true;
    if (!row.answering) row.red_reason = QString::fromUtf8("Runner antwortet nicht");
    else if (!row.camera_delivering || (row.frame_age_ms && *row.frame_age_ms > MAX_FRAME_AGE_MS))
        row.red_reason = QString::fromUtf8("Kamera liefert kein Bild");
    else {
        row.red = false;
        row.red_reason.clear();
    }
}

QString command_answer_text(const QString& stage, const QString& path, int status) {
    // Known paths get short names, and any other path is shown as written.
    const QString command = path == "/detection/start"  ? QString("Start")
                            : path == "/detection/stop" ? QString("Stop")
                            : path == "/clear"          ? QString("Clear")
                                                        : path;
    if (status == 202) return QString::fromUtf8("%1: %2 übernommen.").arg(stage, command);
    static const std::pair<int, const char*> REASONS[] = {
        {0, "Runner nicht erreichbar"},
        {401, "Token fehlt oder ist falsch"},
        {403, "Runner nimmt keine Befehle an (kein Token eingerichtet oder Aufrufer nicht erlaubt)"},
        {409, "Detection läuft nicht"},
        {503, "Runner fährt herunter"},
    };
    // Codes not in the table show as "HTTP <code>", for example "HTTP 500"; 0 means no HTTP answer
    // came at all.
    QString reason = QString::fromUtf8("HTTP %1").arg(status);
    for (const auto& [code, text] : REASONS)
        if (status == code) reason = QString::fromUtf8(text);
    return QString::fromUtf8("%1: %2 abgelehnt — %3.").arg(stage, command, reason);
}

QString detection_phase_text(const QString& phase) {
    static const std::pair<const char*, const char*> WORDS[] = {
        {"idle", "nicht gestartet"},
        {"stopped", "gestoppt"},
        {"running", "läuft"},
        {"running_on_previous", "läuft (vorheriges Programm)"},
        {"waiting_for_speakers", "wartet auf Sprecher"},
        {"no_camera_picture", "kein Kamerabild"},
        {"publish_failing", "Veröffentlichung scheitert"},
    };
    for (const auto& [word, shown] : WORDS)
        if (phase == QLatin1String(word)) return QString::fromUtf8(shown);
    // An unknown phase is shown as the runner sent it; an empty phase shows as a dash.
    return phase.isEmpty() ? QString::fromUtf8("—") : phase;
}

// One runner's connections: the stream, a check of a quiet one, the buffer
// of a half-read event.
struct StageOverview::Link {
    // Each runner's own: a connection another entry's pin let through must
    // never carry this runner's requests.
    QNetworkAccessManager* network = nullptr;
    // A QPointer turns null once Qt deletes the reply, so connect_stream and tick can tell that no
    // stream is open.
    QPointer<QNetworkReply> stream;
    // Likewise null once the check's reply is gone, which keeps at most one check in flight.
    QPointer<QNetworkReply> check;
    QByteArray buffer;
    QElapsedTimer life;  // since the last sign of life; invalid before the first
    // Started when a stream ends; tick waits RECONNECT_MS from it before reopening.
    QElapsedTimer stream_ended;
    // Started when a check begins, spacing checks at least CHECK_INTERVAL_MS apart.
    QElapsedTimer checked;
};

StageOverview::StageOverview(std::vector<RunnerEntry> runners, QObject* parent) : QObject(parent) {
    for (auto& runner : runners) {
        StageRow row;
        row.runner = std::move(runner);
        // The rule runs at once, so each row carries a red state and reason before any answer
        // arrives.
        apply_red_rule(row);
        rows_.push_back(std::move(row));
        links_.push_back(std::make_unique<Link>());
        // Parented to the overview, so each manager is deleted along with it.
        links_.back()->network = new QNetworkAccessManager(this);
    }
    tick_.setInterval(CHECK_INTERVAL_MS);
    connect(&tick_, &QTimer::timeout, this, &StageOverview::tick);
}

StageOverview::~StageOverview() {
    // Without a reconnect from the end each abort announces.
    tick_.stop();
    for (auto& link : links_) {
        // Replies are children of their manager. Disconnecting them from this object first keeps
        // an aborted stream's finished handler from reaching on_stream_end, which would call tick
        // and reconnect during destruction.
        for (QNetworkReply* reply : link->network->findChildren<QNetworkReply*>()) {
            reply->disconnect(this);
            reply->abort();
        }
    }
}

void StageOverview::start() {
    // Nothing connects until start() is called; it opens every stream at once and then starts the
    // tick.
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) connect_stream(i);
    tick_.start();
}

QNetworkRequest StageOverview::request(int row, const QString& path) const {
    QNetworkRequest req(QUrl(rows_[static_cast<std::size_t>(row)].runner.address + path));
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Redirects are handed back rather than followed, so a request never goes past the configured
    // address.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return req;
}

// The pinned certificate: a runner's own certificate is trusted when its
// SHA-256 is the one configured, and no other is, whoever signed it.
QNetworkReply* StageOverview::watch(int row, QNetworkReply* reply) {
    const QByteArray pin = rows_[static_cast<std::size_t>(row)].runner.fingerprint;
    // Without a pin, Qt's usual certificate checks apply unchanged.
    if (pin.isEmpty()) return reply;
    auto matches = [reply, pin] {
        return QCryptographicHash::hash(reply->sslConfiguration().peerCertificate().toDer(),
                                        QCryptographicHash::Sha256) == pin;
    };
    // When normal validation fails, for example for a self-signed certificate, the errors are
    // ignored only if the peer certificate's SHA-256 equals the pin.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply, matches](const QList<QSslError>&) {
        if (matches()) reply->ignoreSslErrors();
    });
    // The hash is checked again once encrypted, so a certificate that passed normal validation but
    // isn't the pinned one is aborted too.
    connect(reply, &QNetworkReply::encrypted, reply, [reply, matches] {
        if (!matches()) reply->abort();
    });
    return reply;
}

void StageOverview::connect_stream(int row) {
    Link& link = *links_[static_cast<std::size_t>(row)];
    // At most one stream per runner is open at a time.
    if (link.stream) return;
    // A half-read event from the previous stream must not be joined to the new one.
    link.buffer.clear();
    QNetworkRequest req = request(row, "/events");
    req.setRawHeader("Accept", "text/event-stream");
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = watch(row, link.network->get(req));
    link.stream = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, row] { on_stream_data(row); });
    // Only the current stream's end counts; the comparison runs before deleteLater takes effect,
    // so the pointer is still valid.
    connect(reply, &QNetworkReply::finished, this, [this, row, reply] {
        reply->deleteLater();
        if (links_[static_cast<std::size_t>(row)]->stream == reply) on_stream_end(row);
    });
}

void StageOverview::on_stream_data(int row) {
    Link& link = *links_[static_cast<std::size_t>(row)];
    if (!link.stream) return;
    // A non-200 answer, such as 401, is never parsed as events; the stream simply ends through
    // finished.
    if (link.stream->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
    link.buffer += link.stream->readAll();
    // More than 1 MiB without a complete event aborts the stream, which then ends and is reopened
    // later.
    if (link.buffer.size() > MAX_BUFFER) {
        link.stream->abort();
        return;
    }
    // Any received bytes count as a sign of life, even before a complete event.
    alive(row);
    // One event per blank line; its data lines joined.
    for (qsizetype end; (end = link.buffer.indexOf("\n\n")) >= 0;) {
        const QByteArray event = link.buffer.left(end);
        link.buffer.remove(0, end + 2);
        QByteArray data;
        for (const QByteArray& line : event.split('\n')) {
            if (!line.startsWith("data:")) continue;
            if (!data.isEmpty()) data += '\n';
            // Strips "data:" and at most one following space.
            data += line.mid(line.startsWith("data: ") ? 6 : 5);
        }
        if (!data.isEmpty()) apply_status(row, data);
    }
}

void StageOverview::on_stream_end(int row) {
    Link& link = *links_[static_cast<std::size_t>(row)];
    link.stream = nullptr;
    // Restarting the timer makes tick wait RECONNECT_MS before reopening; tick then runs at once
    // to update the row.
    link.stream_ended.start();
    tick();
}

void StageOverview::alive(int row) {
    links_[static_cast<std::size_t>(row)]->life.start();
    // A row that wasn't answering is refreshed right away so it turns green without waiting for
    // the tick.
    if (!rows_[static_cast<std::size_t>(row)].answering) refresh(row);
}

void StageOverview::apply_status(int row, const QByteArray& data) {
    // Parses without exceptions: invalid JSON gives a discarded value, which is not an object, so
    // the event is ignored.
    const Json s = Json::parse(data.toStdString(), nullptr, false);
    if (!s.is_object()) return;
    StageRow& r = rows_[static_cast<std::size_t>(row)];
    r.has_status = true;
    // Every field is rewritten on every status, so a part the runner leaves out resets its fields;
    // a missing "on_air" clears the speaker.
    r.stage_name = s.contains("stage") ? text(s["stage"], "name") : QString();
    const Json on_air = s.value("on_air", Json());
    r.speaker_uid = text(on_air, "uid");
    r.speaker_name = text(on_air, "name");
    r.photo_url = text(on_air, "photo_url");
    r.on_air_since = QDateTime::fromString(text(on_air, "since"), Qt::ISODateWithMs);
    const Json detection = s.value("detection", Json::object());
    r.detection_phase = text(detection, "phase");
    // Only a JSON true counts; "running": 1 reads as false.
    r.detection_running = detection.is_object() && detection.value("running", false) == true;
    const Json camera = s.value("camera", Json::object());
    r.camera_delivering = camera.is_object() && camera.value("delivering", false) == true;
    // fps and frame age are optional: absent or non-numeric values become nullopt.
    r.fps = camera.is_object() && camera.contains("fps") && camera["fps"].is_number()
                ? std::optional<double>(camera["fps"].get<double>())
                : std::nullopt;
    r.frame_age_ms = camera.is_object() && camera.contains("frame_age_ms") && camera["frame_age_ms"].is_number()
                         ? std::optional<qint64>(camera["frame_age_ms"].get<qint64>())
                         : std::nullopt;
    r.last_error = s.contains("last_error") && s["last_error"].is_string()
                       ? QString::fromStdString(s["last_error"].get<std::string>())
                       : QString();
    refresh(row);
}

void StageOverview::refresh(int row) {
    StageRow& r = rows_[static_cast<std::size_t>(row)];
    const Link& link = *links_[static_cast<std::size_t>(row)];
    // The row answers while the last sign of life is younger than ANSWER_WINDOW_MS; a row never
    // heard from does not answer.
    r.answering = link.life.isValid() && link.life.elapsed() < ANSWER_WINDOW_MS;
    apply_red_rule(r);
    emit row_changed(row);
}

// Once a second: reconnect a stream that ended, check a runner whose stream
// was quiet (it says nothing while nothing changes, and a hung runner says
// nothing either), and let the rule see the time that passed.
void StageOverview::tick() {
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        Link& link = *links_[static_cast<std::size_t>(i)];
        // Reopens a stream that has never ended or ended at least RECONNECT_MS ago.
        if (!link.stream && (!link.stream_ended.isValid() || link.stream_ended.elapsed() >= RECONNECT_MS))
            connect_stream(i);
        // Quiet means no sign of life yet, or none for CHECK_INTERVAL_MS.
        const bool quiet = !link.life.isValid() || link.life.elapsed() >= CHECK_INTERVAL_MS;
        if (quiet && !link.check && (!link.checked.isValid() || link.checked.elapsed() >= CHECK_INTERVAL_MS)) check(i);
        // A copy taken beforehand lets the signal fire only when answering or red actually
        // changed, not on every tick.
        const StageRow before = rows_[static_cast<std::size_t>(i)];
        StageRow& r = rows_[static_cast<std::size_t>(i)];
        r.answering = link.life.isValid() && link.life.elapsed() < ANSWER_WINDOW_MS;
        apply_red_rule(r);
        if (r.answering != before.answering || r.red != before.red) emit row_changed(i);
    }
}

void StageOverview::check(int row) {
    Link& link = *links_[static_cast<std::size_t>(row)];
    // The timer starts before the request, so even a slow answer keeps checks spaced.
    link.checked.start();
    QNetworkRequest req = request(row, "/status");
    req.setTransferTimeout(REQUEST_TIMEOUT_MS);
    QNetworkReply* reply = watch(row, link.network->get(req));
    link.check = reply;
    connect(reply, &QNetworkReply::finished, this, [this, row, reply] {
        reply->deleteLater();
        // A failed check leaves life untouched, so the row drops out of answering once the window
        // passes.
        if (reply->error() != QNetworkReply::NoError ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        // Reads at most MAX_BUFFER bytes of the body.
        const QByteArray body = reply->read(MAX_BUFFER);
        links_[static_cast<std::size_t>(row)]->life.start();
        apply_status(row, body);
    });
}

void StageOverview::command(int row, const char* path) {
    // Rows out of range are ignored.
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    QNetworkRequest req = request(row, path);
    req.setTransferTimeout(REQUEST_TIMEOUT_MS);
    // Every command carries the row's token as a bearer credential.
    req.setRawHeader("Authorization", "Bearer " + rows_[static_cast<std::size_t>(row)].runner.token.toUtf8());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = watch(row, links_[static_cast<std::size_t>(row)]->network->post(req, QByteArray("{}")));
    const QString shown = QString::fromLatin1(path);
    connect(reply, &QNetworkReply::finished, this, [this, row, reply, shown] {
        reply->deleteLater();
        // The status is 0 when no HTTP answer came; command_answer_text shows that as "Runner
        // nicht erreichbar".
        emit command_answered(row, shown, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    });
}

void StageOverview::fetch_log(int row) {
    // Rows out of range are ignored here too.
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    QNetworkRequest req = request(row, "/log");
    req.setTransferTimeout(REQUEST_TIMEOUT_MS);
    QNetworkReply* reply = watch(row, links_[static_cast<std::size_t>(row)]->network->get(req));
    connect(reply, &QNetworkReply::finished, this, [this, row, reply] {
        reply->deleteLater();
        QStringList lines;
        const Json body = Json::parse(reply->read(MAX_BUFFER).toStdString(), nullptr, false);
        // Any failure, including a body that isn't the expected object, yields a single line
        // carrying Qt's error string.
        if (reply->error() == QNetworkReply::NoError && body.is_object() && body.contains("lines") &&
            body["lines"].is_array()) {
            for (const auto& line : body["lines"])
                if (line.is_string()) lines << QString::fromStdString(line.get<std::string>());
        } else {
            lines << QString::fromUtf8("Log nicht abrufbar: %1").arg(reply->errorString());
        }
        emit log_fetched(row, lines);
    });
}

}  // namespace tarn
