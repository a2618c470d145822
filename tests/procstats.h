#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <unistd.h>

// What /proc says of a process, for the bounds the tests keep on memory and time and
// for the figures they and the benchmarks print. A pid of 0 is this process.
namespace procstats {

inline QString procPath(qint64 pid, const char *file)
{
    return pid == 0 ? QStringLiteral("/proc/self/%1").arg(QLatin1String(file))
                    : QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file));
}

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM); -1 once the process is gone.
inline qint64 statusKb(qint64 pid, const char *field)
{
    QFile status(procPath(pid, "status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

// The number of threads; -1 once the process is gone.
inline int threads(qint64 pid)
{
    return int(statusKb(pid, "Threads")); // a count, on the same kind of line
}

// Resident memory in MB; -1 once the process is gone.
inline double rssMb(qint64 pid)
{
    const qint64 kb = statusKb(pid, "VmRSS");
    return kb < 0 ? -1.0 : double(kb) / 1024.0;
}

// User plus system time of the process and all its threads, in milliseconds; -1
// once it is gone.
inline double cpuMs(qint64 pid)
{
    QFile stat(procPath(pid, "stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may hold spaces; the fields count from after it.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

} // namespace procstats
