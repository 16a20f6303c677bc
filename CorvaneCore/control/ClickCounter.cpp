/*
 * Numbers synthetic clicks by comparing a new event with the last finished one. A batch of whole
 * clicks is recorded at once, while a press only parks its count and place under its button; the
 * matching release turns that into the last finished event. So a press must be released before the
 * next one can count on from it.
 */
#include "CorvaneCore/control/ClickCounter.h"

#include <cmath>

namespace corvane {

namespace {

bool samePlace(double x1, double y1, double x2, double y2) {
    return std::abs(x1 - x2) <= ClickCounter::maxDistance && std::abs(y1 - y2) <= ClickCounter::maxDistance;
}

}  // namespace

int ClickCounter::next(Kind kind, const std::string& button, double x, double y, double now, double interval) const {
    // A gap exactly as long as the interval still continues the series; after a pair it is
    // measured from the release.
    const bool continues = last_ && last_->button == button && last_->kind == kind && now - last_->at <= interval &&
                           samePlace(last_->x, last_->y, x, y);
    return continues ? last_->count + 1 : 1;
}

std::vector<int> ClickCounter::clicks(const std::string& button, int n, double x, double y, double now,
                                      double interval) {
    int state = next(Kind::click, button, x, y, now, interval);
    std::vector<int> states;
    // If the series stands at 1, three more clicks get 2, 3 and 4, and the 4 is stored for the
    // next call.
    for (int i = 0; i < std::max(n, 1); ++i) states.push_back(state + i);
    last_ = Last{button, Kind::click, states.back(), x, y, now};
    return states;
}

int ClickCounter::press(const std::string& button, double x, double y, double now, double interval) {
    int state = next(Kind::press, button, x, y, now, interval);
    pressed_[button] = Pressed{state, x, y};
    return state;
}

int ClickCounter::release(const std::string& button, double x, double y, double now) {
    auto it = pressed_.find(button);
    if (it == pressed_.end()) return 1;
    Pressed press = it->second;
    pressed_.erase(it);
    // A drag ends the series: the next press starts again at 1.
    if (samePlace(press.x, press.y, x, y)) last_ = Last{button, Kind::press, press.count, x, y, now};
    else last_.reset();
    return press.count;
}

}  // namespace corvane
