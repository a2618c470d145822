/*
 * Asks the X server which monitors a screen has, then picks one or puts it into words. The query
 * half (list, screenRect) makes blocking round trips on the caller's connection and turns a failed
 * reply into a fallback value. The other half (choose, describe, unknownNameError) works only on
 * the list it is given. ofDisplay runs the query on a connection it opens and closes itself.
 */
#include "x11monitors.h"

#include <QStringList>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

template<class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb allocates replies with malloc, so they need free, not delete. A null reply (the request
// failed) may be wrapped too: unique_ptr skips its deleter then.
template<class T>
Reply<T> own(T *reply)
{
    return Reply<T>(reply, &std::free);
}

} // namespace

namespace X11Monitors {

// Counts `number` down while walking the roots: for 1, the first step makes it 0 and the second
// root is returned. The result points into the connection's setup data, so it must not be used
// after the disconnect.
xcb_screen_t *screenOf(xcb_connection_t *c, int number)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem; --number, xcb_screen_next(&it)) {
        if (number == 0)
            return it.data;
    }
    return nullptr;
}

QRect screenRect(xcb_connection_t *c, int screenNumber)
{
    xcb_screen_t *screen = screenOf(c, screenNumber);
    if (!screen)
        return {};
    auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
    return geometry ? QRect(0, 0, geometry->width, geometry->height) : QRect();
}

QList<X11Monitor> list(xcb_connection_t *c, int screenNumber)
{
    QList<X11Monitor> out;
    xcb_screen_t *screen = screenOf(c, screenNumber);
    if (!screen)
        return out;
    const X11Monitor whole{QStringLiteral("screen"), screenRect(c, screenNumber), true};

    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present)
        return {whole};
    auto version = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // 1.4 falls back to the whole screen; 1.5 and 2.0 go on.
    if (!version || (version->major_version == 1 && version->minor_version < 5))
        return {whole};
    auto monitors = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
    if (!monitors)
        return {whole};

    // All names asked for at once: one round trip, not one per monitor.
    std::vector<xcb_get_atom_name_cookie_t> names;
    // Names and monitors are appended in step, so names[i] belongs to out[i] below.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        names.push_back(xcb_get_atom_name(c, it.data->name));
        out.append(X11Monitor{QString(), QRect(it.data->x, it.data->y, it.data->width, it.data->height),
                              bool(it.data->primary)});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto name = own(xcb_get_atom_name_reply(c, names[i], nullptr));
        // The name in the reply has no terminating zero, so its length is passed along.
        out[qsizetype(i)].name = name ? QString::fromUtf8(xcb_get_atom_name_name(name.get()),
                                                          xcb_get_atom_name_name_length(name.get()))
                                      : QStringLiteral("monitor-%1").arg(i);
    }
    if (out.isEmpty())
        return {whole};
    return out;
}

// The result points into `monitors`, which must outlive it. A name that matches nothing does not
// fall back to the primary monitor.
const X11Monitor *choose(const QList<X11Monitor> &monitors, const QString &name)
{
    if (!name.isEmpty()) {
        for (const X11Monitor &m : monitors) {
            if (m.name == name)
                return &m;
        }
        return nullptr;
    }
    // A server that marks no monitor primary (Xvfb, a fresh setup): the one at the
    // screen's origin, where the desktop starts.
    for (const X11Monitor &m : monitors) {
        if (m.primary)
            return &m;
    }
    for (const X11Monitor &m : monitors) {
        if (m.rect.contains(0, 0))
            return &m;
    }
    return monitors.isEmpty() ? nullptr : &monitors.first();
}

QString describe(const X11Monitor &m)
{
    return QStringLiteral("%1 %2x%3+%4+%5%6")
        .arg(m.name)
        .arg(m.rect.width())
        .arg(m.rect.height())
        .arg(m.rect.x())
        .arg(m.rect.y())
        .arg(m.primary ? QStringLiteral(" (primary)") : QString());
}

QString unknownNameError(const QList<X11Monitor> &monitors, const QString &name)
{
    QStringList names;
    for (const X11Monitor &m : monitors)
        names.append(m.name);
    // The name as typed, but printable: it ends up in a terminal or the journal.
    QString shown;
    for (const QChar ch : name)
        shown += ch.isPrint() ? QString(ch) : QStringLiteral("\\u%1").arg(uint(ch.unicode()), 4, 16, QLatin1Char('0'));
    // Both texts go into one arg() call, so a %2 typed in the name is not taken for a placeholder.
    return QStringLiteral("No output called \"%1\" on this X display; its outputs are: %2.")
        .arg(shown, names.join(QStringLiteral(", ")));
}

QList<X11Monitor> ofDisplay(QString *why)
{
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    QList<X11Monitor> out;
    if (xcb_connection_has_error(c))
        *why = QStringLiteral("cannot connect to the X display %1").arg(qEnvironmentVariable("DISPLAY"));
    else
        out = list(c, screen);
    // xcb_connect returns a connection object even on failure, and that one has to be released as
    // well.
    xcb_disconnect(c);
    return out;
}

} // namespace X11Monitors
