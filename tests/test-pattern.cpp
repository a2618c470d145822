// test-pattern: a window that covers the whole screen with a test pattern, so the
// end-to-end tests and the demo have a screen whose content they decide.
//
// Commands, one per line on standard input:
//   quadrants RRGGBB RRGGBB RRGGBB RRGGBB   four flat quadrants: top left, top right,
//                                           bottom left, bottom right
//   animate                                 moving colour bars, redrawn continuously
//                                           (every 33 ms; LUMAVANE_PATTERN_HZ=120 for
//                                           a 120 Hz animation)
//                                           LUMAVANE_PATTERN_BOX=WxH+X+Y: the bars
//                                           move only inside that box, the rest of the
//                                           screen shows the quadrants and stays still
//                                           (a small window playing a video on a
//                                           quiet desktop); only the box is redrawn
// --animate starts with the bars. After the first painting and after the first
// painting that follows each command it prints "painted <ms since epoch> <w>x<h>" on
// standard output, once the new content went to the display server: the moment is
// the one just before it was painted.
//
// A client window rather than the desktop background: on sway, a new background
// reconfigures the output, which pauses every screen-cast stream and drops frames.
#include <QColor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

class PatternWindow : public QRasterWindow
{
public:
    explicit PatternWindow(bool animate)
    {
        // LUMAVANE_PATTERN_HZ: a faster animation, as a 120 Hz screen shows one.
        const int hz = qEnvironmentVariableIntValue("LUMAVANE_PATTERN_HZ");
        _frameTimer.setInterval(hz > 0 ? std::max(1, 1000 / hz) : 33);
        if (hz > 0)
            _frameTimer.setTimerType(Qt::PreciseTimer);
        const QRegularExpressionMatch box = QRegularExpression(QStringLiteral("^(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)$"))
                                                .match(qEnvironmentVariable("LUMAVANE_PATTERN_BOX"));
        if (box.hasMatch())
            _box = QRect(box.captured(3).toInt(), box.captured(4).toInt(), box.captured(1).toInt(), box.captured(2).toInt());
        connect(&_frameTimer, &QTimer::timeout, this, [this] {
            if (_box.isEmpty())
                update();
            else
                update(_box);
        });
        _clock.start();
        if (animate)
            _frameTimer.start();
    }

    void command(const QByteArray &line)
    {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.value(0) == "quadrants" && words.size() == 5) {
            for (int i = 0; i < 4; ++i)
                _quadrants[i] = QColor(QLatin1Char('#') + QString::fromLatin1(words[i + 1]));
            _frameTimer.stop();
        } else if (words.value(0) == "animate") {
            _frameTimer.start();
        } else {
            std::fprintf(stderr, "test-pattern: unknown command: %s\n", line.constData());
            return;
        }
        _report = true;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The moment is taken before the new content can reach the display server:
        // no capture of it can be older. Taken after the hand-over instead, a starved
        // process can stamp it later than a picture of it already arrived.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QPainter p(this);
        if (_frameTimer.isActive() && !_box.isEmpty()) {
            paintQuadrants(p);
            p.setClipRect(_box);
            paintBars(p);
        } else if (_frameTimer.isActive()) {
            paintBars(p);
        } else {
            paintQuadrants(p);
        }
        if (_report) {
            _report = false;
            // Said once the painted buffer has been handed on, so whoever waits for
            // it knows the screen has it.
            QTimer::singleShot(0, this, [this, before] {
                std::printf("painted %lld %dx%d\n", before, width(), height());
                std::fflush(stdout);
            });
        }
    }

private:
    void paintQuadrants(QPainter &p)
    {
        const int w = width(), h = height();
        p.fillRect(0, 0, w / 2, h / 2, _quadrants[0]);
        p.fillRect(w / 2, 0, w - w / 2, h / 2, _quadrants[1]);
        p.fillRect(0, h / 2, w / 2, h - h / 2, _quadrants[2]);
        p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, _quadrants[3]);
    }

    void paintBars(QPainter &p)
    {
        // Eight hue bars sliding sideways, one turn every eight seconds, over a dark
        // band that runs down the screen: every frame differs from the last.
        const double t = double(_clock.elapsed()) / 1000.0;
        const int w = width(), h = height(), bars = 8;
        for (int i = 0; i < bars; ++i) {
            const int hue = int(i * 360 / bars + t * 45) % 360;
            p.fillRect(i * w / bars, 0, (i + 1) * w / bars - i * w / bars, h, QColor::fromHsv(hue, 220, 230));
        }
        const int band = int(t * 200) % h;
        p.fillRect(0, band, w, h / 12, QColor(0x10, 0x10, 0x10));
    }

    QColor _quadrants[4] = {QColor(0x20, 0x20, 0x20), QColor(0x20, 0x20, 0x20), QColor(0x20, 0x20, 0x20),
                            QColor(0x20, 0x20, 0x20)};
    QTimer _frameTimer;
    QRect _box; // where the bars move; empty: the whole screen
    QElapsedTimer _clock;
    bool _report = true;
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const bool animate = app.arguments().contains(QStringLiteral("--animate"));

    PatternWindow window(animate);
    window.setTitle(QStringLiteral("test-pattern"));
    // Without a window manager (a bare X server) nothing makes the window fullscreen
    // but its own geometry.
    window.setGeometry(app.primaryScreen()->geometry());
    window.showFullScreen();

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false); // end of input: keep showing what there is
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            window.command(pending.left(eol));
            pending.remove(0, eol + 1);
        }
    });

    return app.exec();
}
