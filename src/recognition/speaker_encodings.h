#pragma once
// The face descriptors of one programme item's speakers, built from their
// portrait photos or read from the descriptor cache.
#include "common/records.h"
#include "recognition/face_engine.h"
#include "recognition/face_models.h"

#include <opencv2/core.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarn {

// The descriptors of every face in one photo (8-bit BGR). Large photos are
// searched on a reduced copy; landmarks and chips come from the full picture.
std::vector<Descriptor> photo_descriptors(FaceModels& models, const cv::Mat& bgr);

struct EncodingOptions {
    long download_timeout_ms = 10000;
    std::string ca_file;  // extra trusted certificates for the photos (PEM); "" for the system's
    int threads = 0;      // descriptor threads; 0: one per core
    // Asked during the downloads; true ends them (the build goes on with
    // what has arrived).
    std::function<bool()> cancelled;
    // When given, receives the avatar picture (portrait_picture) of every
    // photo downloaded, by its URL: the rows and cards then need no second
    // download.
    std::map<std::string, cv::Mat>* pictures = nullptr;
};

// Builds the encodings of one programme item's speakers, from the cache of
// that item when its speakers are unchanged; a cache that cannot be written
// is only reported. Photos are downloaded once each and decoded as they
// arrive. Throws std::runtime_error when a record has no uid or the models
// cannot be loaded.
std::vector<SpeakerEncoding> build_speaker_encodings(const std::vector<SpeakerRecord>& speakers,
                                                     const std::string& program_id,
                                                     const EncodingOptions& options = {});

}  // namespace tarn
