#pragma once
#include "common/records.h"
#include "common/result.h"
#include "data/service_records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct BubbleClientOptions {
    long timeout_ms = 10000;
    // Sent as "x-api-key" on every request, only over https or to a loopback
    // host, and never printed; cleaned by clean_api_key, and not sent at all
    // when that refuses it.
    std::string api_key;
    // Extra trusted certificates (PEM); empty means the system's store.
    std::string ca_file;
    // Host names pinned to addresses ("host:port:address"); see HttpRequest.
    std::vector<std::string> resolve;
    // Told after every exchange, on the thread that made it: "" when the
    // service answered, otherwise why it did not (no answer, a server error,
    // a refusal of the key, a redirect, a body that is not JSON). A missing
    // record or a record of an odd shape is an answer.
    std::function<void(const std::string& failure)> on_exchange;
};

// Why an exchange got no answer from the service itself; "" when it did.
std::string service_failure(long status, const std::string& error, bool body_is_json);

// Whether the api key may travel to this data-service URL: only encrypted,
// or to this machine.
bool may_send_api_key(const std::string& proxy_url);

// The api key as it may be sent: surrounding white space (a pasted line
// break) removed; "" for no key. Nothing when a control character remains
// inside: such a key would end the header and start another, so it is never
// sent.
std::optional<std::string> clean_api_key(const std::string& key);

// How a request that changes a stage's active speaker ended.
struct ServiceWrite {
    enum class Outcome {
        Accepted,  // the service answered and took it
        Refused,   // the service (or something in between) answered without taking it
        NoAnswer,  // no answer, or a gateway's time-out: the service may still take it, late
    };
    Outcome outcome = Outcome::NoAnswer;
    std::string failure;  // "" when accepted
    bool accepted() const { return outcome == Outcome::Accepted; }
};

// The program's only way to the data service. Every public operation says a
// failure with one console line, and never throws: a record's question fails
// with the reason, a list's gives an empty list. Safe for use from several
// threads at once: it keeps no state but its settings.
class BubbleClient {
public:
    explicit BubbleClient(const std::string& proxy_url, BubbleClientOptions options = {});

    const std::string& proxy() const { return proxy_; }

    Result<Json> get_event(const std::string& event_id) const;
    std::vector<Json> get_stages_for_event(const std::string& event_id) const;
    // Nothing when the stage runs no item.
    Result<std::optional<std::string>> get_current_program_id(const std::string& stage_id) const;
    Result<Json> get_program(const std::string& program_id) const;
    std::vector<SpeakerRecord> get_speakers_for_program(const std::string& program_id) const;
    // Sets the stage's active speaker (a uid) or clears it (nothing); a
    // time-out of 0 is the client's own.
    ServiceWrite write_active_speaker(const std::string& stage_id, const std::optional<std::string>& speaker_uid,
                                      long timeout_ms = 0) const;

private:
    // The answer's body; throws std::runtime_error with the failure text.
    std::string _get(const std::string& path) const;
    template <typename T, typename Parse>
    Result<T> ask(const char* what, const std::string& path, Parse parse) const;
    ServiceWrite send(const char* method, const std::string& path, const std::string& body, long timeout_ms) const;
    std::optional<SpeakerRecord> _get_speaker(const std::string& uid) const;

    std::vector<std::string> headers() const;

    std::string proxy_;
    BubbleClientOptions options_;
    bool send_key_ = false;
};

}  // namespace tarn
