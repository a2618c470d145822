#pragma once
// QtTest, included in its place where a test waits with QTRY_*.
//
// Qt 6.8's QTRY_* macros turn their timeout, a std::chrono::milliseconds, into an int
// without saying so; every use then fails -Wconversion. From Qt 6.9 on they keep the
// duration. For 6.8 the same macro again, the narrowing made explicit: the timeouts
// here are seconds, far inside an int.

#include <QtTest>

#if QT_VERSION < QT_VERSION_CHECK(6, 9, 0)
#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeoutAsGiven) \
    const auto qt_test_timeoutAsMs = [&] { \
        using namespace std::chrono_literals; \
        return std::chrono::milliseconds{timeoutAsGiven}; \
    }(); \
    const int qt_test_timeoutValue = static_cast<int>(qt_test_timeoutAsMs.count()); \
    const int qt_test_step = qt_test_timeoutValue < 350 ? qt_test_timeoutValue / 7 + 1 : 50; \
    { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) } \
    QTRY_TIMEOUT_DEBUG_IMPL(expr, qt_test_timeoutValue, qt_test_step)
#endif
