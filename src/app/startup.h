#pragma once
// The process around the window: what is checked before it opens, and how
// the process ends once it is gone.
#include <QString>

namespace tarn {

// Whether the components the shell binds at start are there.
struct ModuleStatus {
    bool ok = true;
    QString error;  // IMPORT_ERROR when !ok
};
ModuleStatus check_modules();

// The exit code for main() once the window is gone. While handed-over
// threads still run (a camera read or a request that hangs), the process
// ends here at once instead, so that they never see the program's global
// state torn down under them; every setting was saved when it was made.
int finish_process(int exit_code);

}  // namespace tarn
