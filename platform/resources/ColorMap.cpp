// The platform's 8-bit colour map, computed once at compile time.
#include "AppFileInfo.h"

namespace {

constexpr color_map MakeColorMap()
{
    color_map map{};
    // 0..31: greys, black to white.
    for (int i = 0; i < 32; i++) {
        auto v = uint8((i * 255 + 15) / 31);
        map.color_list[i] = {v, v, v, 255};
    }
    // 32..247: the colour cube, six levels of each primary.
    for (int r = 0; r < 6; r++) {
        for (int g = 0; g < 6; g++) {
            for (int b = 0; b < 6; b++)
                map.color_list[32 + r * 36 + g * 6 + b]
                    = {uint8(r * 51), uint8(g * 51), uint8(b * 51), 255};
        }
    }
    // 248..254: colours of the interface that the cube lacks.
    const rgb_color interfaceColors[] = {
        {255, 203, 0, 255},   // window tab yellow
        {216, 216, 216, 255}, // panel background
        {184, 184, 184, 255}, // panel edge
        {96, 96, 96, 255},    // shadow
        {0, 0, 229, 255},     // keyboard focus blue
        {51, 102, 152, 255},  // desktop blue
        {255, 255, 208, 255}, // help text background
    };
    for (int i = 0; i < 7; i++)
        map.color_list[248 + i] = interfaceColors[i];
    // 255: transparent. Its colour is the traditional magic grey, shown only by a reader that
    // ignores alpha.
    map.color_list[B_TRANSPARENT_MAGIC_CMAP8] = {119, 116, 119, 0};
    return map;
}

constexpr color_map kColorMap = MakeColorMap();

} // namespace

const color_map* system_colors()
{
    return &kColorMap;
}
