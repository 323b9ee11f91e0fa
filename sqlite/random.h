// Moved to engine/random.h: shared by every storage engine.
#pragma once

#include "engine/random.h"
