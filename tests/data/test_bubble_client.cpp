#include "data/bubble_client.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <set>
#include <thread>

using namespace tarn;
using tarn::standin::Fault;

namespace {

std::vector<std::string> targets(const standin::StandinServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// Collects the uid of each speaker record as a set, so the comparisons ignore the order in which
// records arrive.
std::set<std::string> uids(const std::vector<SpeakerRecord>& speakers) {
    std::set<std::string> out;
    for (const auto& s : speakers) out.insert(s["uid"].get<std::string>());
    return out;
}

// The programme question's answer: the item, "none" running, or "no answer".
std::string answer(const Result<std::optional<std::string>>& asked) {
    // A failed Result gives "no answer"; a successful one holding no value gives "none". This
    // keeps apart a service that did not answer and a stage where nothing runs.
    return !asked ? "no answer" : asked->value_or("none");
}

class ClientTest : public ::testing::Test {
protected:
    std::unique_ptr<standin::StandinServer> server = test::start_standin();
    // Declared after server, so server is already running when its url() is read here.
    BubbleClient client{server->url()};
};

}  // namespace

TEST_F(ClientTest, ReadsTheServiceRecords) {
    test::StdoutCapture out;
    auto event = client.get_event("ev-1");
    ASSERT_TRUE(event);
    // The title's non-ASCII letter checks that UTF-8 text arrives unchanged.
    EXPECT_EQ((*event)["Event_Title"], "Konferenz Ä");

    auto stages = client.get_stages_for_event("ev-1");
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0]["uid"], "stage-a");
    EXPECT_EQ(stages[1]["name"], "B");

    EXPECT_EQ(answer(client.get_current_program_id("stage-a")), "prog-1");
    EXPECT_EQ(answer(client.get_current_program_id("stage-b")), "none") << "null means nothing runs";
    EXPECT_EQ(answer(client.get_current_program_id("stage-unknown")), "none") << "absent means nothing runs";

    auto program = client.get_program("prog-1");
    ASSERT_TRUE(program);
    EXPECT_EQ((*program)["Program_name_public"], "Eröffnung");

    auto speakers = client.get_speakers_for_program("prog-1");
    // Speakers are fetched one request per uid, so the check is on the set and not on the order.
    EXPECT_EQ(uids(speakers), (std::set<std::string>{"s1", "s2", "s3", "s4", "speaker-with-a-very-long-uid-0005"}));
    EXPECT_EQ(speakers[0]["photo_url"].get<std::string>().rfind(server->origin() + "/photos/", 0), 0u);
    // Loading speakers prints exactly one line, with the count.
    EXPECT_EQ(out.take(), "  Loaded 5 speakers\n");
}

TEST_F(ClientTest, TrailingSlashesAndIdentifiersMakeOneSegmentEach) {
    BubbleClient slashed(server->url() + "///");
    // proxy() drops every trailing slash, so a base ending in "///" still yields single-slash
    // paths.
    EXPECT_EQ(slashed.proxy(), server->url());
    server->clear_log();
    EXPECT_TRUE(slashed.get_event("a/b"));
    EXPECT_TRUE(slashed.get_event(".."));
    EXPECT_TRUE(slashed.get_event("x y?#"));
    EXPECT_TRUE(slashed.write_active_speaker("st/1", std::string("s1")).accepted());
    EXPECT_TRUE(slashed.write_active_speaker("st/1", std::nullopt).accepted());
    // Each identifier is percent-encoded into one path segment: "/" becomes %2F, "." in ".."
    // becomes %2E so it cannot climb a level, and space, "?" and "#" become %20, %3F and %23.
    // Writing a speaker sends a PATCH; writing nullopt sends a DELETE.
    const std::vector<std::string> expected = {"GET /prod/event/a%2Fb", "GET /prod/event/%2E%2E",
                                               "GET /prod/event/x%20y%3F%23", "PATCH /prod/stage/st%2F1/speaker",
                                               "DELETE /prod/stage/st%2F1/speaker"};
    EXPECT_EQ(targets(*server), expected);
    // The PATCH body names the speaker as speaker_uid.
    EXPECT_EQ(server->requests()[3].body, R"({"speaker_uid":"s1"})");
}

TEST(ClientPaths, EveryIdentifierIsOneEncodedSegment) {
    // Identifiers as the service may hand them out, slashes and all.
    const auto data = nlohmann::json::parse(R"({
        "events": {"ev/1": {"name": "Event"}},
        "stages": {"ev/1": [{"uid": "st/1", "name": "Bühne"}]},
        "current_programs": {"st/1": "p/1", "st?2": "p 2"},
        "programs": {"p/1": {"Speakers": ["a/b", "c d"]}, "p 2": {"Speakers": [".."]}},
        "speakers": {"a/b": {"uid": "a/b", "name": "Slash"}, "c d": {"uid": "c d", "name": "Space"},
                     "..": {"uid": "..", "name": "Dots"}}
    })");
    auto server = test::start_standin(data);
    BubbleClient client(server->url());
    test::StdoutCapture quiet;
    EXPECT_EQ(client.get_stages_for_event("ev/1").size(), 1u);
    EXPECT_EQ(answer(client.get_current_program_id("st/1")), "p/1");
    EXPECT_EQ(answer(client.get_current_program_id("st?2")), "p 2");
    EXPECT_EQ(uids(client.get_speakers_for_program("p/1")), (std::set<std::string>{"a/b", "c d"}));
    EXPECT_EQ(uids(client.get_speakers_for_program("p 2")), std::set<std::string>{".."});
    EXPECT_TRUE(client.write_active_speaker("st/1", std::string("a/b")).accepted());
    EXPECT_EQ(server->active_speaker("st/1"), "a/b");

    // Compared as sets, because the speaker requests run in parallel and arrive in any order.
    const auto sent = targets(*server);
    const std::set<std::string> got(sent.begin(), sent.end());
    const std::set<std::string> expected = {
        "GET /prod/stages/ev%2F1", "GET /prod/stage/st%2F1/program", "GET /prod/stage/st%3F2/program",
        "GET /prod/program/p%2F1", "GET /prod/speaker/a%2Fb",        "GET /prod/speaker/c%20d",
        "GET /prod/program/p%202", "GET /prod/speaker/%2E%2E",       "PATCH /prod/stage/st%2F1/speaker",
    };
    EXPECT_EQ(got, expected);
}

TEST_F(ClientTest, SpeakerListsWithoutSpeakersSendNoSpeakerRequest) {
    // None of these programs yields a speaker, so only the program request goes out.
    for (const char* program : {"prog-empty", "prog-null", "prog-none"}) {
        SCOPED_TRACE(program);
        server->clear_log();
        test::StdoutCapture out;
        EXPECT_TRUE(client.get_speakers_for_program(program).empty());
        // With no speakers to load, not even a "Loaded 0 speakers" line is printed.
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(targets(*server), std::vector<std::string>{std::string("GET /prod/program/") + program});
    }
    // A uid listed twice is fetched twice.
    EXPECT_EQ(client.get_speakers_for_program("prog-twice").size(), 2u);
}

TEST_F(ClientTest, MissingMembersAreEmptyWithoutConsoleLine) {
    // A body that is a JSON object but lacks the expected member counts as an empty result. The
    // wrong shapes in WrongShapesInsideObjects, by contrast, print an error.
    server->add_fault({"GET", "/prod/stages/ev-1", 200, 0, R"({"other": 1})"});
    server->add_fault({"GET", "/prod/stage/stage-a/program", 200, 0, R"({"other": 1})"});
    test::StdoutCapture out;
    EXPECT_TRUE(client.get_stages_for_event("ev-1").empty());
    // A missing program member reads as nothing running, not as a failed answer.
    EXPECT_EQ(answer(client.get_current_program_id("stage-a")), "none");
    EXPECT_EQ(out.take(), "");
}

TEST_F(ClientTest, SpeakersArriveInCompletionOrderAndFailuresShortenTheList) {
    // A zero status with a 400 ms delay holds back s1's answer, so it finishes after the others.
    server->add_fault({"GET", "/prod/speaker/s1", 0, 400});  // delayed: finishes last
    server->add_fault({"GET", "/prod/speaker/speaker-with-a-very-long-uid-0005", 500});
    test::StdoutCapture out;
    auto speakers = client.get_speakers_for_program("prog-1");
    const std::string printed = out.take();
    ASSERT_EQ(speakers.size(), 4u);
    // Records are appended as their answers arrive, which puts the delayed s1 last.
    EXPECT_EQ(speakers.back()["uid"], "s1");
    EXPECT_EQ(uids(speakers), (std::set<std::string>{"s1", "s2", "s3", "s4"}));
    // The uid in the error line is cut to its first 16 characters: "speaker-with-a-v". The failed
    // speaker is left out, so the count printed is 4.
    EXPECT_EQ(printed, "  get_speaker error (speaker-with-a-v): HTTP 500\n  Loaded 4 speakers\n");
}

TEST_F(ClientTest, PublishingReachesTheService) {
    EXPECT_TRUE(client.write_active_speaker("stage-a", std::string("s2")).accepted());
    EXPECT_EQ(server->active_speaker("stage-a"), "s2");
    EXPECT_TRUE(client.write_active_speaker("stage-a", std::nullopt).accepted());
    EXPECT_EQ(server->active_speaker("stage-a"), std::nullopt);
    ASSERT_EQ(server->speaker_changes().size(), 2u);

    server->add_fault({"PATCH", "/prod/stage/stage-a/speaker", 502, 0, std::nullopt, 1});
    server->add_fault({"DELETE", "/prod/stage/stage-a/speaker", 500, 0, std::nullopt, 1});
    test::StdoutCapture out;
    // A gateway's time-out may still have reached the service; a server's
    // own error or a refusal did not change it.
    EXPECT_EQ(client.write_active_speaker("stage-a", std::string("s3")).outcome, ServiceWrite::Outcome::NoAnswer);
    EXPECT_EQ(client.write_active_speaker("stage-a", std::nullopt).outcome, ServiceWrite::Outcome::Refused);
    EXPECT_EQ(client.write_active_speaker("stage-a", std::string("nobody")).outcome, ServiceWrite::Outcome::Refused);
    EXPECT_EQ(out.take(), "  PATCH Fehler: HTTP 502\n  DELETE Fehler: HTTP 500\n  PATCH Fehler: HTTP 404\n");
    EXPECT_EQ(server->speaker_changes().size(), 2u);
}

// Every way a request can fail gives the empty result and its console line.
TEST(ClientFaults, EveryFailureGivesTheEmptyResultAndOneLine) {
    struct Case {
        const char* what;
        Fault fault;
        std::string error;  // expected text after the line's prefix
    };
    // Each fault is applied to every call below. Method and path are left empty here, and the loop
    // sets the path.
    const std::vector<Case> cases = {
        {"not found", {"", "", 404}, "HTTP 404"},
        {"server error", {"", "", 500}, "HTTP 500"},
        {"malformed JSON", {"", "", 200, 0, "{not json"}, "response is not JSON"},
        {"time-out", {"", "", 0, 1000}, "Timeout was reached"},
        {"JSON of the wrong type", {"", "", 200, 0, "[1, 2]"}, "expected a JSON object, got array"},
        // Read whole, this one overflowed the stack when a record was copied.
        {"JSON nested without bound",
         {"", "", 200, 0,
          "{\"stages\": [{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}], \"uid\": 1}"},
         "response is nested deeper than 64 levels"},
    };
    auto server = test::start_standin();
    // A short time-out for the case that waits for it only: the others
    // answer at once, though building and reading the deepest body takes
    // a while under a sanitizer.
    BubbleClientOptions impatient;
    // Used only when the fault delays the answer (the 1000 ms time-out case), so the client gives
    // up after 300 ms.
    impatient.timeout_ms = 300;
    std::unique_ptr<BubbleClient> client;

    struct Call {
        const char* path;
        const char* prefix;
        std::function<bool()> empty;
    };
    const std::vector<Call> calls = {
        {"/prod/event/ev-1", "  get_event error: ", [&] { return !client->get_event("ev-1"); }},
        {"/prod/stages/ev-1", "  get_stages error: ", [&] { return client->get_stages_for_event("ev-1").empty(); }},
        {"/prod/stage/stage-a/program",
         "  get_program_id error: ", [&] { return !client->get_current_program_id("stage-a"); }},
        {"/prod/program/prog-1", "  get_program error: ", [&] { return !client->get_program("prog-1"); }},
        {"/prod/speaker/s1", "  get_speaker error (s1): ",
         [&] {
             // For a speaker request the empty result is a list one short: four of the five
             // speakers, none of them s1.
             auto s = client->get_speakers_for_program("prog-1");
             return s.size() == 4 && std::none_of(s.begin(), s.end(), [](auto& r) { return r["uid"] == "s1"; });
         }},
        {"/prod/stage/stage-a/speaker",
         "  PATCH Fehler: ", [&] { return !client->write_active_speaker("stage-a", std::string("s1")).accepted(); }},
    };
    for (const auto& c : cases) {
        // A new client per case, so only the delayed case runs with the short time-out.
        client =
            std::make_unique<BubbleClient>(server->url(), c.fault.delay_ms > 0 ? impatient : BubbleClientOptions{});
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(c.what) + " on " + call.path);
            Fault fault = c.fault;
            // The fault's method stays empty, so it matches whatever method the call sends, the
            // PATCH included.
            fault.path = call.path;
            server->clear_faults();
            server->add_fault(fault);
            test::StdoutCapture out;
            // An exception escaping any call counts as a failure in itself.
            bool empty = false, threw = false;
            try {
                empty = call.empty();
            } catch (...) { threw = true; }
            const std::string printed = out.take();
            EXPECT_FALSE(threw);
            // The answer to a PATCH is not read: only transport and status failures apply.
            if (std::string(call.prefix) == "  PATCH Fehler: " && c.fault.status == 200) continue;
            EXPECT_TRUE(empty);
            // The console line must hold the call's prefix followed by the expected error text.
            EXPECT_NE(printed.find(call.prefix + c.error), std::string::npos) << printed;
        }
    }
}

TEST(ClientFaults, WrongShapesInsideObjects) {
    auto server = test::start_standin();
    BubbleClient client(server->url());
    server->add_fault({"GET", "/prod/stages/ev-1", 200, 0, R"({"stages": 5})"});
    // A program_id that is an object fails the call ("no answer"). A missing program_id reads as
    // "none".
    server->add_fault({"GET", "/prod/stage/stage-a/program", 200, 0, R"({"program_id": {"a": 1}})"});
    server->add_fault({"GET", "/prod/program/prog-1", 200, 0, R"({"Speakers": "s1"})"});
    server->add_fault({"GET", "/prod/speaker/s2", 200, 0, R"({"name": "no uid"})"});
    test::StdoutCapture out;
    EXPECT_TRUE(client.get_stages_for_event("ev-1").empty());
    EXPECT_EQ(answer(client.get_current_program_id("stage-a")), "no answer");
    // A Speakers member that is a string fails the whole list, with a get_speakers error.
    EXPECT_TRUE(client.get_speakers_for_program("prog-1").empty());
    server->clear_faults();
    // With only s2's record lacking a uid, that one speaker is dropped and the other four come
    // back.
    server->add_fault({"GET", "/prod/speaker/s2", 200, 0, R"({"name": "no uid"})"});
    EXPECT_EQ(client.get_speakers_for_program("prog-1").size(), 4u);
    const std::string printed = out.take();
    for (const char* line : {"  get_stages error: ", "  get_program_id error: ", "  get_speakers error: ",
                             "  get_speaker error (s2): record without \"uid\""}) {
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    }
}

TEST(ClientFaults, ConnectionRefused) {
    int port;
    {
        auto server = test::start_standin();
        port = server->port();
    }
    BubbleClient client("http://127.0.0.1:" + std::to_string(port) + "/prod");
    test::StdoutCapture out;
    EXPECT_FALSE(client.get_event("ev-1"));
    // The program request fails first, so no speaker is fetched and the line printed is a
    // get_program error.
    EXPECT_TRUE(client.get_speakers_for_program("prog-1").empty());
    // nullopt sends a DELETE, which reports its failure as a DELETE line.
    EXPECT_FALSE(client.write_active_speaker("stage-a", std::nullopt).accepted());
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  get_event error: Couldn't connect to server"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  get_program error: "), std::string::npos);
    EXPECT_NE(printed.find("  DELETE Fehler: "), std::string::npos);
}

TEST(ClientAuth, ApiKeyTravelsOnlyEncryptedOrToThisMachine) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://api.example.test/prod", true},
        {"HTTPS://API.EXAMPLE.TEST/prod", true},
        {"http://api.example.test/prod", false},
        {"http://127.0.0.1:8080/prod", true},
        {"http://127.9.8.7/prod", true},
        {"http://localhost/prod", true},
        {"http://[::1]:8080/prod", true},
        {"http://127.0.0.1.example.test/prod", false},
        {"http://localhost.example.test/prod", false},
        {"http://10.0.0.5/prod", false},
        {"ftp://127.0.0.1/prod", false},
    };
    // https counts in any letter case. Loopback means any 127.x.y.z address, localhost or [::1]; a
    // host name that only begins with them does not count. A private address over http is not
    // local, and a scheme other than http or https never carries the key.
    for (const auto& [url, send] : cases) EXPECT_EQ(may_send_api_key(url), send) << url;
}

TEST(ClientAuth, ApiKeyIsSentToLoopbackAndNeverPrinted) {
    auto server = test::start_standin();
    server->require_api_key("s3cret-key");
    BubbleClient without(server->url());
    BubbleClientOptions options;
    options.api_key = "s3cret-key";
    BubbleClient with(server->url(), options);
    test::StdoutCapture out;
    EXPECT_FALSE(without.get_event("ev-1"));
    EXPECT_TRUE(with.get_event("ev-1"));
    EXPECT_TRUE(with.write_active_speaker("stage-a", std::string("s1")).accepted());
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  get_event error: HTTP 403"), std::string::npos);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    // The key is sent in the request even though it never appears on the console.
    EXPECT_EQ(server->requests().back().api_key, "s3cret-key");
}

// A named host that is not this machine, pinned to the loopback stand-in so
// that every byte stays on this machine.
class RemoteNameTest : public ::testing::Test {
protected:
    static constexpr const char* HOST = "api.tarn.test";

    std::string url(const standin::StandinServer& server, const char* scheme) const {
        return std::string(scheme) + "://" + HOST + ":" + std::to_string(server.port()) + "/prod";
    }
    BubbleClientOptions pinned(const standin::StandinServer& server) const {
        BubbleClientOptions options;
        options.api_key = "s3cret-key";
        options.resolve = {std::string(HOST) + ":" + std::to_string(server.port()) + ":127.0.0.1"};
        return options;
    }
    QTemporaryDir dir;
};

TEST_F(RemoteNameTest, PlainHttpToAnotherHostCarriesNoKey) {
    auto server = test::start_standin();
    test::StdoutCapture out;
    BubbleClient remote(url(*server, "http"), pinned(*server));
    EXPECT_TRUE(remote.get_event("ev-1"));
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  api_key not sent: the data service URL is neither https nor local\n"), std::string::npos);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].api_key, "") << "the key must not travel in the clear";
}

TEST_F(RemoteNameTest, HttpsToAnotherHostCarriesTheKey) {
    std::string cert, key;
    // The certificate names HOST, and ca_file below makes the client trust it.
    ASSERT_TRUE(standin::make_self_signed_cert(dir.path().toStdString(), &cert, &key, {HOST}));
    standin::StandinServer server(test::small_fixture());
    ASSERT_GT(server.start_tls(cert, key), 0);
    BubbleClientOptions options = pinned(server);
    options.ca_file = cert;
    test::StdoutCapture out;
    BubbleClient remote(url(server, "https"), options);
    EXPECT_TRUE(remote.get_event("ev-1"));
    // Over https to another host the key is sent without any console line.
    EXPECT_EQ(out.take(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].api_key, "s3cret-key");
}

TEST_F(RemoteNameTest, CertificateForAnotherNameIsRefused) {
    std::string cert, key;
    ASSERT_TRUE(standin::make_self_signed_cert(dir.path().toStdString(), &cert, &key));  // 127.0.0.1, localhost
    standin::StandinServer server(test::small_fixture());
    ASSERT_GT(server.start_tls(cert, key), 0);
    BubbleClientOptions options = pinned(server);
    options.ca_file = cert;  // trusted, but it does not name this host
    test::StdoutCapture out;
    BubbleClient remote(url(server, "https"), options);
    // The name check fails while the connection is being set up, so the write below fails the same
    // way.
    EXPECT_FALSE(remote.get_event("ev-1"));
    EXPECT_FALSE(remote.write_active_speaker("stage-a", std::string("s1")).accepted());
    const std::string printed = out.take();
    EXPECT_NE(printed.find("  get_event error: SSL peer certificate or SSH remote key was not OK"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find(HOST), std::string::npos) << "the line names the host: " << printed;
    EXPECT_TRUE(server.requests().empty()) << "nothing was sent over the unverified connection";
    EXPECT_TRUE(server.speaker_changes().empty());

    // server.url() uses the address the certificate carries, so the same trust succeeds.
    BubbleClient by_address(server.url(), options);
    EXPECT_TRUE(by_address.get_event("ev-1")) << "the same certificate is good for the name it carries";
}

TEST(ClientConcurrency, FourThreadsShareOneClient) {
    auto server = test::start_standin();
    BubbleClient client(server->url());
    std::atomic<int> failures{0};
    test::StdoutCapture out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread repeats one kind of call 10 times on the shared client and counts every
        // wrong result.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                bool ok = true;
                switch (t) {
                    case 0: ok = client.get_event("ev-1").ok(); break;
                    case 1: ok = answer(client.get_current_program_id("stage-a")) == "prog-1"; break;
                    case 2: ok = client.get_speakers_for_program("prog-1").size() == 5; break;
                    case 3:
                        // Thread 3 alternates s2 and s1, so every write is a change and all 10 are
                        // recorded.
                        ok = client.write_active_speaker("stage-a", std::string(i % 2 ? "s1" : "s2")).accepted();
                        break;
                }
                if (!ok) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The output from all threads is discarded; only the results count.
    out.take();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server->speaker_changes().size(), 10u);
}

// What the client tells its owner after each exchange: only the service not
// answering counts, a missing or odd record is an answer.
TEST(ClientFaults, EachExchangeSaysWhetherTheServiceAnswered) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        // A reason is matched by its start, since the error text may continue past it.
        std::string expected;  // "" answered; otherwise the start of the reason
    };
    const std::string target = "/prod/stage/stage-a/program";
    // A 404 and a wrongly shaped record count as answers. A 403, a body that is not JSON, an
    // unfollowed redirect and a time-out count as the service not answering.
    std::vector<Case> cases = {
        {"an answer", std::nullopt, ""},
        {"a missing record", Fault{"GET", target, 404}, ""},
        {"a record of the wrong shape", Fault{"GET", target, 200, 0, "[1, 2]"}, ""},
        {"a server error", Fault{"GET", target, 500}, "HTTP 500"},
        {"a refused key", Fault{"GET", target, 403}, "HTTP 403"},
        {"a log-in page in between", Fault{"GET", target, 200, 0, "<html>Anmeldung</html>"}, "response is not JSON"},
        {"a redirect", Fault{"GET", target, 302, 0, "", -1, false, "http://example.invalid/"}, "HTTP 302"},
        {"a hang past the time-out", Fault{"GET", target, 0, 3000}, "Timeout was reached"},
    };
    auto server = test::start_standin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->clear_faults();
        if (c.fault) server->add_fault(*c.fault);
        std::vector<std::string> reports;
        // Guards reports, since the callback may run on a thread other than the test's.
        std::mutex mutex;
        BubbleClientOptions options;
        // 500 ms, so the 3000 ms hang ends as a time-out.
        options.timeout_ms = 500;
        options.on_exchange = [&](const std::string& failure) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(failure);
        };
        test::StdoutCapture quiet;
        // What the owner is told, not what the question gives back.
        (void)BubbleClient(server->url(), options).get_current_program_id("stage-a");
        // One exchange gives exactly one report.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(reports[0].empty(), c.expected.empty()) << reports[0];
    }
    // Nobody there at all.
    const std::string gone = server->url();
    server->stop();
    std::vector<std::string> reports;
    BubbleClientOptions options;
    options.on_exchange = [&](const std::string& failure) { reports.push_back(failure); };
    test::StdoutCapture quiet;
    EXPECT_FALSE(BubbleClient(gone, options).write_active_speaker("stage-a", std::string("s1")).accepted());
    ASSERT_EQ(reports.size(), 1u);
    // "onnect" matches the connection error whether its text starts with a capital letter or not.
    EXPECT_NE(reports[0].find("onnect"), std::string::npos) << reports[0];
}
