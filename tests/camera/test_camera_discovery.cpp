/*
 * Tests camera discovery, naming and opening without real hardware. ScriptedDevices hands out fake
 * captures by index through the CameraEnvironment it builds, and records each open with its
 * backend, each property set and each release. Most tests wrap env.open or env.run to add a throw,
 * a delay or canned command output. They then check the returned names, devices and errors.
 * StdoutCapture collects the printed progress lines so their exact wording can be compared.
 */
#include "camera/camera_manager.h"
#include "camera/camera_permission.h"
#include "support/scripted_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include <QElapsedTimer>

using namespace tarn;
using test::Script;
using test::ScriptedDevices;

// The parsers turn each tool's text into an index-to-name map; for this profiler text only
// "Blackmagic Design" is expected, at index 0.
TEST(CameraPlatform, NameSourcesParseTheirOutput) {
    const std::string profiler =
        "Camera:\n\n    FaceTime HD Camera:\n\n      Model ID: UVC Camera VendorID_1452\n"
        "      Unique ID: 0x8020000005ac8514\n\n    Blackmagic Design\n    OK\n    Camera Extra\n";
    EXPECT_EQ(parse_system_profiler(profiler), (std::map<int, std::string>{{0, "Blackmagic Design"}}));

    // The blank line between the names takes no index, so "Elgato Cam Link 4K" is 1, not 2; the
    // surrounding spaces and the \r are gone from the name.
    EXPECT_EQ(parse_powershell_names("Integrated Camera\r\n\r\n  Elgato Cam Link 4K  \r\n"),
              (std::map<int, std::string>{{0, "Integrated Camera"}, {1, "Elgato Cam Link 4K"}}));

    const std::string ffmpeg =
        "[dshow @ 0000] \"DirectShow video devices\" (some may be both video and audio devices)\n"
        "[dshow @ 0000]  \"Integrated Webcam\"\n"
        "[dshow @ 0000]     Alternative name \"@device_pnp_\\\\?\\usb#vid\"\n"
        "[dshow @ 0000]  \"\"\n"
        "[dshow @ 0000]  \"Cam Link 4K\"\n"
        "[dshow @ 0000] \"DirectShow audio devices\"\n"
        "[dshow @ 0000]  \"Microphone (Realtek)\"\n";
    // Only quoted names under the video header count: the "Alternative name" line and the empty ""
    // take no index, and the microphone under the audio header is left out.
    EXPECT_EQ(parse_ffmpeg_dshow(ffmpeg), (std::map<int, std::string>{{0, "Integrated Webcam"}, {1, "Cam Link 4K"}}));
    // Text without the DirectShow header gives an empty map.
    EXPECT_TRUE(parse_ffmpeg_dshow("no devices here\n").empty());
}

// env.run records each program asked for in `ran` and answers from `answers`; a program with no
// answer returns nullopt, as if it could not run.
TEST(CameraPlatform, NameSourcesPerSystem) {
    std::vector<std::string> ran;
    std::map<std::string, CommandResult> answers;
    ScriptedDevices devices;
    // Only index 1 has a device, which the DirectShow case below relies on.
    devices.scripts[1] = Script{};
    CameraEnvironment env = devices.env();
    env.run = [&](const std::string& program, const std::vector<std::string>&, int) -> std::optional<CommandResult> {
        ran.push_back(program);
        auto it = answers.find(program);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    };

    env.system = System::Linux;
    EXPECT_TRUE(get_platform_camera_names(env).empty());
    EXPECT_TRUE(ran.empty()) << "Linux asks nothing";

    // On macOS the system_profiler output alone gives the names.
    env.system = System::MacOS;
    answers["system_profiler"] = {"    FaceTime HD Camera\n", "", 0};
    EXPECT_EQ(get_platform_camera_names(env), (std::map<int, std::string>{{0, "FaceTime HD Camera"}}));

    // Windows: PowerShell only when DirectShow gave nothing, ffmpeg only when
    // PowerShell gave nothing too.
    env.system = System::Windows;
    ran.clear();
    // The listing is in the second field and the exit code is 1, yet "USB Video" is still parsed.
    // PowerShell had no answer, so both programs were tried, PowerShell first.
    answers["ffmpeg"] = {"", "\"DirectShow video devices\"\n \"USB Video\"\n", 1};
    test::StdoutCapture out;
    EXPECT_EQ(get_platform_camera_names(env), (std::map<int, std::string>{{0, "USB Video"}}));
    EXPECT_EQ(ran, (std::vector<std::string>{"powershell", "ffmpeg"}));
    // DirectShow's list has a name for each position; only index 1 opens.
    env.directshow_devices = [] { return std::vector<std::string>{"Front Camera", "Integrated Camera"}; };
    ran.clear();
    EXPECT_EQ(get_platform_camera_names(env), (std::map<int, std::string>{{1, "Integrated Camera"}}));
    EXPECT_TRUE(ran.empty());
    answers.clear();
    // With no DirectShow list and no answers at all, the result is empty and the "none found" line
    // is printed.
    env.directshow_devices = [] { return std::vector<std::string>{}; };
    EXPECT_TRUE(get_platform_camera_names(env).empty());
    // Each call prints one summary line, in call order.
    EXPECT_EQ(out.take(),
              "  Windows camera names: {0: 'USB Video'}\n"
              "  Windows camera names: {1: 'Integrated Camera'}\n"
              "  Windows camera names: none found \u2014 using generic names\n");
}

// Each case gives DirectShow's list, the indices with a device, an index whose open throws, and
// the names expected.
TEST(CameraPlatform, DirectShowNamesFollowTheIndicesThatOpen) {
    struct Case {
        const char* what;
        std::vector<std::string> list;
        std::vector<int> opening;
        int throws_at;  // -1: never
        std::map<int, std::string> names;
    };
    const Case cases[] = {
        {"an unnamed device keeps its place", {"A", "", "C"}, {0, 1, 2}, -1, {{0, "A"}, {2, "C"}}},
        {"a listed device that does not open gets no name", {"A", "B"}, {1}, -1, {{1, "B"}}},
        {"an index past the list gets no name", {"A"}, {0, 4}, -1, {{0, "A"}}},
        {"an error ends the list with what it has", {"A", "B", "C"}, {0, 1, 2}, 1, {{0, "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevices devices;
        for (int i : c.opening) devices.scripts[i] = Script{};
        CameraEnvironment env = devices.env(System::Windows);
        // Keeps the scripted open so the wrapper throws for just one index and hands every other
        // index on.
        const auto open = env.open;
        env.open = [&](const CaptureSource& source, int backend) -> std::shared_ptr<Capture> {
            if (source.index == c.throws_at) throw std::runtime_error("driver crashed");
            return open(source, backend);
        };
        env.directshow_devices = [&] { return c.list; };
        EXPECT_EQ(directshow_camera_names(env), c.names);
        const auto opens = devices.opens();
        // Without a throw, ten indices (0 to 9) are tried whatever the list's length. With a throw
        // at 1, only index 0 is recorded, because the throwing call never reaches the scripted
        // open.
        EXPECT_EQ(opens.size(), c.throws_at < 0 ? 10u : static_cast<size_t>(c.throws_at));
        // Every try uses the DirectShow backend.
        for (const auto& [index, backend] : opens) EXPECT_EQ(backend, cv::CAP_DSHOW) << index;
        // Every capture opened while naming is released again.
        for (const auto& capture : devices.captures()) EXPECT_TRUE(capture->released());
    }
    // A device exists at 0, but the default environment gives no DirectShow list.
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    CameraEnvironment env = devices.env(System::Windows);
    EXPECT_TRUE(directshow_camera_names(env).empty());
    EXPECT_TRUE(devices.opens().empty()) << "no list, nothing to open";
}

// The table shows name keywords such as HDMI, AV.io, Blackmagic and Capture marking capture cards
// on every system. Index 0 is the built-in type of its system; other indices are usb. On macOS a
// FaceTime or "Built-in" name is built-in at any index.
TEST(CameraPlatform, Classification) {
    struct Case {
        int index;
        const char* name;
        System system;
        const char* type;
    };
    const Case cases[] = {
        {0, "Camera 0", System::Linux, "linux_builtin"},
        {1, "Camera 1", System::Linux, "usb"},
        {0, "HDMI to USB", System::Linux, "capture_card"},
        {0, "AV.io HDMI", System::MacOS, "capture_card"},
        {0, "Blackmagic WDM Capture", System::Windows, "capture_card"},
        {2, "Built-in Camera", System::Linux, "usb"},
        {2, "Built-in Camera", System::MacOS, "mac_builtin"},
        {3, "FaceTime HD Camera", System::MacOS, "mac_builtin"},
        {3, "Integrated Webcam", System::Windows, "windows_builtin"},
        {0, "Logitech C920", System::Windows, "windows_builtin"},
        {0, "Logitech C920", System::MacOS, "mac_builtin"},
        {1, "Logitech C920", System::MacOS, "usb"},
        {1, "UC2018 Capture", System::Linux, "capture_card"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_camera(c.index, c.name, c.system), c.type) << c.name;
    // A known type maps to its label; an unknown one comes back unchanged.
    EXPECT_EQ(type_label("stream"), "Stream");
    EXPECT_EQ(type_label("unknown_kind"), "unknown_kind");
}

TEST(CameraPlatform, PermissionRules) {
    // Linux has no permission step, so both checks pass.
    EXPECT_TRUE(request_camera_permission(System::Linux));
    EXPECT_TRUE(check_camera_granted(System::Linux));
    // Static, so the capture-free lambda can count how often the settings page is opened.
    static int opened = 0;
    auto open = [] { ++opened; };
    test::StdoutCapture out;
    // No answer and "Allow" both count as granted without opening the page; each "Deny" returns
    // false and opens it again.
    EXPECT_TRUE(windows_camera_permission(std::nullopt, open));
    EXPECT_TRUE(windows_camera_permission(std::string("Allow"), open));
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(windows_camera_permission(std::string("Deny"), open));
    EXPECT_FALSE(windows_camera_permission(std::string("Deny"), open));
    EXPECT_EQ(opened, 2) << "the page opens again on every call";
    EXPECT_NE(out.take().find("  Windows camera access is denied in privacy settings.\n"), std::string::npos);
}

// Each case lists the sizes the scripted device accepts, the labels offered and the one selected.
// For example, 1920x1080, 1280x720 and 854x480 all offer their label, and 720p is chosen; without
// 720p, 1080p is chosen.
TEST(CameraProbe, ResolutionsAndSelection) {
    struct Case {
        std::vector<cv::Size> accepted;
        std::vector<std::string> offered;
        const char* selected;
    };
    const Case cases[] = {
        {{{1920, 1080}, {1280, 720}, {854, 480}}, {"480p", "720p", "1080p"}, "720p"},
        {{{640, 480}}, {"480p", "720p"}, "720p"},  // 640 wide is no 854: nothing accepted
        {{{854, 480}, {1920, 1080}}, {"480p", "1080p"}, "1080p"},
        {{{800, 448}}, {"480p"}, "480p"},
    };
    for (const auto& c : cases) {
        ScriptedDevices devices;
        Script s;
        // The device starts at the first accepted size.
        s.size = c.accepted[0];
        s.accepted = c.accepted;
        devices.scripts[0] = s;
        test::StdoutCapture quiet;
        const auto device = probe_single_camera(0, capture_backend(System::Linux), {}, devices.env());
        quiet.take();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->available_resolutions, c.offered);
        EXPECT_EQ(device->selected_resolution, c.selected);
        const auto sets = devices.captures().at(0)->sets();
        ASSERT_GE(sets.size(), 2u);
        // Probing ends by setting 1280 wide and then 720 high, as the last two sets, and it
        // releases the capture.
        EXPECT_EQ(sets[sets.size() - 2], std::make_pair(static_cast<int>(cv::CAP_PROP_FRAME_WIDTH), 1280.0));
        EXPECT_EQ(sets.back(), std::make_pair(static_cast<int>(cv::CAP_PROP_FRAME_HEIGHT), 720.0));
        EXPECT_TRUE(devices.captures().at(0)->released());
    }
}

// Index 0 has no script, so it cannot open; index 1 opens but its read fails because then_ok is
// false.
TEST(CameraProbe, UnusableIndicesAreSkippedWithTheirLine) {
    ScriptedDevices devices;
    Script no_frame;
    no_frame.then_ok = false;
    devices.scripts[1] = no_frame;
    test::StdoutCapture out;
    EXPECT_FALSE(probe_single_camera(0, cv::CAP_V4L2, {}, devices.env()));
    EXPECT_FALSE(probe_single_camera(1, cv::CAP_V4L2, {}, devices.env()));
    EXPECT_EQ(out.take(),
              "  [0] Probing with V4L2...\n  [0] Could not open \u2014 skipping\n"
              "  [1] Probing with V4L2...\n  [1] Opened but read() failed (ret=False, frame=None)\n");
}

TEST(CameraDiscovery, ReportedInFinishingOrder) {
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    devices.scripts[2] = Script{};
    // Device 0 opens only once device 2 has been reported: a run that
    // reported in the order of the indices never ends this wait early.
    std::atomic<bool> second_reported{false};
    CameraEnvironment env = devices.env();
    auto open = env.open;
    env.open = [open, &second_reported](const CaptureSource& s, int b) -> std::shared_ptr<Capture> {
        QElapsedTimer waited;
        waited.start();
        while (s.index == 0 && !second_reported && waited.elapsed() < 30000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return open(s, b);
    };
    std::vector<CameraDevice> found;
    int done = 0;
    test::StdoutCapture out;
    // Indices 0 to 3 are probed; only 0 and 2 have devices, so two reports and one done call are
    // expected.
    detect_cameras_streamed(
        4,
        [&](const CameraDevice& d) {
            found.push_back(d);
            // Reporting index 2 lets the waiting open of index 0 go on.
            second_reported = second_reported || d.index == 2;
        },
        [&] { ++done; }, env);
    const std::string printed = out.take();
    EXPECT_EQ(done, 1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].index, 2) << "the slow one answers last";
    EXPECT_EQ(found[1].index, 0);
    // A device without a platform name is called "Camera N"; on Linux index 0 classifies as
    // linux_builtin and index 2 as usb.
    EXPECT_EQ(found[1].name, "Camera 0");
    EXPECT_EQ(found[1].camera_type, "linux_builtin");
    EXPECT_EQ(found[0].camera_type, "usb");
    EXPECT_NE(printed.find("\n  Searching for cameras (Linux)...\n\n"), std::string::npos);
    EXPECT_NE(printed.find("  Found: [2] Camera 2 (usb) \u2014 720p\n"), std::string::npos);
    EXPECT_NE(printed.find("  [2] OK: Camera 2 (usb) \u2014 1280x720 @ 30fps \u2014 resolutions: ['480p', '720p', "
                           "'1080p']\n"),
              std::string::npos)
        << printed;
}

// A throwing open on index 0 is printed as a camera error, and index 1 is still found. done runs
// once for each run, including the run with no indices.
TEST(CameraDiscovery, FailingProbesAndEmptyRunsStillEnd) {
    ScriptedDevices devices;
    devices.scripts[1] = Script{};
    CameraEnvironment env = devices.env();
    auto open = env.open;
    env.open = [open](const CaptureSource& s, int b) -> std::shared_ptr<Capture> {
        if (s.index == 0) throw std::runtime_error("driver crashed");
        return open(s, b);
    };
    std::vector<int> found;
    int done = 0;
    test::StdoutCapture out;
    detect_cameras_streamed(
        3, [&](const CameraDevice& d) { found.push_back(d.index); }, [&] { ++done; }, env);
    detect_cameras_streamed(
        0, [&](const CameraDevice& d) { found.push_back(d.index); }, [&] { ++done; }, env);
    EXPECT_NE(out.take().find("  Camera error: driver crashed\n"), std::string::npos);
    EXPECT_EQ(found, std::vector<int>{1});
    EXPECT_EQ(done, 2);
}

TEST(CameraDiscovery, NamesFromThePlatformWhereThereAreSome) {
    ScriptedDevices devices;
    devices.scripts[0] = Script{};
    devices.scripts[1] = Script{};
    CameraEnvironment env = devices.env(System::Windows);
    // One name for two devices: index 0 takes it, and the name makes it windows_builtin.
    env.directshow_devices = [] { return std::vector<std::string>{"Integrated Webcam"}; };
    test::StdoutCapture quiet;
    std::vector<CameraDevice> found;
    detect_cameras_streamed(
        2, [&](const CameraDevice& d) { found.push_back(d); }, [] {}, env);
    // Reports come in finishing order, so they are sorted by index before the check.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Integrated Webcam");
    EXPECT_EQ(found[0].camera_type, "windows_builtin");
    EXPECT_EQ(found[1].name, "Camera 1") << "fewer names than devices";
}

// A blocking script makes read() hang until unblock(); the 0.2 s wait gives up with timed_out set
// and ok false.
TEST(CameraRead, TimedOutReadReleasesTheCaptureItself) {
    Script s;
    s.block = true;
    auto capture = std::make_shared<test::ScriptedCapture>(s);
    const TimedRead read = read_with_timeout(capture, 0.2);
    EXPECT_TRUE(read.timed_out);
    EXPECT_FALSE(read.ok);
    EXPECT_FALSE(capture->released()) << "never released while the read runs";
    // After unblocking, the poll allows up to 5 s for the read thread to release the capture.
    capture->unblock();
    QElapsedTimer t;
    t.start();
    while (!capture->released() && t.elapsed() < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(capture->released()) << "the read thread releases the abandoned capture";

    // A read that finishes in time returns the 1280x720 frame and leaves the capture open for the
    // caller.
    auto quick = std::make_shared<test::ScriptedCapture>(Script{});
    const TimedRead ok = read_with_timeout(quick, 1.0);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.frame.size(), cv::Size(1280, 720));
    EXPECT_FALSE(quick->released());
}

// A driver that fails inside read(), as some back-ends do when a device is
// pulled out.
struct ThrowingCapture : Capture {
    bool is_opened() const override { return true; }
    // noinline keeps read as its own stack frame, which the report below expects as its first
    // frame line.
    [[gnu::noinline]] bool read(cv::Mat&) override {
        throw cv::Exception(cv::Error::StsError, "device gone", "read", "", 0);
    }
    bool set(int, double) override { return false; }
    double get(int) const override { return 0; }
    void release() override {}
};

// The thrown exception goes to stderr as a "Traceback (camera read):" report naming the throwing
// frame and cv::Exception. The 30 s wait ends at once and is not counted as a timeout.
TEST(CameraRead, AReadThatThrowsFailsAndIsReportedFromItsThread) {
    testing::internal::CaptureStderr();
    const TimedRead read = read_with_timeout(std::make_shared<ThrowingCapture>(), 30.0);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read.ok);
    EXPECT_FALSE(read.timed_out) << "the failure ends the wait at once";
    EXPECT_TRUE(read.frame.empty());
    EXPECT_EQ(report.rfind("Traceback (camera read):\n  ThrowingCapture::read", 0), 0u) << report;
    EXPECT_NE(report.find("cv::Exception"), std::string::npos) << report;
}

// No scripts exist, so every open fails. Linux tries only V4L2 and macOS only AVFoundation;
// Windows tries DirectShow, MSMF and then any backend, in order. The error names the last backend
// tried.
TEST(CameraOpen, BackendsPerSystemAndFailureTexts) {
    struct Case {
        System system;
        std::vector<int> backends;
    };
    const Case cases[] = {
        {System::Linux, {cv::CAP_V4L2}},
        {System::MacOS, {cv::CAP_AVFOUNDATION}},
        {System::Windows, {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY}},
    };
    for (const auto& c : cases) {
        ScriptedDevices devices;
        CameraDevice device;
        device.index = 3;
        device.name = "Cam";
        test::StdoutCapture out;
        const std::string error = open_camera(device, devices.env(c.system)).error();
        const std::string printed = out.take();
        std::vector<int> tried;
        for (const auto& [index, backend] : devices.opens()) tried.push_back(backend);
        EXPECT_EQ(tried, c.backends);
        EXPECT_EQ(error, "Kamera konnte nicht ge\u00f6ffnet werden (Backend: " + backend_name(c.backends.back()) + ")");
        if (c.system == System::Windows) {
            EXPECT_NE(printed.find("  DirectShow failed: Kamera konnte nicht ge\u00f6ffnet werden (Backend: "
                                   "DirectShow) \u2014 trying MSMF fallback...\n"),
                      std::string::npos);
            EXPECT_NE(printed.find("  MSMF also failed: Kamera konnte nicht ge\u00f6ffnet werden (Backend: MSMF) "
                                   "\u2014 trying auto backend...\n"),
                      std::string::npos);
        }
    }
}

// Index 0 answers normally, and index 1 opens but never delivers a frame.
TEST(CameraOpen, OpensAtTheSelectedResolution) {
    ScriptedDevices devices;
    Script silent;
    silent.then_ok = false;
    devices.scripts[0] = Script{};
    devices.scripts[1] = silent;
    CameraDevice device;
    device.selected_resolution = "1080p";
    test::StdoutCapture out;
    const auto capture = open_camera(device, devices.env());
    ASSERT_TRUE(capture) << capture.error();
    // On success the capture is also stored in the device.
    EXPECT_EQ(device.capture, *capture);
    const auto sets = devices.captures().at(0)->sets();
    // "1080p" becomes 1920x1080, set before 30 fps and a buffer of one frame, in this order.
    const std::vector<std::pair<int, double>> expected = {{cv::CAP_PROP_FRAME_WIDTH, 1920},
                                                          {cv::CAP_PROP_FRAME_HEIGHT, 1080},
                                                          {cv::CAP_PROP_FPS, 30},
                                                          {cv::CAP_PROP_BUFFERSIZE, 1}};
    EXPECT_EQ(sets, expected);

    CameraDevice mute;
    mute.index = 1;
    const auto silence = open_camera(mute, devices.env());
    EXPECT_FALSE(silence);
    // A silent device fails with the backend and read result in its error text.
    EXPECT_EQ(silence.error(), "Kamera ge\u00f6ffnet aber kein Bild empfangen (Backend: V4L2, ret=False)");
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  Camera opened: 1920x1080 @ 30fps (requested 1920x1080)\n"), std::string::npos);
    // The first frame's shape is printed as rows, columns and channels.
    EXPECT_NE(printed.find("  First frame OK: (1080, 1920, 3)\n"), std::string::npos);
}
