// capture-preview: the shortest complete capture chain, a screen capture feeding a
// video widget, to see what Qt Multimedia delivers on this desktop.
#include <QApplication>
#include <QMediaCaptureSession>
#include <QScreenCapture>
#include <QVideoWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Without a desktop session Qt would abort in its platform start-up with advice
    // about xcb libraries that do not help; say what is missing instead.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("capture-preview: no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): "
                   "there is no screen to capture.\n",
                   stderr);
        return 1;
    }
    // Qt's Wayland plugin takes a window whose frame callback is more than 100 ms late
    // for one the compositor stopped drawing, and marks it unexposed. A compositor
    // that draws in software on a busy machine is often that late with the first
    // callback. The top-level window then stays unexposed: it has nothing to repaint,
    // so it never commits again. The video widget draws into a child window that is
    // exposed only while its parent is, so it never shows a frame, and the preview
    // stays black although frames keep arriving. This window is never hidden on
    // purpose, so the guess is turned off; a value the user sets still wins.
    if (!qEnvironmentVariableIsSet("QT_WAYLAND_FRAME_CALLBACK_TIMEOUT"))
        qputenv("QT_WAYLAND_FRAME_CALLBACK_TIMEOUT", "0");

    QApplication app(argc, argv);

    QVideoWidget preview;
    preview.show();

    // Declared after the widget, so it goes first when main returns.
    QMediaCaptureSession session;
    auto *capture = new QScreenCapture(&app);
    session.setScreenCapture(capture);
    session.setVideoOutput(&preview);
    capture->setActive(true);

    return app.exec();
}
