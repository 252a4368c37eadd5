/*
 * Finds and opens the video sources the window can use, both local devices and the stream sources
 * listed in the settings. Discovery first collects device names (system_profiler on macOS;
 * DirectShow, then PowerShell, then ffmpeg on Windows). It then probes each device index below
 * max_index and each configured stream on a thread of its own, classifying each source and listing
 * the resolutions it accepts, and hands results to on_found as they finish, with streams held back
 * until every device is done. Opening a chosen device tries the back-ends from open_backends in
 * order, applies its selected resolution and requires a first frame within 5 s. Each such first
 * read goes through read_with_timeout, whose detached thread releases a capture that its caller
 * has given up on, so the caller releases only after a read that did not time out.
 */
#include "camera/camera_manager.h"

#include "common/console.h"
#include "common/error_report.h"
#include "common/records.h"
#include "common/settings.h"

#include <QString>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarn {

// Each entry is a name, a width and a height; find_resolution searches this table.
const std::vector<Resolution> RESOLUTIONS = {
    {"360p", 640, 360}, {"480p", 854, 480}, {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"4K", 3840, 2160},
};

// The keys match the types that classify_camera returns, plus "stream".
const std::map<std::string, std::string> TYPE_LABELS = {
    {"mac_builtin", "Mac Built-in"}, {"windows_builtin", "Windows Built-in"}, {"linux_builtin", "Built-in Camera"},
    {"usb", "USB Camera"},           {"capture_card", "Capture Card"},        {"stream", "Stream"},
};

// The search is a linear, case-sensitive match: "720p" gives 1280x720, while "720P" gives nothing.
std::optional<Resolution> find_resolution(const std::string& name) {
    for (const auto& r : RESOLUTIONS)
        if (name == r.name) return r;
    return std::nullopt;
}

std::string type_label(const std::string& camera_type) {
    auto it = TYPE_LABELS.find(camera_type);
    // An unknown type is shown as it is.
    return it == TYPE_LABELS.end() ? camera_type : it->second;
}

std::string CameraDevice::display() const {
    // For example: "[2] Camera 2 (usb) — 720p".
    return "[" + std::to_string(index) + "] " + name + " (" + camera_type + ") \u2014 " + selected_resolution;
}

namespace {

// The string goes through QString, so letters beyond ASCII are lowercased too, which byte-wise
// tolower would miss.
std::string lower(std::string s) { return QString::fromStdString(s).toLower().toStdString(); }

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    // The words match anywhere in the name, not only as whole words.
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

std::string map_text(const std::map<int, std::string>& names) {
    std::string out = "{";
    // A separator is added only once something follows the "{". For example, {0: "A", 2: "B"}
    // becomes "{0: 'A', 2: 'B'}".
    for (const auto& [i, n] : names) out += (out.size() > 1 ? ", " : "") + std::to_string(i) + ": '" + n + "'";
    return out + "}";
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    // For example, {"480p", "720p"} becomes "['480p', '720p']".
    for (const auto& s : items) out += (out.size() > 1 ? ", '" : "'") + s + "'";
    return out + "]";
}

// lround rounds half away from zero, so 29.97 gives 30.
int whole(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Returns names keyed by device index. macOS asks system_profiler with a 5 s limit and uses its
// output only when it exits with 0. Systems other than macOS and Windows get no names, so probing
// falls back to "Camera N".
std::map<int, std::string> get_platform_camera_names(const CameraEnvironment& env) {
    if (env.system == System::MacOS) {
        auto result = env.run("system_profiler", {"SPCameraDataType"}, 5000);
        return result && result->exit_code == 0 ? parse_system_profiler(result->out) : std::map<int, std::string>{};
    }
    if (env.system != System::Windows) return {};
    std::map<int, std::string> names = directshow_camera_names(env);
    // Each further source is asked only while no names have been found.
    if (names.empty()) {
        if (auto r = env.run("powershell", {"-NoProfile", "-Command", POWERSHELL_CAMERA_QUERY}, 8000)) {
            names = parse_powershell_names(r->out);
        }
    }
    if (names.empty()) {
        if (auto r = env.run("ffmpeg", {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"}, 5000)) {
            // ffmpeg prints the device list on standard error. Unlike the macOS path, its exit
            // code is not checked.
            names = parse_ffmpeg_dshow(r->err);
        }
    }
    if (names.empty()) console_line("  Windows camera names: none found \u2014 using generic names");
    else console_line("  Windows camera names: " + map_text(names));
    return names;
}

// Pairs DirectShow device names with indices by position. Only indices 0 to 9 that open through
// DirectShow and have a non-empty name at the same position get a name. An exception ends the
// search and returns the names found so far.
std::map<int, std::string> directshow_camera_names(const CameraEnvironment& env) {
    std::map<int, std::string> names;
    try {
        const std::vector<std::string> devices =
            env.directshow_devices ? env.directshow_devices() : std::vector<std::string>{};
        if (devices.empty()) return names;
        for (int index = 0; index < 10; ++index) {
            const std::shared_ptr<Capture> capture = env.open({index, {}}, cv::CAP_DSHOW);
            const bool opened = capture && capture->is_opened();
            // The capture is released at once; only whether it opened matters here.
            if (capture) capture->release();
            if (opened && index < static_cast<int>(devices.size()) && !devices[index].empty()) {
                names[index] = devices[index];
            }
        }
    } catch (const std::exception&) {}
    return names;
}

// The checks run in this order: capture-card words on any system, then the platform's built-in
// words, then index 0 as the built-in camera, and otherwise "usb". For example, "USB Capture HDMI"
// at index 0 on macOS is a "capture_card", and "Camera 0" at index 0 on Linux is "linux_builtin".
std::string classify_camera(int index, const std::string& name, System system) {
    const std::string n = lower(name);
    if (contains_any(n, {"blackmagic", "magewell", "elgato", "aja", "capture", "intensity", "ultrastudio", "cam link",
                         "hdmi", "sdi", "avmatrix", "av matrix", "uc2018"})) {
        return "capture_card";
    }
    if (system == System::MacOS && contains_any(n, {"facetime", "isight", "apple camera", "continuity", "built-in"})) {
        return "mac_builtin";
    }
    if (system == System::Windows &&
        contains_any(n, {"integrated", "built-in", "webcam", "ir camera", "front camera"})) {
        return "windows_builtin";
    }
    if (index == 0) {
        return system == System::MacOS     ? "mac_builtin"
               : system == System::Windows ? "windows_builtin"
                                           : "linux_builtin";
    }
    return "usb";
}

// Sets each of 480p, 720p and 1080p and accepts it when the size the driver reports is within 100
// pixels in both directions. For example, asking for 1920x1080 and reading back 1280x720 differs
// by 640 and is rejected. The capture is left asking for 1280x720.
std::vector<std::string> probe_resolutions(Capture& capture) {
    std::vector<std::string> accepted;
    for (const char* name : {"480p", "720p", "1080p"}) {
        const Resolution r = *find_resolution(name);
        capture.set(cv::CAP_PROP_FRAME_WIDTH, r.width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, r.height);
        const double w = capture.get(cv::CAP_PROP_FRAME_WIDTH);
        const double h = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        if (std::abs(w - r.width) < 100 && std::abs(h - r.height) < 100) accepted.push_back(name);
    }
    capture.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
    // When the driver confirms none of the sizes, 480p and 720p are assumed.
    if (accepted.empty()) accepted = {"480p", "720p"};
    return accepted;
}

int capture_backend(System system) {
    switch (system) {
        case System::MacOS: return cv::CAP_AVFOUNDATION;
        case System::Windows: return cv::CAP_DSHOW;
        case System::Linux: break;
    }
    // Linux, and any value not listed above, uses V4L2.
    return cv::CAP_V4L2;
}

std::string backend_name(int backend) {
    switch (backend) {
        case cv::CAP_AVFOUNDATION: return "AVFoundation";
        case cv::CAP_DSHOW: return "DirectShow";
        case cv::CAP_V4L2: return "V4L2";
        case cv::CAP_MSMF: return "MSMF";
        case cv::CAP_ANY: return "Auto";
        case cv::CAP_FFMPEG: return "FFmpeg";
    }
    // A back-end without a name here shows as its number.
    return std::to_string(backend);
}

// Reads on a detached thread and waits at most timeout_s. On timeout it marks the shared state
// abandoned and returns timed_out = true, and the thread then releases the capture once its read
// returns. The shared state and the capture copy keep both alive for whichever side finishes last.
TimedRead read_with_timeout(const std::shared_ptr<Capture>& capture, double timeout_s) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false, abandoned = false, ok = false;
        cv::Mat frame;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([capture, shared] {
        cv::Mat frame;
        bool ok = false;
        // A driver that throws counts as a failed read.
        if (!run_guarded("camera read", [&] { ok = capture->read(frame); })) frame.release();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->done = true;
        shared->ok = ok;
        // cv::Mat assignment shares the pixel buffer; it does not copy it.
        shared->frame = frame;
        // Nobody waits any more: this thread is the capture's last user.
        if (shared->abandoned) (void)run_guarded("camera release", [&] { capture->release(); });
        shared->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    // With a predicate, wait_for returns false only when done is still false at the deadline.
    if (!shared->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return shared->done; })) {
        shared->abandoned = true;
        return {false, {}, true};
    }
    return {shared->ok, shared->frame, false};
}

namespace {

std::string frame_text(const TimedRead& read) {
    // For example, a 720x1280 colour frame prints as "(720, 1280, 3)".
    if (read.frame.empty()) return "None";
    return "(" + std::to_string(read.frame.rows) + ", " + std::to_string(read.frame.cols) + ", " +
           std::to_string(read.frame.channels()) + ")";
}

void release_unless_abandoned(const std::shared_ptr<Capture>& capture, const TimedRead& read) {
    // After a timeout the reading thread releases the capture, so this side leaves it alone.
    if (!read.timed_out) capture->release();
}

CameraDevice make_device(int index, const std::string& name, const std::string& type,
                         std::vector<std::string> resolutions) {
    CameraDevice d;
    d.index = index;
    d.name = name;
    d.camera_type = type;
    // 720p is chosen when offered, otherwise the last entry: {"480p", "1080p"} gives "1080p". Both
    // callers pass a non-empty list.
    d.selected_resolution =
        std::find(resolutions.begin(), resolutions.end(), "720p") != resolutions.end() ? "720p" : resolutions.back();
    d.available_resolutions = std::move(resolutions);
    return d;
}

// Opens a source and reads its first frame within 5 s; nothing (with the
// console line) when either fails.
std::pair<std::shared_ptr<Capture>, TimedRead> open_for_probe(const CaptureSource& source, int backend,
                                                              const CameraEnvironment& env) {
    const std::string tag = "  [" + std::to_string(source.index) + "] ";
    auto capture = env.open(source, backend);
    if (!capture || !capture->is_opened()) {
        console_line(tag + "Could not open \u2014 skipping");
        if (capture) capture->release();
        return {nullptr, {}};
    }
    // The capture is returned with this first read so callers can use its frame, as probe_stream
    // does for sizing.
    TimedRead first = read_with_timeout(capture, 5.0);
    if (!first.ok || first.frame.empty()) {
        console_line(tag + "Opened but read() failed (ret=" + (first.ok ? "True" : "False") +
                     ", frame=" + frame_text(first) + ")");
        release_unless_abandoned(capture, first);
        return {nullptr, {}};
    }
    return {capture, first};
}

}  // namespace

// Probes one device index. The size and frame rate it reads first only go to the console. The name
// comes from the platform map or becomes "Camera N", and probe_resolutions changes the capture's
// size before it is released.
std::optional<CameraDevice> probe_single_camera(int index, int backend, const std::map<int, std::string>& names,
                                                const CameraEnvironment& env) {
    console_line("  [" + std::to_string(index) + "] Probing with " + backend_name(backend) + "...");
    auto [capture, first] = open_for_probe({index, {}}, backend, env);
    if (!capture) return std::nullopt;
    const int width = whole(capture->get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = whole(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
    const int fps = whole(capture->get(cv::CAP_PROP_FPS));
    auto it = names.find(index);
    const std::string name = it != names.end() ? it->second : "Camera " + std::to_string(index);
    const std::string type = classify_camera(index, name, env.system);
    std::vector<std::string> resolutions = probe_resolutions(*capture);
    console_line("  [" + std::to_string(index) + "] OK: " + name + " (" + type + ") \u2014 " + std::to_string(width) +
                 "x" + std::to_string(height) + " @ " + std::to_string(fps) +
                 "fps \u2014 resolutions: " + list_text(resolutions));
    capture->release();
    return make_device(index, name, type, std::move(resolutions));
}

// Keeps only object entries whose "url" is a string. "listen" counts only when it is boolean true,
// and text_field supplies the name.
std::vector<StreamSource> stream_sources(const AppConfig& config) {
    std::vector<StreamSource> out;
    for (const auto& item : setting(config, settings::camera_sources)) {
        if (!item.is_object() || !item.contains("url") || !item["url"].is_string()) continue;
        // A name that is not text is left out; value() would throw and stop discovery.
        const bool listen = item.contains("listen") && item["listen"].is_boolean() && item["listen"].get<bool>();
        out.push_back({text_field(item, "name"), item["url"].get<std::string>(), listen});
    }
    return out;
}

std::optional<CameraDevice> probe_stream(int position, const StreamSource& source, const CameraEnvironment& env) {
    // Streams are numbered from STREAM_INDEX_BASE, so position 1 becomes STREAM_INDEX_BASE + 1,
    // apart from the device indices.
    const int index = STREAM_INDEX_BASE + position;
    const StreamSourceCheck check = check_stream_source(source.url, source.listen);
    if (!check.allowed) {
        // Named here once; the source is never handed to a back-end.
        console_line(
            "  [" + std::to_string(index) + "] Refused stream source " +
            (source.name.empty() ? shown_source(source.url) : source.name + " (" + shown_source(source.url) + ")") +
            ": " + check.reason);
        return std::nullopt;
    }
    console_line("  [" + std::to_string(index) + "] Probing stream " + source.shown_name() + "...");
    auto [capture, first] = open_for_probe({index, source.url, source.listen}, cv::CAP_FFMPEG, env);
    if (!capture) return std::nullopt;
    // A stream has the one size it sends.
    std::vector<std::string> resolutions;
    for (const char* name : {"480p", "720p", "1080p"}) {
        const Resolution r = *find_resolution(name);
        // For example, a 1024x576 frame is 170 pixels off 480p and 256 off 720p in width, so no
        // name matches and the fallback below gives "720p".
        if (std::abs(first.frame.cols - r.width) < 100 && std::abs(first.frame.rows - r.height) < 100) {
            resolutions.push_back(name);
        }
    }
    if (resolutions.empty()) resolutions = {"720p"};
    capture->release();
    CameraDevice device = make_device(index, source.shown_name(), "stream", resolutions);
    device.source_url = source.url;
    device.source_listen = source.listen;
    console_line("  [" + std::to_string(index) + "] OK: " + device.name + " (stream) \u2014 " +
                 std::to_string(first.frame.cols) + "x" + std::to_string(first.frame.rows));
    return device;
}

// Starts one thread per slot, max(0, max_index) device slots followed by one per stream, and
// blocks until all are done. on_found and on_done run on the calling thread, and on_done comes
// last.
void detect_cameras_streamed(int max_index, const std::function<void(const CameraDevice&)>& on_found,
                             const std::function<void()>& on_done, const CameraEnvironment& env,
                             const std::vector<StreamSource>& streams) {
    console_line("");
    console_line("  Searching for cameras (" + system_name(env.system) + ")...");
    console_line("");
    const std::map<int, std::string> names = get_platform_camera_names(env);
    const int backend = capture_backend(env.system);

    struct Outcome {
        int index;
        std::optional<CameraDevice> device;
        std::string error;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Outcome> finished;
    std::vector<std::thread> pool;
    const int total = std::max(0, max_index) + static_cast<int>(streams.size());
    auto probe = [&](int slot) {
        // Device slots keep their index; stream slot max_index + k becomes STREAM_INDEX_BASE + k.
        Outcome outcome{slot < max_index ? slot : STREAM_INDEX_BASE + (slot - max_index), std::nullopt, {}};
        try {
            outcome.device = slot < max_index ? probe_single_camera(slot, backend, names, env)
                                              : probe_stream(slot - max_index, streams[slot - max_index], env);
        } catch (const std::exception& e) { outcome.error = e.what(); } catch (...) {
            report_escaped_error("camera probe", nullptr);
            outcome.error = "unknown error";
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(std::move(outcome));
        arrived.notify_one();
    };
    // Every slot gets a thread at once, with no limit on how many run together.
    for (int slot = 0; slot < total; ++slot) pool.emplace_back(probe, slot);

    // Devices are reported as they finish; streams only after every device.
    std::vector<CameraDevice> held_streams;
    for (int reported = 0; reported < total; ++reported) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return !finished.empty(); });
        Outcome outcome = std::move(finished.front());
        finished.pop_front();
        lock.unlock();
        // A probe that found nothing yields neither an error nor a device and is passed over; the
        // probe has already written its own console line.
        if (!outcome.error.empty()) {
            console_line("  Camera error: " + outcome.error);
        } else if (outcome.device && outcome.device->is_stream()) {
            held_streams.push_back(std::move(*outcome.device));
        } else if (outcome.device) {
            console_line("  Found: " + outcome.device->display());
            on_found(*outcome.device);
        }
    }
    // A thread may still be finishing after it has pushed its outcome, so all are joined before
    // returning.
    for (auto& t : pool) t.join();
    // Sorting by index reports streams in the order the settings list them.
    std::sort(held_streams.begin(), held_streams.end(), [](auto& a, auto& b) { return a.index < b.index; });
    for (const auto& device : held_streams) {
        console_line("  Found: " + device.display());
        on_found(device);
    }
    on_done();
}

// macOS and Linux get one back-end; Windows tries DirectShow, then MSMF, then Auto.
std::vector<std::pair<int, std::string>> open_backends(System system) {
    const int first = capture_backend(system);
    std::vector<std::pair<int, std::string>> order = {{first, backend_name(first)}};
    if (system == System::Windows) {
        order.push_back({cv::CAP_MSMF, "MSMF"});
        order.push_back({cv::CAP_ANY, "Auto"});
    }
    return order;
}

namespace {

Result<std::shared_ptr<Capture>> try_open_camera(CameraDevice& device, int backend, const std::string& name,
                                                 const CameraEnvironment& env) {
    // A stream or a file is opened by FFmpeg whatever the system's back-end.
    const int opener = device.is_stream() ? cv::CAP_FFMPEG : backend;
    console_line("  Opening camera [" + std::to_string(device.index) + "] " + device.name + " via " +
                 backend_name(opener) + " at " + device.selected_resolution + "...");
    if (device.is_stream()) {
        const StreamSourceCheck check = check_stream_source(device.source_url, device.source_listen);
        // A listening source is refused with its own message before the general check.
        if (check.listens) {
            return fail("Videoquelle nimmt Bilder von jedem Ger\u00e4t im Netz an (nur mit \"listen\": true)");
        }
        if (!check.allowed) {
            return fail(
                "Videoquelle nicht erlaubt (nur rtsp, rtsps, http, https, rtmp, srt, udp oder eine Videodatei)");
        }
    }
    auto capture = env.open(device.source(), opener);
    if (!capture || !capture->is_opened()) {
        if (capture) capture->release();
        return fail("Kamera konnte nicht ge\u00f6ffnet werden (Backend: " + name + ")");
    }
    // A resolution name not in the table falls back to 1280x720.
    const Resolution r = find_resolution(device.selected_resolution).value_or(Resolution{"720p", 1280, 720});
    capture->set(cv::CAP_PROP_FRAME_WIDTH, r.width);
    capture->set(cv::CAP_PROP_FRAME_HEIGHT, r.height);
    capture->set(cv::CAP_PROP_FPS, 30);
    // A buffer of one asks for only the newest frame; back-ends that do not support the property
    // ignore it.
    capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
    // Logs the size and rate the driver reports next to the requested size, since they can differ.
    console_line("  Camera opened: " + std::to_string(whole(capture->get(cv::CAP_PROP_FRAME_WIDTH))) + "x" +
                 std::to_string(whole(capture->get(cv::CAP_PROP_FRAME_HEIGHT))) + " @ " +
                 std::to_string(whole(capture->get(cv::CAP_PROP_FPS))) + "fps (requested " + std::to_string(r.width) +
                 "x" + std::to_string(r.height) + ")");
    const TimedRead first = read_with_timeout(capture, 5.0);
    if (!first.ok || first.frame.empty()) {
        release_unless_abandoned(capture, first);
        return fail("Kamera ge\u00f6ffnet aber kein Bild empfangen (Backend: " + name +
                    ", ret=" + (first.ok ? "True" : "False") + ")");
    }
    console_line("  First frame OK: " + frame_text(first));
    // On success the device keeps the capture as well as returning it.
    device.capture = capture;
    return capture;
}

}  // namespace

// Tries each back-end from open_backends until one opens and delivers a frame, and returns the
// last failure when all fail. The console texts name DirectShow and MSMF because only Windows has
// more than one back-end.
Result<std::shared_ptr<Capture>> open_camera(CameraDevice& device, const CameraEnvironment& env) {
    try {
        const auto backends = open_backends(env.system);
        for (std::size_t i = 0;; ++i) {
            auto opened = try_open_camera(device, backends[i].first, backends[i].second, env);
            // With a single back-end, the first attempt is returned whatever its outcome.
            if (opened || i + 1 >= backends.size()) return opened;
            console_line(std::string(i == 0 ? "  DirectShow failed: " : "  MSMF also failed: ") + opened.error() +
                         (i == 0 ? " \u2014 trying MSMF fallback..." : " \u2014 trying auto backend..."));
        }
    } catch (const std::exception& e) {
        // A driver that throws (OpenCV's back-ends may) ends the opening with
        // its text; no further back-end is tried.
        return fail(e.what());
    }
}

}  // namespace tarn
