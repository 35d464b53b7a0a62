// GNUstep's headers ask for this header of their own runtime when blocks are
// on; with the GCC runtime, the blocks runtime is the stand-alone one.
#pragma once
#include <Block.h>
