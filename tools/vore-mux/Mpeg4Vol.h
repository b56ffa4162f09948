// The coding tools an MPEG-4 Part 2 stream turns on in its video object layer (VOL) header,
// read from the header itself: those that stand-alone DivX players do not decode (quarter-pixel
// motion, sprites and global motion compensation) decide whether a copy plays on them. The
// header's picture size tells a copy where the source changes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Mpeg4VolTools {
    bool found = false;  // a whole VOL header of rectangular video was read
    bool quarterSample = false;
    bool sprites = false;  // static sprites or global motion compensation (sprite_enable != 0)
    int width = 0;         // video_object_layer_width and _height (0: not read)
    int height = 0;
};

// The first VOL header (start code 00 00 01 2x) in `data`: the stream's global header, or a
// picture that carries its own in front.
Mpeg4VolTools ReadMpeg4Vol(const uint8_t* data, size_t size);
