/*
 * Counts one stage run's figures and writes them in the Prometheus text format. Each recording
 * method of RunnerMetrics takes the one mutex and bumps a counter, sets a gauge or feeds one of
 * the two Histograms. text() takes the same lock once and writes each family as a HELP and TYPE
 * head followed by its samples, all carrying the stage label built in the constructor. fps()
 * refreshes its rate as it is read, and process_figures adds CPU time, resident memory, start time
 * and open descriptors, read from /proc on Linux only.
 */
#include "runner/runner_metrics.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include <unistd.h>

namespace tarn {

namespace {

// Taken as the program loads: the service manager may hide the system's
// clock figures (/proc/uptime) from the run.
const double PROCESS_START = static_cast<double>(std::time(nullptr));

// Infinities are spelled the way the format wants; otherwise %.9g keeps up to nine significant
// digits, so 0.3 gives "0.3" and 1234567890 gives "1.23456789e+09".
std::string number(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

// A backslash or a quote gets a backslash in front and a newline becomes the two characters \n, so
// the stage id a"b is written as a\"b inside the quotes.
std::string escaped_label(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Written once before the samples of each family; the help text goes out as given.
void head(std::string& out, const std::string& name, const char* type, const char* help) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Without labels the braces are left off, e.g. "process_open_fds 12"; with them, "name{stage="b1"}
// 3".
void sample(std::string& out, const std::string& name, const std::string& labels, double value) {
    out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
}

}  // namespace

// Every bound at or above the value counts it, so the stored counts are already cumulative: with
// bounds {0.1, 0.2}, the value 0.15 bumps only the second. A value above every bound reaches only
// count_, which the +Inf bucket shows.
void Histogram::observe(double value) {
    for (std::size_t i = 0; i < bounds_.size(); ++i)
        if (value <= bounds_[i]) ++counts_[i];
    ++count_;
    sum_ += value;
}

// sep puts a comma between the caller's labels and le; the _sum and _count lines keep the braces
// even when labels is empty.
void Histogram::write(std::string& out, const std::string& name, const std::string& labels) const {
    const std::string sep = labels.empty() ? "" : labels + ",";
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        out += name + "_bucket{" + sep + "le=\"" + number(bounds_[i]) + "\"} " + std::to_string(counts_[i]) + "\n";
    }
    out += name + "_bucket{" + sep + "le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += name + "_sum{" + labels + "} " + number(sum_) + "\n";
    out += name + "_count{" + labels + "} " + std::to_string(count_) + "\n";
}

// The stage label is escaped and built once, e.g. stage="b1", and put on every stage family.
RunnerMetrics::RunnerMetrics(std::string stage_id)
    : labels_("stage=\"" + escaped_label(stage_id) + "\""),
      // The bound a stage is held to is 300 ms median, 500 ms p95.
      publication_latency_({0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 5, 10}),
      analysis_duration_({0.025, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6}) {
    // All three sources start at 0, so each source's series appears from the first scrape, before
    // any publication.
    for (const char* source : {"detection", "manual", "clear"}) publications_[source] = 0;
}

// The map is keyed by whatever source is passed; a name other than the three seeded ones adds its
// own series.
void RunnerMetrics::publication(const std::string& source, double latency_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++publications_[source];
    publication_latency_.observe(latency_s);
}

void RunnerMetrics::refusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_;
}

void RunnerMetrics::no_answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++no_answers_;
}

void RunnerMetrics::retry() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++retries_;
}

void RunnerMetrics::analysis(double duration_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++analyses_;
    analysis_duration_.observe(duration_s);
}

void RunnerMetrics::service_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++service_failures_;
}

void RunnerMetrics::set_detection_running(bool running) {
    std::lock_guard<std::mutex> lock(mutex_);
    detection_running_ = running;
}

void RunnerMetrics::set_service_up(bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    service_up_ = up;
}

// last_frame_ is the instant frame_age_s and fps measure from.
void RunnerMetrics::frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    last_frame_ = std::chrono::steady_clock::now();
}

// last_frame_ holds no real frame until frames_ is above 0, hence nothing before the first frame.
std::optional<double> RunnerMetrics::frame_age_s() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_ == 0) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_frame_).count();
}

// The rate is recomputed only when a call comes at least a second after the last recompute: 50
// frames over 2.0 s gives 25. Calls in between return the stored rate, which is why this is not
// const.
double RunnerMetrics::fps() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - fps_since_).count();
    if (seconds >= 1.0) {
        fps_ = static_cast<double>(frames_ - fps_frames_) / seconds;
        fps_frames_ = frames_;
        fps_since_ = now;
    }
    // A camera that stopped shows 0 at once, not after the second is over.
    if (frames_ == 0 || now - last_frame_ > std::chrono::seconds(2)) return 0;
    return fps_;
}

// frame_age_s locks mutex_ itself, so it must run before the lock_guard below; std::mutex is not
// recursive, and calling it under the lock would deadlock.
std::string RunnerMetrics::text() const {
    const std::optional<double> age = frame_age_s();
    std::string out;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& l = labels_;

    head(out, "tarn_stage_publications_total", "counter",
         "Changes of the stage's speaker the data service accepted, by what made them.");
    for (const auto& [source, count] : publications_) {
        sample(out, "tarn_stage_publications_total", l + ",source=\"" + source + "\"", static_cast<double>(count));
    }
    head(out, "tarn_stage_publication_latency_seconds", "histogram",
         "From the intent (a proposal, an assignment, a clear) to the data service's acceptance.");
    publication_latency_.write(out, "tarn_stage_publication_latency_seconds", l);
    head(out, "tarn_stage_publication_refusals_total", "counter",
         "Requests for the stage's speaker the data service answered without taking.");
    sample(out, "tarn_stage_publication_refusals_total", l, static_cast<double>(refusals_));
    head(out, "tarn_stage_publication_unanswered_total", "counter",
         "Requests for the stage's speaker that got no answer.");
    sample(out, "tarn_stage_publication_unanswered_total", l, static_cast<double>(no_answers_));
    head(out, "tarn_stage_publication_retries_total", "counter", "Requests that sent a failed intent again.");
    sample(out, "tarn_stage_publication_retries_total", l, static_cast<double>(retries_));
    head(out, "tarn_stage_service_failures_total", "counter", "Times the data service stopped answering.");
    sample(out, "tarn_stage_service_failures_total", l, static_cast<double>(service_failures_));
    head(out, "tarn_stage_service_up", "gauge", "Whether the data service answers.");
    sample(out, "tarn_stage_service_up", l, service_up_ ? 1 : 0);
    head(out, "tarn_stage_analyses_total", "counter", "Frames detection analysed.");
    sample(out, "tarn_stage_analyses_total", l, static_cast<double>(analyses_));
    head(out, "tarn_stage_analysis_duration_seconds", "histogram", "How long one analysis of a frame took.");
    analysis_duration_.write(out, "tarn_stage_analysis_duration_seconds", l);
    head(out, "tarn_stage_detection_running", "gauge", "Whether detection runs.");
    sample(out, "tarn_stage_detection_running", l, detection_running_ ? 1 : 0);
    head(out, "tarn_stage_frames_total", "counter", "Frames the camera delivered.");
    sample(out, "tarn_stage_frames_total", l, static_cast<double>(frames_));
    // The frame age family is left out entirely until the first frame.
    if (age) {
        head(out, "tarn_stage_frame_age_seconds", "gauge", "Time since the camera's newest frame.");
        sample(out, "tarn_stage_frame_age_seconds", l, *age);
    }

    // These are the process's own figures, so their samples carry no stage label.
    if (const std::optional<ProcessFigures> process = process_figures()) {
        head(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        sample(out, "process_cpu_seconds_total", "", process->cpu_seconds);
        head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", "", process->resident_bytes);
        head(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        sample(out, "process_start_time_seconds", "", process->start_time_seconds);
        head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        sample(out, "process_open_fds", "", process->open_fds);
    }
    return out;
}

// Any file that cannot be opened or a stat line without the closing parenthesis gives nothing, and
// text() then leaves out the process families.
std::optional<ProcessFigures> process_figures() {
#ifdef __linux__
    QFile stat_file(QStringLiteral("/proc/self/stat"));
    QFile statm_file(QStringLiteral("/proc/self/statm"));
    if (!stat_file.open(QIODevice::ReadOnly) || !statm_file.open(QIODevice::ReadOnly)) { return std::nullopt; }
    // The command name in parentheses may hold spaces: fields count from
    // after its closing one (field 3, the state, comes first).
    const std::string stat = stat_file.readAll().toStdString();
    // rfind, because the command name itself may contain a ')'; close + 2 skips the parenthesis
    // and the space after it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // utime, stime: fields 14 and 15 (f[0] is field 3).
    if (f.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessFigures figures;
    figures.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    long long pages_total = 0, pages_resident = 0;
    std::istringstream statm(statm_file.readAll().toStdString());
    // The second statm figure counts resident pages: 1000 pages of 4096 bytes give 4096000 bytes.
    // If the read fails the count stays 0.
    statm >> pages_total >> pages_resident;
    figures.resident_bytes = static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    // The load time stands in for the figure the system's clock files would give.
    figures.start_time_seconds = PROCESS_START;
    figures.open_fds = static_cast<double>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    return figures;
#else
    return std::nullopt;
#endif
}

}  // namespace tarn
