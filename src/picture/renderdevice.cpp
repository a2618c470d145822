#include "renderdevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Mesa's switches that make every renderer draw in software, and the values that do
// (the booleans the way Mesa reads them; the driver names case by case).
struct SoftwareSwitch {
    const char *variable;
    const char *values[5];
};

const SoftwareSwitch kSoftwareSwitches[] = {
    {"LIBGL_ALWAYS_SOFTWARE", {"1", "y", "yes", "t", "true"}},
    {"GALLIUM_DRIVER", {"llvmpipe", "softpipe", "swrast"}},
    {"MESA_LOADER_DRIVER_OVERRIDE", {"swrast", "kms_swrast"}},
};

// Kernel drivers whose render node has no engine behind it: Mesa draws in software
// for them.
const char *const kNoEngineDrivers[] = {"vgem", "vkms"};

// GPU drivers that draw through device files of their own, without a DRM render
// node: NVIDIA's (when its DRM module is not loaded), WSL's GPU (Mesa's d3d12), and
// the vendors' drivers of ARM boards (Mali, Vivante, PowerVR, Adreno).
const char *const kOwnDeviceFiles[] = {"nvidia[0-9]*", "dxg", "mali[0-9]*", "galcore", "pvrsrvkm", "kgsl-3d0"};

QString forcedSoftware(const QProcessEnvironment &env)
{
    for (const SoftwareSwitch &s : kSoftwareSwitches) {
        const QString name = QLatin1String(s.variable);
        const QString value = env.value(name);
        for (const char *forcing : s.values) {
            if (forcing && value.compare(QLatin1String(forcing), Qt::CaseInsensitive) == 0)
                return QStringLiteral("%1=%2 makes OpenGL draw in software").arg(name, value);
        }
    }
    return {};
}

// Empty when the device file can be opened for drawing, else why not.
QString unusable(const QString &path)
{
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
        return {};
    return QStringLiteral("%1 cannot be opened (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

QStringList devices(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList({pattern}, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

RenderDevice::Finding RenderDevice::find(const QString &root, const QProcessEnvironment &env)
{
    if (const QString forced = forcedSoftware(env); !forced.isEmpty())
        return {false, forced};

    QStringList none; // each device that is there and why it draws nothing
    const QString dri = QDir::cleanPath(root + QStringLiteral("/dev/dri"));
    for (const QString &node : devices(dri, QStringLiteral("renderD*"))) {
        const QString path = dri + QLatin1Char('/') + node;
        if (const QString why = unusable(path); !why.isEmpty()) {
            none << why;
            continue;
        }
        // The driver of the node's device, as sysfs links it: i915, amdgpu, vgem, ...
        const QFileInfo link(QDir::cleanPath(root + QStringLiteral("/sys/class/drm/%1/device/driver").arg(node)));
        const QString driver = link.isSymLink() ? QFileInfo(link.symLinkTarget()).fileName() : QString();
        const bool noEngine = std::any_of(std::begin(kNoEngineDrivers), std::end(kNoEngineDrivers),
                                          [&](const char *d) { return driver == QLatin1String(d); });
        if (!noEngine)
            return {true, QStringLiteral("%1, driver %2").arg(path, driver.isEmpty() ? QStringLiteral("unknown") : driver)};
        none << QStringLiteral("%1 is %2's, which draws nothing").arg(path, driver);
    }
    const QString dev = QDir::cleanPath(root + QStringLiteral("/dev"));
    for (const char *pattern : kOwnDeviceFiles) {
        for (const QString &device : devices(dev, QLatin1String(pattern))) {
            const QString path = dev + QLatin1Char('/') + device;
            if (const QString why = unusable(path); !why.isEmpty()) {
                none << why;
                continue;
            }
            return {true, path};
        }
    }
    if (none.isEmpty())
        none << QStringLiteral("no DRM render node in %1").arg(dri);
    return {false, none.join(QLatin1String("; "))};
}
