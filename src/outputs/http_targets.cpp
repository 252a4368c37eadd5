// The targets that take one or a few HTTP requests per change: the webhook,
// Companion's custom variables, vMix's functions.
#include "outputs/drivers.h"
#include "outputs/target_options.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <deque>

namespace tarn::outputs {

namespace {

// Maps common failures to short operator texts; any other code is shown by its numeric enum value.
QString network_error_text(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError: return QString::fromUtf8("Verbindung abgelehnt");
        case QNetworkReply::RemoteHostClosedError: return QString::fromUtf8("Verbindung vom Ziel beendet");
        case QNetworkReply::HostNotFoundError: return QString::fromUtf8("Rechner nicht gefunden");
        case QNetworkReply::TimeoutError: return QString::fromUtf8("Zeitüberschreitung");
        case QNetworkReply::SslHandshakeFailedError: return QString::fromUtf8("TLS-Aushandlung gescheitert");
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError: return QString::fromUtf8("Netzwerk nicht verfügbar");
        default: return QString::fromUtf8("Netzwerkfehler %1").arg(static_cast<int>(error));
    }
}

// One change as a row of requests, sent one after the other; the change is
// taken when every one was answered with 2xx.
class HttpDriver : public OutputDriver {
public:
    // One request: the method goes out as given through sendCustomRequest, and a non-empty body is
    // labelled as JSON.
    struct Call {
        QByteArray method;
        QUrl url;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    void send(const OutputChange& change, Done done) override {
        // Any change still in flight is dropped without its callback being called, so only the
        // newest change is ever answered.
        abort();
        queue_ = calls(change);
        done_ = std::move(done);
        next();
    }

    void abort() override {
        queue_.clear();
        done_ = {};
        if (QNetworkReply* reply = reply_) {
            reply_ = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }

protected:
    virtual std::deque<Call> calls(const OutputChange& change) const = 0;

private:
    QNetworkAccessManager* manager() {
        if (!manager_) {
            manager_ = new QNetworkAccessManager(this);
            // Devices of the venue's network, never through a proxy.
            manager_->setProxy(QNetworkProxy::NoProxy);
        }
        return manager_;
    }

    void next() {
        // A change with no calls, e.g. Companion with all three variables empty, succeeds at once,
        // still inside send.
        if (queue_.empty()) {
            Done done = std::move(done_);
            done_ = {};
            if (done) done({});
            return;
        }
        Call call = std::move(queue_.front());
        queue_.pop_front();
        QNetworkRequest request(call.url);
        for (const auto& [name, value] : call.headers) request.setRawHeader(name, value);
        if (!call.body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // Redirects are not followed, so a 3xx answer fails below; e.g. 302 gives "Antwort HTTP
        // 302".
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        reply_ = manager()->sendCustomRequest(request, call.method, call.body);
        QNetworkReply* reply = reply_;
        // The reply is captured by value so finished can tell a stale reply from the current one.
        connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    }

    void finished(QNetworkReply* reply) {
        // Every reply that finishes is freed, current or not.
        reply->deleteLater();
        if (reply != reply_) return;
        reply_ = nullptr;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        QString error;
        // A valid status means the server answered, and only 200 to 299 pass; without one the
        // transport failed, and its error is mapped to text.
        if (status.isValid()) {
            const int code = status.toInt();
            if (code < 200 || code >= 300) error = QString::fromUtf8("Antwort HTTP %1").arg(code);
        } else {
            error = network_error_text(reply->error());
        }
        if (!error.isEmpty()) {
            // Once one call fails, the remaining calls of this change are not sent.
            queue_.clear();
            Done done = std::move(done_);
            done_ = {};
            if (done) done(error);
            return;
        }
        // Each success starts the next call, so a change's calls run strictly one after another.
        next();
    }

    QNetworkAccessManager* manager_ = nullptr;
    // QPointer becomes null if the reply is destroyed elsewhere, so abort never touches a freed
    // reply.
    QPointer<QNetworkReply> reply_;
    std::deque<Call> queue_;
    Done done_;
};

QString origin(const QString& host, int port) {
    const QString h = host.contains(':') ? "[" + host + "]" : host;
    return QString("http://%1:%2").arg(h).arg(port);
}

// Percent-encodes everything but unreserved characters, so "A&B" becomes A%26B and cannot start a
// new query parameter.
QByteArray encoded(const QString& text) { return QUrl::toPercentEncoding(text); }

bool header_token(const QString& name) {
    // Accepts only the characters allowed in an HTTP header name, at least one of them.
    static const QRegularExpression token("^[A-Za-z0-9!#$%&'*+.^_`|~-]+$");
    return token.match(name).hasMatch();
}

bool header_value(const QString& value) {
    for (const QChar c : value) {
        // Control characters and DEL are refused, so a value cannot carry a line break into the
        // request headers.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    return true;
}

// ---- Webhook ----------------------------------------------------------------

class Webhook : public HttpDriver {
public:
    Webhook(QUrl url, QByteArray header, QByteArray secret)
        : url_(std::move(url)), header_(std::move(header)), secret_(std::move(secret)) {}
    QString address() const override {
        // User info, query and fragment are kept out of the shown address.
        return url_.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    }

protected:
    std::deque<Call> calls(const OutputChange& change) const override {
        // The feed JSON goes out as the body unchanged; when non-empty it also gets the JSON
        // content type.
        Call call{"POST", url_, QByteArray::fromStdString(change.feed_json), {}};
        // The secret header is added only when a secret is configured.
        if (!secret_.isEmpty()) call.headers.append({header_, secret_});
        return {call};
    }

private:
    QUrl url_;
    QByteArray header_, secret_;
};

// ---- Companion ----------------------------------------------------------------

class Companion : public HttpDriver {
public:
    Companion(QString origin, QString name_var, QString uid_var, QString programme_var)
        : origin_(std::move(origin)),
          name_var_(std::move(name_var)),
          uid_var_(std::move(uid_var)),
          programme_var_(std::move(programme_var)) {}
    QString address() const override { return origin_; }

protected:
    std::deque<Call> calls(const OutputChange& change) const override {
        std::deque<Call> out;
        // One POST per non-empty variable name, in the order name, uid, programme; off air each
        // one is set to the empty text, which clears it.
        const auto set = [&](const QString& variable, const QString& value) {
            if (variable.isEmpty()) return;
            const QByteArray url =
                origin_.toUtf8() + "/api/custom-variable/" + encoded(variable) + "/value?value=" + encoded(value);
            out.push_back({"POST", QUrl::fromEncoded(url, QUrl::StrictMode), {}, {}});
        };
        set(name_var_, change.on_air ? change.name : QString());
        set(uid_var_, change.on_air ? change.uid : QString());
        set(programme_var_, change.on_air ? change.programme : QString());
        return out;
    }

private:
    QString origin_, name_var_, uid_var_, programme_var_;
};

// ---- vMix -------------------------------------------------------------------

class Vmix : public HttpDriver {
public:
    Vmix(QString origin, QString input, QString name_field, QString programme_field, QString image_field,
         QByteArray authorization)
        : origin_(std::move(origin)),
          input_(std::move(input)),
          name_field_(std::move(name_field)),
          programme_field_(std::move(programme_field)),
          image_field_(std::move(image_field)),
          authorization_(std::move(authorization)) {}
    QString address() const override { return origin_ + QString::fromUtf8(" · Input ") + input_; }

protected:
    std::deque<Call> calls(const OutputChange& change) const override {
        std::deque<Call> out;
        // Each non-empty field gives one GET, in the order name, programme, image; each carries
        // the Authorization header when one was built.
        const auto function = [&](const char* name, const QString& field, const QString& value) {
            if (field.isEmpty()) return;
            // E.g. input 1, field Name.Text and value A B give the origin followed by
            // /api/?Function=SetText&Input=1&SelectedName=Name.Text&Value=A%20B.
            const QByteArray url = origin_.toUtf8() + "/api/?Function=" + name + "&Input=" + encoded(input_) +
                                   "&SelectedName=" + encoded(field) + "&Value=" + encoded(value);
            Call call{"GET", QUrl::fromEncoded(url, QUrl::StrictMode), {}, {}};
            if (!authorization_.isEmpty()) call.headers.append({"Authorization", authorization_});
            out.push_back(call);
        };
        function("SetText", name_field_, change.on_air ? change.name : QString());
        function("SetText", programme_field_, change.on_air ? change.programme : QString());
        // The image field gets the photo's URL as its value, or empty text off air.
        function("SetImage", image_field_, change.on_air ? change.photo_url : QString());
        return out;
    }

private:
    QString origin_, input_, name_field_, programme_field_, image_field_;
    QByteArray authorization_;
};

// Allows letters, digits, underscore and hyphen, and the empty name, which turns that variable
// off; a failed text lookup passes through unchanged.
Result<QString> variable(const Options& options, const char* key, const char* fallback) {
    Result<QString> name = options.text(key, fallback);
    static const QRegularExpression allowed("^[A-Za-z0-9_-]*$");
    if (name && !allowed.match(*name).hasMatch()) return fail(std::string("\"") + key + "\" ist kein Variablenname");
    return name;
}

}  // namespace

DriverResult make_webhook(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> url_text = options.required("url");
    if (!url_text) return fail(url_text.error());
    // Surrounding blanks are trimmed; StrictMode refuses malformed text instead of repairing it.
    const QUrl url(url_text->trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
        return fail("\"url\" ist keine http- oder https-Adresse");
    }
    const Result<QString> header = options.text("secret_header", "X-Tarn-Secret");
    const Result<QString> secret = options.text("secret");
    if (!header || !secret) return fail(!header ? header.error() : secret.error());
    // The header name must be a token, so its Latin-1 form below is plain ASCII.
    if (!header_token(*header)) return fail("\"secret_header\" ist kein Kopfzeilenname");
    if (!header_value(*secret)) return fail("\"secret\" enthält Steuerzeichen");
    return std::unique_ptr<OutputDriver>(std::make_unique<Webhook>(url, header->toLatin1(), secret->toUtf8()));
}

DriverResult make_companion(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> host = options.host();
    const Result<int> port = options.port(8000);
    // Defaults are port 8000 and the variable names tarn_speaker_name, tarn_speaker_uid and
    // tarn_programme.
    if (!host || !port) return fail(!host ? host.error() : port.error());
    const Result<QString> name = variable(options, "name_variable", "tarn_speaker_name");
    const Result<QString> uid = variable(options, "uid_variable", "tarn_speaker_uid");
    const Result<QString> programme = variable(options, "programme_variable", "tarn_programme");
    for (const auto* r : {&name, &uid, &programme}) {
        if (!*r) return fail(r->error());
    }
    return std::unique_ptr<OutputDriver>(std::make_unique<Companion>(origin(*host, *port), *name, *uid, *programme));
}

DriverResult make_vmix(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> host = options.host();
    const Result<int> port = options.port(8088);
    const Result<QString> input = options.required("input");
    const Result<QString> name_field = options.text("name_field", "Name.Text");
    const Result<QString> programme_field = options.text("programme_field");
    const Result<QString> image_field = options.text("image_field");
    const Result<QString> user = options.text("user");
    const Result<QString> password = options.text("password");
    // The port error is reported first, then the others in the order of the list below.
    if (!port) return fail(port.error());
    for (const auto* r : {&host, &input, &name_field, &programme_field, &image_field, &user, &password}) {
        if (!*r) return fail(r->error());
    }
    QByteArray authorization;
    if (!user->isEmpty() || !password->isEmpty()) {
        // Basic authentication reads the first colon as the end of the user name, so a user
        // containing one is refused.
        if (!header_value(*user) || !header_value(*password) || user->contains(':')) {
            return fail("\"user\" oder \"password\" enthält unzulässige Zeichen");
        }
        // E.g. user op and password pw give Basic b3A6cHc=.
        authorization = "Basic " + (user->toUtf8() + ":" + password->toUtf8()).toBase64();
    }
    return std::unique_ptr<OutputDriver>(std::make_unique<Vmix>(origin(*host, *port), *input, *name_field,
                                                                *programme_field, *image_field, authorization));
}

}  // namespace tarn::outputs
