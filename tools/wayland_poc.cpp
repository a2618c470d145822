// capture-preview: the shortest complete capture chain, a screen capture feeding a
// video widget, to see what Qt Multimedia delivers on this desktop.
#include <QApplication>
#include <QMediaCaptureSession>
#include <QScreenCapture>
#include <QVideoWidget>

int main(int argc, char *argv[])
{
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
