#include "Platform/AppKit/Application.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform {

Application& Application::shared() {
    static Application app;
    return app;
}

void Application::run() {
    auto& main = DispatchQueue::main();
    boost::asio::signal_set signals(main.context(), SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) terminate();
    });
    main.async([this] {
        if (delegate_) delegate_->applicationDidFinishLaunching();
    });
    main.run();
}

void Application::terminate() {
    auto& main = DispatchQueue::main();
    main.async([this, &main] {
        if (delegate_) delegate_->applicationWillTerminate();
        main.stop();
    });
}

}  // namespace corvane::platform
