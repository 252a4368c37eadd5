// tarn-bench make-data: the standard data of 'make bench', composed from the
// demo portraits.
#include "bench.h"
#include "standin/demo_data.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <functional>
#include <iostream>

namespace tarn::bench {

using nlohmann::json;

namespace {

// Writes the bytes exactly as given, adding no newline. It creates no folders, so callers run
// mkpath first. It returns false, with a message on standard error, when the file cannot be opened
// or the write fails.
bool write_text(const QDir& root, const QString& file, const std::string& text) {
    QFile f(root.filePath(file));
    if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) < 0) {
        std::cerr << "cannot write " << f.fileName().toStdString() << "\n";
        return false;
    }
    return true;
}

// The hard stage: cuts from one speaker to the next without a gap, a person
// who is not in the programme alone on stage, two people at once, a wide
// shot with a face of 64 px, a dark and blurred turn. 25 frames a second.
bool write_hard_stage(const QDir& root, const std::map<std::string, cv::Mat>& people, FaceModels& models) {
    // Each span lasts seconds × FPS frames: a 4 s span is 100 frames, and the seven spans, 27 s in
    // all, are 675 frames.
    constexpr double FPS = 25;
    const cv::Size size(1280, 720);
    // The width of the detector's box on a portrait, for the wide shot.
    auto face_width = [&](const cv::Mat& portrait) {
        cv::Mat rgb;
        cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
        const auto found = models.detect(rgb);
        return found.empty() ? portrait.cols / 2.0 : static_cast<double>(found[0].right - found[0].left);
    };
    struct Span {
        double seconds;
        const char* uid;  // who counts as on stage; nullptr for nobody or a group
        std::function<void(cv::Mat& frame, int i)> draw;
    };
    // Scales the face to the given height, keeping its aspect ratio, with its top-left corner at
    // (x, y). Whatever falls beyond the frame is cut off by taking only the top-left part of the
    // scaled face.
    auto place = [](cv::Mat& frame, const cv::Mat& face, double height, int x, int y) {
        cv::Mat scaled;
        const int h = static_cast<int>(height), w = std::max(1, h * face.cols / face.rows);
        cv::resize(face, scaled, {w, h}, 0, 0, h < face.rows ? cv::INTER_AREA : cv::INTER_CUBIC);
        const cv::Rect where = cv::Rect(x, y, w, h) & cv::Rect({}, frame.size());
        scaled(cv::Rect(0, 0, where.width, where.height)).copyTo(frame(where));
    };
    // A horizontal swing of up to ±40 px. It repeats about every 126 frames (2π × 20), some 5 s at
    // 25 fps. Since i counts frames within a span, the swing restarts at each span.
    auto sway = [](int i) { return static_cast<int>(40 * std::sin(i / 20.0)); };
    const cv::Mat& anna = people.at("anna");
    const cv::Mat& lena = people.at("lena");
    const cv::Mat& sophie = people.at("sophie");
    const cv::Mat& julia = people.at("julia");
    // This is the portrait height at which the detected face is 64 px wide. If the portrait has
    // 800 rows and a 200 px face, the face is 105 px wide at 420 px high, so wide = 420 × 64 / 105
    // = 256.
    const double wide = 420.0 * 64.0 / (face_width(sophie) * 420.0 / sophie.rows);
    const std::vector<Span> spans = {
        {4, "spk-anna", [&](cv::Mat& f, int i) { place(f, anna, 420, 430 + sway(i), 140); }},
        {4, "spk-lena", [&](cv::Mat& f, int i) { place(f, lena, 420, 430 + sway(i), 140); }},
        {3, nullptr, [&](cv::Mat& f, int i) { place(f, julia, 420, 430 + sway(i), 140); }},
        {4, nullptr,
         [&](cv::Mat& f, int i) {
             place(f, anna, 380, 150 + sway(i) / 2, 170);
             place(f, sophie, 380, 720 - sway(i) / 2, 170);
         }},
        {4, "spk-sophie", [&](cv::Mat& f, int i) { place(f, sophie, wide, 600 + sway(i) / 4, 330); }},
        {4, "spk-lena",
         [&](cv::Mat& f, int i) {
             place(f, lena, 420, 430 + sway(i), 140);
             // Multiplies every channel by 0.45 with no offset, then blurs with sigma 2.
             f.convertTo(f, -1, 0.45, 0);
             cv::GaussianBlur(f, f, {0, 0}, 2.0);
         }},
        {4, "spk-anna", [&](cv::Mat& f, int i) { place(f, anna, 420, 430 + sway(i), 140); }},
    };
    // The stage-hard folder must already exist. make_data creates it with its photos subfolder
    // before calling here.
    const std::string video = root.filePath("stage-hard/stage.avi").toStdString();
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), FPS, size);
    if (!writer.isOpened()) {
        std::cerr << "cannot write " << video << "\n";
        return false;
    }
    json schedule = json::array();
    double t = 0;
    for (const auto& span : spans) {
        const int frames = static_cast<int>(span.seconds * FPS);
        for (int i = 0; i < frames; ++i) {
            // Each frame starts from a plain background with a darker band over the bottom 120 px,
            // so nothing from the previous frame remains.
            cv::Mat frame(size, CV_8UC3, cv::Scalar(58, 46, 40));
            cv::rectangle(frame, {0, 600}, {1280, 720}, cv::Scalar(30, 24, 22), cv::FILLED);
            span.draw(frame, i);
            writer.write(frame);
        }
        // The spans are contiguous: each starts where the previous one ended, e.g. the second
        // covers 4–8 s. Julia alone and the pair of speakers are given a null uid.
        schedule.push_back(
            {{"start_s", t}, {"end_s", t + span.seconds}, {"uid", span.uid ? json(span.uid) : json(nullptr)}});
        t += span.seconds;
    }
    return write_text(root, "stage-hard/schedule.json", schedule.dump(2));
}

// Builds the bench data set from the demo photos. It returns 1 at the first failure and prints the
// error; earlier output stays on disk. On success it prints a one-line JSON summary and returns 0.
int make_data(const QString& out, const std::string& samples) {
    std::string error;
    const auto photos = standin::demo_photos(samples, &error);
    if (photos.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    std::map<std::string, cv::Mat> people;
    // People are keyed by the file's base name, so "anna.jpg" becomes "anna". write_hard_stage
    // uses at() with anna, lena, sophie and julia. The map is ordered, so the loops below go
    // alphabetically, which fixes the frame numbering.
    for (const auto& [name, bytes] : photos) {
        people[QFileInfo(QString::fromStdString(name)).completeBaseName().toStdString()] =
            cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    }
    QDir root(out);
    // Only these folders are made here. stage, stage-hard and fleet are created further down.
    for (const char* sub : {"frames720", "frames720x3", "frames1080", "faces", "gallery", "portraits4k", "probes"})
        root.mkpath(sub);
    // Unlike write_hard_stage's version, this one stretches the face to fill the rectangle exactly
    // and does no clipping. Callers therefore derive the width from the aspect ratio and keep the
    // rectangle inside the canvas.
    auto place = [](cv::Mat& canvas, const cv::Mat& face, cv::Rect where) {
        cv::Mat scaled;
        cv::resize(face, scaled, where.size(), 0, 0, where.width < face.cols ? cv::INTER_AREA : cv::INTER_CUBIC);
        scaled.copyTo(canvas(where));
    };
    // k runs across all people, so the frame numbers are continuous: at four frames each, the
    // second person gets 004–007.
    int k = 0;
    for (const auto& [person, face] : people) {
        cv::imwrite(root.filePath("gallery/" + QString::fromStdString(person) + ".jpg").toStdString(), face);
        root.mkpath("probes/" + QString::fromStdString(person));
        // Probes: the person on a stage frame at two sizes, and mirrored.
        for (int v = 0; v < 3; ++v) {
            cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(60, 55, 50));
            cv::Mat shown = face;
            if (v == 2) cv::flip(face, shown, 1);
            // v = 0 puts the face at 420 px high at x = 200, v = 1 at 300 px at x = 350, and v = 2
            // mirrored at 420 px at x = 500. All sit 40 px above the bottom edge.
            const int h = v == 1 ? 300 : 420;
            place(frame, shown, {200 + 150 * v, 720 - h - 40, h * face.cols / face.rows, h});
            cv::imwrite(
                root.filePath(QString("probes/%1/%2.jpg").arg(QString::fromStdString(person)).arg(v)).toStdString(),
                frame, {cv::IMWRITE_JPEG_QUALITY, 80});
        }
        // Frames with one face for the analysis timing.
        for (int v = 0; v < 4; ++v, ++k) {
            cv::Mat f720(720, 1280, CV_8UC3, cv::Scalar(60, 55, 50));
            place(f720, face, {300 + 120 * v, 200, 300 * face.cols / face.rows, 300});
            // The number is zero-padded to three digits: 7 becomes "007".
            cv::imwrite(root.filePath(QString("frames720/%1.jpg").arg(k, 3, 10, QChar('0'))).toStdString(), f720);
            cv::Mat f1080(1080, 1920, CV_8UC3, cv::Scalar(60, 55, 50));
            place(f1080, face, {450 + 180 * v, 300, 450 * face.cols / face.rows, 450});
            cv::imwrite(root.filePath(QString("frames1080/%1.jpg").arg(k, 3, 10, QChar('0'))).toStdString(), f1080);
        }
        // Portraits of 4000x3000, four per person at different places and sizes.
        for (int v = 0; v < 4; ++v) {
            // The blue channel of the background is 200, 180, 160 and 140 for v = 0 to 3. The
            // faces are 1400, 1700, 2000 and 2300 px high, centred vertically.
            cv::Mat big(3000, 4000, CV_8UC3, cv::Scalar(200 - 20 * v, 190, 180));
            const int h = 1400 + 300 * v;
            place(big, face, {300 + 400 * v, (3000 - h) / 2, h * face.cols / face.rows, h});
            cv::imwrite(root.filePath(QString("portraits4k/%1-%2.jpg").arg(QString::fromStdString(person)).arg(v))
                            .toStdString(),
                        big, {cv::IMWRITE_JPEG_QUALITY, 90});
        }
    }
    // Frames with three people side by side, for the analysis of a panel.
    std::vector<cv::Mat> faces;
    for (const auto& [person, face] : people) faces.push_back(face);
    // Each frame shows three consecutive people from the list, shifted by one per frame. With
    // fewer than three people, some repeat. The heights cycle through 280, 290 and 300, and the
    // row moves 6 px right per frame.
    for (int v = 0; v < 20; ++v) {
        cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(60, 55, 50));
        for (int k = 0; k < 3; ++k) {
            const cv::Mat& face = faces[(v + k) % faces.size()];
            const int h = 280 + 10 * ((v + k) % 3);
            place(frame, face, {60 + 400 * k + 6 * v, 160 + 4 * (v % 5), h * face.cols / face.rows, h});
        }
        cv::imwrite(root.filePath(QString("frames720x3/%1.jpg").arg(v, 3, 10, QChar('0'))).toStdString(), frame);
    }
    // Tight face crops (the detector's box on the portrait), each also
    // mirrored, brighter and turned a little: probes for the range of sizes.
    auto models = models_or_exit();
    int crops = 0;
    for (const auto& [person, face] : people) {
        cv::Mat rgb;
        cv::cvtColor(face, rgb, cv::COLOR_BGR2RGB);
        const auto found = models->detect(rgb);
        // A portrait with no detection gives no crops, and that person has no faces/ folder.
        if (found.empty()) continue;
        const FaceRect& r = found[0];
        // The detector's right and bottom are inclusive, hence the +1. The box is then clipped to
        // the portrait, since a detection can reach past its edges.
        const cv::Rect box = cv::Rect(cv::Point(r.left, r.top), cv::Point(r.right + 1, r.bottom + 1)) &
                             cv::Rect(0, 0, face.cols, face.rows);
        const cv::Mat crop = face(box).clone();  // the first probe
        cv::Mat mirrored, brighter, turned;
        cv::flip(crop, mirrored, 1);
        // Adds 30 to every channel, saturating at 255.
        crop.convertTo(brighter, -1, 1.0, 30);
        // Rotates by 4 degrees about the centre at the same size, filling the corners by repeating
        // the edge pixels.
        cv::warpAffine(crop, turned, cv::getRotationMatrix2D(cv::Point2f(crop.cols / 2.0f, crop.rows / 2.0f), 4, 1.0),
                       crop.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        root.mkpath("faces/" + QString::fromStdString(person));
        int v = 0;
        // Writes files 0–3 as the crop, mirrored, brighter and turned. crops counts every file
        // written.
        for (const cv::Mat* m : {&crop, static_cast<const cv::Mat*>(&mirrored), static_cast<const cv::Mat*>(&brighter),
                                 static_cast<const cv::Mat*>(&turned)}) {
            cv::imwrite(
                root.filePath(QString("faces/%1/%2.png").arg(QString::fromStdString(person)).arg(v++)).toStdString(),
                *m);
            ++crops;
        }
    }
    // Test-pattern videos of 30 frames a second for the preview.
    std::vector<std::string> videos;
    // H.264 MP4 is tried first. If the writer will not open, it falls back to MJPEG AVI, and path
    // is updated so the summary lists the file actually written. 240 frames at 30 fps make 8 s.
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        const std::string name = "pattern" + std::to_string(size.height);
        std::string path = root.filePath(QString::fromStdString(name + ".mp4")).toStdString();
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 30, size);
        if (!writer.isOpened()) {
            path = root.filePath(QString::fromStdString(name + ".avi")).toStdString();
            writer.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, size);
        }
        for (int i = 0; i < 240; ++i) {
            cv::Mat frame(size, CV_8UC3);
            const cv::Scalar bars[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0}};
            for (int b = 0; b < 7; ++b) {
                // Bar b starts at b × width / 7. For 1280 that is a step of 182 px, and each bar
                // is one pixel wider than the step.
                frame(cv::Rect(b * size.width / 7, 0, size.width / 7 + 1, size.height) & cv::Rect({}, size)) = bars[b];
            }
            // The disc moves 8 px per frame, wrapping at the width. The frame number is drawn near
            // the bottom-left.
            cv::circle(frame, {(i * 8) % size.width, size.height / 2}, size.height / 6, {30, 30, 30}, cv::FILLED);
            cv::putText(frame, std::to_string(i), {40, size.height - 40}, cv::FONT_HERSHEY_SIMPLEX, 3, {0, 0, 0}, 6);
            writer.write(frame);
        }
        videos.push_back(path);
    }
    // The operator loop: the demo event with its main stage only, its
    // speakers' photos, the demo video and who is on stage when.
    json fixture = standin::demo_fixture();
    // Keeps only the first stage of demo-event.
    fixture["stages"]["demo-event"] = json::array({fixture["stages"]["demo-event"][0]});
    json photo_files = json::object();
    // Both sets get the same photos. The paths in photo_files are relative to the set, so one
    // object serves both fixtures.
    for (const char* set : {"stage", "stage-hard"}) {
        root.mkpath(QString(set) + "/photos");
        for (const auto& [name, bytes] : photos) {
            if (!write_text(root, QString("%1/photos/%2").arg(set, QString::fromStdString(name)), bytes)) return 1;
            photo_files[name] = "photos/" + name;
        }
    }
    fixture["photo_files"] = photo_files;
    // Both sets share the same fixture text. stage-hard's schedule is written later, by
    // write_hard_stage.
    for (const auto& [file, text] :
         {std::pair{"stage/fixture.json", fixture.dump(2)}, std::pair{"stage-hard/fixture.json", fixture.dump(2)},
          std::pair{"stage/schedule.json", standin::demo_video_schedule().dump(2)}}) {
        if (!write_text(root, file, text)) return 1;
    }
    if (!standin::write_demo_video(root.filePath("stage/stage.avi").toStdString(), samples, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    if (!write_hard_stage(root, people, *models)) return 1;
    // Writes four stages of fleet data under fleet/.
    if (!write_fleet_data(root.filePath("fleet"), 4, samples, false, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout
        << json{{"out", out.toStdString()}, {"people", people.size()}, {"face_crops", crops}, {"videos", videos}}.dump()
        << std::endl;
    return 0;
}

}  // namespace

int make_data_command(const Args& args) {
    // --out is required. --samples defaults to TARN_SAMPLES_DIR.
    if (!args.has({"out"})) return 2;
    return make_data(args.get("out"), args.get("samples", TARN_SAMPLES_DIR).toStdString());
}

}  // namespace tarn::bench
