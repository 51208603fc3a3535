#pragma once
// Whether standard output is an interactive console, the condition for
// drawing the dashboard (a redirected output must stay free of escape codes).

namespace velmora {

bool isInteractiveConsole();

}  // namespace velmora
