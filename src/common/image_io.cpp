#include "common/image_io.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tarn {

namespace {

std::uint32_t byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t be16(std::string_view b, std::size_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
std::uint32_t le16(std::string_view b, std::size_t at) { return byte_at(b, at) | byte_at(b, at + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | byte_at(b, at + 2) << 16; }
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

bool starts_with(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

std::optional<ImageHeader> sized(ImageFormat format, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return ImageHeader{format, width, height};
}

std::optional<ImageHeader> png_header(std::string_view b) {
    // IHDR must come first, and libpng takes its size as it stands.
    if (b.size() < 24 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
    const std::uint32_t width = be32(b, 16), height = be32(b, 20);
    if (width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
    return sized(ImageFormat::Png, width, height);
}

bool is_start_of_frame(std::uint32_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers as libjpeg does (garbage between segments skipped, fill
// bytes ignored): the first frame header gives the size the decoder uses;
// after it every scan is counted up to the end marker. The entropy-coded
// data of a scan is skipped as garbage is, since a marker inside it is one
// for the decoder too.
std::optional<ImageHeader> jpeg_header(std::string_view b) {
    std::optional<ImageHeader> frame;
    std::size_t at = 2;
    for (;;) {
        while (at < b.size() && byte_at(b, at) != 0xFF) ++at;
        while (at < b.size() && byte_at(b, at) == 0xFF) ++at;
        if (at >= b.size()) return frame;
        const std::uint32_t marker = byte_at(b, at++);
        if (marker == 0x00) continue;  // a stuffed byte, not a marker
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        // A second start, the end or a scan before any frame header: the
        // decoder refuses these too. After the frame, a second start or a
        // frame ends decoding with an error, the end marker without one.
        if (marker == 0xD8 || marker == 0xD9) return frame;
        if (!frame && marker == 0xDA) return std::nullopt;
        if (at + 2 > b.size()) return frame;
        const std::uint32_t length = be16(b, at);
        if (length < 2) {
            // libjpeg skips what an application segment, a comment or a DNL
            // declares beyond its length field: nothing when it declares
            // less, and reading goes on. Any other segment so short is an
            // error that ends decoding.
            if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDC) {
                at += 2;
                continue;
            }
            return frame;
        }
        if (marker == 0xDA) {
            ++frame->scans;
        } else if (is_start_of_frame(marker)) {
            if (frame) return frame;
            if (length < 8 || at + 7 > b.size()) return std::nullopt;
            frame = sized(ImageFormat::Jpeg, be16(b, at + 5), be16(b, at + 3));
            if (!frame) return std::nullopt;
        }
        at += length;
    }
}

std::optional<ImageHeader> webp_header(std::string_view b) {
    if (b.size() < 30 || b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (byte_at(b, 23) != 0x9d || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2a) return std::nullopt;
        return sized(ImageFormat::WebP, le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
    }
    if (chunk == "VP8L") {
        if (byte_at(b, 20) != 0x2f) return std::nullopt;
        const std::uint32_t bits = le32(b, 21);
        return sized(ImageFormat::WebP, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (chunk == "VP8X") return sized(ImageFormat::WebP, le24(b, 24) + 1, le24(b, 27) + 1);
    return std::nullopt;
}

std::optional<ImageHeader> bmp_header(std::string_view b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t info_size = le32(b, 14);
    if (info_size == 12) return sized(ImageFormat::Bmp, le16(b, 18), le16(b, 20));
    if (info_size < 36) return std::nullopt;
    // Signed: a negative height is a picture stored top-down.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    return sized(ImageFormat::Bmp, width, std::llabs(static_cast<long long>(height)));
}

// Photos are decoded by the speaker load's describers and by the avatars'
// fetches at once; together they take no more than the cores.
class DecodeSlot {
public:
    DecodeSlot() {
        std::unique_lock<std::mutex> lock(mutex());
        free_cv().wait(lock, [] { return running() < limit(); });
        ++running();
    }
    ~DecodeSlot() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            --running();
        }
        free_cv().notify_one();
    }
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& free_cv() {
        static std::condition_variable cv;
        return cv;
    }
    static int& running() {
        static int n = 0;
        return n;
    }
    static int limit() {
        static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        return n;
    }
};

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return png_header(bytes);
    if (starts_with(bytes, "\xFF\xD8\xFF")) return jpeg_header(bytes);
    if (starts_with(bytes, "RIFF")) return webp_header(bytes);
    if (starts_with(bytes, "BM")) return bmp_header(bytes);
    if ((starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) && bytes.size() >= 10) {
        return sized(ImageFormat::Gif, le16(bytes, 6), le16(bytes, 8));
    }
    return std::nullopt;
}

bool image_size_allowed(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
           width * height <= MAX_IMAGE_PIXELS;
}

cv::Mat decode_image(const std::string& bytes) {
    // Only formats whose size is known before decoding: the decoder would
    // otherwise allocate whatever a header claims, up to a gigapixel.
    const auto header = read_image_header(bytes);
    if (!header || !image_size_allowed(header->width, header->height)) return {};
    if (header->scans > MAX_JPEG_SCANS) return {};
    DecodeSlot slot;
    try {
        cv::Mat image = cv::imdecode(
            cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
        if (!image.empty() && !image_size_allowed(image.cols, image.rows)) return {};
        return image;
    } catch (const cv::Exception&) { return {}; }
}

}  // namespace tarn
