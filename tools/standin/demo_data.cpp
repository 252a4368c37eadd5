#include "standin/demo_data.h"

#include "standin/release_signing.h"
#include "standin/standin_server.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarn::standin {

namespace {

struct Portrait {
    const char* uid;
    const char* name;
    const char* photo;
    const char* sample;
    cv::Rect crop;  // in the sample's full resolution, around one face only
};

const std::vector<Portrait>& portraits() {
    static const std::vector<Portrait> list = {
        {"spk-anna", "Anna Berger", "anna.jpg", "sample3.jpg", {1000, 100, 350, 450}},
        {"spk-lena", "Lena Hoffmann", "lena.jpg", "sample6.jpg", {600, 225, 325, 450}},
        {"spk-sophie", "Sophie Wagner", "sophie.jpg", "sample6.jpg", {1412, 175, 363, 475}},
        {"spk-marie", "Marie Schäfer", "marie.jpg", "sample5.jpg", {700, 40, 360, 380}},
        {"spk-julia", "Julia König", "julia.jpg", "sample4.jpg", {520, 20, 410, 440}},
    };
    return list;
}

}  // namespace

nlohmann::ordered_json demo_fixture() {
    nlohmann::ordered_json speakers = nlohmann::ordered_json::object();
    for (const auto& p : portraits()) {
        speakers[p.uid] = {{"uid", p.uid}, {"name", p.name}, {"photo_url", std::string("{origin}/photos/") + p.photo}};
    }
    return {
        {"events", {{"demo-event", {{"uid", "demo-event"}, {"Event_Title", "tarn Demo-Konferenz 2026"}}}}},
        {"stages",
         {{"demo-event",
           {{{"uid", "stage-main"}, {"name", "Hauptbühne"}}, {{"uid", "stage-forum"}, {"name", "Forum"}}}}}},
        {"current_programs", {{"stage-main", "prog-keynote"}, {"stage-forum", "prog-panel"}}},
        {"programs",
         {{"prog-keynote",
           {{"uid", "prog-keynote"},
            {"Program_name_public", "Keynote: Bühnen, die sich selbst steuern"},
            {"Speakers", {"spk-anna", "spk-lena", "spk-sophie"}}}},
          {"prog-panel",
           {{"uid", "prog-panel"}, {"Program name", "Panel: Live-Technik"}, {"Speakers", {"spk-marie", "spk-julia"}}}},
          {"prog-closing",
           {{"uid", "prog-closing"}, {"Program_name_public", "Abschluss"}, {"Speakers", {"spk-anna", "spk-julia"}}}}}},
        {"speakers", speakers},
    };
}

std::map<std::string, std::string> demo_photos(const std::string& samples_dir, std::string* error) {
    std::map<std::string, std::string> photos;
    std::map<std::string, cv::Mat> samples;
    for (const auto& p : portraits()) {
        cv::Mat& sample = samples[p.sample];
        if (sample.empty()) sample = cv::imread(samples_dir + "/" + p.sample, cv::IMREAD_COLOR);
        if (sample.empty() || (p.crop & cv::Rect(0, 0, sample.cols, sample.rows)) != p.crop) {
            *error = "sample photo missing or too small: " + samples_dir + "/" + p.sample;
            return {};
        }
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", sample(p.crop), jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
        photos[p.photo] = std::string(jpeg.begin(), jpeg.end());
    }
    return photos;
}

namespace {

void put_octal(char* field, std::size_t width, unsigned long long value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// One ustar member: header and content padded to whole blocks.
std::string tar_member(const std::string& name, const std::string& content, char type) {
    std::string header(512, '\0');
    name.copy(header.data(), std::min<std::size_t>(name.size(), 99));
    put_octal(header.data() + 100, 8, type == '5' ? 0755 : 0644);
    put_octal(header.data() + 108, 8, 0);
    put_octal(header.data() + 116, 8, 0);
    put_octal(header.data() + 124, 12, content.size());
    put_octal(header.data() + 136, 12, 0);
    header[156] = type;
    std::string("ustar").copy(header.data() + 257, 5);
    std::string("00").copy(header.data() + 263, 2);
    std::string("root").copy(header.data() + 265, 4);
    std::string("root").copy(header.data() + 297, 4);
    std::fill(header.begin() + 148, header.begin() + 156, ' ');
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    std::string member = header + content;
    member.resize((member.size() + 511) / 512 * 512, '\0');
    return member;
}

std::string ar_member(const std::string& name, const std::string& content) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12d%-6d%-6d%-8s%-10zu`\n", name.c_str(), 0, 0, 0, "100644",
                  content.size());
    std::string member = std::string(header, 60) + content;
    if (member.size() % 2) member += '\n';
    return member;
}

}  // namespace

std::string make_debian_package(const std::string& package, const std::string& version, const std::string& arch) {
    const std::string control = "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch +
                                "\nMaintainer: tarn <support@tarn.invalid>\nDescription: stand-in release package\n"
                                " Holds no file; it exists to be downloaded and checked.\n";
    const std::string end_of_archive(1024, '\0');
    const std::string control_tar = tar_member("./", "", '5') + tar_member("./control", control, '0') + end_of_archive;
    const std::string data_tar = tar_member("./", "", '5') + end_of_archive;
    return "!<arch>\n" + ar_member("debian-binary", "2.0\n") + ar_member("control.tar", control_tar) +
           ar_member("data.tar", data_tar);
}

DemoRelease demo_release() {
    DemoRelease release;
    nlohmann::json assets = nlohmann::json::array();
    for (const char* arch : {"amd64", "arm64"}) {
        const std::string name = std::string("tarn-speaker-detection_1.8.0_") + arch + ".deb";
        std::string bytes = make_debian_package("tarn-speaker-detection", "1.8.0", arch);
        assets.push_back(
            {{"name", name}, {"browser_download_url", "{origin}/assets/" + name}, {"digest", sha256_digest(bytes)}});
        release.assets[name] = std::move(bytes);
    }
    for (const char* system : {"macOS", "Windows"}) {
        const std::string name = std::string("tarn-speaker-detection-1.8.0-") + system + ".zip";
        std::string bytes(3 * 1024 * 1024 + 12345, '\0');
        unsigned state = 12345;
        for (char& c : bytes) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 24);
        }
        assets.push_back(
            {{"name", name}, {"browser_download_url", "{origin}/assets/" + name}, {"digest", sha256_digest(bytes)}});
        release.assets[name] = std::move(bytes);
    }
    // Signed with the stand-in's demo key, never the release key.
    const std::string sums = release_sums_text(release.assets);
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{SUMS_NAME, sums},
          std::pair<std::string, std::string>{SIGNATURE_NAME, demo_release_key().sign(sums)}}) {
        assets.push_back({{"name", name}, {"browser_download_url", "{origin}/assets/" + name}});
        release.assets[name] = bytes;
    }
    release.record = {
        {"tag_name", "v1.8.0"},
        {"body",
         "Neu in 1.8.0:\n- Sprecherwechsel schneller erkannt\n- Kamera-Auswahl merkt sich die Auflösung\n"
         "- Fehlerbehebungen"},
        {"assets", assets},
    };
    return release;
}

namespace {

// The keynote's speakers in turn, four seconds each at ten frames a second.
constexpr double DEMO_FPS = 10;
constexpr int DEMO_TURN_FRAMES = 40;
const std::vector<std::pair<const char*, const char*>> DEMO_TURNS = {
    {"spk-anna", "anna.jpg"}, {"spk-lena", "lena.jpg"}, {"spk-sophie", "sophie.jpg"}};

}  // namespace

nlohmann::json demo_video_schedule() {
    nlohmann::json turns = nlohmann::json::array();
    const double seconds = DEMO_TURN_FRAMES / DEMO_FPS;
    for (std::size_t i = 0; i < DEMO_TURNS.size(); ++i) {
        turns.push_back({{"start_s", i * seconds}, {"end_s", (i + 1) * seconds}, {"uid", DEMO_TURNS[i].first}});
    }
    return turns;
}

bool write_demo_video(const std::string& path, const std::string& samples_dir, std::string* error) {
    const auto photos = demo_photos(samples_dir, error);
    if (photos.empty()) return false;
    const cv::Size size(1280, 720);
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), DEMO_FPS, size);
    if (!writer.isOpened()) {
        *error = "cannot write " + path;
        return false;
    }
    for (const auto& [uid, name] : DEMO_TURNS) {
        const std::string& bytes = photos.at(name);
        const cv::Mat face = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
        const int h = 420, w = h * face.cols / face.rows;
        cv::Mat scaled;
        cv::resize(face, scaled, {w, h}, 0, 0, cv::INTER_AREA);
        for (int i = 0; i < DEMO_TURN_FRAMES; ++i) {
            cv::Mat frame(size, CV_8UC3, cv::Scalar(58, 46, 40));
            cv::rectangle(frame, {0, 600}, {1280, 720}, cv::Scalar(30, 24, 22), cv::FILLED);
            // The speaker sways a little, as people on stage do.
            const int x = 430 + static_cast<int>(40 * std::sin(i / 8.0));
            scaled.copyTo(frame(cv::Rect(x, 140, w, h)));
            writer.write(frame);
        }
    }
    return true;
}

}  // namespace tarn::standin
