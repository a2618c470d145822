#include "workerpool.h"

#include <QDebug>

#include <atomic>
#include <system_error>

namespace {
std::atomic<bool> g_failStarts{false};
} // namespace

WorkerPool::WorkerPool(int workers)
{
    _threads.reserve(size_t(std::max(0, workers)));
    for (int i = 1; i <= workers; ++i) {
        try {
            if (g_failStarts.load(std::memory_order_relaxed))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            _threads.emplace_back([this, i] { _work(i); });
        } catch (const std::system_error &e) {
            // Said once, when the pool is made: the work goes on, only slower.
            qWarning().noquote() << QStringLiteral("Could not start a thread for shrinking frames (%1); using %2 of %3 threads")
                                        .arg(QString::fromLocal8Bit(e.what()))
                                        .arg(i)
                                        .arg(workers + 1);
            break;
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (std::thread &t : _threads)
        t.join();
}

void WorkerPool::run(int parts, const std::function<void(int)> &job)
{
    const int onWorkers = std::min(parts - 1, workers());
    if (onWorkers > 0) {
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _job = &job;
            _parts = parts;
            _pending = onWorkers;
            ++_generation;
        }
        _wake.notify_all();
    }
    job(0);
    for (int part = onWorkers + 1; part < parts; ++part)
        job(part);
    if (onWorkers > 0) {
        std::unique_lock<std::mutex> lock(_mutex);
        _done.wait(lock, [this] { return _pending == 0; });
        _job = nullptr;
    }
}

void WorkerPool::_work(int index)
{
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [&] { return _stopping || _generation != seen; });
        if (_stopping)
            return;
        seen = _generation;
        if (index >= _parts)
            continue;
        const std::function<void(int)> &job = *_job;
        lock.unlock();
        job(index);
        lock.lock();
        if (--_pending == 0)
            _done.notify_one();
    }
}

void WorkerPool::setThreadStartsFailForTesting(bool fail)
{
    g_failStarts.store(fail, std::memory_order_relaxed);
}
