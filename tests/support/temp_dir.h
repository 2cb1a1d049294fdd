// The scratch-directory fixture TempDirTest lives in support/scratch_directory.h with the other
// temporary-directory helpers; this name stays for the tests that include it from here.
#pragma once

#include "support/scratch_directory.h"
