#pragma once
// TempFolder lives with the other file helpers of the tests.
#include "tests/support/TestFiles.h"
