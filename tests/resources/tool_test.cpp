// kivel res: list, get and icon on a program with every kind of resource and on the client's
// compiled resources.
#include <gtest/gtest.h>

#include <cstring>
#include <png.h>
#include <sstream>

#include "AppFileInfo.h"
#include "Message.h"
#include "TestSupport.h"

namespace {

using namespace kivel::test;

// Each line with its runs of spaces collapsed, so the test does not depend on column widths.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A space is dropped only when the last kept character is also a space, so a run shrinks
        // to one and a leading run leaves one behind. "blob   RAWT" becomes "blob RAWT", and the
        // row without a name still begins with a space.
        std::string collapsed;
        for (char c : line) {
            if (c != ' ' || collapsed.empty() || collapsed.back() != ' ')
                collapsed += c;
        }
        lines.push_back(collapsed);
    }
    return lines;
}

TEST(ResTool, ListDecodesKnownTypes)
{
    // The size of a flattened message is computed here rather than written down as a number. It
    // matches only while these strings equal the probe's own file types.
    BMessage types(0);
    types.AddString("types", "text/plain");
    types.AddString("types", "image/png");
    const std::string typesSize = std::to_string(types.FlattenedSize());

    RunResult result = RunProgram({KIVEL_TOOL, "res", "list", KIVEL_PROBE});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // Sizes of string resources count the terminating zero: the signature has 34 characters and
    // takes 35 bytes. Flags without a name stay in hex, so 0x10a splits into 0x2, 0x8 and the
    // rest, 0x100. Rows are compared in order.
    const std::vector<std::string> expected = {
        "NAME TYPE ID SIZE VALUE",
        "BEOS:APP_SIG MIMS 1 35 \"application/x-vnd.kivel-test.probe\"",
        "BEOS:TYPE MIMS 2 35 \"application/x-vnd.Be-elfexecutable\"",
        "BEOS:APP_FLAGS APPF 1 4 B_EXCLUSIVE_LAUNCH | B_ARGV_ONLY | 0x100 (0x10a)",
        "BEOS:APP_VERSION APPV 1 680 3.14.15 gamma/9 \"probe\" \"a probe of every resource kind\"; "
        "system 5.1.0 final/2 \"R5\"",
        "BEOS:FILE_TYPES MSGG 1 " + typesSize + " message, command code 0, 1 field",
        "BEOS:M:STD_ICON MICN 101 256 16x16 icon",
        "BEOS:L:STD_ICON ICON 101 1024 32x32 icon",
        "greeting CSTR -7 34 \"hi\\x09there \\\"quoted\\\" # not a comment\"",
        "blob RAWT 300 5 00 01 fe ff 7f",
        " RAWT 301 0 empty",
    };
    EXPECT_EQ(Lines(result.out), expected);
}

TEST(ResTool, GetWritesTheRawBytes)
{
    TempDir dir;
    RunResult toFile = RunProgram({KIVEL_TOOL, "res", "get", KIVEL_PROBE, "blob", "-o", dir.File("blob")});
    ASSERT_EQ(toFile.exitStatus, 0) << toFile.err;
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(ReadFile(dir.File("blob")), std::string("\x00\x01\xfe\xff\x7f", 5));

    RunResult toStdout = RunProgram({KIVEL_TOOL, "res", "get", KIVEL_PROBE, "BEOS:APP_SIG"});
    ASSERT_EQ(toStdout.exitStatus, 0) << toStdout.err;
    // The terminating zero is part of the resource and must come out too, with no newline added.
    EXPECT_EQ(toStdout.out, std::string("application/x-vnd.kivel-test.probe\0", 35));

    RunResult missing = RunProgram({KIVEL_TOOL, "res", "get", KIVEL_PROBE, "BEOS:NOTHING"});
    EXPECT_EQ(missing.exitStatus, 66);
    EXPECT_EQ(missing.err, std::string("kivel res: ") + KIVEL_PROBE
                               + ": no resource named \"BEOS:NOTHING\"\n");

    // The five bytes extracted above serve as the input that is neither ELF nor a resource file,
    // so this step depends on the first one. An unusable format exits with 65, a missing resource
    // with 66.
    RunResult notElf = RunProgram({KIVEL_TOOL, "res", "list", dir.File("blob")});
    EXPECT_EQ(notElf.exitStatus, 65);
    EXPECT_EQ(notElf.err, "kivel res: " + dir.File("blob") + " is not a program, library or resource file\n");
}

struct Image {
    png_uint_32 width = 0, height = 0;
    std::vector<uint8> rgba;
    // Rows are packed from the top, four bytes to a pixel. With a width of 32, pixel (1, 2) starts
    // at byte (2 * 32 + 1) * 4 = 260. Coordinates are not checked against the size.
    const uint8* At(png_uint_32 x, png_uint_32 y) const { return &rgba[(y * width + x) * 4]; }
};

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. A failed
// read is recorded and the caller's size checks still run.
Image ReadPng(const std::string& path)
{
    Image image;
    png_image png;
    // libpng's simplified API wants the structure zeroed and the version set before the first
    // call.
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&png, path.c_str())) << png.message;
    // Set between the two read calls, this makes libpng convert whatever the file holds to 8-bit
    // RGBA. PNG_IMAGE_SIZE depends on it, so the buffer is sized afterwards.
    png.format = PNG_FORMAT_RGBA;
    image.width = png.width;
    image.height = png.height;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    EXPECT_TRUE(png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) << png.message;
    return image;
}

void ExpectColor(const uint8* pixel, const rgb_color& color)
{
    EXPECT_EQ(pixel[0], color.red);
    EXPECT_EQ(pixel[1], color.green);
    EXPECT_EQ(pixel[2], color.blue);
    EXPECT_EQ(pixel[3], color.alpha);
}

TEST(ResTool, IconOfTheClientRendersWithTransparency)
{
    TempDir dir;
    const std::string resources = dir.File("KVCL.rsrc");
    RunResult compiled = RunProgram({KIVEL_RC, KIVEL_SOURCE_DIR "/demo/client/KVCL.rdef", "-o", resources,
                              "--container"});
    ASSERT_EQ(compiled.exitStatus, 0) << compiled.err;
    RunResult rendered = RunProgram({KIVEL_TOOL, "res", "icon", resources, "-o", dir.File("icon.png")});
    ASSERT_EQ(rendered.exitStatus, 0) << rendered.err;

    Image image = ReadPng(dir.File("icon.png"));
    // No scale is given, so this also pins the default: 16 icon pixels at 8 image pixels each.
    ASSERT_EQ(image.width, 128u);
    ASSERT_EQ(image.height, 128u);
    EXPECT_EQ(image.At(0, 0)[3], 0) << "the background is transparent";
    EXPECT_EQ(image.At(127, 127)[3], 0);
    // Icon pixel (7, 1) is the outline at the top of the figure, black: all 8 x 8 of it.
    for (png_uint_32 y = 8; y < 16; y++) {
        for (png_uint_32 x = 56; x < 64; x++)
            ExpectColor(image.At(x, y), system_colors()->color_list[0]);
    }
}

TEST(ResTool, IconMapsEveryIndexThroughTheColourMap)
{
    TempDir dir;
    RunResult rendered
        = RunProgram({KIVEL_TOOL, "res", "icon", KIVEL_PROBE, "-o", dir.File("icon.png"), "--scale", "2"});
    ASSERT_EQ(rendered.exitStatus, 0) << rendered.err;
    Image image = ReadPng(dir.File("icon.png"));
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    // The probe's icon holds index 16 y + x at (x, y).
    const color_map* colors = system_colors();
    // Each icon pixel covers 2 x 2 image pixels, so both coordinates are halved. Image pixel (3,
    // 5) is icon pixel (1, 2), index 33, and the last one, (31, 31), gives index 255.
    for (png_uint_32 y = 0; y < 32; y++) {
        for (png_uint_32 x = 0; x < 32; x++)
            ExpectColor(image.At(x, y), colors->color_list[(y / 2) * 16 + x / 2]);
    }
    // The loop compares the image with the map only. These two lines pin the map itself: index 255
    // is the transparent one and its neighbour is opaque.
    EXPECT_EQ(colors->color_list[255].alpha, 0);
    EXPECT_EQ(colors->color_list[254].alpha, 255);

    RunResult large = RunProgram({KIVEL_TOOL, "res", "icon", KIVEL_PROBE, "-o", dir.File("large.png"),
                           "--large", "--scale", "1"});
    ASSERT_EQ(large.exitStatus, 0) << large.err;
    // The width is 32 again, but now from the 32x32 icon at scale 1 instead of the 16x16 one at
    // scale 2.
    EXPECT_EQ(ReadPng(dir.File("large.png")).width, 32u);

    // The library has no small icon, which is reported with the same exit status as any resource
    // that is not found.
    RunResult noIcon = RunProgram({KIVEL_TOOL, "res", "icon", KIVEL_PROBE_LIB, "-o", dir.File("x.png")});
    EXPECT_EQ(noIcon.exitStatus, 66);
    EXPECT_NE(noIcon.err.find("no BEOS:M:STD_ICON resource"), std::string::npos) << noIcon.err;
}

} // namespace
