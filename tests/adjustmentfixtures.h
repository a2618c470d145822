#pragma once

#include "options.h"

// Every kind of adjustment at once, with fractions that a careless writer of JSON
// numbers would round or print in exponent form.
inline LedAdjustments allAdjustments()
{
    LedAdjustments a;
    a.red = Triple{255, 10, 0};
    a.temperature = Triple{255, 255, 250};
    a.threshold = Triple{0.0025, 0.005, 0.01};
    a.transform = Triple{1.0, 0.01, 1.0};
    return a;
}
