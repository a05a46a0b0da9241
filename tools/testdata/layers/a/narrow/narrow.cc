#include "c/c.h"
#include "lib/pub.h"
