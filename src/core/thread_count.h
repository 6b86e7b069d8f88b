// Kept so that files not yet moved over keep building; include "base/thread_count.h".
#pragma once

#include "base/thread_count.h"
