#pragma once
// The click-state number of synthetic mouse events: 1 for a single click, 2 for the second of a
// double click, and so on, so that apps tell a double or triple click from separate ones. A plain
// value with no clock: callers pass the time and the system's double-click interval.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class ClickCounter {
public:
    // Whole clicks continue only whole clicks, and press-and-release pairs only such pairs.
    enum class Kind { click, press };

    // Two events within this many points in both axes are at the same place.
    static constexpr double maxDistance = 6;

    // The click states of `n` complete clicks (below 1 counts as 1) made at (x, y) at `now`
    // (seconds on any fixed origin); `interval` is the double-click interval in seconds.
    std::vector<int> clicks(const std::string& button, int n, double x, double y, double now, double interval);
    // The click state of a button-down.
    int press(const std::string& button, double x, double y, double now, double interval);
    // The click state of the matching button-up; 1 when the button was not pressed.
    int release(const std::string& button, double x, double y, double now);

private:
    struct Last {
        std::string button;
        Kind kind;
        int count;
        double x, y, at;
    };
    struct Pressed {
        int count;
        double x, y;
    };

    int next(Kind kind, const std::string& button, double x, double y, double now, double interval) const;

    std::optional<Last> last_;
    std::map<std::string, Pressed> pressed_;
};

}  // namespace corvane
