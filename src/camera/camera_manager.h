#pragma once
// Finding, naming, typing, probing and opening cameras.
#include "camera/capture.h"
#include "camera/platform.h"
#include "common/app_config.h"
#include "common/result.h"

#include <QMetaType>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct Resolution {
    const char* name;
    int width, height;
};
extern const std::vector<Resolution> RESOLUTIONS;
std::optional<Resolution> find_resolution(const std::string& name);

extern const std::map<std::string, std::string> TYPE_LABELS;
std::string type_label(const std::string& camera_type);

// Stream sources get indices from here on, so they sort after every device.
inline constexpr int STREAM_INDEX_BASE = 1000;

struct CameraDevice {
    int index = 0;
    std::string name;
    std::string camera_type;
    std::vector<std::string> available_resolutions;
    std::string selected_resolution = "720p";
    std::string source_url;            // a stream source; empty for a device
    bool source_listen = false;        // the source's "listen"
    std::shared_ptr<Capture> capture;  // set by open_camera; the preview worker owns it

    bool is_stream() const { return !source_url.empty(); }
    CaptureSource source() const { return {index, source_url, source_listen}; }
    // "[{index}] {name} ({camera_type}) — {selected_resolution}"
    std::string display() const;
};

// A stream source from the configuration key "camera_sources".
struct StreamSource {
    std::string name;
    std::string url;
    bool listen = false;  // may take its picture from any sender (check_stream_source)
    // What the device list, the log and the console call it: its name, or
    // its URL without credentials.
    std::string shown_name() const { return name.empty() ? shown_source(url) : name; }
};

// The sources of config.json's "camera_sources": objects with a text
// "url", an optional "name" (text) and "listen" (true); anything else in the
// list is left out.
std::vector<StreamSource> stream_sources(const AppConfig& config);

// Everything discovery and opening need from the outside world.
struct CameraEnvironment {
    System system = current_system();
    CaptureFactory open = open_opencv_capture;
    CommandRunner run = run_command;
    std::function<std::vector<std::string>()> directshow_devices = directshow_video_devices;
};

std::map<int, std::string> get_platform_camera_names(const CameraEnvironment& env);
// DirectShow's names keyed by the capture index that opens (0 to 9), each
// capture released at once; an error ends the list with what it has.
std::map<int, std::string> directshow_camera_names(const CameraEnvironment& env);
std::string classify_camera(int index, const std::string& name, System system);
std::vector<std::string> probe_resolutions(Capture& capture);
int capture_backend(System system);
std::string backend_name(int backend);

struct TimedRead {
    bool ok = false;
    cv::Mat frame;
    bool timed_out = false;  // the read still runs; it releases the capture when it returns
};
// One read on a background thread, waited for at most timeout_s. After a
// time-out the caller must neither use nor release the capture again: the
// read thread releases it once the read returns.
TimedRead read_with_timeout(const std::shared_ptr<Capture>& capture, double timeout_s = 3.0);

std::optional<CameraDevice> probe_single_camera(int index, int backend, const std::map<int, std::string>& names,
                                                const CameraEnvironment& env);
std::optional<CameraDevice> probe_stream(int position, const StreamSource& source, const CameraEnvironment& env);

// Probes device indices 0 .. max_index - 1 (then the stream sources) all at
// once; on_found runs on the calling thread in finishing order (streams after
// devices), on_done once at the end.
void detect_cameras_streamed(int max_index, const std::function<void(const CameraDevice&)>& on_found,
                             const std::function<void()>& on_done, const CameraEnvironment& env = {},
                             const std::vector<StreamSource>& streams = {});

// Opens the device at its selected resolution; a failure's reason is the
// German text for the operator's log.
Result<std::shared_ptr<Capture>> open_camera(CameraDevice& device, const CameraEnvironment& env = {});

// The back-ends tried when opening, in order, with their display names.
std::vector<std::pair<int, std::string>> open_backends(System system);

}  // namespace tarn

Q_DECLARE_METATYPE(tarn::CameraDevice)
