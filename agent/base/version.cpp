#include "agent/base/version.h"
