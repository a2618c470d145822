#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads started once and kept for the life of their owner, that run the parts
// of one job beside the calling thread. Starting threads per frame would cost a
// clone and a join 30 times a second, and a start the system refuses would have to
// be handled on every frame; here it is handled once: the pool simply has fewer
// threads, and the parts they would have run run on the calling thread.
//
// One job at a time, from one calling thread. Nothing is shared with the parts but
// what the job's closure gives them; the pool's own state is behind its mutex.
class WorkerPool
{
public:
    // Starts up to `workers` threads; fewer (down to none) where the system refuses.
    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The threads that did start.
    int workers() const { return int(_threads.size()); }

    // Runs job(0) … job(parts - 1) and returns once all have returned: part k on
    // worker k for 1 <= k <= workers(), part 0 and any part beyond the workers on
    // the calling thread, one after the other.
    void run(int parts, const std::function<void(int part)> &job);

    // For the tests: every later thread start fails as the system's refusal would.
    static void setThreadStartsFailForTesting(bool fail);

private:
    void _work(int index);

    std::mutex _mutex;
    std::condition_variable _wake; // a new job, or the end
    std::condition_variable _done; // the last worker's part of a job returned
    const std::function<void(int)> *_job = nullptr;
    int _parts = 0;
    unsigned _generation = 0; // counts the jobs; a worker runs each once
    int _pending = 0;         // workers' parts of the current job still running
    bool _stopping = false;
    std::vector<std::thread> _threads; // last: started once the rest is in place
};
