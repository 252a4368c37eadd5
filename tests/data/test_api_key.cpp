// A pasted api key: surrounding white space goes, a key with a control
// character inside is never sent, so no header can be smuggled in with it.
#include "common/http.h"
#include "data/bubble_client.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace tarn;

TEST(ApiKey, PastedKeysAreTrimmedAndKeysWithControlsNeverSent) {
    struct Case {
        const char* what;
        std::string key;
        // The value clean_api_key should give. An empty key and a key of only white space clean to
        // "", which differs from a refusal.
        std::optional<std::string> clean;  // nothing: refused
    };
    const Case cases[] = {
        {"plain", "k-1", "k-1"},
        {"a trailing line break", "k-1\n", "k-1"},
        {"CR LF and blanks around it", " \tk-1\r\n", "k-1"},
        {"none", "", ""},
        {"only white space", " \r\n", ""},
        {"a header behind it", "k-1\r\nX-Injected: yes", std::nullopt},
        {"a line feed inside", "k-\n1", std::nullopt},
        {"a NUL inside",
         std::string("k-\0"
                     "1",
                     4),
         std::nullopt},
        {"an escape inside", "k-\x1b[0m1", std::nullopt},
        {"DEL inside",
         "k-\x7f"
         "1",
         std::nullopt},
        {"blanks inside stay", "k 1", "k 1"},
    };
    auto server = test::start_standin();
    // Only "k-1" is accepted, so a request is answered only when the key arrives exactly cleaned.
    server->require_api_key("k-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clean_api_key(c.key), c.clean);
        server->clear_log();
        BubbleClientOptions options;
        options.api_key = c.key;
        test::StdoutCapture out;
        const bool answered = BubbleClient(server->url(), options).get_event("ev-1").ok();
        const std::string printed = out.take();
        // A refused key does not stop the request: it goes out without the key.
        ASSERT_EQ(server->requests().size(), 1u) << "the request goes out, with or without the key";
        EXPECT_EQ(server->requests()[0].api_key, c.clean.value_or(""));
        EXPECT_EQ(answered, c.clean == "k-1");
        if (!c.clean) {
            EXPECT_NE(printed.find("  api_key not sent: it contains control characters\n"), std::string::npos)
                << printed;
        }
        // Neither a refused key nor an accepted one may appear in the console output.
        EXPECT_EQ(printed.find("k-1"), std::string::npos) << "the key is never printed: " << printed;
    }
    // Below the client, no header with a line break leaves at all.
    HttpRequest request;
    request.url = server->url() + "/event/ev-1";
    // A single header whose value holds CR LF, which would otherwise split into two headers on the
    // wire.
    request.headers = {"x-api-key: k-1\r\nX-Injected: yes"};
    server->clear_log();
    EXPECT_EQ(http_request(request).error, "a request header contains a line break");
    EXPECT_TRUE(server->requests().empty());
}
