/*
 * Checks report_escaped_error and run_guarded. report_escaped_error prints to standard error a
 * 'Traceback (<label>):' heading, the frames, then the exception's type and message. run_guarded
 * runs a body, reports anything that escapes and returns the message as a failed Result. The
 * throwing helper lets each case check that the first frame is the place of the throw, even when
 * the exception was caught elsewhere. A last test checks that parallel_for hands a worker thread's
 * exception to its caller.
 */
#include "common/error_report.h"
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tarn;

// Outside any namespace and not inlined, so that the report can name it.
[[gnu::noinline]] void error_report_test_fails(const char* what) { throw std::runtime_error(what); }

namespace {

// Returns the report's second line, which is the first frame after the Traceback heading.
std::string first_frame(const std::string& report) {
    const auto start = report.find('\n') + 1;
    return report.substr(start, report.find('\n', start) - start);
}

}  // namespace

TEST(ErrorReport, NamesTheFunctionThatThrew) {
    struct Case {
        const char* name;
        std::function<void()> report;
    };
    // In all three cases the first frame must name the throwing function, and the 'where it was
    // caught' note must be absent. This holds even with nullptr inside catch (...) and after
    // rethrowing from another thread's exception_ptr.
    const Case cases[] = {
        {"caught as std::exception",
         [] {
             try {
                 error_report_test_fails("disk on fire");
             } catch (const std::exception& e) { report_escaped_error("worker", &e); }
         }},
        {"caught by a handler for everything",
         [] {
             try {
                 error_report_test_fails("disk on fire");
             } catch (...) { report_escaped_error("worker", nullptr); }
         }},
        {"thrown on another thread, reported on this one",
         [] {
             std::exception_ptr failure;
             std::thread([&] {
                 try {
                     error_report_test_fails("disk on fire");
                 } catch (...) { failure = std::current_exception(); }
             }).join();
             try {
                 std::rethrow_exception(failure);
             } catch (const std::exception& e) { report_escaped_error("worker", &e); }
         }},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        c.report();
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.rfind("Traceback (worker):\n  ", 0), 0u) << c.name << "\n" << text;
        EXPECT_NE(first_frame(text).find("error_report_test_fails"), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("\nstd::runtime_error: disk on fire\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("where it was caught"), std::string::npos) << c.name;
    }
}

// The one top-level catch reports what escaped and gives its message back.
TEST(ErrorReport, RunGuardedReportsAndGivesTheMessage) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* failure;  // nullptr: ran through
    };
    // An int carries no message, so run_guarded returns the fallback text given as its third
    // argument. A body that returns normally leaves ok() true, the error empty and nothing
    // printed.
    const Case cases[] = {
        {"ran through", [] {}, nullptr},
        {"a std::exception", [] { error_report_test_fails("disk on fire"); }, "disk on fire"},
        {"anything else", [] { throw 42; }, "Kamera weg"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const Result<void> ran = run_guarded("worker", c.body, "Kamera weg");
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ran.ok(), c.failure == nullptr) << c.name;
        EXPECT_EQ(ran.error(), c.failure ? c.failure : "") << c.name;
        EXPECT_EQ(text.rfind("Traceback (worker):\n", 0) == 0, c.failure != nullptr) << c.name << "\n" << text;
    }
}

TEST(ErrorReport, NamesTheErrorAndTheCalls) {
    // An error that was never thrown: the trace is where it was reported.
    testing::internal::CaptureStderr();
    const std::runtime_error error("disk on fire");
    report_escaped_error("worker", &error);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Traceback (worker):\n  ", 0), 0u) << text;
    EXPECT_NE(text.find("(where it was caught: the place of the throw is not known)"), std::string::npos) << text;
    EXPECT_NE(text.find("\nstd::runtime_error: disk on fire\n"), std::string::npos) << text;
}

TEST(ParallelFor, ATaskThatThrowsOnAnotherThreadFailsTheCall) {
    // The calling thread holds its task until the other thread has thrown,
    // so the failure always happens off the calling thread.
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable thrown_cv;
    bool thrown = false;
    std::vector<std::size_t> done;
    try {
        // The task on the calling thread waits under the mutex until the other thread sets thrown.
        // The wait predicate also covers a throw that happened before the wait began.
        parallel_for(2, 2, [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(mutex);
            if (std::this_thread::get_id() == caller) {
                thrown_cv.wait(lock, [&] { return thrown; });
                done.push_back(i);
                return;
            }
            thrown = true;
            thrown_cv.notify_all();
            // Unwinding runs the unique_lock's destructor, which frees the mutex so the waiting
            // caller can record its task.
            throw std::runtime_error("photo " + std::to_string(i));
        });
        FAIL() << "the failure must reach the caller";
    } catch (const std::runtime_error& e) { EXPECT_EQ(std::string(e.what()).rfind("photo ", 0), 0u); }
    // At most the caller's own task completes, because the other task always threw.
    EXPECT_LE(done.size(), 1u);
}
