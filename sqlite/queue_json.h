// Moved to engine/queue_json.h: shared by every storage engine.
#pragma once

#include "engine/queue_json.h"
