#pragma once
// The full-screen status panel on standard output, drawn while a control
// connection lives. While it owns the screen it also reads keys: q or ESC,
// like an interrupt or terminate signal, asks the client to stop.
#include "async/stream_conn.hpp"
#include "core/client.hpp"
#include "dashboard/traffic_stats.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace velmora {

// Clears the screen and hides the cursor while the panel is up.
inline constexpr std::string_view kScreenEnter = "\033[2J\033[H\033[?25l";
// Gives the cursor back and leaves a clean screen.
inline constexpr std::string_view kScreenLeave = "\033[?25h\033[2J\033[H";

// Owns the screen until the session ends; returns at once, writing nothing,
// when the dashboard is off. Runs on the terminal thread (runtime.hpp): it
// may wait on a slow console. A stop request (key or signal) sets `exitFlag`
// to 1 and closes the session's control connection, so the session ends
// through its usual tear-down. A signal after a stop was
// already requested (a tear-down that hangs, or a supervisor that carried on)
// ends the process at once. The terminal's mode and cursor
// are restored on every way out, process exit included.
boost::asio::awaitable<void> displayLoop(client& c, std::shared_ptr<sessionFeed> s);

// What a stop request does to the client.
void requestStop(client& c, const async::StreamConnPtr& control);

// Everything one frame shows.
struct frameInputs {
  trafficStats traffic;
  std::chrono::nanoseconds roundTrip{-1};  // negative: nothing measured
  sessionStats sessions;
  std::string publicHost;
  std::string localAddr;
  std::string protocol;
  std::string subdomain;
  std::string baseDomain;
  std::string clock;  // local time of day, "15:04:05"
};

// Gathers the inputs of a frame drawn now for the session's registration.
frameInputs frameInputsOf(client& c, const registration& reg, const trafficStats& traffic,
                          std::chrono::nanoseconds roundTrip);

// One frame: cursor home, fourteen lines each ending in erase-to-end-of-line,
// then erase the rest of the screen.
std::string renderFrame(const frameInputs& in);

}  // namespace velmora
