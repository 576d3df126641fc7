// Sigma clipping of one bin from its window (see robust_window.h).
#include "integration/robust_window.h"
