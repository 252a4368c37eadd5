#pragma once
// A capture device that cannot exist here, played from a script.
#include "camera/camera_manager.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarn::test {

struct Script {
    bool opens = true;
    std::deque<bool> reads;      // outcome of each read, in order
    bool then_ok = true;         // outcome once the list is used up
    bool block = false;          // reads block until unblock()
    int block_after_reads = -1;  // reads after this many block until unblock()
    int open_delay_ms = 0;
    int succeeding_opens = -1;   // opens that succeed, then it is gone; -1 all
    int gone_open_delay_ms = 0;  // how long an open takes to fail once it is gone
    // Its opens wait (30 s at most) until device wait_for_index has been
    // opened wait_for_opens times: a device that answers after another.
    int wait_for_index = -1;
    int wait_for_opens = 0;
    cv::Size size{1280, 720};        // the size it sends until a request is accepted
    std::vector<cv::Size> accepted;  // sizes it agrees to; empty: any
    double fps = 30;
    int type = CV_8UC3;      // the frames' pixel type
    int throw_at_read = -1;  // this read throws, as a faulty driver may
};

class ScriptedCapture : public Capture {
public:
    explicit ScriptedCapture(Script s) : script_(std::move(s)), size_(script_.size) {}

    bool is_opened() const override { return script_.opens; }

    bool read(cv::Mat& frame) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++reads_;
        if (script_.block_after_reads >= 0 && reads_ > script_.block_after_reads) script_.block = true;
        if (script_.block) unblocked_.wait(lock, [this] { return !script_.block; });
        if (reads_ == script_.throw_at_read) throw std::runtime_error("driver fault");
        bool ok = script_.then_ok;
        if (!script_.reads.empty()) {
            ok = script_.reads.front();
            script_.reads.pop_front();
        }
        frame = ok ? cv::Mat(size_, script_.type, cv::Scalar(reads_ % 255, 0, 0)) : cv::Mat();
        return ok;
    }

    bool set(int property, double value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sets_.emplace_back(property, value);
        if (property == cv::CAP_PROP_FRAME_WIDTH) requested_.width = static_cast<int>(value);
        if (property == cv::CAP_PROP_FRAME_HEIGHT) {
            requested_.height = static_cast<int>(value);
            const bool any = script_.accepted.empty();
            if (any ||
                std::find(script_.accepted.begin(), script_.accepted.end(), requested_) != script_.accepted.end()) {
                size_ = requested_;
            }
        }
        return true;
    }

    double get(int property) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (property == cv::CAP_PROP_FRAME_WIDTH) return size_.width;
        if (property == cv::CAP_PROP_FRAME_HEIGHT) return size_.height;
        if (property == cv::CAP_PROP_FPS) return script_.fps;
        return 0;
    }

    void release() override { released_ = true; }

    void unblock() {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.block = false;
        script_.block_after_reads = -1;
        unblocked_.notify_all();
    }

    bool released() const { return released_; }
    int reads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    cv::Size size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_;
    }
    std::vector<std::pair<int, double>> sets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sets_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable unblocked_;
    Script script_;
    cv::Size size_;
    cv::Size requested_;
    int reads_ = 0;
    std::atomic<bool> released_{false};
    std::vector<std::pair<int, double>> sets_;
};

// Devices by index; opening an index without a script fails. Records every
// open with its back-end. What the environment's functions use is shared
// with them, so a discovery that outlives the test's devices stays safe.
class ScriptedDevices {
    struct State {
        std::mutex mutex;
        std::map<int, Script> scripts;
        std::vector<std::pair<int, int>> opens;
        std::map<int, int> open_counts;  // since the script was set
        std::vector<std::shared_ptr<ScriptedCapture>> captures;
        std::vector<int> capture_indices;  // beside captures
        int opens_while_held = 0;
        std::condition_variable opened;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

public:
    // Set before the devices are opened.
    std::map<int, Script>& scripts = state_->scripts;

    // Changes a device while the window may open it (a camera plugged in
    // again): captures opened from now on follow the new script.
    void set_script(int index, Script script) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->scripts[index] = std::move(script);
        state_->open_counts[index] = 0;
    }

    CameraEnvironment env(System system = System::Linux) {
        CameraEnvironment e;
        e.system = system;
        e.open = [state = state_](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
            Script s;
            int delay_ms = 0;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                auto it = state->scripts.find(source.index);
                if (it == state->scripts.end()) s.opens = false;
                else s = it->second;
                if (s.wait_for_index >= 0) {
                    state->opened.wait_for(lock, std::chrono::seconds(30), [&] {
                        return std::count_if(state->opens.begin(), state->opens.end(), [&](const auto& o) {
                                   return o.first == s.wait_for_index;
                               }) >= s.wait_for_opens;
                    });
                }
                state->opens.emplace_back(source.index, backend);
                for (std::size_t i = 0; i < state->captures.size(); ++i) {
                    if (state->capture_indices[i] == source.index && !state->captures[i]->released()) {
                        ++state->opens_while_held;
                        break;
                    }
                }
                state->opened.notify_all();
                const int n = ++state->open_counts[source.index];
                const bool gone = s.succeeding_opens >= 0 && n > s.succeeding_opens;
                if (gone) s.opens = false;
                delay_ms = gone ? s.gone_open_delay_ms : s.open_delay_ms;
            }
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            auto capture = std::make_shared<ScriptedCapture>(s);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->captures.push_back(capture);
            state->capture_indices.push_back(source.index);
            return capture;
        };
        e.run = [](const std::string&, const std::vector<std::string>&, int) -> std::optional<CommandResult> {
            return std::nullopt;
        };
        e.directshow_devices = [] { return std::vector<std::string>{}; };
        return e;
    }

    std::vector<std::pair<int, int>> opens() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->opens;
    }
    std::vector<std::shared_ptr<ScriptedCapture>> captures() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->captures;
    }
    // Opens of a device while a capture of it was not yet released, which a
    // real device refuses.
    int opens_while_held() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->opens_while_held;
    }
};

}  // namespace tarn::test
