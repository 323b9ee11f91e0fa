// Moved to engine/sum_operand.h: shared by every storage engine.
#pragma once

#include "engine/sum_operand.h"
