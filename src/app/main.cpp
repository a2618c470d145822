#include "displayconnection.h"
#include "hyperionclient.h"
#include "inplacerestart.h"
#include "lumavane.h"
#include "options.h"
#include "portal/restoretoken.h"
#include "serverdiscovery.h"
#include "serverrecords.h"
#include "settingsfile.h"
#include "sysinfoprobe.h"
#include "x11/x11monitors.h"
#include "shutdown.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDebug>
#include <QLoggingCategory>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include <cstdio>
#include <memory>

namespace {

constexpr char kNoDesktop[] = "No desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): there is no screen to capture.";

// An action of its own: forget the remembered screen, say so, and end. Running on
// would stream beside the service that is likely running already.
int forgetScreen(const RestoreTokenStore &store)
{
    bool removed = false;
    QString why;
    if (!store.forget(&removed, &why)) {
        qCritical("%s", qPrintable(why));
        return 1;
    }
    std::printf("%s\n", removed ? qPrintable(QStringLiteral("Forgot the chosen screen (%1 removed): the next start "
                                                              "asks which screen to share.").arg(store.path()))
                                 : qPrintable(QStringLiteral("No screen choice was remembered (%1 does not exist).")
                                                  .arg(store.path())));
    return 0;
}

// An action of its own: the monitors --output can name, and the end.
int listOutputs()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        for (const QScreen *screen : QGuiApplication::screens())
            std::printf("%s\n", qPrintable(X11Monitors::describe(X11Monitor{screen->name(), screen->geometry(), false})));
        std::fprintf(stderr, "Not an X11 session: the portal chooses the screen, and --output is ignored.\n");
        return 0;
    }
    QString why;
    const QList<X11Monitor> monitors = X11Monitors::ofDisplay(&why);
    if (!why.isEmpty()) {
        qCritical("%s", qPrintable(why));
        return 1;
    }
    for (const X11Monitor &monitor : monitors)
        std::printf("%s\n", qPrintable(X11Monitors::describe(monitor)));
    return 0;
}

// How long --list-servers gathers announcements, and how long a HyperHDR server's
// assumed JSON port is given to answer "sysinfo".
constexpr int kListBrowseMs = 3000;
constexpr int kListProbeMs = 1500;

// An action of its own: the servers announced on the local network, one line each,
// and the end. 1 with one line when no resolver can be asked.
int listServers(QCoreApplication &app)
{
    ServerDiscovery discovery(QDBusConnection::systemBus());
    int pending = 0;
    bool printed = false;
    const auto print = [&] {
        if (printed)
            return;
        printed = true;
        QList<ServerRecords::Server> servers = discovery.servers();
        std::stable_sort(servers.begin(), servers.end(), [](const auto &a, const auto &b) {
            return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
        });
        for (const ServerRecords::Server &server : servers)
            std::printf("%s\n", qPrintable(ServerRecords::listLine(server)));
        if (servers.isEmpty())
            std::fprintf(stderr, "No Hyperion server is announced on the local network.\n");
        std::fflush(stdout);
        app.exit(0);
    };
    QObject::connect(&discovery, &ServerDiscovery::unavailable, &app, [&](const QString &why) {
        if (printed)
            return;
        printed = true;
        std::fprintf(stderr, "Cannot look for Hyperion servers on the local network: %s.\n", qPrintable(why));
        app.exit(1);
    });
    QTimer::singleShot(kListBrowseMs, &app, [&] {
        if (printed)
            return;
        // HyperHDR announces its web interface only: its JSON port is asked once.
        for (const ServerRecords::Server &server : discovery.servers()) {
            if (!server.portAssumed)
                continue;
            ++pending;
            auto *probe = new SysinfoProbe(server.address, server.port, kListProbeMs, &app);
            QObject::connect(probe, &SysinfoProbe::done, &app,
                             [&, server, probe](bool answered, HyperionDialects::Dialect dialect, const QString &version) {
                                 probe->deleteLater();
                                 if (answered) {
                                     discovery.confirm(server,
                                                       dialect == HyperionDialects::Dialect::HyperHdr
                                                           ? ServerRecords::Kind::HyperHdr
                                                           : ServerRecords::Kind::HyperionNg,
                                                       version.isEmpty() ? server.version : version);
                                 }
                                 if (--pending == 0)
                                     print();
                             });
        }
        if (pending == 0)
            print();
    });
    // From the event loop, so that an answer at once (no bus) ends it too.
    QTimer::singleShot(0, &app, [&] { discovery.start(); });
    return app.exec();
}

// An --output that names no monitor of this X display is refused before anything
// starts: exit code 2, with the names there are.
int refusedOutput(const OptionMap &options)
{
    const LumavaneSettings settings = LumavaneCli::settingsFrom(options);
    if (settings.output.isEmpty() || settings.capture != QLatin1String("auto")
        || QGuiApplication::platformName() != QLatin1String("xcb"))
        return 0;
    QString why;
    const QList<X11Monitor> monitors = X11Monitors::ofDisplay(&why);
    if (!why.isEmpty() || X11Monitors::choose(monitors, settings.output))
        return 0; // an unreachable display is the capture's to report
    qCritical("%s", qPrintable(X11Monitors::unknownNameError(monitors, settings.output)));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all, before anything starts a thread: every thread inherits the mask
    // that keeps the signals for the signal thread.
    if (!Shutdown::installHandlers()) {
        std::perror("lumavane: termination pipe");
        return 1;
    }
    const bool captureRetry = InPlaceRestart::begin(argc, argv);

    // Without any desktop session Qt would abort before --help could be answered;
    // the offscreen platform lets the program start and say what is missing.
    const bool noDesktop = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    // A desktop that is named but gone (the service started again after its
    // compositor ended) would make Qt abort; the same way out as without one.
    const QString unreachable = noDesktop ? QString() : DisplayConnection::unreachable();
    if (noDesktop || !unreachable.isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    DisplayConnection::watch();

    QApplication app(argc, argv);
    SignalRelay relay;
    QApplication::setApplicationName(QStringLiteral("Lumavane"));
    QApplication::setApplicationVersion(QStringLiteral("0.2"));

    QCommandLineParser parser;
    LumavaneCli::declareOptions(parser);
    parser.process(app);

    const SettingsFile::Result file = SettingsFile::forCommandLine(parser);
    if (!file.error.isEmpty()) {
        qCritical("%s", qPrintable(file.error));
        return 1;
    }
    for (const QString &warning : file.warnings)
        qWarning("%s", qPrintable(warning));
    for (const QString &warning : LumavaneCli::refusedValues(LumavaneCli::optionMap(parser)))
        qWarning("%s", qPrintable(warning));

    // The instance is its server and the settings file --config names: the screen
    // choice of each is its own, and --forget-screen forgets the one these options
    // name.
    OptionMap options = file.options;
    options.insert(LumavaneCli::optionMap(parser));
    options.remove(QStringLiteral("verbose"));
    options.remove(QStringLiteral("config"));
    const QString settingsFile = parser.isSet(QStringLiteral("config")) ? parser.value(QStringLiteral("config")) : QString();
    if (parser.isSet(QStringLiteral("forget-screen"))) {
        const LumavaneSettings settings = LumavaneCli::settingsFrom(options);
        return forgetScreen(RestoreTokenStore::forInstance(settings.address, settings.port, settingsFile));
    }
    if (parser.isSet(QStringLiteral("list-servers")))
        return listServers(app);
    if (parser.isSet(QStringLiteral("list-outputs"))) {
        if (noDesktop || !unreachable.isEmpty()) {
            qCritical("%s", noDesktop ? kNoDesktop : qPrintable(unreachable));
            return 1;
        }
        return listOutputs();
    }

    const auto given = [&](const char *name) {
        return parser.isSet(QLatin1String(name)) || file.options.contains(QLatin1String(name));
    };
    // Without address and port the server is found on the local network, and an
    // address alone names one found there. A port alone says where to connect but
    // not to whom: a usage error, wherever it comes from, which a service manager
    // must see fail.
    if (given("port") && !given("address")) {
        qWarning("Hyperion address missing.");
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    }

    // Without a screen every picture would be black, and black pictures at the
    // user's priority put the LEDs out.
    if (noDesktop || !unreachable.isEmpty()) {
        qCritical("%s", noDesktop ? kNoDesktop : qPrintable(unreachable));
        return 1;
    }

    if (given("verbose"))
        QLoggingCategory::setFilterRules(QStringLiteral("lumavane.*.debug=true"));

    if (const int refused = refusedOutput(options))
        return refused;
    const auto pipeline = std::make_unique<Lumavane>(options, LaterPtr<FrameSource>(), settingsFile);
    pipeline->setCaptureRetry(captureRetry);
    QObject::connect(pipeline.get(), &Lumavane::captureRestartNeeded, &app, &InPlaceRestart::restart);
    QObject::connect(&relay, &SignalRelay::resumeRequested, pipeline.get(), &Lumavane::resumeCapture);

    HyperionClient *client = pipeline->client();
    EmergencyClear::setLine(client->clearCommand());
    QObject::connect(client, &HyperionClient::emergencyRouteChanged, &app, &EmergencyClear::setRoute);

    QObject::connect(&relay, &SignalRelay::stopRequested, pipeline.get(), [&pipeline] {
        static bool stopping = false;
        if (stopping)
            Shutdown::exitNow(); // a second signal: at once
        stopping = true;
        QObject::connect(pipeline.get(), &Lumavane::finished, [] { Shutdown::exitNow(); });
        pipeline->shutdown(Shutdown::kClearDeadlineMs);
    });

    // Every end of the run goes through exitNow, this one too: nothing is torn down.
    Shutdown::exitNow(app.exec());
}
