// tarn-bench gallery: building a programme item's encodings from photos
// served over loopback HTTP, cold and from the cache.
#include "bench.h"
#include "standin/standin_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <iostream>

namespace tarn::bench {

using nlohmann::json;

namespace {

// Times two runs of build_speaker_encodings on the same records. The first runs with an empty
// cache under a fresh HOME; the second can reuse what the first left there. It returns 1 when the
// folder has no photos or the face models fail to load. It returns 3 when a --min-speedup target
// is missed, and 0 otherwise. Both 0 and 3 print the JSON result as the last line.
int gallery(const QString& photos_dir, bool baseline, std::optional<double> min_speedup) {
    const std::vector<QString> files = images_in(photos_dir);
    if (files.empty()) {
        std::cerr << "no photos in " << photos_dir.toStdString() << "\n";
        return 1;
    }
    // The photos are served over loopback HTTP so the build runs its real
    // download path; the cache goes to a throw-away home folder.
    QTemporaryDir home;
    // HOME is not restored afterwards. The temporary folder is deleted when `home` goes out of
    // scope on return.
    qputenv("HOME", home.path().toLocal8Bit());
    // The server is seeded with an empty JSON object; its only content is the photos added below.
    standin::StandinServer server(json::object());
    std::vector<SpeakerRecord> records;
    for (std::size_t i = 0; i < files.size(); ++i) {
        QFile f(files[i]);
        f.open(QIODevice::ReadOnly);
        // The served name depends only on the index and not on the file's own extension: the third
        // file is served as "p2.jpg".
        const std::string name = "p" + std::to_string(i) + ".jpg";
        server.add_photo(name, f.readAll().toStdString());
        records.push_back({{"uid", "uid-" + std::to_string(i)},
                           {"name", QFileInfo(files[i]).completeBaseName().toStdString()},
                           {"photo_url", name}});
    }
    server.start();
    for (auto& r : records) r["photo_url"] = server.origin() + "/photos/" + r["photo_url"].get<std::string>();
    {
        // The models are checked before the clock starts, so a load failure exits with 1 instead
        // of being measured.
        if (const auto shared = FaceModels::shared(); !shared) {
            std::cerr << "face models unavailable: " << shared.error() << "\n";
            return 1;
        }
    }

    // Standard output is silenced only while the two builds run. reset() ends it before the table
    // is printed.
    std::optional<QuietStdout> quiet(std::in_place);
    auto start = Clock::now();
    const auto cold = build_speaker_encodings(records, "bench-gallery");
    const double cold_ms = ms_since(start);
    start = Clock::now();
    const auto warm = build_speaker_encodings(records, "bench-gallery");
    const double warm_ms = ms_since(start);
    quiet.reset();

    // "encoded" is the size of the cold result. The warm run's size is neither reported nor
    // compared.
    json result = {
        {"photos", files.size()}, {"encoded", cold.size()}, {"cold_ms", round2(cold_ms)}, {"warm_ms", round2(warm_ms)}};
    std::printf("%-16s %10zu\n", "photos", files.size());
    std::printf("%-16s %10zu\n", "encoded", cold.size());
    std::printf("%-16s %10.1f\n", "cold ms", cold_ms);
    std::printf("%-16s %10.1f\n", "warm ms", warm_ms);
    // The baseline reads each file from disk, with no HTTP and no cache, so it measures detection
    // alone.
    if (baseline) {
        // Full-size detection, one photo after another.
        auto models = models_or_exit();
        start = Clock::now();
        std::size_t encoded = 0;
        for (const auto& file : files) {
            const cv::Mat bgr = cv::imread(file.toStdString(), cv::IMREAD_COLOR);
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            std::vector<FaceShape> shapes;
            for (const auto& r : models->detect(rgb)) shapes.push_back(models->shape(rgb, r));
            // A photo counts once if describe returns anything for it, however many faces it has.
            encoded += !models->describe(rgb, shapes).empty();
        }
        const double baseline_ms = ms_since(start);
        std::printf("%-16s %10.1f\n", "full-size ms", baseline_ms);
        std::printf("%-16s %10zu\n", "full-size enc.", encoded);
        // The speed-up is baseline over cold: 1200 ms against 400 ms prints 3.00.
        std::printf("%-16s %10.2f\n", "speed-up", baseline_ms / cold_ms);
        result["baseline_ms"] = round2(baseline_ms);
        result["baseline_encoded"] = encoded;
        result["speedup"] = round2(baseline_ms / cold_ms);
        // The target applies only with --min-speedup. It also fails when the baseline encodes a
        // different number of photos than the cold build, so a faster build that loses speakers
        // does not pass.
        if (min_speedup && !report_target("speed-up, same speakers",
                                          baseline_ms / cold_ms >= *min_speedup && encoded == cold.size())) {
            std::cout << result.dump() << std::endl;
            return 3;
        }
    }
    std::cout << result.dump() << std::endl;
    return 0;
}

}  // namespace

int gallery_command(const Args& args) {
    // Returning 2 makes main print the usage text.
    if (!args.has({"photos"})) return 2;
    return gallery(args.get("photos"), args.baseline, args.number("min-speedup"));
}

}  // namespace tarn::bench
