#include "common/timeline.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace tarn {

namespace {

// Darker tones of well-apart hues: they stand out on the pale gradient and
// carry white text. The theme's red and green are left out, which the
// operator reads as error and success.
constexpr std::array<const char*, 9> PALETTE = {
    "#2563EB",  // blue
    "#EA580C",  // orange
    "#0D9488",  // teal
    "#DB2777",  // pink
    "#7C3AED",  // violet
    "#65A30D",  // olive
    "#A16207",  // ochre
    "#0891B2",  // cyan
    "#475569",  // slate
};

}  // namespace

QDateTime Timeline::monotonic(const QDateTime& at) {
    if (!latest_.isValid() || at > latest_) latest_ = at;
    return latest_;
}

void Timeline::speaker_published(const QString& uid, const QString& name, const QString& program, const QString& stage,
                                 double confidence, const QDateTime& at) {
    const QDateTime when = monotonic(at);
    if (!segments_.empty() && !segments_.back().end) {
        const TimelineSegment& open = segments_.back();
        if (open.uid == uid && open.program == program && open.stage == stage) return;
        segments_.back().end = when;
    }
    segments_.push_back(TimelineSegment{uid, name, program, stage, when, std::nullopt, confidence});
}

void Timeline::stage_cleared(const QDateTime& at) {
    const QDateTime when = monotonic(at);
    if (!segments_.empty() && !segments_.back().end) segments_.back().end = when;
}

std::vector<TimelineSegment> Timeline::last(std::size_t count) const {
    const std::size_t n = std::min(count, segments_.size());
    return {std::prev(segments_.end(), static_cast<std::ptrdiff_t>(n)), segments_.end()};
}

std::optional<TimelineSegment> Timeline::open_segment() const {
    if (segments_.empty() || segments_.back().end) return std::nullopt;
    return segments_.back();
}

QString speaker_colour(const QString& uid) {
    // FNV-1a over the UTF-8 bytes: qHash is seeded per process, and the colour
    // must survive a restart.
    std::uint32_t hash = 2166136261u;
    for (const char c : uid.toUtf8()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return QString::fromLatin1(PALETTE[hash % PALETTE.size()]);
}

}  // namespace tarn
