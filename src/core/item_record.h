// Kept so that files not yet moved over keep building; include "engine/item_record.h".
#pragma once

#include "engine/item_record.h"
