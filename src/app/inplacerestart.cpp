#include "inplacerestart.h"

#include "shutdown.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

extern char **environ;

namespace {

// Set for a run that restarts a failed screen capture.
constexpr char kRetryVariable[] = "LUMAVANE_CAPTURE_RETRY";

std::vector<char *> savedArgv;
// The environment as the run found it, with the marker: taken before any thread
// runs, so the exec neither changes the environment under other threads nor reads
// it while they might.
std::vector<std::string> savedEnvStrings;
std::vector<char *> savedEnv;

} // namespace

bool InPlaceRestart::begin(int argc, char **argv)
{
    savedArgv.assign(argv, argv + argc + 1);
    const std::string marker = std::string(kRetryVariable) + '=';
    savedEnvStrings.clear();
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, marker.c_str(), marker.size()) != 0)
            savedEnvStrings.emplace_back(*e);
    }
    savedEnvStrings.push_back(marker + '1');
    savedEnv.clear();
    for (std::string &entry : savedEnvStrings)
        savedEnv.push_back(entry.data());
    savedEnv.push_back(nullptr);

    const bool retry = qEnvironmentVariableIsSet(kRetryVariable);
    qunsetenv(kRetryVariable);
    return retry;
}

void InPlaceRestart::restart()
{
    // A stop taken before this moment is already on its way through the event loop,
    // with its deadline running: the run ends instead. After it, every signal waits
    // in the kernel, blocked in all threads, and the new image takes it at its start.
    if (!Shutdown::handOver())
        return;
    std::fflush(stderr);
    ::execve("/proc/self/exe", savedArgv.data(), savedEnv.data());
    const int error = errno;
    Shutdown::takeBack();
    qCritical("Could not start again for the screen capture: %s", std::strerror(error));
}
