#pragma once
// Pointer and keyboard input from a phone. The routes read and check the fields, then call the
// input area; `phone` is the device ID of the phone that holds the key or button. Throw
// `RunFailure` for failures the phone should see by code; any other exception (an unknown key,
// say) is answered "bad_request".
#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/requests/MessageRoutes.h"

namespace corvane {

class InputRequests : public virtual Requests {
public:
    virtual void move(double dx, double dy) = 0;
    virtual void scroll(double dx, double dy) = 0;
    virtual void tap(const std::string& key, const std::vector<std::string>& mods) = 0;
    virtual void click(const std::string& button, std::int64_t count) = 0;
    virtual void buttonDown(const std::string& phone, const std::string& button) = 0;
    virtual void buttonUp(const std::string& phone, const std::string& button) = 0;
    virtual void keyDown(const std::string& phone, const std::string& key, const std::vector<std::string>& mods) = 0;
    virtual void keyUp(const std::string& phone, const std::string& key) = 0;
    virtual void type(const std::string& text) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<InputRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<InputRequests> input);
};

}  // namespace corvane
