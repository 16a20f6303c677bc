/*
 * Draws the status item's image as SVG text, in the coordinates of a fixed design that one
 * transform scales to the wanted height. The phone's body is the same in each look, and the marks
 * beside it tell the looks apart.
 */
#include "CorvaneConsoleMac/app/MenuBarIcon.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace corvane {

namespace {

constexpr double designWidth = 92;
constexpr double designHeight = 132;

// Four significant digits without trailing zeros: 51.25 stays "51.25" and 48.0 becomes "48".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// A rounded rectangle as a closed sub-path, clockwise from the top edge.
std::string roundedRect(double x, double y, double w, double h, double r) {
    auto n = number;
    return "M" + n(x + r) + " " + n(y) + "H" + n(x + w - r) + "A" + n(r) + " " + n(r) + " 0 0 1 " + n(x + w) + " " +
           n(y + r) + "V" + n(y + h - r) + "A" + n(r) + " " + n(r) + " 0 0 1 " + n(x + w - r) + " " + n(y + h) + "H" +
           n(x + r) + "A" + n(r) + " " + n(r) + " 0 0 1 " + n(x) + " " + n(y + h - r) + "V" + n(y + r) + "A" + n(r) +
           " " + n(r) + " 0 0 1 " + n(x + r) + " " + n(y) + "Z";
}

// An arc around (34, 58) from 270° to 360° with increasing angle: with y growing downward it
// runs from straight above the centre to the point on its right, bulging to the upper right.
std::string arc(double radius, double alpha) {
    // The larger radius, 51.25, fills the design exactly: the line's centre reaches y = 6.75 and x
    // = 85.25, and half the stroke, 6.75, takes its edge to y = 0 and x = 92. A larger radius or
    // stroke would be cut off.
    constexpr double cx = 34, cy = 58;
    return "<path d=\"M" + number(cx) + " " + number(cy - radius) + "A" + number(radius) + " " + number(radius) +
           " 0 0 1 " + number(cx + radius) + " " + number(cy) +
           "\" fill=\"none\" stroke=\"#000\" stroke-width=\"13.5\" stroke-linecap=\"round\" stroke-opacity=\"" +
           number(alpha) + "\"/>";
}

}  // namespace

const char* MenuBarIcon::name(Look look) {
    switch (look) {
        case Look::connected: return "connected";
        case Look::paused: return "paused";
        default: return "idle";
    }
}

platform::Image MenuBarIcon::image(Look look, double height) {
    // At height 22 the scale is 1/6 and the design 15.33 wide. The image is rounded up to 16, and
    // half the difference, 0.33, becomes the shift that centres the drawing.
    const double s = height / designHeight;
    const double width = std::ceil(height * designWidth / designHeight);

    // Even-odd filling makes the second rectangle a hole, because it lies wholly inside the first:
    // 17.5 to 30.5 across and 53 to 60 down, within 0 to 48 and 44 to 132.
    std::string body = "<path fill-rule=\"evenodd\" d=\"" + roundedRect(0, 44, 48, 88, 16) +
                       roundedRect(17.5, 53, 13, 7, 3.5) + "\"/>";
    std::string marks;
    switch (look) {
        // Connected and idle share the same arcs and differ only in opacity, which survives in a
        // template image where colour does not.
        case Look::connected: marks = arc(51.25, 0.6) + arc(29.25, 0.95); break;
        case Look::idle: marks = arc(51.25, 0.28) + arc(29.25, 0.28); break;
        case Look::paused:
            marks = "<path d=\"" + roundedRect(60, 62, 11, 40, 3) + roundedRect(80, 62, 11, 40, 3) + "\"/>";
            break;
    }

    platform::Image image;
    image.name = name(look);
    image.width = width;
    image.height = height;
    image.isTemplate = true;
    image.accessibilityDescription = "Corvane Remote";
    image.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                "\"><g transform=\"translate(" + number((width - designWidth * s) / 2) + " 0) scale(" + number(s) +
                ")\">" + body + marks + "</g></svg>";
    return image;
}

}  // namespace corvane
