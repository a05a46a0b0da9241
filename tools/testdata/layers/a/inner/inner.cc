#include "lib/pub.h"
#include "../own.h"
