/*
 * Talks to the data service over HTTP. Every read goes through _get, which builds a request from
 * the trimmed proxy URL, the shared headers and the options, reports the exchange to on_exchange
 * and throws on failure; ask and _get_speaker turn that throw into one console line and a failure
 * value or nothing. Writes go through send, which never throws and sorts the result into accepted,
 * refused or unanswered. The constructor decides once whether the key is sent, and after that the
 * methods only read settings, which lets get_speakers_for_program run many reads side by side.
 */
#include "data/bubble_client.h"

#include "common/console.h"
#include "common/http.h"
#include "common/parallel.h"

#include <QString>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace tarn {

namespace {

// The id goes through path_segment and gets a leading slash, so callers write "/event" + seg(id).
std::string seg(const std::string& id) { return "/" + path_segment(id); }

}  // namespace

std::string service_failure(long status, const std::string& error, bool body_is_json) {
    // Transport failures (status 0), server errors, key refusals and redirects give the
    // transport's error text. Any other status counts as an answer from the service, so 404 gives
    // "", because a missing record is an answer.
    const bool refused = status == 401 || status == 403 || status == 407;
    if (status == 0 || status >= 500 || refused || (status >= 300 && status < 400)) return error;
    // A 2xx page that is not JSON comes from something in between, such as
    // a hotel network's log-in page.
    if (error.empty() && !body_is_json) return "response is not JSON";
    return "";
}

bool may_send_api_key(const std::string& proxy_url) { return is_https_url(proxy_url) || is_loopback_url(proxy_url); }

std::optional<std::string> clean_api_key(const std::string& key) {
    // Only ASCII white space (space and tab through carriage return) is trimmed; bytes of 0x80 and
    // above pass both steps.
    const auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t begin = 0, end = key.size();
    while (begin < end && is_space(static_cast<unsigned char>(key[begin]))) ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(key[end - 1]))) --end;
    const std::string clean = key.substr(begin, end - begin);
    // The check runs after trimming, so "abc\r\n" becomes "abc", "ab\ncd" gives nothing, and "  "
    // gives "" (no key).
    for (const char c : clean) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
    }
    return clean;
}

BubbleClient::BubbleClient(const std::string& proxy_url, BubbleClientOptions options)
    : proxy_(proxy_url), options_(std::move(options)) {
    while (!proxy_.empty() && proxy_.back() == '/') proxy_.pop_back();
    // proxy_ has lost its trailing slashes by now, so proxy_ + "/event/..." never holds "//", and
    // the https or loopback check reads the same URL that requests will use.
    const std::optional<std::string> key = clean_api_key(options_.api_key);
    options_.api_key = key.value_or("");
    // A refused key is blanked and send_key_ stays false. An empty key stays unsent without a
    // console line.
    if (!key) {
        console_line("  api_key not sent: it contains control characters");
    } else if (!key->empty()) {
        send_key_ = may_send_api_key(proxy_);
        if (!send_key_) console_line("  api_key not sent: the data service URL is neither https nor local");
    }
}

std::vector<std::string> BubbleClient::headers() const {
    std::vector<std::string> h{"Accept: application/json"};
    if (send_key_) h.push_back("x-api-key: " + options_.api_key);
    return h;
}

std::string BubbleClient::_get(const std::string& path) const {
    HttpRequest request;
    request.url = proxy_ + path;
    request.headers = headers();
    request.timeout_ms = options_.timeout_ms;
    request.ca_file = options_.ca_file;
    request.resolve = options_.resolve;
    HttpResponse response = http_request(request);
    if (options_.on_exchange) {
        // A failed response counts as JSON here, so service_failure reports its status or error
        // rather than "not JSON". A 200 that is not JSON is still returned; only on_exchange hears
        // about it.
        const bool body_is_json = !response.ok() || Json::accept(response.body);
        options_.on_exchange(service_failure(response.status, response.error, body_is_json));
    }
    // The thrown text is the transport's error; ask and _get_speaker catch it.
    if (!response.ok()) throw std::runtime_error(response.error);
    return std::move(response.body);
}

ServiceWrite BubbleClient::send(const char* method, const std::string& path, const std::string& body,
                                long timeout_ms) const {
    HttpRequest request;
    request.method = method;
    request.url = proxy_ + path;
    request.headers = headers();
    // A DELETE carries no body, so it is sent without a Content-Type.
    if (!body.empty()) request.headers.push_back("Content-Type: application/json");
    request.body = body;
    // 0 or less takes the client's own time-out, as write_active_speaker's default of 0 expects.
    request.timeout_ms = timeout_ms > 0 ? timeout_ms : options_.timeout_ms;
    request.ca_file = options_.ca_file;
    request.resolve = options_.resolve;
    const HttpResponse response = http_request(request);
    // A page that is not JSON (a hotel network's log-in page answering 200)
    // has not changed anything on the service.
    const bool body_is_json = !response.ok() || response.body.empty() || Json::accept(response.body);
    const std::string failure = service_failure(response.status, response.error, body_is_json);
    if (options_.on_exchange) options_.on_exchange(failure);
    if (response.ok() && body_is_json) return {ServiceWrite::Outcome::Accepted, ""};
    // A 200 page that is not JSON gets the "response is not JSON" text; every other failure gets
    // the transport's error.
    const std::string why = response.ok() ? failure : response.error;
    console_line(std::string("  ") + method + " Fehler: " + why);
    // A gateway that gave up on the service (502-504) may have passed the
    // request on: it may still take effect, like one that got no answer.
    const bool unanswered = response.status == 0 || (response.status >= 502 && response.status <= 504);
    return {unanswered ? ServiceWrite::Outcome::NoAnswer : ServiceWrite::Outcome::Refused, why};
}

// One question to the service: the answer read by `parse`, or the reason
// (with one console line naming `what`) when it failed in any way.
template <typename T, typename Parse>
Result<T> BubbleClient::ask(const char* what, const std::string& path, Parse parse) const {
    try {
        // Both _get's failure and a parse that throws end in the catch below.
        return parse(_get(path));
    } catch (const std::exception& e) {
        console_line(std::string("  ") + what + " error: " + e.what());
        return fail(e.what());
    }
}

Result<Json> BubbleClient::get_event(const std::string& event_id) const {
    return ask<Json>("get_event", "/event" + seg(event_id), parse_event_body);
}

std::vector<Json> BubbleClient::get_stages_for_event(const std::string& event_id) const {
    // A failed question and a stage list that cannot be read both come back as an empty list.
    return ask<std::vector<Json>>("get_stages", "/stages" + seg(event_id), parse_stages_body).value_or({});
}

Result<std::optional<std::string>> BubbleClient::get_current_program_id(const std::string& stage_id) const {
    return ask<std::optional<std::string>>("get_program_id", "/stage" + seg(stage_id) + "/program",
                                           parse_program_id_body);
}

Result<Json> BubbleClient::get_program(const std::string& program_id) const {
    return ask<Json>("get_program", "/program" + seg(program_id), parse_program_body);
}

std::optional<SpeakerRecord> BubbleClient::_get_speaker(const std::string& uid) const {
    try {
        return parse_speaker_body(_get("/speaker" + seg(uid)));
    } catch (const std::exception& e) {
        // The uid is cut by characters, not bytes, so the line stays valid UTF-8.
        const QString short_uid = QString::fromStdString(uid).left(16);
        console_line("  get_speaker error (" + short_uid.toStdString() + "): " + e.what());
        return std::nullopt;
    }
}

std::vector<SpeakerRecord> BubbleClient::get_speakers_for_program(const std::string& program_id) const {
    std::vector<std::string> uids;
    try {
        const auto program = get_program(program_id);
        if (!program) return {};
        // A failed program question has already been logged by ask; the catch is for
        // program_speaker_uids, which runs outside ask.
        uids = program_speaker_uids(*program);
    } catch (const std::exception& e) {
        console_line(std::string("  get_speakers error: ") + e.what());
        return {};
    }
    if (uids.empty()) return {};

    std::vector<SpeakerRecord> speakers;
    std::mutex mutex;
    // Each uid is fetched separately through parallel_for. The mutex guards the shared vector, and
    // a speaker that fails is left out after _get_speaker's own console line, so the list may be
    // shorter than uids and is not in uid order.
    parallel_for(uids.size(), 8, [&](std::size_t i) {
        auto record = _get_speaker(uids[i]);
        if (!record) return;
        std::lock_guard<std::mutex> lock(mutex);
        speakers.push_back(std::move(*record));  // completion order
    });
    console_line("  Loaded " + std::to_string(speakers.size()) + " speakers");
    return speakers;
}

ServiceWrite BubbleClient::write_active_speaker(const std::string& stage_id,
                                                const std::optional<std::string>& speaker_uid, long timeout_ms) const {
    const std::string path = "/stage" + seg(stage_id) + "/speaker";
    // Setting is a PATCH with {"speaker_uid": uid}; clearing is a DELETE with no body.
    if (speaker_uid) return send("PATCH", path, Json{{"speaker_uid", *speaker_uid}}.dump(), timeout_ms);
    return send("DELETE", path, {}, timeout_ms);
}

}  // namespace tarn
