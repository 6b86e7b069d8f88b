// Kept so that files not yet moved over keep building; include "base/free_memory.h".
#pragma once

#include "base/free_memory.h"
