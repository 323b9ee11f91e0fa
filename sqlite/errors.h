// Moved to engine/errors.h: shared by every storage engine.
#pragma once

#include "engine/errors.h"
