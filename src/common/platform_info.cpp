#include "common/platform_info.h"

#include <QSysInfo>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace tarn {

SystemInfo system_info() {
    SystemInfo info;
    const QString kernel = QSysInfo::kernelType();
    info.system = kernel == "winnt" ? "Windows" : kernel == "darwin" ? "Darwin" : kernel == "linux" ? "Linux" : kernel;
    info.version = QSysInfo::kernelVersion();
#if defined(_WIN32)
    info.machine = QSysInfo::currentCpuArchitecture() == "x86_64" ? "AMD64" : QSysInfo::currentCpuArchitecture();
#else
    struct utsname names {};
    info.machine = uname(&names) == 0 ? QString::fromLocal8Bit(names.machine) : QSysInfo::currentCpuArchitecture();
#endif
    return info;
}

}  // namespace tarn
