// capture-probe: tells whether Qt Multimedia's screen capture can be started here
// at all, before lumavane is tried. It shows an empty window, asks for capture one
// second later and logs what the capture object reports.
#include <QApplication>
#include <QDebug>
#include <QMainWindow>
#include <QScreenCapture>
#include <QTimer>

#include <cstdio>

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

    QScreenCapture capture;
    QObject::connect(&capture, &QScreenCapture::activeChanged,
                     [](bool active) { qDebug() << "Screen capture active:" << active; });
    QObject::connect(&capture, &QScreenCapture::errorOccurred,
                     [](QScreenCapture::Error error, const QString &) {
                         qWarning() << "Screen capture error:" << error;
                     });

    // Asked for a second after the window is shown, so the window is on the screen
    // before a desktop's share dialog (GNOME, KDE) can appear over it.
    QTimer::singleShot(1000, [&capture] {
        qDebug() << "Attempting to start screen capture...";
        capture.setActive(true);
    });

    return app.exec();
}
