// Photo bytes from the network, taken whole. A header either names a positive size or nothing,
// and the decode path yields a picture only when the header vouched for it:
// within the bounds and of the same size, so no header can hide a larger
// picture from the check.
#include "common/image_io.h"
#include "fuzz_check.h"

#include <string>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto header = read_image_header(bytes);
    if (header) FUZZ_CHECK(header->width > 0 && header->height > 0);
    const cv::Mat image = decode_image(bytes);
    if (image.empty()) return 0;
    FUZZ_CHECK(header);
    FUZZ_CHECK(image_size_allowed(header->width, header->height));
    FUZZ_CHECK(static_cast<std::int64_t>(image.total()) == header->width * header->height);
    FUZZ_CHECK(image.type() == CV_8UC3);
    return 0;
}
