// sample_media.hpp - the small pictures and the video the demo attaches, made on the spot:
// a baseline JPEG (grey blocks) and a Motion-JPEG AVI of a few such frames.
#pragma once

#include <string>

namespace korvane::tool {

// A valid baseline greyscale JPEG of `width` x `height` pixels (multiples of 8), a pattern of
// 8x8 blocks that differs with `variant`.
std::string make_sample_jpeg(int width, int height, int variant);

// A valid AVI holding `frames` Motion-JPEG frames at `fps` frames per second.
std::string make_sample_avi(int width, int height, int frames, int fps);

}  // namespace korvane::tool
