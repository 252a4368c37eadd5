#pragma once
#include <QString>

namespace tarn::outputs {

// obs-websocket 5's answer to its challenge:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
QString obs_authentication(const QString& password, const QString& salt, const QString& challenge);

}  // namespace tarn::outputs
