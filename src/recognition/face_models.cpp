// The only translation unit that instantiates dlib's detector and network.
#include "recognition/face_models.h"

#include "common/data_files.h"
#include "common/system_calls.h"

#include <dlib/dnn.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarn {

namespace {

// dlib's ResNet face-descriptor network (as in its face-recognition example).
template <template <int, template <typename> class, int, typename> class block, int N, template <typename> class BN,
          typename SUBNET>
using residual = dlib::add_prev1<block<N, BN, 1, dlib::tag1<SUBNET>>>;

// The downsampling residual: the block runs at stride 2, while skip1 jumps back to the tag1 input
// and average-pools it 2×2, so both sides shrink alike before add_prev2 sums them.
template <template <int, template <typename> class, int, typename> class block, int N, template <typename> class BN,
          typename SUBNET>
using residual_down =
    dlib::add_prev2<dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<block<N, BN, 2, dlib::tag1<SUBNET>>>>>>;

// Two 3×3 convolutions with N filters, the first at the given stride, each followed by BN (affine
// here), with a relu between them.
template <int N, template <typename> class BN, int stride, typename SUBNET>
using block = BN<dlib::con<N, 3, 3, 1, 1, dlib::relu<BN<dlib::con<N, 3, 3, stride, stride, SUBNET>>>>>;

// The relu comes after the residual sum; affine layers apply a fixed per-channel scale and shift
// loaded from the weights.
template <int N, typename SUBNET>
using ares = dlib::relu<residual<block, N, dlib::affine, SUBNET>>;
template <int N, typename SUBNET>
using ares_down = dlib::relu<residual_down<block, N, dlib::affine, SUBNET>>;

// Stacked from alevel4 on the input side (32 filters) to alevel0 on the output side (256); each
// ares_down halves the spatial size.
template <typename SUBNET>
using alevel0 = ares_down<256, SUBNET>;
template <typename SUBNET>
using alevel1 = ares<256, ares<256, ares_down<256, SUBNET>>>;
template <typename SUBNET>
using alevel2 = ares<128, ares<128, ares_down<128, SUBNET>>>;
template <typename SUBNET>
using alevel3 = ares<64, ares<64, ares<64, ares_down<64, SUBNET>>>>;
template <typename SUBNET>
using alevel4 = ares<32, ares<32, ares<32, SUBNET>>>;

using anet_type = dlib::loss_metric<dlib::fc_no_bias<
    128, dlib::avg_pool_everything<alevel0<alevel1<alevel2<alevel3<alevel4<dlib::max_pool<
             3, 3, 2, 2, dlib::relu<dlib::affine<dlib::con<32, 7, 7, 2, 2, dlib::input_rgb_image_sized<150>>>>>>>>>>>>>;

// Must equal the input_rgb_image_sized<150> of anet_type; it sizes the chips and the allocation
// pass in load_network.
constexpr int CHIP_SIZE = 150;
// Extra margin around the aligned face, passed to get_face_chip_details.
constexpr double CHIP_PADDING = 0.25;

// Reads the tensors of the weights file in manifest order, dequantising the
// uint8 ones (value = min + scale * q).
class WeightReader {
public:
    Result<void> open(const ModelFiles& files) {
        std::ifstream manifest_in(files.manifest);
        if (!manifest_in) return fail("cannot read " + files.manifest);
        // Parsing without exceptions turns a malformed manifest into a discarded value, which the
        // is_array test then rejects.
        const nlohmann::json manifest = nlohmann::json::parse(manifest_in, nullptr, false);
        if (!manifest.is_array() || manifest.empty() || !manifest[0].contains("weights")) {
            return fail("unexpected weights manifest " + files.manifest);
        }
        // Only the first manifest group's weights list is used.
        specs_ = manifest[0]["weights"];
        std::ifstream bin(files.weights, std::ios::binary);
        if (!bin) return fail("cannot read " + files.weights);
        // Reads the whole weights file into memory; next() walks it with offset_.
        bytes_.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
        return {};
    }

    // The next tensor, which must have the given element count.
    Result<std::vector<float>> next(std::size_t count) {
        if (index_ >= specs_.size()) return fail("weights file has fewer tensors than the network");
        const auto& info = specs_[index_++];
        std::size_t n = 1;
        // The element count is the product of the shape, e.g. [3,3,64,64] gives 36864 values.
        for (const auto& d : info["shape"]) n *= d.get<std::size_t>();
        if (n != count) {
            return fail("tensor " + info.value("name", std::string("?")) + " has " + std::to_string(n) +
                        " values, the network expects " + std::to_string(count));
        }
        std::vector<float> out(n);
        // Quantised tensors take one byte per value: with min −1, scale 0.5 and byte 4, the value
        // is −1 + 0.5·4 = 1.0.
        if (info.contains("quantization")) {
            const auto& q = info["quantization"];
            if (q.value("dtype", "") != "uint8") return fail("unsupported quantisation");
            if (offset_ + n > bytes_.size()) return fail("weights file too short");
            const double scale = q["scale"].get<double>();
            const double min = q["min"].get<double>();
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = static_cast<float>(min + scale * static_cast<unsigned char>(bytes_[offset_ + i]));
            }
            offset_ += n;
        } else {
            if (info.value("dtype", "") != "float32") return fail("unsupported tensor type");
            // float32 tensors take 4 bytes per value and are copied raw, in host byte order.
            if (offset_ + 4 * n > bytes_.size()) return fail("weights file too short");
            std::memcpy(out.data(), bytes_.data() + offset_, 4 * n);
            offset_ += 4 * n;
        }
        return out;
    }

    // Both ends must match exactly: every tensor read and no byte left, so a file with extra
    // tensors fails as well as a short one.
    Result<void> finished() const {
        if (index_ != specs_.size() || offset_ != bytes_.size()) {
            return fail("weights file does not fit the network (" + std::to_string(specs_.size() - index_) +
                        " tensors, " + std::to_string(bytes_.size() - offset_) + " bytes left)");
        }
        return {};
    }

private:
    nlohmann::json specs_;
    std::vector<char> bytes_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

// Collects the network's parameter-bearing layers, output first (dlib's
// visiting order).
struct LayerCollector {
    // One loader per parameter layer, in visiting order (output first); load_network runs them in
    // reverse.
    std::vector<std::function<Result<void>(WeightReader&)>> fills;
    // Kept so load_network can switch them to per-channel mode before their parameters are
    // allocated.
    std::vector<dlib::affine_*> affines;

    template <long nf, long nr, long nc, int sy, int sx, int py, int px>
    void operator()(dlib::con_<nf, nr, nc, sy, sx, py, px>& layer) {
        fills.push_back([&layer](WeightReader& reader) -> Result<void> {
            dlib::tensor& params = layer.get_layer_params();
            // params holds nf filters of nr·nc·k weights plus nf biases: the first layer (32
            // filters, 7×7, 3 channels) has 4736 values, so in = 148 and k = 147/49 = 3.
            const long in = params.size() / nf;  // filters plus one bias per filter
            const long k = (in - 1) / (nr * nc);
            // The filters are read before the bias, so the manifest must list them in that order.
            const auto filters = reader.next(static_cast<std::size_t>(nr * nc * k * nf));
            if (!filters) return fail(filters.error());
            const auto bias = reader.next(static_cast<std::size_t>(nf));
            if (!bias) return fail(bias.error());
            float* p = params.host();
            // [h, w, in, out] to dlib's [out, in, h, w], bias after the filters.
            for (long o = 0; o < nf; ++o)
                for (long i = 0; i < k; ++i)
                    for (long y = 0; y < nr; ++y)
                        for (long x = 0; x < nc; ++x)
                            p[((o * k + i) * nr + y) * nc + x] = (*filters)[((y * nc + x) * k + i) * nf + o];
            // The biases follow all nf·k·nr·nc filter weights in the same tensor.
            std::memcpy(p + nf * k * nr * nc, bias->data(), sizeof(float) * nf);
            return {};
        });
    }

    void operator()(dlib::affine_& layer) {
        affines.push_back(&layer);
        fills.push_back([&layer](WeightReader& reader) -> Result<void> {
            auto gamma = layer.get_gamma();
            auto beta = layer.get_beta();
            // gamma then beta, one value per channel in CONV_MODE; their sizes come from the
            // allocated layer.
            const auto g = reader.next(gamma.size());
            if (!g) return fail(g.error());
            const auto b = reader.next(beta.size());
            if (!b) return fail(b.error());
            std::memcpy(gamma.host(), g->data(), sizeof(float) * g->size());
            std::memcpy(beta.host(), b->data(), sizeof(float) * b->size());
            return {};
        });
    }

    template <unsigned long n, dlib::fc_bias_mode mode>
    void operator()(dlib::fc_<n, mode>& layer) {
        fills.push_back([&layer](WeightReader& reader) -> Result<void> {
            dlib::tensor& params = layer.get_layer_params();
            // The fully connected weights are copied as one flat block, with no reordering.
            const auto w = reader.next(params.size());
            if (!w) return fail(w.error());
            std::memcpy(params.host(), w->data(), sizeof(float) * w->size());
            return {};
        });
    }

    // Layers without parameters (relu, pools, tags, additions, the loss) are skipped and consume
    // no tensor.
    template <typename T>
    void operator()(T&) {}
};

// The order matters: collect the layers, switch the affines to CONV_MODE, run one pass to
// allocate, fill from the input side, then require the reader to be exhausted.
Result<void> load_network(const ModelFiles& files, anet_type& net) {
    WeightReader reader;
    if (Result<void> opened = reader.open(files); !opened) return opened;
    LayerCollector collector;
    // Each computational layer's detail object (con_, affine_, fc_ …) is dispatched to the
    // matching LayerCollector overload.
    dlib::visit_computational_layers(net, [&collector](auto& layer) { collector(layer); });
    // Fresh affine layers default to fully-connected mode; this network
    // scales per channel.
    for (dlib::affine_* layer : collector.affines) *layer = dlib::affine_(dlib::CONV_MODE);
    // Layers allocate their parameters on their first forward pass.
    dlib::matrix<dlib::rgb_pixel> blank(CHIP_SIZE, CHIP_SIZE);
    // A black chip whose output is discarded; only the allocation it triggers matters.
    blank = dlib::rgb_pixel(0, 0, 0);
    net(blank);
    // Reverse visiting order means input side first, the order in which the manifest's tensors
    // must appear.
    for (auto it = collector.fills.rbegin(); it != collector.fills.rend(); ++it) {
        if (Result<void> filled = (*it)(reader); !filled) return filled;
    }
    if (Result<void> done = reader.finished(); !done) return done;
    // Drops the working buffers left by the blank pass.
    net.clean();
    return {};
}

// Copies the four edges unchanged.
dlib::rectangle to_dlib(const FaceRect& r) { return dlib::rectangle(r.left, r.top, r.right, r.bottom); }

// assign_image copies the pixels, so the matrix does not depend on the cv::Mat staying alive.
dlib::matrix<dlib::rgb_pixel> to_matrix(const cv::Mat& rgb_chip) {
    dlib::matrix<dlib::rgb_pixel> m;
    dlib::assign_image(m, dlib::cv_image<dlib::rgb_pixel>(rgb_chip));
    return m;
}

// Runs a on the calling thread and b on another, both to the end.
void run_both(const std::function<void()>& a, const std::function<void()>& b) {
    // Written only by the other thread and read after join, so it needs no lock.
    std::exception_ptr failure;
    std::thread other([&] {
        try {
            b();
        } catch (...) { failure = std::current_exception(); }
    });
    try {
        a();
    } catch (...) {
        // The other thread is joined before rethrowing, so it is never destroyed while joinable;
        // a's exception wins and any from b is dropped.
        other.join();
        throw;
    }
    other.join();
    // b's exception surfaces only when a finished without throwing.
    if (failure) std::rethrow_exception(failure);
}

// Runs task(0) .. task(count - 1) on two threads, lowest index first.
void split_two(std::size_t count, const std::function<void(std::size_t)>& task) {
    // The shared counter hands out indices in increasing order; each index runs exactly once, on
    // whichever thread takes it.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < count;) task(i);
    };
    // With zero or one task, the work runs on the caller alone and no thread is started.
    if (count < 2) return work();
    run_both(work, work);
}

using face_detector = dlib::frontal_face_detector;
using fhog_scanner = face_detector::image_scanner_type;

// dlib's object_detector::operator() for the frontal face detector, step by
// step as dlib takes it (scan_fhog_pyramid::load and detect), with the
// pyramid's levels and the detector's filters shared out between two
// threads. Each step is the same dlib call on the same data, so the faces
// are those of the detector itself.
std::vector<dlib::rectangle> detect_on_two_threads(const face_detector& detector,
                                                   const dlib::cv_image<dlib::rgb_pixel>& img) {
    // The scanner's own settings, so each step below repeats scan_fhog_pyramid with the same
    // values.
    const fhog_scanner& scanner = detector.get_scanner();
    const auto& fe = scanner.get_feature_extractor();
    const int cell_size = static_cast<int>(scanner.get_cell_size());
    const long fhog_w = static_cast<long>(scanner.get_fhog_window_width());
    const long fhog_h = static_cast<long>(scanner.get_fhog_window_height());
    const long padding = static_cast<long>(scanner.get_padding());

    // The level count of create_fhog_pyramid.
    fhog_scanner::pyramid_type pyr;
    // Level 0 is the image itself; each downscaled size that still meets the minimum adds a level,
    // up to the maximum. For example, if only the first downscale is large enough, levels is 2.
    unsigned long levels = 0;
    dlib::rectangle rect = dlib::get_rect(img);
    do {
        rect = pyr.rect_down(rect);
        ++levels;
    } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
             rect.height() >= scanner.get_min_pyramid_layer_height() && levels < scanner.get_max_pyramid_levels());

    // Each level is scaled down from the one above it, as there.
    std::vector<dlib::array2d<dlib::rgb_pixel>> down(levels - 1);
    // down[l − 1] holds level l: level 1 comes from the image, and each deeper level comes from
    // the previous one, matching dlib's chain of rescalings.
    for (unsigned long l = 1; l < levels; ++l) {
        if (l == 1) pyr(img, down[0]);
        else pyr(down[l - 2], down[l - 1]);
    }
    dlib::array<dlib::array<dlib::array2d<float>>> feats;
    feats.set_max_size(levels);
    feats.set_size(levels);
    // FHOG extraction per level reads only its own image, so the levels can run on two threads;
    // feats[0] is taken from the full image.
    split_two(levels, [&](std::size_t l) {
        if (l == 0) fe(img, feats[0], cell_size, fhog_h, fhog_w);
        else fe(down[l - 1], feats[l], cell_size, fhog_h, fhog_w);
    });

    // Each detector filter is scanned independently, one task per filter.
    const unsigned long filters = detector.num_detectors();
    std::vector<std::vector<std::pair<double, dlib::rectangle>>> found(filters);
    std::vector<double> thresholds(filters);
    split_two(filters, [&](std::size_t i) {
        const auto& w = detector.get_processed_w(i);
        // The term stored just past the filter weights is the filter's threshold; it is passed to
        // the scan and subtracted from each score below.
        thresholds[i] = w.w(scanner.get_num_dimensions());
        dlib::impl::detect_from_fhog_pyramid<fhog_scanner::pyramid_type>(
            feats, fe, w.get_detect_argument(), thresholds[i], fhog_h - 2 * padding, fhog_w - 2 * padding, cell_size,
            fhog_h, fhog_w, found[i]);
    });
    std::vector<dlib::rect_detection> accumulated;
    for (unsigned long i = 0; i < filters; ++i) {
        // The score minus the threshold becomes the detection confidence, and i records which
        // filter found the box.
        for (const auto& [score, r] : found[i]) accumulated.push_back({score - thresholds[i], i, r});
    }
    // Non-maximum suppression as object_detector does it.
    if (filters > 1) std::sort(accumulated.rbegin(), accumulated.rend());
    const dlib::test_box_overlap overlaps = detector.get_overlap_tester();
    std::vector<dlib::rectangle> kept;
    for (const auto& d : accumulated) {
        // A box survives only if it overlaps none already kept, so of two overlapping boxes the
        // earlier, higher-ranked one wins.
        const bool hidden =
            std::any_of(kept.begin(), kept.end(), [&](const dlib::rectangle& k) { return overlaps(k, d.rect); });
        if (!hidden) kept.push_back(d.rect);
    }
    return kept;
}

}  // namespace

// Euclidean distance, the same sum FaceEngine::match computes, here with the square root taken on
// every call.
double descriptor_distance(const Descriptor& a, const Descriptor& b) {
    double sum = 0;
    for (int i = 0; i < DESCRIPTOR_SIZE; ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

// The landmark model and the weights are looked up independently, each in its own list of folders.
ModelFiles default_model_files() {
    const SearchBase base = current_search_base();
    const FoundFile landmarks = find_data_file("landmark model", LANDMARKS_FILE, landmarks_search_dirs(base));
    const FoundFile weights = find_data_file("face-recognition weights", WEIGHTS_FILE, weights_search_dirs(base));
    ModelFiles files;
    files.landmarks = landmarks.path;
    files.weights = weights.path;
    // The manifest describes that very weights file: it is taken from beside it.
    if (!weights.path.empty()) {
        files.manifest = (std::filesystem::path(weights.path).parent_path() / MANIFEST_FILE).string();
    }
    // Only one error is kept, the landmark model's first; it is empty when both files were found.
    files.not_found = !landmarks.error.empty() ? landmarks.error : weights.error;
    return files;
}

namespace {

// dlib's 68-point model as dlib.net and Debian's libdlib-data ship it.
// dlib's reader trusts what it reads, and the folders searched for it
// include the user's own (~/.local/share/dlib): no other file is read.
constexpr const char* LANDMARKS_SHA256 = "fbdc2cb80eb9aa7a758672cbfdda32ba6300efe9b6e6c7a299ff7e736b11b92f";

// Returns an empty string when the file cannot be opened or read, which never equals the expected
// digest.
std::string sha256_hex(const std::string& path) {
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
    return hash.result().toHex().toStdString();
}

}  // namespace

Result<void> check_model_files(const ModelFiles& files) {
    if (!files.not_found.empty()) return fail(files.not_found);
    // Each file must open and yield at least one byte, so an empty file counts as missing.
    const std::pair<const char*, const std::string*> needed[] = {
        {"landmark model", &files.landmarks},
        {"face-recognition weights", &files.weights},
        {"face-recognition weights manifest", &files.manifest},
    };
    for (const auto& [what, path] : needed) {
        std::ifstream in(*path, std::ios::binary);
        char byte;
        if (!in || !in.read(&byte, 1)) return fail(std::string(what) + " missing or unreadable: " + *path);
    }
    // A read failure inside sha256_hex also fails here, because its empty result differs from the
    // digest.
    if (sha256_hex(files.landmarks) != LANDMARKS_SHA256) {
        return fail("landmark model is not dlib's (its SHA-256 differs): " + files.landmarks);
    }
    return {};
}

// The predictor is only read, so clones share it; the detector and the
// network keep working buffers and are copied.
struct FaceModels::Impl {
    // mutable so const methods can run detection, which uses the detector's working buffers.
    mutable dlib::frontal_face_detector detector;
    std::shared_ptr<const dlib::shape_predictor> predictor;
    // mutable because the const describe methods run forward passes, which write the layers'
    // outputs.
    mutable anet_type net;
    // A second network for the other thread of a split batch, made on first use.
    mutable std::unique_ptr<anet_type> second_net;

    Impl() = default;
    // second_net is left empty, so a clone builds its own copy on its first split batch.
    Impl(const Impl& o) : detector(o.detector), predictor(o.predictor), net(o.net) {}
};

FaceModels::FaceModels(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceModels::~FaceModels() = default;

// Reports every failure as a Result: the file checks come first, then the model loads run inside
// try, where dlib's exceptions are converted.
Result<std::unique_ptr<FaceModels>> FaceModels::load(const ModelFiles& files) {
    if (Result<void> there = check_model_files(files); !there) return fail(there.error());
    use_caller_thread_for_linear_algebra();
    auto impl = std::make_unique<Impl>();
    try {
        impl->detector = dlib::get_frontal_face_detector();
        auto predictor = std::make_shared<dlib::shape_predictor>();
        dlib::deserialize(files.landmarks) >> *predictor;
        // Any landmark model with a point count other than 68 is refused.
        if (predictor->num_parts() != 68) {
            return fail("landmark model has " + std::to_string(predictor->num_parts()) + " points, not 68");
        }
        impl->predictor = std::move(predictor);
        if (Result<void> loaded = load_network(files, impl->net); !loaded) return fail(loaded.error());
    } catch (const std::exception& e) {
        // dlib's readers throw for a file they cannot parse.
        return fail(e.what());
    }
    return std::unique_ptr<FaceModels>(new FaceModels(std::move(impl)));
}

// Loads at most once per process under the static mutex; later calls share the same instance. A
// failure is remembered too, and later calls return the same error without retrying.
Result<std::shared_ptr<const FaceModels>> FaceModels::shared() {
    static std::mutex mutex;
    static std::shared_ptr<const FaceModels> models;
    static std::string load_error;
    std::lock_guard<std::mutex> lock(mutex);
    if (!models && load_error.empty()) {
        auto loaded = load(default_model_files());
        if (loaded) models = std::move(loaded).value();
        else load_error = loaded.error().empty() ? "face models could not be loaded" : loaded.error();
    }
    if (!models) return fail(load_error);
    return models;
}

// Copies the detector and network and shares the predictor, so the clone has working buffers of
// its own.
std::unique_ptr<FaceModels> FaceModels::clone() const {
    return std::unique_ptr<FaceModels>(new FaceModels(std::make_unique<Impl>(*impl_)));
}

// Expects 8-bit, 3-channel pixels in RGB order; with threads ≥ 2 the split path runs the same dlib
// steps.
std::vector<FaceRect> FaceModels::detect(const cv::Mat& rgb, int threads) const {
    CV_Assert(rgb.type() == CV_8UC3);
    const dlib::cv_image<dlib::rgb_pixel> img(rgb);
    std::vector<FaceRect> faces;
    // The rectangles are in the rgb image's own pixel coordinates.
    for (const auto& r : threads >= 2 ? detect_on_two_threads(impl_->detector, img) : impl_->detector(img)) {
        faces.push_back({r.left(), r.top(), r.right(), r.bottom()});
    }
    return faces;
}

FaceShape FaceModels::shape(const cv::Mat& rgb, const FaceRect& rect) const {
    CV_Assert(rgb.type() == CV_8UC3);
    // Predicts the landmarks inside the given rectangle; each point is stored as a float.
    const dlib::full_object_detection d = (*impl_->predictor)(dlib::cv_image<dlib::rgb_pixel>(rgb), to_dlib(rect));
    FaceShape shape{rect, {}};
    shape.points.reserve(d.num_parts());
    for (unsigned long i = 0; i < d.num_parts(); ++i) {
        shape.points.emplace_back(static_cast<float>(d.part(i).x()), static_cast<float>(d.part(i).y()));
    }
    return shape;
}

namespace {

dlib::matrix<dlib::rgb_pixel> chip_matrix(const cv::Mat& rgb, const FaceShape& shape) {
    CV_Assert(rgb.type() == CV_8UC3);
    std::vector<dlib::point> parts;
    // dlib points are integral, so coordinates are rounded; points that came from shape() were
    // integers already and survive unchanged.
    for (const auto& p : shape.points) parts.emplace_back(std::lround(p.x), std::lround(p.y));
    const dlib::full_object_detection d(to_dlib(shape.rect), parts);
    dlib::matrix<dlib::rgb_pixel> chip;
    // Rotates and scales so the landmarks land in a canonical CHIP_SIZE square with CHIP_PADDING
    // margin.
    dlib::extract_image_chip(dlib::cv_image<dlib::rgb_pixel>(rgb),
                             dlib::get_face_chip_details(d, CHIP_SIZE, CHIP_PADDING), chip);
    return chip;
}

// A batch forward pass yields one descriptor per chip, in input order.
std::vector<Descriptor> run_network(anet_type& net, const std::vector<dlib::matrix<dlib::rgb_pixel>>& batch) {
    std::vector<Descriptor> out;
    // An empty batch returns without touching the network.
    if (batch.empty()) return out;
    for (const auto& d : net(batch)) {
        Descriptor descriptor;
        for (int i = 0; i < DESCRIPTOR_SIZE; ++i) descriptor[i] = d(i);
        out.push_back(descriptor);
    }
    return out;
}

}  // namespace

cv::Mat FaceModels::chip(const cv::Mat& rgb, const FaceShape& shape) const {
    const dlib::matrix<dlib::rgb_pixel> chip = chip_matrix(rgb, shape);
    cv::Mat out(CHIP_SIZE, CHIP_SIZE, CV_8UC3);
    for (long y = 0; y < CHIP_SIZE; ++y)
        for (long x = 0; x < CHIP_SIZE; ++x) {
            const dlib::rgb_pixel& p = chip(y, x);
            // Channels are written red, green, blue, so the Mat is RGB rather than OpenCV's usual
            // BGR.
            out.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) = cv::Vec3b(p.red, p.green, p.blue);
        }
    return out;
}

std::vector<Descriptor> FaceModels::describe_chips(const std::vector<cv::Mat>& chips) const {
    std::vector<dlib::matrix<dlib::rgb_pixel>> batch;
    batch.reserve(chips.size());
    for (const auto& c : chips) {
        // Chips must already be CHIP_SIZE-square RGB images, such as chip() returns.
        CV_Assert(c.type() == CV_8UC3 && c.rows == CHIP_SIZE && c.cols == CHIP_SIZE);
        batch.push_back(to_matrix(c));
    }
    return run_network(impl_->net, batch);
}

std::vector<Descriptor> FaceModels::describe(const cv::Mat& rgb, const std::vector<FaceShape>& shapes,
                                             int threads) const {
    std::vector<dlib::matrix<dlib::rgb_pixel>> chips;
    chips.reserve(shapes.size());
    for (const auto& s : shapes) chips.push_back(chip_matrix(rgb, s));
    // Runs on one thread for threads < 2 or fewer than two chips.
    if (threads < 2 || chips.size() < 2) return run_network(impl_->net, chips);
    // A sample's result does not depend on the others in its batch, so two
    // batches give the same descriptors as one.
    if (!impl_->second_net) impl_->second_net = std::make_unique<anet_type>(impl_->net);
    // The first half takes the extra chip: 5 chips put 3 on net and 2 on second_net.
    const auto half = static_cast<std::ptrdiff_t>((chips.size() + 1) / 2);
    const std::vector<dlib::matrix<dlib::rgb_pixel>> first(chips.begin(), chips.begin() + half);
    const std::vector<dlib::matrix<dlib::rgb_pixel>> second(chips.begin() + half, chips.end());
    std::vector<Descriptor> a, b;
    // Each thread uses its own network because forward passes write layer buffers; appending b
    // after a keeps the output in the order of shapes.
    run_both([&] { a = run_network(impl_->net, first); }, [&] { b = run_network(*impl_->second_net, second); });
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With scale 0.5 both sides are halved, and the returned faces are in the reduced image's
// coordinates.
FaceModels::PlainResult FaceModels::plain_analysis(const cv::Mat& frame_bgr, double scale) const {
    cv::Mat small, rgb;
    // Converted to RGB because the dlib views read the channels in rgb_pixel order.
    cv::resize(frame_bgr, small, cv::Size(), scale, scale);
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    PlainResult result;
    result.faces = detect(rgb);
    for (const auto& face : result.faces) {
        const dlib::matrix<dlib::rgb_pixel> chip = chip_matrix(rgb, shape(rgb, face));
        // One forward pass per face, with no batching.
        const dlib::matrix<float, 0, 1> d = impl_->net(chip);
        Descriptor descriptor;
        for (int i = 0; i < DESCRIPTOR_SIZE; ++i) descriptor[i] = d(i);
        result.descriptors.push_back(descriptor);
    }
    return result;
}

}  // namespace tarn
