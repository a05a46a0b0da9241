#include <vector>
#include "own.h"
#include "a/own.h"
#include "lib/pub.h"
#include "c/c.h"
