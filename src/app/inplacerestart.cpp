#include "inplacerestart.h"

#include "shutdown.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <unistd.h>

namespace {

// Set for a run that restarts a failed screen capture.
constexpr char kRetryVariable[] = "LUMAVANE_CAPTURE_RETRY";

std::vector<char *> savedArgv;

} // namespace

bool InPlaceRestart::begin(int argc, char **argv)
{
    savedArgv.assign(argv, argv + argc + 1);
    const bool retry = qEnvironmentVariableIsSet(kRetryVariable);
    qunsetenv(kRetryVariable);
    return retry;
}

void InPlaceRestart::restart()
{
    // Signals wait across exec, for the new run's handlers.
    const sigset_t set = Shutdown::terminationSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    qputenv(kRetryVariable, "1");
    std::fflush(stderr);
    ::execv("/proc/self/exe", savedArgv.data());
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    qCritical("Could not start again for the screen capture: %s", std::strerror(errno));
}
