#include "internal.h"
#include "missing.h"
