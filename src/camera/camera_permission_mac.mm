// macOS only: AVFoundation's camera authorisation.
#import <AVFoundation/AVFoundation.h>

#include "common/error_report.h"

#include <dispatch/dispatch.h>

#include <thread>

namespace tarn {
namespace detail {

bool request_macos_camera_access() {
    const AVAuthorizationStatus status = [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeVideo];
    if (status == AVAuthorizationStatusAuthorized) return true;
    if (status == AVAuthorizationStatusNotDetermined) {
        // The prompt comes up while start-up goes on; the answer is learnt
        // from camera discovery, which retries while no camera answers.
        std::thread([] {
            (void)run_guarded("camera permission", [] {
                dispatch_semaphore_t answered = dispatch_semaphore_create(0);
                [AVCaptureDevice requestAccessForMediaType:AVMediaTypeVideo
                                         completionHandler:^(BOOL) { dispatch_semaphore_signal(answered); }];
                dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, 60LL * NSEC_PER_SEC));
            });
        }).detach();
    }
    return false;
}

bool macos_camera_authorized() {
    return [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeVideo] == AVAuthorizationStatusAuthorized;
}

}  // namespace detail
}  // namespace tarn
