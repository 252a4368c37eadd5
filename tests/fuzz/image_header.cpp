// Photo bytes from the network, taken whole. A header either names a positive size or nothing,
// and the decode path yields a picture only when the header vouched for it:
// within the bounds and of the same size, so no header can hide a larger
// picture from the check. A JPEG that the walk lets through holds no more
// scans for libjpeg than the walk counted.
#include "common/image_io.h"
#include "fuzz_check.h"

#include <cstdio>
#include <csetjmp>
#include <memory>
#include <string>

#include <jpeglib.h>

using namespace tarn;

namespace {

struct Failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The scans libjpeg reads of the bytes as a decode would (start_decompress
// takes in every scan of a progressive or multi-scan picture), up to the
// end or an error.
int libjpeg_scans(const std::string& bytes) {
    // On the heap: a longjmp leaves locals changed since the setjmp undefined.
    const auto info = std::make_unique<jpeg_decompress_struct>();
    Failure failure{};
    info->err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1); };
    failure.manager.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(info.get());
    if (setjmp(failure.jump) == 0) {
        jpeg_mem_src(info.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        if (jpeg_read_header(info.get(), TRUE) == JPEG_HEADER_OK) {
            info->out_color_space = JCS_RGB;
            jpeg_start_decompress(info.get());
        }
    }
    const int scans = info->input_scan_number;
    jpeg_destroy_decompress(info.get());
    return scans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto header = read_image_header(bytes);
    if (header) FUZZ_CHECK(header->width > 0 && header->height > 0);
    if (header) FUZZ_CHECK(header->scans >= 0 && (header->format == ImageFormat::Jpeg || header->scans == 0));
    // Small pictures only: the decode must stay quick for the fuzzer.
    if (header && header->format == ImageFormat::Jpeg && header->scans <= MAX_JPEG_SCANS &&
        header->width * header->height <= 1'000'000) {
        FUZZ_CHECK(libjpeg_scans(bytes) <= header->scans);
    }
    const cv::Mat image = decode_image(bytes);
    if (image.empty()) return 0;
    FUZZ_CHECK(header);
    FUZZ_CHECK(image_size_allowed(header->width, header->height));
    FUZZ_CHECK(header->scans <= MAX_JPEG_SCANS);
    FUZZ_CHECK(static_cast<std::int64_t>(image.total()) == header->width * header->height);
    FUZZ_CHECK(image.type() == CV_8UC3);
    return 0;
}
