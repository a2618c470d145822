// capture-probe: tells whether Qt Multimedia's screen capture can be started here
// at all, before lumavane is tried. It shows an empty window, asks for capture one
// second later and logs what the capture object reports.
#include <QApplication>
#include <QDebug>
#include <QMainWindow>
#include <QScreenCapture>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    // Without a desktop session Qt would abort in its platform start-up with advice
    // about xcb libraries that do not help; say what is missing instead.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("capture-probe: no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): "
                   "there is no screen to capture.\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Screen Capture Test"));
    window.resize(400, 300);
    window.show();

    // Made only when it is asked for: on Wayland, making Qt's capture object already
    // asks the desktop's portal a question and waits for the answer, so a portal that
    // is slow or hung would keep the window from ever being drawn, and a window closed
    // within the first second would still have talked to the portal.
    std::unique_ptr<QScreenCapture> capture;

    // Asked for a second after the window is shown, so the window is on the screen
    // before a desktop's share dialog (GNOME, KDE) can appear over it.
    QTimer::singleShot(1000, &window, [&capture] {
        qDebug() << "Attempting to start screen capture...";
        capture = std::make_unique<QScreenCapture>();
        QObject::connect(capture.get(), &QScreenCapture::activeChanged,
                         [](bool active) { qDebug() << "Screen capture active:" << active; });
        QObject::connect(capture.get(), &QScreenCapture::errorOccurred,
                         [](QScreenCapture::Error error, const QString &) {
                             qWarning() << "Screen capture error:" << error;
                         });
        capture->setActive(true);
    });

    return app.exec();
}
