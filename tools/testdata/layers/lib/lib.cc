#include "lib/pub.h"
#include "internal.h"
