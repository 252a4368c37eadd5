// tarn-bench outputs: the time from a change of the on-air record to each
// target's receipt, on loopback: the stand-ins of vMix, CasparCG, Companion
// and the webhook note when a request arrived, an OSC receiver when the
// datagram did, OBS (when given) when it answered.
#include "bench.h"
#include "outputs/output_hub.h"
#include "standin/peer_standins.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>

namespace tarn::bench {

namespace {

// Counts the datagrams that arrive on a loopback port, and when.
class OscReceiver {
public:
    // Binds a UDP socket to loopback port 0 so the kernel picks a free port, reads that port back
    // with getsockname, and starts a thread that timestamps every datagram; the contents are
    // thrown away, only arrival times count.
    OscReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms poll timeout makes the loop recheck stop_ at least that often, so the
                // destructor's join waits about one timeout at most; timeouts and errors simply
                // loop.
                if (::poll(&p, 1, 50) <= 0) continue;
                char buffer[2048];
                // A datagram longer than the buffer is cut short by recv but still counts as one
                // arrival.
                if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                arrivals_.push_back(Clock::now());
            }
        });
    }
    // stop_ is set before the join so that the thread leaves its loop, and the socket is closed
    // only once the thread no longer uses it.
    ~OscReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so the caller can use it while the thread keeps
    // appending.
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> arrivals_;
};

// One target as the bench watches it: how many arrivals a change makes, and
// the arrivals so far.
struct Watched {
    std::string name;
    // Arrivals one change causes at this target; after change i the target must have per_change *
    // i arrivals in all.
    std::size_t per_change;
    // Gives the cumulative arrivals of the whole run, not those of one change.
    std::function<std::vector<Clock::time_point>()> arrivals;
    // One latency in milliseconds per change that arrived completely.
    std::vector<double> ms;
};

std::vector<Clock::time_point> times_of(const standin::PeerStandin& peer) {
    std::vector<Clock::time_point> out;
    for (const auto& r : peer.requests()) out.push_back(r.at);
    return out;
}

}  // namespace

struct OutputPeers::Impl {
    standin::PeerStandin webhook{standin::PeerKind::Webhook}, companion{standin::PeerKind::Companion},
        vmix{standin::PeerKind::Vmix}, caspar{standin::PeerKind::CasparCg};
    OscReceiver osc;
};

OutputPeers::OutputPeers() : impl_(std::make_unique<Impl>()) {}
OutputPeers::~OutputPeers() = default;

std::unique_ptr<OutputPeers> start_output_peers(const Args& args, std::string* error) {
    auto peers = std::unique_ptr<OutputPeers>(new OutputPeers());
    OutputPeers::Impl& p = *peers->impl_;
    for (auto* peer : {&p.webhook, &p.companion, &p.vmix, &p.caspar}) {
        if (peer->start() < 0) {
            *error = "a stand-in cannot bind a port";
            return nullptr;
        }
    }
    using json = nlohmann::ordered_json;
    peers->list = json::array({
        json{{"type", "webhook"},
             {"name", "webhook"},
             {"url", "http://127.0.0.1:" + std::to_string(p.webhook.port()) + "/hook"}},
        json{{"type", "companion"}, {"name", "companion"}, {"host", "127.0.0.1"}, {"port", p.companion.port()}},
        json{{"type", "vmix"},
             {"name", "vmix"},
             {"host", "127.0.0.1"},
             {"port", p.vmix.port()},
             {"input", "1"},
             {"programme_field", "Title.Text"},
             {"image_field", "Photo.Source"}},
        json{{"type", "casparcg"}, {"name", "casparcg"}, {"host", "127.0.0.1"}, {"port", p.caspar.port()}},
        json{{"type", "osc"}, {"name", "osc"}, {"host", "127.0.0.1"}, {"port", p.osc.port()}},
    });
    // A missing, zero or negative --obs-port leaves OBS out.
    const int obs_port = static_cast<int>(args.number("obs-port").value_or(0));
    if (obs_port > 0) {
        peers->list.push_back(json{{"type", "obs"},
                                   {"name", "obs"},
                                   {"host", "127.0.0.1"},
                                   {"port", obs_port},
                                   {"password", args.get("obs-password").toStdString()},
                                   {"text_source", args.get("obs-source", "Sprecher").toStdString()}});
    }
    return peers;
}

int outputs_command(const Args& args) {
    const int changes = static_cast<int>(args.number("changes").value_or(200));
    const int gap_ms = static_cast<int>(args.number("gap-ms").value_or(20));
    std::string error;
    const auto peers = start_output_peers(args, &error);
    if (!peers) {
        std::cerr << error << "\n";
        return 1;
    }
    OutputPeers::Impl& p = *peers->impl_;
    // Expected arrivals per change: companion has 3, so after change 4 it must have 12 requests.
    std::vector<Watched> watched = {
        {"webhook", 1, [&] { return times_of(p.webhook); }, {}},
        {"companion", 3, [&] { return times_of(p.companion); }, {}},
        {"vmix", 3, [&] { return times_of(p.vmix); }, {}},
        {"casparcg", 1, [&] { return times_of(p.caspar); }, {}},
        {"osc", 3, [&] { return p.osc.arrivals(); }, {}},
    };
    OutputHub hub;
    std::vector<Clock::time_point> obs_acks;
    // The list is longer than watched only when OBS was appended, and then it is the last row.
    if (peers->list.size() > watched.size()) {
        // OBS notes no time of receipt: its answer stands for it.
        const std::size_t row = peers->list.size() - 1;
        // Adds one timestamp per signal whose delivered_serial exceeds the acks noted so far:
        // after 3 acks a serial of 4 adds the fourth. A jump by two in one signal still adds only
        // one.
        QObject::connect(&hub, &OutputHub::rows_changed, [&hub, &obs_acks, row] {
            const auto& status = hub.rows()[row].status;
            if (status.delivered_serial > static_cast<qint64>(obs_acks.size())) obs_acks.push_back(Clock::now());
        });
        watched.push_back({"obs (answer)", 1, [&] { return obs_acks; }, {}});
    }
    hub.configure(peers->list);

    bool complete = true;
    // The run stops at the first change that did not fully arrive.
    for (int i = 1; i <= changes && complete; ++i) {
        OutputChange change;
        // Changes 5, 10, 15 and so on are clears: 40 of the default 200.
        change.on_air = i % 5 != 0;  // every fifth a clear
        change.uid = QString("spk-%1").arg(i);
        change.name = QString("Sprecher %1").arg(i);
        change.programme = "Programm";
        change.photo_url = "http://127.0.0.1:9/p.jpg";
        change.feed_json = nlohmann::json{{"uid", change.uid.toStdString()}}.dump();
        // Latency runs from this moment, taken before publish, to the change's last arrival.
        change.at = Clock::now();
        const Clock::time_point at = change.at;
        hub.publish(change);
        QElapsedTimer waited;
        waited.start();
        // Pumps the Qt event loop for up to 1 ms at a time so the hub's work on this thread can
        // proceed, and gives up after 5000 ms.
        for (;;) {
            bool all = true;
            for (auto& w : watched) {
                if (w.arrivals().size() < w.per_change * static_cast<std::size_t>(i)) all = false;
            }
            if (all) break;
            if (waited.elapsed() > 5000) {
                complete = false;
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        for (auto& w : watched) {
            const auto arrivals = w.arrivals();
            // The last arrival this change needs is at index per_change * i - 1: vmix after change
            // 2 uses arrivals[5]. A target that fell short after a timeout gets no value.
            const std::size_t last = w.per_change * static_cast<std::size_t>(i);
            if (arrivals.size() >= last) {
                w.ms.push_back(std::chrono::duration<double, std::milli>(arrivals[last - 1] - at).count());
            }
        }
        // The gap keeps the next change from overlapping the deliveries of this one.
        QThread::msleep(static_cast<unsigned long>(gap_ms));
    }
    hub.stop();
    if (!complete) {
        std::cerr << "a target did not receive a change within 5 s\n";
        // Each row's last error helps show which target missed the change.
        for (const auto& row : hub.rows())
            std::cerr << "  " << row.name.toStdString() << ": " << row.status.last_error.toStdString() << "\n";
        return 1;
    }

    std::cout << std::left << std::setw(16) << "target" << std::right << std::setw(12) << "median ms" << std::setw(10)
              << "p95 ms" << std::setw(10) << "max ms"
              << "\n";
    nlohmann::ordered_json result = {{"changes", changes}};
    bool met = true;
    const auto max_p95 = args.number("max-p95-ms");
    for (const auto& w : watched) {
        const double p95 = percentile(w.ms, 0.95);
        std::cout << std::left << std::setw(16) << w.name << std::right << std::fixed << std::setprecision(2)
                  << std::setw(12) << median(w.ms) << std::setw(10) << p95 << std::setw(10)
                  << *std::max_element(w.ms.begin(), w.ms.end()) << "\n";
        result[w.name] = {{"median_ms", round2(median(w.ms))}, {"p95_ms", round2(p95)}};
        // --max-p95-ms is optional; any target whose p95 is above it fails the run.
        if (max_p95 && p95 > *max_p95) met = false;
    }
    if (max_p95) met = report_target("p95 of every target within the bound", met);
    std::cout << result.dump() << "\n";
    // Exits with 1 when the bound was missed.
    return met ? 0 : 1;
}

}  // namespace tarn::bench
