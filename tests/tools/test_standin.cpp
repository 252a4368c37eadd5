#include "common/http.h"
#include "standin/demo_data.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

using namespace tarn;
using nlohmann::json;

namespace {

HttpResponse call(const std::string& method, const std::string& url, const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    return http_request(request);
}

}  // namespace

TEST(Standin, AdminChangesProgrammeAndInjectsFaults) {
    auto server = test::start_standin();
    const std::string admin = server->origin() + "/admin";

    // Setting program_id to null clears the stage's programme; the GET then shows a null id.
    EXPECT_TRUE(call("POST", admin + "/program", R"({"stage_id": "stage-a", "program_id": "prog-empty"})").ok());
    EXPECT_EQ(json::parse(call("GET", server->url() + "/stage/stage-a/program").body)["program_id"], "prog-empty");
    EXPECT_TRUE(call("POST", admin + "/program", R"({"stage_id": "stage-a", "program_id": null})").ok());
    EXPECT_TRUE(json::parse(call("GET", server->url() + "/stage/stage-a/program").body)["program_id"].is_null());

    // "times": 1 limits the fault to one request, so the next identical GET is answered with 200.
    EXPECT_TRUE(call("POST", admin + "/fault", R"({"path": "/prod/event/ev-1", "status": 503, "times": 1})").ok());
    EXPECT_EQ(call("GET", server->url() + "/event/ev-1").status, 503);
    EXPECT_EQ(call("GET", server->url() + "/event/ev-1").status, 200) << "the fault applied once";

    // An unknown speaker uid gives 404 and a body without the speaker_uid key 400; only the third
    // PATCH is accepted.
    EXPECT_EQ(call("PATCH", server->url() + "/stage/stage-a/speaker", R"({"speaker_uid": "nobody"})").status, 404);
    EXPECT_EQ(call("PATCH", server->url() + "/stage/stage-a/speaker", R"({"uid": "s1"})").status, 400);
    EXPECT_TRUE(call("PATCH", server->url() + "/stage/stage-a/speaker", R"({"speaker_uid": "s1"})").ok());

    const json state = json::parse(call("GET", admin + "/state").body);
    EXPECT_EQ(state["active_speakers"]["stage-a"], "s1");
    EXPECT_EQ(state["speaker_changes"].size(), 1u);
    // Seven logged requests: two programme GETs, two event GETs and three PATCHes; the three admin
    // POSTs and this state GET are left out.
    EXPECT_EQ(state["requests"].size(), 7u) << "admin calls are not logged";
}

TEST(Standin, FixtureFileWithPhotos) {
    QTemporaryDir dir;
    test::write_file(QDir(dir.path()).filePath("p.jpg"), "JPEGBYTES");
    // photo_files maps a served photo name to a file beside the fixture; the {origin} placeholder
    // becomes the server's origin when the speaker is served.
    test::write_file(QDir(dir.path()).filePath("f.json"),
                     R"({"speakers": {"a": {"uid": "a", "photo_url": "{origin}/photos/a.jpg"}},
                         "photo_files": {"a.jpg": "p.jpg"}})");
    nlohmann::ordered_json data;
    std::map<std::string, std::string> photos;
    std::string error;
    ASSERT_TRUE(standin::load_fixture_file(QDir(dir.path()).filePath("f.json").toStdString(), &data, &photos, &error))
        << error;
    standin::StandinServer server(data);
    for (auto& [name, bytes] : photos) server.add_photo(name, bytes);
    ASSERT_GT(server.start(), 0);
    const json speaker = json::parse(call("GET", server.url() + "/speaker/a").body);
    const std::string photo_url = speaker["photo_url"];
    EXPECT_EQ(photo_url, server.origin() + "/photos/a.jpg");
    EXPECT_EQ(call("GET", photo_url).body, "JPEGBYTES");
    // An encoded "../" must not reach the fixture file next to the photo.
    EXPECT_EQ(call("GET", server.origin() + "/photos/..%2Ff.json").status, 404);

    // A top-level array is not a valid fixture, so loading fails.
    test::write_file(QDir(dir.path()).filePath("bad.json"), "[]");
    EXPECT_FALSE(
        standin::load_fixture_file(QDir(dir.path()).filePath("bad.json").toStdString(), &data, &photos, &error));
}

// Every demo speaker's photo must be among demo_photos and decode to at least 300 by 300, every
// current programme must name an existing programme, and a missing samples folder yields no
// photos.
TEST(Standin, DemoDataServesDecodablePortraits) {
    std::string error;
    const auto photos = standin::demo_photos(test::samples_dir(), &error);
    ASSERT_FALSE(photos.empty()) << error;
    const json data = standin::demo_fixture();
    for (const auto& [uid, speaker] : data["speakers"].items()) {
        SCOPED_TRACE(uid);
        const std::string url = speaker["photo_url"];
        // The photo's name is the URL's last segment, e.g. ".../photos/a.jpg" gives "a.jpg".
        const std::string name = url.substr(url.rfind('/') + 1);
        ASSERT_TRUE(photos.count(name));
        const auto& bytes = photos.at(name);
        cv::Mat image = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
        EXPECT_GE(image.cols, 300);
        EXPECT_GE(image.rows, 300);
    }
    for (const auto& [stage, program] : data["current_programs"].items()) {
        // get<std::string> throws if a current programme is null, so the demo data must name one
        // for each stage.
        EXPECT_TRUE(data["programs"].contains(program.get<std::string>())) << stage;
    }
    EXPECT_TRUE(standin::demo_photos("/nonexistent", &error).empty());
}

TEST(Standin, ReleaseFile) {
    QTemporaryDir dir;
    test::write_file(QDir(dir.path()).filePath("pkg.zip"), "PACKAGE");
    // A digest of "sha256:auto" is replaced by the digest of the asset file's bytes; an explicit
    // digest such as "sha256:ab" is kept.
    test::write_file(QDir(dir.path()).filePath("r.json"),
                     R"({"release": {"tag_name": "v2.0.0", "assets": [{"name": "pkg.zip", "digest": "sha256:auto"},
                                                                     {"name": "other", "digest": "sha256:ab"}]},
                         "asset_files": {"pkg.zip": "pkg.zip"}})");
    std::optional<nlohmann::ordered_json> release;
    std::map<std::string, std::string> assets;
    std::string error;
    ASSERT_TRUE(
        standin::load_release_file(QDir(dir.path()).filePath("r.json").toStdString(), &release, &assets, &error))
        << error;
    ASSERT_TRUE(release);
    EXPECT_EQ(assets.at("pkg.zip"), "PACKAGE");
    EXPECT_EQ((*release)["assets"][0]["digest"], standin::sha256_digest("PACKAGE"));
    EXPECT_EQ((*release)["assets"][1]["digest"], "sha256:ab");
    // Pins sha256_digest's output, the "sha256:" prefix plus lowercase hex, to a fixed expected
    // value.
    EXPECT_EQ(standin::sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A null release still loads successfully but leaves the optional empty.
    test::write_file(QDir(dir.path()).filePath("none.json"), R"({"release": null})");
    ASSERT_TRUE(
        standin::load_release_file(QDir(dir.path()).filePath("none.json").toStdString(), &release, &assets, &error));
    EXPECT_FALSE(release) << "no release: the host answers 404";
}
