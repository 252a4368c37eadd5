#pragma once

namespace tarn {

// How a line of the operator's log is marked. The window's log alone turns
// it into a tag and a colour.
enum class LogLevel { Info, Success, Warning, Error };

}  // namespace tarn
