// The class library's string and semaphore, in one include.
#pragma once

#include "NarrowString.h"
#include "Semaphore.h"
