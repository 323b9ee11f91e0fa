// Moved to engine/v8_serialization.h: shared by every storage engine.
#pragma once

#include "engine/v8_serialization.h"
