// Kept so that files not yet moved over keep building; include "engine/payload_rows.h".
#pragma once

#include "engine/payload_rows.h"
