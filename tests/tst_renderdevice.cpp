// Whether a hardware OpenGL renderer may be there, from fake trees of /dev and /sys
// in a temporary directory and the environment's switches.
#include "renderdevice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A device file as the fake /dev holds it: a regular file the test may open.
bool touch(const QString &path)
{
    QFile f(path);
    // The parent directories come first, since opening a QFile for writing creates the file but
    // not its directory. The file stays empty and is closed when f goes out of scope.
    return QDir().mkpath(QFileInfo(path).path()) && f.open(QIODevice::WriteOnly);
}

// Makes "<root>/dev/dri/<node>" and, when driver is not empty, sysfs's link from the
// node's device to its driver, as /sys/class/drm/<node>/device/driver is.
bool makeNode(const QString &root, const QString &node, const QString &driver)
{
    if (!touch(root + QStringLiteral("/dev/dri/") + node))
        return false;
    const QString device = root + QStringLiteral("/sys/class/drm/%1/device").arg(node);
    if (!QDir().mkpath(device))
        return false;
    // Without a driver the node still has its device directory, just no "driver" link in it. The
    // "driver unknown" row needs this state and expects true for it.
    if (driver.isEmpty())
        return true;
    const QString target = root + QStringLiteral("/sys/bus/pci/drivers/") + driver;
    // The driver's name stands in the tree only as the last part of the link's target, such as
    // ".../drivers/i915". QFile::link does not replace an existing link, so naming the same node
    // twice with a driver in one row makes this return false.
    return QDir().mkpath(target) && QFile::link(target, device + QStringLiteral("/driver"));
}

} // namespace

// Each data row gets a fresh tree and an environment of its own, so rows don't depend on each
// other or on the machine that runs them.
class TestRenderDevice : public QObject
{
    Q_OBJECT
private slots:
    void find_tellsWhetherHardwareMayDraw_data();
    void find_tellsWhetherHardwareMayDraw();
};

void TestRenderDevice::find_tellsWhetherHardwareMayDraw_data()
{
    QTest::addColumn<QStringList>("nodes");   // "renderD128=i915"; "renderD128=" has no driver link
    QTest::addColumn<QStringList>("devices"); // further files in /dev
    QTest::addColumn<QStringList>("env");     // "NAME=value"
    QTest::addColumn<bool>("mayBeHardware");
    QTest::addColumn<QString>("reason");      // a part of the reason

    const QStringList none;
    QTest::newRow("nothing") << none << none << none << false << "no DRM render node in";
    QTest::newRow("card only") << none << QStringList{"dri/card0"} << none << false << "no DRM render node";
    QTest::newRow("intel") << QStringList{"renderD128=i915"} << none << none << true << "renderD128, driver i915";
    QTest::newRow("amd") << QStringList{"renderD128=amdgpu"} << none << none << true << "driver amdgpu";
    QTest::newRow("driver unknown") << QStringList{"renderD128="} << none << none << true << "driver unknown";
    QTest::newRow("vgem") << QStringList{"renderD128=vgem"} << none << none << false << "vgem's, which draws nothing";
    // A node that cannot draw must not end the search: renderD128 is vgem's, yet the answer has to
    // come from renderD129.
    QTest::newRow("vgem and a GPU") << QStringList{"renderD128=vgem", "renderD129=nouveau"} << none << none << true
                                    << "renderD129, driver nouveau";
    QTest::newRow("nvidia without DRM") << none << QStringList{"nvidiactl", "nvidia0"} << none << true << "/dev/nvidia0";
    QTest::newRow("WSL") << none << QStringList{"dxg"} << none << true << "/dev/dxg";
    QTest::newRow("Mali") << none << QStringList{"mali0"} << none << true << "/dev/mali0";
    // The counterpart of the row with nvidia0: the control node by itself does not count as a GPU.
    QTest::newRow("nvidiactl alone") << none << QStringList{"nvidiactl"} << none << false << "no DRM render node";
    QTest::newRow("LIBGL_ALWAYS_SOFTWARE=1") << QStringList{"renderD128=i915"} << none
                                             << QStringList{"LIBGL_ALWAYS_SOFTWARE=1"} << false
                                             << "LIBGL_ALWAYS_SOFTWARE=1 makes OpenGL draw in software";
    QTest::newRow("LIBGL_ALWAYS_SOFTWARE=true") << QStringList{"renderD128=i915"} << none
                                                << QStringList{"LIBGL_ALWAYS_SOFTWARE=true"} << false << "software";
    // The value decides, not the variable's mere presence: 0 leaves the i915 node's answer as it
    // was.
    QTest::newRow("LIBGL_ALWAYS_SOFTWARE=0") << QStringList{"renderD128=i915"} << none
                                             << QStringList{"LIBGL_ALWAYS_SOFTWARE=0"} << true << "i915";
    QTest::newRow("GALLIUM_DRIVER=llvmpipe") << QStringList{"renderD128=amdgpu"} << none
                                             << QStringList{"GALLIUM_DRIVER=llvmpipe"} << false << "GALLIUM_DRIVER";
    QTest::newRow("GALLIUM_DRIVER=softpipe") << QStringList{"renderD128=amdgpu"} << none
                                             << QStringList{"GALLIUM_DRIVER=softpipe"} << false << "softpipe";
    // Only some values of GALLIUM_DRIVER rule hardware out: llvmpipe and softpipe do, zink does
    // not.
    QTest::newRow("GALLIUM_DRIVER=zink") << QStringList{"renderD128=amdgpu"} << none
                                         << QStringList{"GALLIUM_DRIVER=zink"} << true << "amdgpu";
    QTest::newRow("MESA_LOADER_DRIVER_OVERRIDE=kms_swrast")
        << QStringList{"renderD128=i915"} << none << QStringList{"MESA_LOADER_DRIVER_OVERRIDE=kms_swrast"} << false
        << "kms_swrast";
}

void TestRenderDevice::find_tellsWhetherHardwareMayDraw()
{
    QFETCH(QStringList, nodes);
    QFETCH(QStringList, devices);
    QFETCH(QStringList, env);
    QFETCH(bool, mayBeHardware);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Made even when the row lists no files, so "nothing" tests an empty /dev and not a missing
    // one.
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("dev"))));
    // Splits at the first '=': "renderD128=i915" gives the node renderD128 and the driver i915,
    // while "renderD128=" gives an empty driver and so no link.
    for (const QString &node : nodes)
        QVERIFY(makeNode(root.path(), node.section(QLatin1Char('='), 0, 0), node.section(QLatin1Char('='), 1)));
    for (const QString &device : devices)
        QVERIFY(touch(root.filePath(QStringLiteral("dev/") + device)));
    // Starts empty and does not inherit the process's variables, so a LIBGL_ALWAYS_SOFTWARE set
    // where the tests run cannot change a row's result.
    QProcessEnvironment environment;
    for (const QString &kv : env)
        environment.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));

    const RenderDevice::Finding found = RenderDevice::find(root.path(), environment);
    // Checked before the verdict, so that a wrong finding is usually reported with its full reason
    // and not just as true against false. The column holds only a part of the text, hence
    // contains().
    QVERIFY2(found.reason.contains(reason), qPrintable(found.reason));
    QCOMPARE(found.mayBeHardware, mayBeHardware);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestRenderDevice)
#include "tst_renderdevice.moc"
