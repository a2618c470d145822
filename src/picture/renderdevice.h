#pragma once

#include <QProcessEnvironment>
#include <QString>

// Whether this system may have a hardware OpenGL renderer at all, told from the file
// system and the environment alone: no OpenGL library is loaded and no context made.
// Where there can be none, an OpenGL context would only bring up a software
// rasterizer (llvmpipe: its libraries and a thread per core for the life of the
// process) to learn that the CPU is the better place to shrink.
//
// A hardware renderer needs a device to draw with: a DRM render node
// (/dev/dri/renderD*) whose kernel driver has a 3D engine, or the device files of a
// GPU driver that works without one (NVIDIA's, WSL's, ARM vendors'). A device the
// user may not open is as good as none, and the environment can force Mesa to draw
// in software.
namespace RenderDevice {

struct Finding {
    bool mayBeHardware = false;
    // Why there can be no hardware renderer, or which device may be one.
    QString reason;
};

// root stands for "/" (a test's fake tree of dev and sys).
Finding find(const QString &root = QStringLiteral("/"),
             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace RenderDevice
