// Moved to engine/change_notifier.h: shared by every storage engine.
#pragma once

#include "engine/change_notifier.h"
