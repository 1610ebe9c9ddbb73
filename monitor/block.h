// The stereo programs' sample block.
#pragma once

enum { npts3c = 2205 };          // frames per sample block, never changed
