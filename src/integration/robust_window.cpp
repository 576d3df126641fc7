// The windowed walk of the robust 1-D averages (see robust_window.h).
#include "integration/robust_window.h"
